"""The prerequisite installer: WSL 2, a current WSL kernel, and usbipd-win from the installer package beside the executable.

`app.install_deps` offers it once per process; `offer` asks the user and, on
Yes, runs the three steps behind a progress dialog: the default distribution
converted to WSL 2, the WSL kernel updated when it is older than 5.10.60.1,
and usbipd-win installed with msiexec, which writes its own log to
`usbipd_install.log` in the data folder. A step that fails is logged with its
traceback and the user chooses between going on and ending the application,
which ends as File > Exit ends it.

Every outside program runs as an argument vector through `process.run`, never
as shell text: a distribution name or a path may hold any character,
"$(...)" included, and reaches the program as one argument. Each has a
time-out, and the event loop keeps running meanwhile; the progress dialog
keeps the other windows disabled while the steps run. Its Cancel (or Escape,
or its close box) ends the installation at once: the program running then is
killed with everything it started, and the user is told.

msiexec's exit code is read: 0 and 3010 (installed, restart needed) are
success, 1602 means the user cancelled, anything else is an error. Only a
successful run switches the usbipd command to the default path, and only
when usbipd is there.

Where there is no msiexec (a Linux machine without the stand-ins), the
installer cannot help: the user is told what is missing instead of being asked.
"""

import asyncio
import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys

import wx

from . import aio, app, udev, usbipd
from .logger import APP_DIR, log
from .process import run
from .wsl_udev import WSL

INSTALLER_PATTERN = "usbipd-win*.msi"
INSTALL_LOG = os.path.join(APP_DIR, "usbipd_install.log")
MSIEXEC = "msiexec"
# Windows names wsl.exe by its full path for the kernel check; elsewhere it is found on PATH.
WSL_EXE = r"C:\Windows\System32\wsl.exe" if sys.platform == "win32" else WSL
KERNEL_MINIMUM = (5, 10, 60, 1)

# msiexec's exit codes: success, success that needs a restart, cancelled by the user.
MSI_SUCCESS = (0, 3010)
MSI_USER_CANCEL = 1602

# Seconds: converting a distribution copies its whole file system; an
# installer waits for its own prompts.
CONVERSION_TIMEOUT = 3600.0
INSTALLER_TIMEOUT = 1800.0
# Seconds the finished progress dialog stays up.
FINISHED_PAUSE = 1.0

INSTALL_CAPTION = "Install Dependencies"
CANCELLED = "The installation was cancelled; the program it was running has been ended."
INSTALL_QUESTION = (
    "Some of the dependencies are missing or outdated, install them now?\nNote: All WSL instances may need to be restarted."
)
CANNOT_INSTALL_CAPTION = "Missing Dependencies"
CANNOT_INSTALL = (
    "Some of the dependencies (usbipd-win, WSL 2 and a current WSL kernel) are missing or outdated.\n"
    "They cannot be installed from here: this system has no msiexec to run the usbipd-win installer. "
    "Install or update them, make sure usbipd is on PATH, then restart the app."
)

# What the user is asked after an error in each step: (title, message).
WSL_VERSION_ERROR = (
    "Error checking WSL version",
    "An unexpected error occurred while checking WSL version, continue anyway?",
)
WSL_CONVERSION_ERROR = (
    "Error converting WSL version",
    "An unexpected error occurred while converting WSL to version 2, continue anyway?",
)
KERNEL_ERROR = (
    "Error checking or upgrading WSL kernel version",
    "An unexpected error occurred while checking WSL kernel version, continue anyway?",
)
INSTALL_ERROR = (
    "Error installing usbipd-win",
    "An unexpected error occurred while installing windows server, continue anyway?",
)


# ---------------------------------------------------------------------------
# The installer package


