"""Shared fixtures: a private home, data and configuration folder, and the usbipd, elevation and wsl stand-ins."""

import collections
import contextlib
import errno
import fcntl
import json
import logging
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKES = pathlib.Path(__file__).resolve().parent / "fakes"

# Before anything imports portwick: its data folder is fixed at import time, and
# nothing here may touch the real home.
_SANDBOX = tempfile.mkdtemp(prefix="portwick-tests-")
os.environ["HOME"] = _SANDBOX
os.environ["XDG_DATA_HOME"] = os.path.join(_SANDBOX, "data")
os.environ["XDG_CONFIG_HOME"] = os.path.join(_SANDBOX, "config")
os.environ["XDG_RUNTIME_DIR"] = os.path.join(_SANDBOX, "run")
os.makedirs(os.environ["XDG_RUNTIME_DIR"], mode=0o700)
# GTK's accessibility bridge would look for a session bus that a test display does not have.
os.environ["NO_AT_BRIDGE"] = "1"
sys.path.insert(0, str(REPO_ROOT))
sys.path.insert(0, str(REPO_ROOT / "tests" / "launcher"))  # the desktop helpers the product's tests share

from product_session import become_subreaper  # noqa: E402

# What a killed process leaves orphaned comes to this process, where a test can
# wait for it to end, and where the check below sees it.
become_subreaper()


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_SANDBOX, ignore_errors=True)


@pytest.fixture(autouse=True)
def _own_notices(monkeypatch):
    """The problems told to the user (a failed save, say) are each test's own."""
    from portwick import notices

    monkeypatch.setattr(notices, "_in_force", {})


# --- file systems made for a test: read-only, full, out of inodes ---------------------


def _run(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=60)


@contextlib.contextmanager
def mounted(*arguments, target):
    """`mount ARGUMENTS TARGET` for the time of the block, unmounted on leaving however it is left.

    Skips the test where it may not mount. Whatever the test started must
    have ended inside the block, or the unmount (and with it the test) fails.
    """
    made = _run("mount", *arguments, str(target))
    if made.returncode != 0:
        pytest.skip(f"cannot mount here: {made.stderr.strip()}")
    try:
        yield target
    finally:
        undone = _run("umount", str(target))
        assert undone.returncode == 0, undone.stderr


@contextlib.contextmanager
def read_only(folder):
    """`folder` made read-only in place for the time of the block (a bind mount: root ignores mode bits)."""
    with mounted("--bind", str(folder), target=folder):
        remounted = _run("mount", "-o", "remount,bind,ro", str(folder))
        assert remounted.returncode == 0, remounted.stderr
        yield folder


def small_file_system(folder, size="64k", inodes=None):
    """A context in which `folder` is a private tmpfs of `size` bytes (and of `inodes` inodes)."""
    options = f"size={size},mode=0700" + (f",nr_inodes={inodes}" if inodes else "")
    return mounted("-t", "tmpfs", "-o", options, "tmpfs", target=folder)


def fill(folder):
    """Fill the file system of `folder` with a file of its own; returns that file (remove it to make room)."""
    filler = os.path.join(folder, "filler")
    with open(filler, "wb", buffering=0) as file:
        try:
            while True:
                file.write(b"\0" * 4096)
        except OSError as error:
            assert error.errno == errno.ENOSPC, error
    return filler


