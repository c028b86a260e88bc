"""The prerequisite installer: the once-per-process question, its steps with the wsl and msiexec stand-ins, and the package search."""

import asyncio
import json
import logging
import os
import signal
import subprocess
import sys

import pytest
import wx
from conftest import FAKES, ended
from gui_session import click, open_dialog, run_scenario, settle, until
from product_session import end_process_group, start_process_group
from test_startup import app_env, log_text, running_app, wait_for  # noqa: F401 (app_env is a fixture)
from test_window_keyboard import press

from portwick import aio, app, install, startup, usbipd
from portwick.records import ProcResult

PACKAGE = "usbipd-win_4.3.0_x64.msi"
REAL_PROGRESS_DIALOG = install.ProgressDialog  # most tests record its steps instead
QUESTION = ("Install Dependencies", install.INSTALL_QUESTION)
FINISHED = ("Finished", "Finished Installation.")
NO_PACKAGE_ERROR = ("Error installing usbipd-win", "An unexpected error occurred while installing windows server, continue anyway?")
KERNEL_ERROR = ("Error checking or upgrading WSL kernel version", "An unexpected error occurred while checking WSL kernel version, continue anyway?")


class Boxes:
    """Every message box shown, as (caption, text); answers given by caption, else Yes/OK."""

    def __init__(self):
        self.shown = []
        self.answers = {}

    def __call__(self, text, caption, style, parent=None):
        self.shown.append((caption, text))
        if caption in self.answers:
            return self.answers[caption]
        return wx.YES if style & wx.YES_NO else wx.OK


class Progress:
    """The progress dialog's steps as they were shown."""

    shown = []

    def __init__(self, parent, maximum, cancel):
        Progress.shown = [("maximum", maximum)]

    def show_step(self, value, message):
        Progress.shown.append((value, message))

    def Destroy(self):
        Progress.shown.append("destroyed")


class Msiexec:
    def __init__(self, path):
        self.path = path
        self.configure()

    def configure(self, **settings):
        self.path.write_text(json.dumps(settings))

    def calls(self):
        return json.loads(self.path.read_text()).get("calls", [])

    def wrap(self, run):
        """`run`, with msiexec's exit code as wide as on Windows (a Linux status holds 8 bits)."""

        async def wide_run(args, **options):
            result = await run(args, **options)
            if args[0] == install.MSIEXEC and result.returncode == json.loads(self.path.read_text()).get("exit_code", 0) & 0xFF:
                return ProcResult(result.stdout, result.stderr, json.loads(self.path.read_text()).get("exit_code", 0))
            return result

        return wide_run


@pytest.fixture
def installer(tmp_path, monkeypatch, fake_usbipd, fake_wsl, caplog):
    """The installer with its outside programs stood in for; yields the message boxes and msiexec."""
    caplog.set_level(logging.INFO)
    boxes = Boxes()
    refreshes = []
    monkeypatch.setattr(app, "message_box", boxes)
    monkeypatch.setattr(app, "refresh", refreshes.append)
    monkeypatch.setattr(app, "gui", None)
    monkeypatch.setattr(app, "INSTALLED_DEPS", False)
    monkeypatch.setattr(install, "ProgressDialog", Progress)
    monkeypatch.setattr(install, "FINISHED_PAUSE", 0)
    package = tmp_path / "release" / PACKAGE
    package.parent.mkdir()
    package.write_bytes(b"an installer package")
    monkeypatch.setattr(install, "MSI", str(package))
    monkeypatch.setattr(install, "INSTALL_LOG", str(tmp_path / "data" / "usbipd_install.log"))
    (tmp_path / "data").mkdir()
    monkeypatch.setattr(usbipd, "USBIPD", "usbipd")
    monkeypatch.setattr(usbipd, "USBIPD_DEFAULT_PATH", str(tmp_path / "Program Files" / "usbipd-win" / "usbipd"))
    msiexec = Msiexec(tmp_path / "msiexec-state.json")
    monkeypatch.setenv("FAKE_MSIEXEC_STATE", str(msiexec.path))
    monkeypatch.setattr(install, "run", msiexec.wrap(install.run))
    monkeypatch.chdir(tmp_path)
    boxes.refreshes, boxes.msiexec = refreshes, msiexec
    return boxes


def wsl_calls(fake_wsl):
    return [call[1:] for call in fake_wsl.calls("wsl")]