def installer_folders():
    """Where the installer package is looked for, in order.

    The executable's folder; then, run from the source files, the folder
    above the package. Never the working folder: that is whatever folder
    the application was started from, and a package planted there must not
    reach msiexec (nor may a working folder that was deleted end the start).
    """
    folders = []
    executable = _resolved(os.path.realpath, sys.executable)
    if executable:
        folders.append(os.path.dirname(executable))
    package_file = _resolved(os.path.abspath, globals().get("__file__"))  # no file when run from memory
    if package_file:
        source = os.path.dirname(os.path.dirname(package_file))
        if source not in folders:
            folders.append(source)
    return folders


def _resolved(resolve, path):
    """`resolve(path)`; None for no path, or for a relative one when the working folder is gone."""
    if not path:
        return None
    try:
        return resolve(path)
    except OSError:
        return None


def find_installer(folders):
    """The lowest-sorting installer package of the first folder that has one, or None."""
    for folder in folders:
        candidates = glob.glob(os.path.join(glob.escape(folder), INSTALLER_PATTERN))
        if candidates:
            return min(candidates, key=pathlib.PurePath)
    return None


_PACKAGE_VERSION = re.compile(r"_(\d+\.\d+\.\d+)_", re.ASCII)


def installer_version(path):
    """The three numbers of "_N.N.N_" in the package's file name; (0, 0, 0) without one."""
    match = _PACKAGE_VERSION.search(os.path.basename(path)) if path else None
    if match is None:
        return (0, 0, 0)
    return tuple(int(part) for part in match.group(1).split("."))


MSI = find_installer(installer_folders())
MSI_VERS = installer_version(MSI)
log.info("Running post-install script")


# ---------------------------------------------------------------------------
# Questions and the progress dialog


def msgbox_ok_cancel(title, message):
    """Ask with OK and Cancel; True for OK."""
    return app.message_box(message, title, wx.OK | wx.CANCEL | wx.ICON_INFORMATION, app.gui) == wx.OK


class ProgressDialog(wx.Dialog):
    """"Installing...": the step being run, a gauge of the steps done, and Cancel.

    While it is up every other window is disabled. Cancel, Escape and the
    close box call `cancel()` once; the steps end the dialog.
    """

    def __init__(self, parent, maximum=4, cancel=None):
        super().__init__(parent, title="Installing", style=wx.CAPTION | wx.CLOSE_BOX)
        self.message = wx.StaticText(self, label="Installing...")
        self.gauge = wx.Gauge(self, range=maximum, size=self.FromDIP(wx.Size(320, -1)))
        self.cancel_button = wx.Button(self, wx.ID_CANCEL, "Cancel")
        sizer = wx.BoxSizer(wx.VERTICAL)
        sizer.Add(self.message, 0, wx.ALL | wx.EXPAND, self.FromDIP(12))
        sizer.Add(self.gauge, 0, wx.LEFT | wx.RIGHT | wx.BOTTOM | wx.EXPAND, self.FromDIP(12))
        sizer.Add(self.cancel_button, 0, wx.RIGHT | wx.BOTTOM | wx.ALIGN_RIGHT, self.FromDIP(12))
        self.SetSizerAndFit(sizer)
        self._cancel = cancel
        self.Bind(wx.EVT_BUTTON, self._on_cancel, id=wx.ID_CANCEL)  # Escape presses it too
        self.Bind(wx.EVT_CLOSE, self._on_close)
        self.CentreOnParent()
        self._disabler = wx.WindowDisabler(self)
        self.Show()
        self.cancel_button.SetFocus()

    def _on_cancel(self, event=None):
        if self._cancel is None or not self.cancel_button.IsEnabled():
            return
        self.cancel_button.Disable()
        self.message.SetLabel("Cancelling...")
        self._cancel()

    def _on_close(self, event):
        if event.CanVeto():
            event.Veto()
            self._on_cancel()
        else:
            event.Skip()

    def show_step(self, value, message):
        self.message.SetLabel(message)
        self.gauge.SetValue(value)
        self.Layout()

    def Destroy(self):
        self._disabler = None  # the other windows come back first
        return super().Destroy()


