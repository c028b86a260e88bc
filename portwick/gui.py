"""The application: start-up, the usbipd command layer and the main window.

Loading this module reads the version, loads the installer, makes the process
DPI aware and chooses the usbipd command, in that order; `main` then runs the
application on its one event loop.
"""

import argparse
import asyncio
import contextlib
import ctypes
import dataclasses
import hashlib
import importlib
import json
import os
import re
import shutil
import subprocess
import sys
from typing import NamedTuple, Optional, Union

import wx

from . import aio, instance
from .logger import APP_DIR, log
from .version import __version__


def _optional_module(name):
    """Import a sibling module that this platform or build may not have."""
    full_name = f"{__package__}.{name}"
    try:
        return importlib.import_module(full_name)
    except ModuleNotFoundError as error:
        if error.name != full_name:
            raise  # the module exists but something it needs is missing
        return None


install = _optional_module("install")
usb_monitor = _optional_module("usb_monitor")


def set_dpi_awareness():
    """Ask Windows for system DPI awareness; elsewhere, or when refused, do nothing."""
    try:
        ctypes.windll.shcore.SetProcessDpiAwareness(1)
    except (AttributeError, OSError):
        pass


set_dpi_awareness()

WINDOW_TITLE = "Portwick Manager " + __version__
WM_SHOW_EXISTING = 0x0400 + 100

USBIPD_DEFAULT_PATH = r"C:\Program Files\usbipd-win\usbipd.exe"
USBIPD = USBIPD_DEFAULT_PATH if os.path.isfile(USBIPD_DEFAULT_PATH) else "usbipd"
USBIPD_VERSION = (0, 0, 0)
DEFAULT_EXPECTED_USBIPD = (4, 0, 0)

# Re-runs a command with administrator rights, waits for it and passes on its
# output and exit status.
ELEVATION_HELPER = "pkexec"

# Seconds to let usbipd settle after binding a device before attaching it.
BIND_SETTLE_SECONDS = 3.0

ELEVATION_NOTICE = (
    "The first time attaching a device to WSL requires elevated privileges; "
    "subsequent attaches use standard user privileges."
)
CLIENT_NOT_INSTALLED = "Client not correctly installed, installing dependencies..."
DEVICE_IN_USE = "Error: device in use; stop the software using it, or force bind the device."

gui = None  # the main window once it exists
INSTALLED_DEPS = False


# ---------------------------------------------------------------------------
# Resources beside the executable


def get_resource(name):
    """Path of the file `name` beside the executable, else beside this module (unchecked)."""
    beside_executable = os.path.join(os.path.dirname(sys.executable or ""), name)
    if os.path.exists(beside_executable):
        return beside_executable
    module_file = globals().get("__file__")
    if module_file:
        return os.path.join(os.path.dirname(module_file), name)
    return None  # run from memory: there is no module folder


def get_icon(name="usb.ico"):
    """The window icon from `name`, or None when there is no usable icon file."""
    path = get_resource(name)
    if path is None or not os.path.isfile(path):
        return None
    with wx.LogNull():  # a broken file must not pop up wx's error log
        icon = wx.Icon(path, wx.BITMAP_TYPE_ICO)
    return icon if icon.IsOk() else None


def message_box(message, caption, style, parent=None):
    """A modal message box; the calling handler waits until it is closed."""
    return wx.MessageBox(message, caption, style, parent)


# ---------------------------------------------------------------------------
# Records


@dataclasses.dataclass(eq=False)
class Device:
    """One USB device as usbipd reports it. Identity is (BusId, InstanceId)."""

    BusId: str
    Description: str
    bound: bool
    forced: bool
    InstanceId: str
    Attached: Optional[str]
    OrigDescription: str

    def _identity(self):
        return (self.BusId, self.InstanceId)

    def __eq__(self, other):
        if not isinstance(other, Device):
            return NotImplemented
        return self._identity() == other._identity()

    def __hash__(self):
        return hash(self._identity())


@dataclasses.dataclass
class Profile:
    """One auto-attach profile; a null field matches anything."""

    BusId: Optional[str] = None
    Description: Optional[str] = None
    InstanceId: Optional[str] = None
    enabled: bool = True

    def __post_init__(self):
        if self.enabled is None:
            self.enabled = True


def create_profile(busid, description, instanceid, enabled=None):
    """A `Profile` from stored values, where the text "None" stands for null."""
    values = [None if value == "None" else value for value in (busid, description, instanceid, enabled)]
    return Profile(*values)


class ProcResult(NamedTuple):
    stdout: Union[str, bytes]
    stderr: Union[str, bytes]
    returncode: int