def run_offer():
    """Offer the installer as the application does, and wait for the installation to end."""

    async def scenario():
        app.install_deps()
        await asyncio.sleep(0)  # the queued offer runs
        while install._running:
            await asyncio.gather(*install._running)

    aio.run(scenario())


def test_declined_once_means_never_asked_again(installer, fake_wsl, monkeypatch):
    monkeypatch.setattr(usbipd, "USBIPD", "no-such-usbipd")
    installer.answers["Install Dependencies"] = wx.NO

    async def scenario():
        app.install_deps()
        await asyncio.sleep(0.01)
        app.install_deps()
        await usbipd.check_usbipd_version()  # usbipd missing: each asks for the installer
        assert await usbipd.list_usbip() == []
        await asyncio.sleep(0.01)

    aio.run(scenario())
    assert installer.shown == [QUESTION]
    assert fake_wsl.calls() == [] and installer.msiexec.calls() == []


def test_a_full_installation_converts_updates_the_kernel_and_installs_usbipd(installer, fake_wsl, fake_usbipd, tmp_path):
    name = "Ubuntu $(touch pwned) `touch pwned`"
    fake_wsl.configure(distributions=[[name, "Stopped", "1"], ["Debian", "Running", "2"]], kernel="5.10.16.3-microsoft-standard")
    installer.msiexec.configure(exit_code=0, install_to=usbipd.USBIPD_DEFAULT_PATH)
    run_offer()

    conversion = ("WSL convert to version 2?", f"Default WSL ({name}) needs updating to version 2, do this now?")
    assert installer.shown == [QUESTION, conversion, FINISHED]
    assert wsl_calls(fake_wsl) == [
        ["--list", "-v"],
        ["--set-version", name, "2"],
        ["--", "/bin/uname", "-r"],
        ["--update"],  # elevated
        ["--shutdown"],
    ]
    assert [call[1:] for call in fake_usbipd.calls() if call[0] == "pkexec"][0][:1] == ("wsl",)
    assert json.loads((fake_wsl.root / ".wsl" / "state.json").read_text())["distributions"][0] == [name, "Stopped", "2"]
    assert not (tmp_path / "pwned").exists()
    assert installer.msiexec.calls() == [["/i", install.MSI, "/passive", "/norestart", "/log", install.INSTALL_LOG]]
    assert "Logging started" in open(install.INSTALL_LOG, encoding="utf-16").read()
    assert usbipd.USBIPD == usbipd.USBIPD_DEFAULT_PATH and installer.refreshes == [0]
    assert Progress.shown == [
        ("maximum", 4),
        (0, "Check/Update WSL to WSL2..."),
        (1, "Check/Update WSL2 Kernel Version..."),
        (3, "Install usbipd-win service..."),
        (4, "Finished."),
        "destroyed",
    ]


@pytest.mark.parametrize(
    "exit_code, installs, boxes, succeeded",
    [
        (0, True, [QUESTION, FINISHED], True),
        (3010, True, [QUESTION, FINISHED], True),  # installed; Windows asks for a restart
        (0, False, [QUESTION, FINISHED], False),  # success said, but no usbipd where it belongs
        (1602, False, [QUESTION, FINISHED], False),  # the user cancelled msiexec: no further question
        (1603, False, [QUESTION, NO_PACKAGE_ERROR, FINISHED], False),
    ],
)
def test_msiexec_exit_codes(installer, exit_code, installs, boxes, succeeded, caplog):
    installer.msiexec.configure(exit_code=exit_code, **({"install_to": usbipd.USBIPD_DEFAULT_PATH} if installs else {}))
    run_offer()
    assert installer.shown == boxes
    assert len(installer.msiexec.calls()) == 1
    switched = usbipd.USBIPD == usbipd.USBIPD_DEFAULT_PATH
    assert switched == succeeded
    assert installer.refreshes == ([0] if exit_code in (0, 3010) else [])
    if exit_code == 1603:
        assert "msiexec ended with exit code 1603" in caplog.text


def test_no_installer_package_asks_and_leaves_usbipd_alone(installer, monkeypatch, caplog):
    monkeypatch.setattr(install, "MSI", None)
    run_offer()
    assert installer.shown == [QUESTION, NO_PACKAGE_ERROR, FINISHED]
    assert installer.msiexec.calls() == [] and usbipd.USBIPD == "usbipd" and installer.refreshes == []
    folder = os.path.dirname(os.path.realpath(sys.executable))
    assert f"FileNotFoundError: Could not find usbipd-win installer in: {folder}" in caplog.text