# ---------------------------------------------------------------------------
# Offering and running the installation


def can_install():
    """Whether this system can run the usbipd-win installer."""
    return sys.platform == "win32" or shutil.which(MSIEXEC) is not None


_running = set()  # installations in progress, held until they end


def offer():
    """Ask whether to install the prerequisites, and install them on Yes.

    Without msiexec there is nothing to offer: the user is told what is missing.
    """
    if not can_install():
        log.warning("Dependencies are missing or outdated, and there is no %s to install them with", MSIEXEC)
        app.message_box(CANNOT_INSTALL, CANNOT_INSTALL_CAPTION, wx.OK | wx.ICON_WARNING, app.gui)
        return
    if app.message_box(INSTALL_QUESTION, INSTALL_CAPTION, wx.YES_NO | wx.ICON_WARNING, app.gui) != wx.YES:
        return
    # Owned by the main window: the steps stop as it goes, before the dialog goes with it.
    window = app.gui
    task = aio.start_coroutine(install_and_report(), window) if window else asyncio.get_running_loop().create_task(install_and_report())
    _running.add(task)
    task.add_done_callback(_running.discard)


class InstallationCancelled(Exception):
    """The user cancelled the installation in its progress dialog."""


class ExitRequested(Exception):
    """The user chose to end the application after a step's error."""


async def install_and_report():
    """Install, say "Finished", and use the installed usbipd once it is there.

    Cancelled, the user is told so instead; after an error, the user may
    have chosen to end the application.
    """
    try:
        succeeded = await install_task(app.gui)
    except InstallationCancelled:
        log.warning("The installation was cancelled")
        app.message_box(CANCELLED, INSTALL_CAPTION, wx.OK | wx.ICON_INFORMATION, app.gui)
        return
    except ExitRequested:
        log.info("Exiting: the installation was stopped after an error")
        app.end_application()
        return
    app.message_box("Finished Installation.", "Finished", wx.OK | wx.ICON_INFORMATION, app.gui)
    if not succeeded:
        return
    if os.path.isfile(usbipd.USBIPD_DEFAULT_PATH):
        usbipd.USBIPD = usbipd.USBIPD_DEFAULT_PATH
    app.refresh(0)


async def install_task(parent):
    """Run the three steps behind the progress dialog; True when every step succeeded.

    Raises `InstallationCancelled` when the user cancels in the dialog, once
    the program then running has been ended, and `ExitRequested` when the
    user chooses to end the application after an error.
    """
    cancelled = False

    def cancel():
        nonlocal cancelled
        cancelled = True
        steps.cancel()

    dialog = ProgressDialog(parent, maximum=4, cancel=cancel)
    steps = asyncio.ensure_future(_run_steps(dialog))
    try:
        try:
            results = await steps
        except asyncio.CancelledError:
            if not cancelled:
                raise  # the application is ending
            raise InstallationCancelled() from None
        dialog.show_step(4, "Finished.")
        await asyncio.sleep(FINISHED_PAUSE)
        log.info("Finished")
    finally:
        if dialog:  # not destroyed with its parent, as when the application ends meanwhile
            dialog.Destroy()
    return all(results)


async def _run_steps(dialog):
    steps = [
        (0, "Check/Update WSL to WSL2...", check_wsl_version, WSL_VERSION_ERROR),
        (1, "Check/Update WSL2 Kernel Version...", check_kernel_version, KERNEL_ERROR),
        (3, "Install usbipd-win service...", install_server, INSTALL_ERROR),
    ]
    results = []
    for position, message, step, question in steps:
        dialog.show_step(position, message)
        results.append(await asked_after_error(question, step))
    return results