# ---------------------------------------------------------------------------
# Child processes

# Windows would otherwise flash a console window for every usbipd call.
_CHILD_FLAGS = {"creationflags": 0x08000000} if sys.platform == "win32" else {}


async def run(args, decode=True):
    """Run an outside program and wait for it; no time-out.

    A list is an argument vector, run without a shell; a single text is a
    shell command line. Output is decoded as strict UTF-8 unless `decode` is
    false. If the caller is cancelled, the child is killed and reaped.
    """
    pipes = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **_CHILD_FLAGS}
    if isinstance(args, str):
        process = await asyncio.create_subprocess_shell(args, **pipes)
    else:
        process = await asyncio.create_subprocess_exec(*args, **pipes)
    try:
        stdout, stderr = await process.communicate()
    finally:
        if process.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                process.kill()
            await process.wait()
    if decode:
        stdout, stderr = stdout.decode("utf-8"), stderr.decode("utf-8")
    return ProcResult(stdout, stderr, process.returncode)


# ---------------------------------------------------------------------------
# usbipd: version and device list

_VERSION_PATTERN = re.compile(r"(\d+)\.(\d+)\.(\d+)(?:[-+](\d+))?")


async def check_usbipd_version():
    """Read usbipd's version into `USBIPD_VERSION`; on failure ask for the installer."""
    global USBIPD_VERSION
    try:
        result = await run([USBIPD, "--version"])
        match = _VERSION_PATTERN.search(result.stdout)
        if match is None:
            raise ValueError(f"no version number in {result.stdout!r}")
        USBIPD_VERSION = tuple(int(part) for part in match.groups() if part is not None)
    except Exception as error:
        log.error("Could not read usbipd version: %s", error)
        install_deps()


def _field(entry, key, *types):
    value = entry[key]  # a missing key fails the whole parse
    if not isinstance(value, types):
        raise ValueError(f"usbipd state: {key} is {type(value).__name__}, not {'/'.join(t.__name__ for t in types)}")
    return value


def parse_state(text, name_mapping=None):
    """The devices of a `usbipd state` document (text or raw JSON bytes), in order.

    The document comes from outside: any value of an unexpected JSON type fails
    the parse here, the same way malformed JSON does. `name_mapping` (the
    user's labels by InstanceId) defaults to the main window's.
    """
    if name_mapping is None:
        name_mapping = getattr(gui, "name_mapping", None) or {}
    document = json.loads(text)
    if not isinstance(document, dict):
        raise ValueError("usbipd state: the document is not an object")
    devices = []
    for entry in _field(document, "Devices", list):
        if not isinstance(entry, dict):
            raise ValueError("usbipd state: a device entry is not an object")
        bus_id = _field(entry, "BusId", str, type(None))
        if not bus_id:
            continue  # bound but not plugged in
        instance_id = _field(entry, "InstanceId", str)
        description = _field(entry, "Description", str)
        guid = _field(entry, "PersistedGuid", str, type(None))
        forced = _field(entry, "IsForced", bool, type(None))
        attached = _field(entry, "ClientIPAddress", str, type(None))
        devices.append(
            Device(
                BusId=bus_id,
                Description=name_mapping.get(instance_id, description),
                bound=bool(guid),
                forced=forced is True,
                InstanceId=instance_id,
                Attached=attached,
                OrigDescription=description,
            )
        )
    return devices


async def list_usbip():
    """The current devices; an empty list when usbipd is missing or answers nonsense."""
    try:
        result = await run([USBIPD, "state"], decode=False)
        return parse_state(result.stdout)
    except FileNotFoundError:
        log.warning("Failed to run usbipd state, install deps")
        install_deps()
    except Exception:
        log.exception("list_usbip")
    return []


# ---------------------------------------------------------------------------
# usbipd: bind, unbind, attach, detach


def _needs_elevation(stderr):
    lowered = stderr.lower()
    return "error:" in lowered and "administrator" in lowered


def elevated_command(command):
    """`command` as run by the elevation helper, which wants the program's full path."""
    program = shutil.which(command[0]) or command[0]
    return [ELEVATION_HELPER, program, *command[1:]]


async def usbipd_run_admin_if_needed(command, msg=None):
    """Run a usbipd argument vector; re-run it elevated when usbipd asks for that.

    The elevated run's own output and exit status replace the first ones; a
    declined prompt shows up as the helper's non-zero exit status and message.
    """
    result = await run(command)
    if _needs_elevation(result.stderr):
        if msg:
            message_box(msg, "Administrator Privileges", wx.OK | wx.ICON_INFORMATION, gui)
        result = await run(elevated_command(command))
    return result