def test_cancel_after_an_error_ends_the_application_as_exit_does(installer, monkeypatch):
    monkeypatch.setattr(install, "MSI", None)
    installer.answers["Error installing usbipd-win"] = wx.CANCEL
    ended = []
    monkeypatch.setattr(app, "end_application", lambda: ended.append(True))
    run_offer()
    assert installer.shown == [QUESTION, NO_PACKAGE_ERROR] and ended == [True]
    assert Progress.shown[-1] == "destroyed"


@pytest.mark.parametrize(
    "kernel, updated",
    [
        ("5.10.16.3-microsoft-standard", True),
        ("5.15.153.1-microsoft-standard-WSL2", False),
        ("5.10.60", True),  # three numbers: below 5.10.60.1
        ("5.10.60.1", False),
        ("garbage", None),
        ("5.1x.60.1", None),
        ("", None),
    ],
)
def test_kernel_versions(installer, fake_wsl, kernel, updated):
    fake_wsl.configure(kernel=kernel)
    result = aio.run(install.asked_after_error(install.KERNEL_ERROR, install.check_kernel_version))
    assert result is (updated is not None)
    calls = wsl_calls(fake_wsl)[1:]
    assert calls == ([["--update"], ["--shutdown"]] if updated else [])
    assert installer.shown == ([] if updated is not None else [KERNEL_ERROR])


def test_a_kernel_update_that_fails_is_reported(installer, fake_wsl, fake_usbipd):
    fake_wsl.configure(kernel="5.10.16.3-microsoft-standard")
    fake_usbipd.configure(elevation="decline")
    assert aio.run(install.asked_after_error(install.KERNEL_ERROR, install.check_kernel_version)) is False
    assert installer.shown == [KERNEL_ERROR]
    assert ["--shutdown"] not in wsl_calls(fake_wsl)


@pytest.mark.parametrize("answer, converted", [(wx.OK, True), (wx.CANCEL, False)])
def test_a_version_1_distribution_is_converted_after_asking(installer, fake_wsl, answer, converted, caplog):
    fake_wsl.configure(distributions=[["Debian", "Running", "2"], ["Ubuntu-20.04", "Stopped", "1"]])
    installer.answers["WSL convert to version 2?"] = answer
    # Only the default distribution (the first, marked "*") counts: this one is fine.
    assert aio.run(install.check_wsl_version()) is True
    assert "Default WSL (Debian) already version 2" in caplog.messages and installer.shown == []

    fake_wsl.configure(distributions=[["Ubuntu-20.04", "Stopped", "1"]])
    assert aio.run(install.check_wsl_version()) is True
    assert installer.shown == [("WSL convert to version 2?", "Default WSL (Ubuntu-20.04) needs updating to version 2, do this now?")]
    assert (["--set-version", "Ubuntu-20.04", "2"] in wsl_calls(fake_wsl)) == converted


def test_without_msiexec_the_user_is_told_instead_of_asked(installer, monkeypatch):
    monkeypatch.setattr(install, "can_install", lambda: False)
    run_offer()
    assert installer.shown == [(install.CANNOT_INSTALL_CAPTION, install.CANNOT_INSTALL)]


def test_the_package_search_takes_the_first_folder_and_the_lowest_name(tmp_path, monkeypatch):
    beside, source = tmp_path / "beside [exe]", tmp_path / "source"
    beside.mkdir()
    source.mkdir()
    (source / "usbipd-win_4.0.0_x64.msi").write_bytes(b"")
    assert install.find_installer([str(beside), str(source)]) == str(source / "usbipd-win_4.0.0_x64.msi")
    for name in ("usbipd-win_4.3.0_x64.msi", "usbipd-win_4.10.0_x64.msi", "other.msi"):
        (beside / name).write_bytes(b"")
    assert install.find_installer([str(beside), str(source)]) == str(beside / "usbipd-win_4.10.0_x64.msi")
    assert install.find_installer([str(tmp_path / "missing")]) is None