async def asked_after_error(question, step, *args):
    """`step`'s result; after an error, False when the user goes on, else `ExitRequested`.

    `question` is the (title, message) the user is asked after an error.
    """
    title, message = question
    try:
        return await step(*args)
    except ExitRequested:
        raise  # asked already, in a step within this one
    except Exception:
        log.exception(title)
    if not msgbox_ok_cancel(title, message):
        raise ExitRequested()
    return False


# ---------------------------------------------------------------------------
# The steps


async def check_wsl_version():
    """Convert the default distribution to WSL 2 when it is not (after asking)."""
    result = await run([WSL, "--list", "-v"], decode=False)
    lines = udev.wsl_text(result.stdout).replace("\0", "").split("\n")
    header = lines[0]
    columns = [header.find(name) for name in ("NAME", "STATE", "VERSION")]
    if -1 in columns:
        log.error("Warning: Cannot check WSL2 version")
        return True
    name_at, state_at, version_at = columns
    for line in lines[1:]:
        if line.strip().startswith("*"):
            name = line[name_at:state_at].strip()
            if line[version_at:].strip() != "2":
                log.warning("Default WSL (%s) needs updating to version 2", name)
                await asked_after_error(WSL_CONVERSION_ERROR, update_wsl_version, name)
            else:
                log.info("Default WSL (%s) already version 2", name)
            break
    return True


async def update_wsl_version(name):
    question = f"Default WSL ({udev.shown_text(name)}) needs updating to version 2, do this now?"
    if msgbox_ok_cancel("WSL convert to version 2?", question):
        result = await run([WSL, "--set-version", name, "2"], decode=False, timeout=CONVERSION_TIMEOUT)
        if result.returncode != 0:
            raise RuntimeError(f"wsl --set-version ended with exit code {result.returncode}: {_wsl_message(result)}")
    return True


def kernel_version(release):
    """The numbers of a kernel release before its first "-": "5.15.153.1-microsoft" gives (5, 15, 153, 1)."""
    parts = release.split("-", 1)[0].split(".")
    if not all(part.isascii() and part.isdigit() for part in parts):
        raise ValueError(f"not a kernel version: {release!r}")
    return tuple(int(part) for part in parts)


async def check_kernel_version():
    """Update the WSL kernel, and restart WSL, when it is older than 5.10.60.1."""
    result = await run([WSL_EXE, "--", "/bin/uname", "-r"], decode=False)
    release = udev.wsl_text(result.stdout).strip()
    log.info("WSL2 Kernel: %s", release)
    if kernel_version(release) < KERNEL_MINIMUM:
        log.warning("Kernel needs updating")
        update = await run(usbipd.elevated_command([WSL, "--update"]), decode=False, timeout=usbipd.ELEVATED_TIMEOUT)
        if update.returncode != 0:
            raise RuntimeError(f"wsl --update ended with exit code {update.returncode}: {_wsl_message(update)}")
        await run([WSL, "--shutdown"], decode=False)
    return True


async def install_server():
    """Install usbipd-win from the package; True once msiexec reports success."""
    if MSI is None:
        folder = os.path.dirname(os.path.realpath(sys.executable or "."))
        raise FileNotFoundError("Could not find usbipd-win installer in: " + folder)
    command = [MSIEXEC, "/i", MSI, "/passive", "/norestart", "/log", INSTALL_LOG]
    log.info("Running: %s", subprocess.list2cmdline(command))
    result = await run(command, decode=False, timeout=INSTALLER_TIMEOUT)
    if result.returncode in MSI_SUCCESS:
        log.info("usbipd-win installed (msiexec exit code %d)", result.returncode)
        return True
    if result.returncode == MSI_USER_CANCEL:
        log.warning("The usbipd-win installation was cancelled")
        return False
    raise RuntimeError(f"msiexec ended with exit code {result.returncode}; its log is {INSTALL_LOG}")


def _wsl_message(result):
    for output in (result.stderr, result.stdout):
        text = udev.wsl_text(output).replace("\0", "").strip()
        if text:
            return text
    return "no message"