def _log_output(result):
    if result.stdout:
        log.info(result.stdout)
    if result.stderr:
        log.error(result.stderr)


def _outcome(result):
    return "Success" if result.returncode == 0 else "Failed"


async def bind_bus_id(bus_id, forced, msg=None):
    command = [USBIPD, "bind", "--busid=" + bus_id]
    if forced:
        command.append("--force")
    result = await usbipd_run_admin_if_needed(command, msg)
    _log_output(result)
    log.info("Bind %s: %s", bus_id, _outcome(result))
    refresh(1.0)
    return result


async def unbind_bus_id(bus_id):
    result = await usbipd_run_admin_if_needed([USBIPD, "unbind", "--busid=" + bus_id])
    _log_output(result)
    log.info("Unbind %s: %s", bus_id, _outcome(result))
    refresh(1.0)
    return result


async def attach_usbip(device):
    """Attach `device` to WSL (binding it first when needed); returns the last command's result."""
    msg = ELEVATION_NOTICE
    if not device.bound:
        await bind_bus_id(device.BusId, False, msg)
        await asyncio.sleep(BIND_SETTLE_SECONDS)
        msg = None  # the elevation notice goes with the bind only
    result = None
    if USBIPD_VERSION < (4, 0, 0):
        result = await usbipd_run_admin_if_needed([USBIPD, "wsl", "attach", "--busid=" + device.BusId], msg)
    if result is None or result.returncode != 0:
        result = await usbipd_run_admin_if_needed([USBIPD, "attach", "--wsl", "--busid=" + device.BusId], msg)
    status = attach_status(device, result)
    if status is not None:
        set_status_text("  " + status)
    return result


def attach_status(device, result):
    """The status-bar text for an attach, or None when the device was already attached."""
    status = ("Attached: " if result.returncode == 0 else "Attach failed: ") + device.Description
    if result.stdout:
        log.info(result.stdout)
        status = result.stdout
    if not result.stderr:
        return status
    log.error(result.stderr)
    for line in result.stderr.strip().split("\n"):
        lowered = line.lower()
        if "usbipd: info:" in lowered and "error" not in lowered:
            continue
        if "client not correctly installed" in lowered:
            status = CLIENT_NOT_INSTALLED
            log.warning(status)
            install_deps()
        elif "is already attached to a client." in lowered:
            return None  # attaching an attached device is no error
        elif "device busy (exported)" in lowered or "the device appears to be used by windows" in lowered:
            status = DEVICE_IN_USE
            break
        else:
            status = line
    return status


async def detach_usbip(bus_id):
    result = None
    if USBIPD_VERSION < (4, 0, 0):
        result = await run([USBIPD, "wsl", "detach", "--busid=" + bus_id])
    if result is None or result.returncode != 0:
        result = await run([USBIPD, "detach", "--busid=" + bus_id])
    _log_output(result)


_IDENT_PATTERN = re.compile(r"\\VID_([0-9A-Fa-f]+)&PID_([0-9A-Fa-f]+)\\([&0-9A-Za-z]+)$")


def device_ident(device):
    """(vid, pid, serial) from the device's InstanceId, as written there."""
    match = _IDENT_PATTERN.search(device.InstanceId)
    if match is None:
        raise ValueError(f"no VID, PID and serial number in {device.InstanceId!r}")
    return match.groups()


# ---------------------------------------------------------------------------
# Requests queued on the event loop


def set_status_text(text):
    if gui:
        gui.SetStatusText(text)


def install_deps():
    """Offer the prerequisite installer, once per process, at the loop's next turn."""
    global INSTALLED_DEPS
    if INSTALLED_DEPS:
        return
    INSTALLED_DEPS = True
    asyncio.get_running_loop().call_soon_threadsafe(_install_deps)


def _install_deps():
    """The installer's question and run; they come with the installer module."""


def refresh(delay=0.0):
    """Queue a refresh of the device lists after `delay` seconds; returns at once."""
    if not gui:
        return

    def start():
        if gui:
            aio.start_coroutine(gui.refresh_task(delay), gui)

    asyncio.get_running_loop().call_soon_threadsafe(start)


def windows_events_callback(event):
    """React to a device arrival or removal, or to a request to show the window."""
    delay = 1.0
    if event == "attach":
        log.info("USB device attached")
    elif event == "detach":
        log.info("USB device detached")
        delay = 0
    elif event == "show":
        if gui:
            gui.raise_window()
    else:
        log.info("unknown windows event")
    if gui:
        refresh(delay)