def test_the_package_is_looked_for_beside_the_executable_and_the_package_never_in_the_working_folder(tmp_path, monkeypatch):
    working = tmp_path / "started here"
    working.mkdir()
    planted = working / "usbipd-win_99.0.0_x64.msi"
    planted.write_bytes(b"")
    product = tmp_path / "product"
    product.mkdir()
    monkeypatch.setattr(sys, "executable", str(product / "portwick"))
    monkeypatch.chdir(working)
    assert install.installer_folders() == [str(product), install_root()]  # from the source files

    monkeypatch.delattr(install, "__file__")  # run from memory
    assert install.installer_folders() == [str(product)]
    assert install.find_installer(install.installer_folders()) is None

    planted.unlink()
    working.rmdir()  # started from a folder that is gone meanwhile
    assert install.installer_folders() == [str(product)]
    monkeypatch.setattr(sys, "executable", "portwick")  # a relative name can no longer be resolved
    assert install.installer_folders() == []


@pytest.mark.parametrize(
    "path, version, expected_usbipd",
    [
        ("/opt/x/usbipd-win_4.3.0_x64.msi", (4, 3, 0), (4, 3, 0)),
        ("/opt/x_1.2.3_/usbipd-win.msi", (0, 0, 0), (4, 0, 0)),  # only the file name counts
        (None, (0, 0, 0), (4, 0, 0)),
    ],
)
def test_the_package_version_sets_the_expected_usbipd_version(monkeypatch, path, version, expected_usbipd):
    assert install.installer_version(path) == version
    monkeypatch.setattr(install, "MSI_VERS", version)
    assert startup.expected_usbipd_version() == expected_usbipd