def running_descendants():
    """{pid: command line} of this process's descendants that have not ended (a zombie has)."""
    children, running = collections.defaultdict(list), {}
    for pid in [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                state, parent = stat.read().rsplit(") ", 1)[1].split()[:2]
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone meanwhile
        children[int(parent)].append(pid)
        if state != "Z":
            running[pid] = command
    found, todo = {}, [os.getpid()]
    while todo:
        for pid in children[todo.pop()]:
            todo.append(pid)
            if pid in running:
                found[pid] = running[pid]
    return found


def ended(pid):
    """Whether process `pid` has ended; reaped here when it came to this process (their subreaper) as an orphan."""
    with contextlib.suppress(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(") ", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.fixture(autouse=True)
def nothing_started_outlives_its_test():
    """Every process a test starts (and everything that process starts) ends with the test:
    one left running could write into the test's folders while they are removed."""
    before = running_descendants()
    yield
    left = {pid: command for pid, command in running_descendants().items() if pid not in before}
    assert not left, f"processes the test started still run: {left}"


class FakeUsbipd:
    """The stand-in's JSON state, with helpers to script it and read what it was asked."""

    def __init__(self, path):
        self.path = path
        self.configure(version="4.3.0+42.Branch", devices=[])

    def configure(self, **changes):
        # The stand-ins rewrite the file in place under an exclusive lock, so
        # every access here takes the same lock.
        with open(self.path, "a+") as file:
            fcntl.flock(file, fcntl.LOCK_EX)
            file.seek(0)
            text = file.read()
            state = json.loads(text) if text else {}
            state.update(changes)
            file.seek(0)
            file.truncate()
            json.dump(state, file)

    def state(self):
        with open(self.path) as file:
            fcntl.flock(file, fcntl.LOCK_SH)
            return json.load(file)

    def calls(self):
        """Every recorded call as (program, argv...), elevated usbipd runs marked with a "#"."""
        recorded = []
        for call in self.state().get("calls", []):
            program = call["program"] + ("#" if call.get("elevated") else "")
            argv = [pathlib.Path(call["argv"][0]).name, *call["argv"][1:]] if call["program"] == "pkexec" else call["argv"]
            recorded.append((program, *argv))
        return recorded


@pytest.fixture
def fake_usbipd(tmp_path, monkeypatch):
    fake = FakeUsbipd(tmp_path / "usbipd-state.json")
    monkeypatch.setenv("FAKE_USBIPD_STATE", str(fake.path))
    monkeypatch.setenv("PATH", f"{FAKES}{os.pathsep}{os.environ['PATH']}")
    return fake


def usb_entry(bus_id, instance_id, description="USB Serial Device (COM3)", guid=None, forced=False, client=None):
    """One device entry as `usbipd state` prints it."""
    return {
        "BusId": bus_id,
        "ClientIPAddress": client,
        "Description": description,
        "InstanceId": instance_id,
        "IsForced": forced,
        "PersistedGuid": guid,
        "StubInstanceId": None,
    }


class FakeWsl:
    """The `wsl` stand-in's private root folder, its settings and what was run in it."""

    def __init__(self, root):
        self.root = root
        (root / ".wsl").mkdir(parents=True)
        self.rules_file = root / "etc" / "udev" / "rules.d" / "99-portwick.rules"

    def configure(self, **settings):
        (self.root / ".wsl" / "state.json").write_text(json.dumps(settings))

    def calls(self, program=None):
        path = self.root / ".wsl" / "calls"
        # Only whole lines: a stand-in may be appending one right now.
        lines = path.read_text().split("\n")[:-1] if path.exists() else []
        calls = [json.loads(line) for line in lines]
        return [c for c in calls if program is None or c[0] == program]

    def rules(self):
        return self.rules_file.read_text().splitlines()


@pytest.fixture
def fake_wsl(tmp_path, monkeypatch):
    fake = FakeWsl(tmp_path / "wsl-root")
    monkeypatch.setenv("FAKE_WSL_ROOT", str(fake.root))
    monkeypatch.setenv("PATH", f"{FAKES}{os.pathsep}{os.environ['PATH']}")
    return fake


@pytest.fixture
def gui_env(tmp_path, monkeypatch, fake_usbipd, fake_wsl, artwork, caplog):
    """Everything a window test needs; records message boxes and the refresh delays asked for."""
    import serial.tools.list_ports
    import wx

    from portwick import app, device_manager, main_window, usbipd, win_usb_inspect

    caplog.set_level(logging.INFO)
    config = tmp_path / "config.json"
    monkeypatch.setattr(main_window.Portwick, "config_file", str(config))
    monkeypatch.setattr(usbipd, "USBIPD", "usbipd")
    monkeypatch.setattr(usbipd, "USBIPD_VERSION", (4, 3, 0))
    monkeypatch.setattr(usbipd, "BIND_SETTLE_SECONDS", 0)
    monkeypatch.setattr(device_manager, "ATTACH_RETRY_PAUSE", 0)
    monkeypatch.setattr(device_manager, "SERIAL_PORT_YIELD", 0)
    monkeypatch.setattr(app, "INSTALLED_DEPS", True)  # no installer in these tests
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: [])
    monkeypatch.setattr(win_usb_inspect, "InspectUsbDevices", lambda: ({}, []))
    if artwork is not None:
        monkeypatch.setattr(app, "get_resource", lambda name: str(artwork / name))

    env = type("GuiEnv", (), {})()
    env.usbipd, env.wsl, env.config, env.caplog = fake_usbipd, fake_wsl, config, caplog
    env.boxes, env.refreshes = [], []

    def message_box(message, caption, style, parent=None):
        env.boxes.append((caption, message))
        return wx.OK

    monkeypatch.setattr(app, "message_box", message_box)
    refresh = app.refresh

    def quick_refresh(delay=0.0):
        env.refreshes.append(delay)
        refresh(min(delay, 0.05))

    monkeypatch.setattr(app, "refresh", quick_refresh)
    return env


@pytest.fixture(scope="session")
def wx_app():
    """The one wx application of the test run; each window test runs its own main loop on it."""
    import wx

    from portwick import aio

    existing = wx.GetApp()
    return existing if isinstance(existing, aio.WxAsyncApp) else aio.WxAsyncApp(False)


@pytest.fixture(scope="session")
def artwork(tmp_path_factory):
    """The product's icon and busy animation, drawn once; None without ImageMagick."""
    if shutil.which("convert") is None:
        return None
    # In a folder whose name is not UTF-8, as the executable's own may be.
    folder = tmp_path_factory.mktemp("artwork") / os.fsdecode(b"not utf-8 \xff here")
    folder.mkdir()
    script = REPO_ROOT / "src" / "launcher" / "product" / "make_artwork.sh"
    subprocess.run(["bash", str(script), str(folder)], check=True, timeout=120)
    return folder