async def check_wsl_udev():
    """Starts the udev service inside WSL; comes with the udev rule management."""


# ---------------------------------------------------------------------------
# The main window (its lists, menus and dialogs are built elsewhere)


class Portwick(wx.Frame):
    def __init__(self):
        super().__init__(None, title=WINDOW_TITLE)
        icon = get_icon()
        if icon is not None:
            self.SetIcon(icon)
        self.CreateStatusBar(1)
        self.usb_devices = []
        self.name_mapping = {}
        self.first_run = True
        self.Show()
        self.SetSize(self.FromDIP(wx.Size(600, 800)))

    def raise_window(self):
        if self.IsIconized():
            self.Iconize(False)
        if not self.IsShown():
            self.Show(True)
        self.Restore()
        self.Raise()
        log.info("Received WM_SHOW_EXISTING message, brought window to front.")

    async def refresh_task(self, delay=0):
        """Lists the devices; the full refresh with auto-attach replaces this."""
        if delay:
            await asyncio.sleep(delay)
        self.usb_devices = await list_usbip()


# ---------------------------------------------------------------------------
# Start-up


def single_instance_name():
    resolved = os.path.realpath(APP_DIR)
    return "portwick_" + wx.GetUserId() + "_" + hashlib.md5(resolved.encode("utf-8")).hexdigest()


class _ArgumentParser(argparse.ArgumentParser):
    """Prints help and usage errors only where there is a stream to print to.

    A GUI process may have neither standard output nor standard error; the
    exit request must still come through as such.
    """

    def _print_message(self, message, file=None):
        file = file or sys.stderr
        if file is not None:
            super()._print_message(message, file)


def parse_args(argv):
    parser = _ArgumentParser()
    parser.add_argument("--minimised", action="store_true", help="Start app minimised to tray")
    return parser.parse_args(argv)


def hand_over(socket_path):
    """Ask the running instance to show itself; warn when it cannot be found."""
    handle = instance.request_show(socket_path, WINDOW_TITLE)
    if handle is not None:
        log.info("Found existing instance (HWND: %d), sent WM_SHOW_EXISTING message.", handle)
        return
    log.warning("Another instance is running, but could not find window with title: %s", WINDOW_TITLE)
    message_box(
        "Another instance of the app is already running,\ncould not bring it to front.",
        "Already running",
        wx.OK | wx.ICON_WARNING,
    )


def _show_request(title):
    """A second start asks for the window titled `title`: its handle, or None."""
    if not gui or gui.GetTitle() != title:
        return None
    asyncio.get_running_loop().call_soon(windows_events_callback, "show")
    return gui.GetHandle()


def _listen_for_hand_over(path):
    try:
        return instance.listen(path)
    except OSError:
        # Still the only instance; later starts just cannot bring this one forward.
        log.exception("Could not listen for other instances on %s", path)
        return None


def expected_usbipd_version():
    package_version = getattr(install, "MSI_VERS", (0, 0, 0))
    return package_version if package_version > (0, 0, 0) else DEFAULT_EXPECTED_USBIPD


def register_device_notifications(window):
    if usb_monitor is None:
        return None
    return usb_monitor.registerDeviceNotification(window.GetHandle(), windows_events_callback)


def unregister_device_notifications(handle):
    if usb_monitor is None or handle is None:
        return
    with contextlib.suppress(Exception):
        usb_monitor.unregisterDeviceNotification(handle)


async def amain():
    global gui
    if sys.argv[0] is None:
        sys.argv[0] = sys.executable
    args = parse_args(sys.argv[1:])
    app = aio.WxAsyncApp(False)

    name = single_instance_name()
    checker = wx.SingleInstanceChecker(name, APP_DIR)
    socket_path = instance.socket_path(APP_DIR, name)
    if checker.IsAnotherRunning():
        hand_over(socket_path)
        return
    listener = _listen_for_hand_over(socket_path)

    window = Portwick()
    if args.minimised:
        window.Hide()
    app.SetTopWindow(window)
    gui = window
    server = await instance.serve(listener, _show_request) if listener else None

    await check_usbipd_version()
    if window.first_run != __version__ and USBIPD_VERSION < expected_usbipd_version():
        log.warning("version upgrade detected, install deps")
        install_deps()
        await check_usbipd_version()
    refresh(0.5)
    notification = register_device_notifications(window)
    await check_wsl_udev()

    try:
        await app.MainLoop()
    finally:
        unregister_device_notifications(notification)
        if server is not None:
            server.close()
            with contextlib.suppress(OSError):
                os.unlink(socket_path)
        del checker  # hold the single-instance lock to the very end


def main():
    aio.run(amain())