def test_the_real_progress_dialog_shows_its_steps_and_goes(tmp_path):
    # In a process of its own: a crash in the toolkit would take the test run with it.
    script = """
import asyncio
import wx
from portwick import aio, app, install

async def step():
    await asyncio.sleep(0.05)
    return True

async def main():
    wx_app = aio.WxAsyncApp(False)
    frame = wx.Frame(None, title="main")
    frame.Show()
    wx_app.SetTopWindow(frame)
    app.gui = frame
    install.FINISHED_PAUSE = 0.1
    install.check_wsl_version = install.check_kernel_version = install.install_server = step
    seen = []

    async def watch():
        while not seen or seen[-1] != "Finished.":
            dialogs = [w for w in wx.GetTopLevelWindows() if isinstance(w, install.ProgressDialog)]
            if dialogs and dialogs[0].message.GetLabel() not in seen[-1:]:
                seen.append(dialogs[0].message.GetLabel())
                print(dialogs[0].GetTitle(), frame.IsEnabled(), seen[-1])
            await asyncio.sleep(0)

    main_loop = asyncio.ensure_future(wx_app.MainLoop())
    watcher = asyncio.ensure_future(watch())
    print("result", await install.install_task(frame))
    await asyncio.wait_for(watcher, 5)
    print("after", frame.IsEnabled(), [type(w).__name__ for w in wx.GetTopLevelWindows() if w and w.IsShown()])
    frame.Destroy()
    await main_loop

aio.run(main())
"""
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path))
    result = subprocess.run([sys.executable, "-c", script], cwd=install_root(), env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    # The dialog may be seen with its opening text for a turn, before the steps start.
    lines = [line for line in result.stdout.splitlines() if line != "Installing False Installing..."]
    assert lines[0] == "Installing False Check/Update WSL to WSL2..."
    assert lines[-3:] == ["Installing False Finished.", "result True", "after True ['Frame']"]


def install_root():
    return os.path.dirname(os.path.dirname(install.__file__))


@pytest.mark.parametrize("with_msiexec, caption", [(True, "Install Dependencies"), (False, install.CANNOT_INSTALL_CAPTION)])
def test_started_without_usbipd_the_user_is_told(app_env, tmp_path, with_msiexec, caption):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    if with_msiexec:
        (bin_dir / "msiexec").symlink_to(FAKES / "msiexec")
    app_env["PATH"] = f"{bin_dir}{os.pathsep}/usr/bin{os.pathsep}/bin"  # no usbipd anywhere

    def box_shown():
        found = subprocess.run(["xwininfo", "-name", caption], env=app_env, capture_output=True, text=True, timeout=30)
        return found.returncode == 0

    with running_app(app_env, "app") as (first, explain):
        wait_for(lambda: box_shown() or first.poll() is not None, explain)
        assert first.poll() is None, explain()
    text = log_text(app_env)
    assert "Could not read usbipd version: " in text and "APPCRASH" not in text


def installer_pids(msiexec):
    """(msiexec's pid, its helper's pid) once the stand-in has started its helper, else None."""
    state = json.loads(msiexec.path.read_text() or "{}")
    return (state["pid"], state["helper_pid"]) if "helper_pid" in state else None


@pytest.mark.parametrize("how", ["escape", "cancel_button"])
def test_the_progress_dialogs_cancel_ends_a_hung_installer_with_what_it_started(wx_app, gui_env, installer, monkeypatch, how):
    monkeypatch.setattr(install, "ProgressDialog", REAL_PROGRESS_DIALOG)
    installer.msiexec.configure(hang=True, helper=True)

    async def scenario(window):
        install.offer()
        dialog = await until(lambda: open_dialog(install.ProgressDialog), "no progress dialog")
        pids = await until(lambda: installer_pids(installer.msiexec), "msiexec never started its helper")
        assert not window.IsEnabled()
        if how == "escape":
            await settle(0.3)
            await press(wx.WXK_ESCAPE)
        else:
            click(dialog.cancel_button)
        await until(lambda: (install.INSTALL_CAPTION, install.CANCELLED) in installer.shown, "the cancellation was not told")
        await until(lambda: all(ended(pid) for pid in pids), "msiexec or its helper still runs")
        assert window.IsEnabled() and not open_dialog(install.ProgressDialog)

    run_scenario(wx_app, scenario)
    assert installer.shown == [QUESTION, (install.INSTALL_CAPTION, install.CANCELLED)]
    assert usbipd.USBIPD == "usbipd"


# The application with its message boxes answered by caption, and the installer package given as the first argument.
_APP_ANSWERING = """
import runpy
import sys
import wx
from portwick import app, install

ANSWERS = {"Install Dependencies": wx.YES, "Error checking WSL version": wx.CANCEL}

def answer(text, caption, style, parent=None):
    print("asked:", caption, flush=True)
    return ANSWERS.get(caption, wx.OK)

app.message_box = answer
install.MSI = sys.argv.pop(1) or None
runpy.run_module("portwick", run_name="__main__")  # as python -m portwick
"""


@pytest.mark.parametrize("ending", ["cancel_at_the_error_question", "sigterm_while_the_installer_hangs"])
def test_ending_the_application_during_an_installation_is_no_failure(app_env, tmp_path, fake_wsl, ending):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "msiexec").symlink_to(FAKES / "msiexec")
    if ending.startswith("sigterm"):
        (bin_dir / "wsl").symlink_to(FAKES / "wsl")  # without it the first step fails and asks
    app_env["PATH"] = f"{bin_dir}{os.pathsep}/usr/bin{os.pathsep}/bin"  # no usbipd: the installer is offered
    app_env["FAKE_WSL_ROOT"] = str(fake_wsl.root)
    msiexec = Msiexec(tmp_path / "msiexec-state.json")
    msiexec.configure(hang=True, helper=True)
    app_env["FAKE_MSIEXEC_STATE"] = str(msiexec.path)
    package = tmp_path / PACKAGE
    package.write_bytes(b"an installer package")
    errors = tmp_path / "app.err"

    with open(errors, "w") as stderr:
        application = start_process_group(
            [sys.executable, "-c", _APP_ANSWERING, str(package), "--minimised"], cwd=install_root(), env=app_env, stdout=stderr, stderr=stderr
        )
    try:
        explain = lambda: errors.read_text(errors="replace")  # noqa: E731
        if ending.startswith("sigterm"):
            wait_for(lambda: installer_pids(msiexec) or application.poll() is not None, explain, timeout=60)
            pids = installer_pids(msiexec)
            application.send_signal(signal.SIGTERM)
        status = application.wait(timeout=60)
    finally:
        end_process_group(application)
    text = log_text(app_env) + errors.read_text(errors="replace")
    assert status == 0, explain()
    assert "APPCRASH" not in text and "Task exception was never retrieved" not in text and "has been deleted" not in text, text
    if ending.startswith("sigterm"):
        wait_for(lambda: all(ended(pid) for pid in pids), lambda: "msiexec or its helper outlived the application")
    else:
        assert "asked: Error checking WSL version" in text and "Exiting: the installation was stopped after an error" in text
