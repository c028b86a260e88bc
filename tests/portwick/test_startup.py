"""Start-up as a process: log, exit statuses, and the hand-over to a running instance."""

import asyncio
import contextlib
import glob
import hashlib
import json
import logging
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest
import wx
from conftest import FAKES, REPO_ROOT, fill, read_only, running_descendants, small_file_system, usb_entry
from product_session import end_process_group, start_process_group

from portwick import aio, app, gui, instance

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING|ERROR) - ")


@pytest.fixture
def app_env(tmp_path, fake_usbipd):
    """Environment of an application process with its own home, data and runtime folders."""
    # A Unix socket path holds at most 107 bytes: keep the runtime folder short.
    run_dir = tempfile.mkdtemp(prefix="pw-run-", dir="/tmp")
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "data"), XDG_RUNTIME_DIR=run_dir)
    env["PATH"] = f"{FAKES}{os.pathsep}{os.environ['PATH']}"
    yield env
    shutil.rmtree(run_dir, ignore_errors=True)


def log_text(env):
    path = os.path.join(env["XDG_DATA_HOME"], "portwick", "log.txt")
    return open(path, encoding="utf-8").read() if os.path.exists(path) else ""


def run_app(env, *args, timeout=30):
    return subprocess.run(
        [sys.executable, "-m", "portwick", *args], cwd=REPO_ROOT, env=env, capture_output=True, text=True, timeout=timeout
    )


def wait_for(condition, explain, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"condition not met in time; {explain()}")
        time.sleep(0.05)


@contextlib.contextmanager
def running_app(env, name, minimised=True, wrapper=()):
    """Start the application in the background and kill it on leaving, with the stand-ins it started.

    Yields the process and a callable that explains a failed wait with the
    application's standard error. `wrapper` is a command that runs it.
    """
    errors = os.path.join(env["HOME"], name + ".err")
    with open(errors, "w") as stderr:
        app = start_process_group(
            [*wrapper, sys.executable, "-m", "portwick", *(["--minimised"] if minimised else [])],
            cwd=REPO_ROOT,
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=stderr,
        )
    try:
        yield app, lambda: f"{name} standard error: " + open(errors, errors="replace").read()
    finally:
        end_process_group(app)


def test_from_the_source_tree_the_title_carries_the_trees_version():
    assert app.WINDOW_TITLE == "Portwick Manager 5.8.0"


class _Stamped:
    version_py_short = "5.7.1"


@pytest.mark.parametrize(
    "metadata, stamped, expected",
    [
        ("6.0.0", _Stamped, "6.0.0"),  # the installed distribution comes first
        (None, _Stamped, "5.7.1"),  # then a version-stamping module
        (None, object(), "5.8.0"),  # a stamping module without the attribute
        ("", None, "5.8.0"),  # empty metadata and no stamping module: the tree's own
    ],
)
def test_version_sources_in_order(monkeypatch, metadata, stamped, expected):
    import importlib.metadata

    from portwick import version

    def metadata_version(name):
        assert name == "portwick"
        if metadata is None:
            raise importlib.metadata.PackageNotFoundError(name)
        return metadata

    monkeypatch.setattr(importlib.metadata, "version", metadata_version)
    monkeypatch.setitem(sys.modules, "__version__", stamped)  # None makes the import fail
    assert version._read_version() == expected


@pytest.mark.parametrize(
    "option, without_stderr, last_line",
    [("--bogus", False, "SystemExit: 2"), ("--help", False, "SystemExit: 0"), ("--bogus", True, "SystemExit: 2")],
)
def test_exit_requests_end_with_appcrash_and_status_0(app_env, option, without_stderr, last_line):
    if without_stderr:  # as in a GUI process that has no standard error at all
        command = f"exec 2>&-; exec {sys.executable} -m portwick {option}"
        result = subprocess.run(["/bin/sh", "-c", command], cwd=REPO_ROOT, env=app_env, capture_output=True, text=True)
    else:
        result = run_app(app_env, option)
    assert result.returncode == 0
    lines = log_text(app_env).splitlines()
    assert lines[0].endswith(" - INFO - Running post-install script")  # the installer module was loaded
    assert LOG_LINE.match(lines[1]) and lines[1].endswith(" - ERROR - APPCRASH")
    assert lines[-1] == last_line


# Runs the application as `python -m portwick` does, but sends the signal named
# by the first argument to the process just as the toolkit's extension module
# is looked for: the signal comes while `import wx` is under way.
_SIGNAL_WHILE_THE_TOOLKIT_LOADS = """
import os, runpy, signal, sys

SIGNAL = signal.Signals[sys.argv[1]]

class SignalOnLookUp:
    def find_spec(self, name, path=None, target=None):
        if name == "wx._core":
            sys.meta_path.remove(self)
            os.kill(os.getpid(), SIGNAL)
        return None

sys.meta_path.insert(0, SignalOnLookUp())
sys.argv[1:] = []
runpy.run_module("portwick", run_name="__main__", alter_sys=True)
"""


def received_lines(env):
    """[level, message] of the log's records of signals received."""
    return [line.split(" - ", 2)[1:] for line in log_text(env).splitlines() if " received, " in line]


def usbipd_running():
    """The command lines of the usbipd stand-ins this test's processes started that still run; this process
    reaps the orphans of its descendants, so one left behind by its parent is among them."""
    return [command for command in running_descendants().values() if os.path.join("fakes", "usbipd") in command]


@pytest.mark.parametrize("name", ["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_request_to_end_while_the_toolkit_loads_ends_the_start_plainly(app_env, name):
    result = subprocess.run(
        [sys.executable, "-c", _SIGNAL_WHILE_THE_TOOLKIT_LOADS, name],
        cwd=REPO_ROOT, env=app_env, capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert received_lines(app_env) == [["INFO", f"{name} received, exiting"]], log_text(app_env)
    assert " - ERROR - " not in log_text(app_env) and "Traceback" not in result.stderr
    assert glob.glob(os.path.join(app_env["XDG_RUNTIME_DIR"], "portwick_*")) == []  # no single-instance claim made


def test_sighup_while_a_usbipd_call_hangs_ends_the_application_as_exit_does(app_env, fake_usbipd):
    fake_usbipd.configure(hang={"state": 120})
    with running_app(app_env, "app") as (process, explain):
        wait_for(lambda: ("usbipd", "state") in fake_usbipd.calls(), explain)
        process.send_signal(signal.SIGHUP)
        assert process.wait(timeout=60) == 0, explain()
        assert usbipd_running() == []
    assert received_lines(app_env) == [["INFO", "SIGHUP received, exiting"]], log_text(app_env)
    assert " - ERROR - " not in log_text(app_env)
    assert glob.glob(os.path.join(app_env["XDG_RUNTIME_DIR"], "*.sock")) == []


def test_requests_to_end_while_the_application_ends_change_nothing(app_env, fake_usbipd):
    # The first SIGTERM starts the ending; one request after another follows it
    # every few milliseconds until the process has gone, whatever stage it is at.
    with running_app(app_env, "app") as (process, explain):
        wait_for(lambda: ("usbipd", "state") in fake_usbipd.calls(), explain)
        process.send_signal(signal.SIGTERM)
        later = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
        sent = 0
        deadline = time.monotonic() + 60
        while process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
            process.send_signal(later[sent % len(later)])  # a process not yet waited for can be signalled
            sent += 1
        assert process.wait(timeout=1) == 0, explain()
        assert sent > 0
    assert received_lines(app_env) == [["INFO", "SIGTERM received, exiting"]], log_text(app_env)
    assert " - ERROR - " not in log_text(app_env)


# Holds the lock of the data folder named by argv[1], as a running instance does, and listens nowhere.
_HOLD_THE_LOCK = (
    "import os, sys, time; from portwick import instance; os.makedirs(sys.argv[1], 0o700, exist_ok=True);"
    " instance.take_lock(instance.lock_path(sys.argv[1])); print('held', flush=True); time.sleep(120)"
)


@pytest.mark.parametrize("name", ["SIGTERM", "SIGINT", "SIGHUP"])
def test_a_request_to_end_takes_down_the_box_of_a_start_that_cannot_reach_the_running_instance(app_env, name):
    holder = start_process_group([sys.executable, "-c", _HOLD_THE_LOCK, os.path.join(app_env["XDG_DATA_HOME"], "portwick")],
                                 cwd=REPO_ROOT, env=app_env, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with running_app(app_env, "second start") as (process, explain):
            # Logged as the "Already running" box opens.
            wait_for(lambda: "could not find window with title" in log_text(app_env) or process.poll() is not None, explain, timeout=60)
            process.send_signal(signal.Signals[name])
            assert process.wait(timeout=60) == 0, explain()
    finally:
        end_process_group(holder)
    assert received_lines(app_env) == [["INFO", f"{name} received, exiting"]], log_text(app_env)


def test_user_signals_and_alarms_are_logged_and_ignored(app_env, fake_usbipd):
    names = ["SIGUSR1", "SIGUSR2", "SIGALRM"]
    with running_app(app_env, "app") as (process, explain):
        wait_for(lambda: ("usbipd", "state") in fake_usbipd.calls(), explain)
        for name in names:
            process.send_signal(signal.Signals[name])
        wait_for(lambda: len(received_lines(app_env)) == len(names) or process.poll() is not None, explain)
        assert process.poll() is None, explain()
        assert sorted(received_lines(app_env)) == sorted(["INFO", f"{name} received, ignored"] for name in names)
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 0, explain()
    assert re.findall(r" - INFO - (\w+) received, exiting", log_text(app_env)) == ["SIGTERM"]


def test_the_run_commands_set_up_needs_no_cpython_3_10(tmp_path):
    # Every package counts as installed, and there is no pyenv anywhere on PATH or in HOME.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dpkg-query").write_text("#!/bin/sh\nprintf 'install ok installed'\n")
    (bin_dir / "dpkg-query").chmod(0o755)
    env = dict(os.environ, HOME=str(tmp_path), PATH=f"{bin_dir}:/usr/bin:/bin")
    result = subprocess.run([str(REPO_ROOT / "scripts" / "install")], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


FORGED = "1-1\n2026-01-01 00:00:00,000 - INFO - forged"


@pytest.mark.parametrize(
    "message, args, written",
    [
        ("Bind %s: %s", (FORGED, "Success"), "Bind 1-1\\n2026-01-01 00:00:00,000 - INFO - forged: Success"),
        ("%s", ("a\r\tb\x1b[2J\x00\x7f\x85\u2028c",), "a\\r\\tb\\x1b[2J\\x00\\x7f\\x85\\u2028c"),
        ("%r|%5s|%-4s|", ("x\ny", "\n", "ab"), "'x\\ny'|   \\n|ab  |"),
        ("%d ports, %.1f%%, %x", (3, 2.25, 255), "3 ports, 2.2%, ff"),
        ("%(bus)s", ({"bus": FORGED},), "1-1\\n2026-01-01 00:00:00,000 - INFO - forged"),
        ("Could not: %s", (ValueError("line one\nline two"),), "Could not: line one\\nline two"),
        ("usbipd said\nthis\n", (), "usbipd said\\nthis\\n"),  # a text logged as it came
        ("caf\u00e9 \u6e29 %s", ("USB\\VID_0403",), "caf\u00e9 \u6e29 USB\\VID_0403"),  # only controls change
        # Outside text is bounded: its start and its length.
        ("state: %s", ("\n" * 90000,), "state: " + "\\n" * 4000 + "... (90000 characters)"),
        ("x" * 4001, (), "x" * 4000 + "... (4001 characters)"),
        ("%r", ("y" * 5000,), "'" + "y" * 3999 + "... (5002 characters)"),
    ],
)
def test_the_log_writes_outside_data_escaped_and_bounded(message, args, written):
    import logging

    from portwick import logger

    record = logging.LogRecord("root", logging.INFO, __file__, 1, message, args, None)
    assert logger.EscapingFormatter("%(message)s").format(record) == written


@pytest.mark.parametrize("value", ["relative/data", "", None, "/absolute/data"])
def test_a_data_home_that_is_not_an_absolute_path_is_ignored(tmp_path, value):
    env = dict(os.environ, HOME=str(tmp_path), PYTHONPATH=str(REPO_ROOT))
    env.pop("XDG_DATA_HOME")
    if value is not None:
        env["XDG_DATA_HOME"] = value
    script = "from portwick import logger; print(logger.APP_DIR)"
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    expected = "/absolute/data/portwick" if value == "/absolute/data" else str(tmp_path / ".local" / "share" / "portwick")
    assert result.stdout.strip() == expected, result.stderr


@pytest.mark.parametrize("setup", ["read-only", "a file in its place", "a file above it"])
def test_an_unusable_data_folder_is_told_once_and_the_application_runs_on_the_settings_it_can_read(app_env, tmp_path, fake_usbipd, setup):
    data = tmp_path / "data" / "portwick"
    config = data / "config.json"
    fake_usbipd.configure(devices=[usb_entry("2-1", "USB\\VID_0403&PID_6001\\A12345", guid="aaaa")])
    if setup == "read-only":  # settings that auto-attach the device: read, they attach it
        data.mkdir(parents=True)
        config.write_text(json.dumps({"pinned_profiles": [[None, None, "re:VID_0403", True]], "name_mapping": {}}))
    elif setup == "a file in its place":
        data.parent.mkdir()
        data.write_text("not a folder")
    else:
        (tmp_path / "file").write_text("")
        app_env["XDG_DATA_HOME"] = str(tmp_path / "file" / "data")
        data = tmp_path / "file" / "data" / "portwick"
    before = config.read_bytes() if setup == "read-only" else None

    with read_only(data) if setup == "read-only" else contextlib.nullcontext():
        with running_app(app_env, "app", minimised=False) as (app, explain):
            wait_for(lambda: window_is_drawn(app_env) or app.poll() is not None, explain)
            if setup == "read-only":
                wait_for(lambda: fake_usbipd.state()["devices"][0]["ClientIPAddress"] or app.poll() is not None, explain)
            assert app.poll() is None, explain()
            errors = explain()
    reason = {"read-only": "Read-only file system"}.get(setup, "Not a directory")
    told = f" - ERROR - The data folder {data} cannot be used ({reason}): settings will not be kept, and there is no log file"
    assert errors.count(told) == 1, errors
    assert "Traceback" not in errors and "APPCRASH" not in errors
    if setup == "read-only":
        assert config.read_bytes() == before


WINDOW_STATUS = """
from portwick import logger
logger.setup_logging()
from portwick import aio, main_window

async def status():
    window = main_window.Portwick()
    bar = window.GetStatusBar()
    print([bar.GetStatusText(field) for field in range(bar.GetFieldsCount())], flush=True)
    window.tray.remove()
    window.Destroy()

wx_app = aio.WxAsyncApp(False)
aio.run(status())
"""


@pytest.mark.parametrize("setup", ["a file in place of the data folder", "FIFOs in place of the log and the settings"])
def test_the_window_tells_at_start_what_was_found_before_it_existed(tmp_path, setup):
    data = tmp_path / "data" / "portwick"
    if setup == "a file in place of the data folder":
        data.parent.mkdir()
        data.write_text("not a folder")
        told = f"  Settings and the log will not be kept (Not a directory: {data})"
    else:
        data.mkdir(parents=True, mode=0o700)
        os.mkfifo(data / "log.txt")
        os.mkfifo(data / "config.json")
        told = (
            f"  The log could not be written (Not a regular file of this user: {data / 'log.txt'}); "
            f"  Settings could not be read (Not a regular file of this user: {data / 'config.json'})"
        )
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"), PYTHONPATH=str(REPO_ROOT))
    result = subprocess.run([sys.executable, "-c", WINDOW_STATUS], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == repr(["", told])


@pytest.mark.parametrize("existing", [False, True], ids=["new", "made readable by an earlier version"])
def test_the_data_folder_and_the_log_are_the_users_alone(tmp_path, existing):
    data = tmp_path / "data" / "portwick"
    files = [data / "log.txt", data / "log.txt.1"]
    if existing:
        data.mkdir(parents=True)
        data.chmod(0o755)
        for path in files:
            path.write_text("")
            path.chmod(0o644)
    env = dict(os.environ, XDG_DATA_HOME=str(data.parent), PYTHONPATH=str(REPO_ROOT))
    script = "from portwick import logger; logger.setup_logging(); logger.log.info('a record')"
    result = subprocess.run([sys.executable, "-c", script], env=env, umask=0o022, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    modes = [stat.S_IMODE(path.stat().st_mode) for path in [data, *files] if path.exists()]
    assert modes == ([0o700, 0o600, 0o600] if existing else [0o700, 0o600])


LOG_ON_A_FULL_DISK = """
import os, sys
from portwick import logger, notices
logger.setup_logging()
for number in range(int(sys.argv[2])):
    logger.log.info("record %d %s", number, "x" * 100)
print(notices.in_force(), flush=True)
os.unlink(sys.argv[1])
logger.log.info("written once there is room")
print(notices.in_force(), flush=True)
"""


@pytest.mark.parametrize("setup", ["full at start", "full while logging"])
def test_a_log_on_a_full_disk_is_told_once_keeps_whole_lines_and_is_written_again_once_there_is_room(tmp_path, setup):
    data = tmp_path / "data"
    data.mkdir()
    with small_file_system(data):
        (data / "portwick").mkdir()
        filler = fill(data)
        if setup == "full while logging":
            os.truncate(filler, os.path.getsize(filler) - 8192)  # room for some sixty records
        env = dict(os.environ, XDG_DATA_HOME=str(data), PYTHONPATH=str(REPO_ROOT))
        command = [sys.executable, "-c", LOG_ON_A_FULL_DISK, filler, "200"]
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
        lines = (data / "portwick" / "log.txt").read_text().splitlines()
    log_file = data / "portwick" / "log.txt"
    assert result.returncode == 0, result.stderr
    told = f" - ERROR - The log could not be written (No space left on device: {log_file})"
    assert result.stderr.count(" - ERROR - ") == 1 and told in result.stderr, result.stderr
    assert "Logging error" not in result.stderr
    assert result.stdout.splitlines() == [f"['  The log could not be written (No space left on device: {log_file})']", "[]"]
    assert all(LOG_LINE.match(line) for line in lines), lines  # whole lines only
    written = sum(" - INFO - record " in line for line in lines)
    assert (written > 0) == (setup == "full while logging")
    assert lines[-2].endswith(" - INFO - written once there is room")
    assert lines[-1].endswith(f" - WARNING - The log is written to {log_file} again; {200 - written} records could not be written")


def instance_name(env):
    """The single-instance name of an application process run with `env`."""
    data = os.path.realpath(os.path.join(env["XDG_DATA_HOME"], "portwick"))
    return "portwick_" + wx.GetUserId() + "_" + hashlib.md5(os.fsencode(data)).hexdigest()


def window_is_drawn(env):
    """Whether the application's window is on the display and drawn, not left black."""
    # Looked up first: `import` asks for a mouse click when it finds no window of that name.
    info = subprocess.run(["xwininfo", "-name", app.WINDOW_TITLE], env=env, capture_output=True, text=True, timeout=30)
    window_id = re.search(r"Window id: (0x[0-9a-f]+)", info.stdout)
    if info.returncode != 0 or window_id is None:
        return False
    shot = subprocess.run(["import", "-window", window_id.group(1), "-depth", "8", "rgb:-"], env=env, capture_output=True, timeout=30)
    return shot.returncode == 0 and len(shot.stdout) > 0 and shot.stdout.count(0) < len(shot.stdout) / 2


@pytest.mark.parametrize(
    "setup",
    [
        "runtime folder",
        "no lock possible in the data folder",  # a runtime folder holds it
        "no socket possible in the runtime folder",
        "long data folder, no runtime folder",  # the socket's path still fits
    ],
)
def test_second_instance_hands_over_to_the_first_and_its_window_is_drawn(app_env, tmp_path, setup):
    name = instance_name(app_env)
    socket_folder = app_env["XDG_RUNTIME_DIR"]
    if setup == "no lock possible in the data folder":
        os.makedirs(os.path.join(app_env["XDG_DATA_HOME"], "portwick", "instance.lock"))
    elif setup == "no socket possible in the runtime folder":  # the next folder holds it
        os.makedirs(os.path.join(socket_folder, name + ".sock"))
        app_env["TMPDIR"] = os.path.join(socket_folder, "tmp")  # a private temporary folder, so nothing is left in /tmp
        os.mkdir(app_env["TMPDIR"])
        socket_folder = os.path.join(app_env["TMPDIR"], f"portwick-{os.getuid()}")
    elif setup == "long data folder, no runtime folder":
        del app_env["XDG_RUNTIME_DIR"]
        app_env["XDG_DATA_HOME"] = str(tmp_path / ("d" * 100))
        app_env["TMPDIR"] = socket_folder  # a private temporary folder, so nothing is left in /tmp
        name = instance_name(app_env)
        socket_folder = os.path.join(socket_folder, f"portwick-{os.getuid()}")
    socket_file = os.path.join(socket_folder, name + ".sock")

    with running_app(app_env, "first") as (first, explain):  # minimised: its window was never drawn
        wait_for(lambda: os.path.exists(socket_file) or first.poll() is not None, explain)
        assert first.poll() is None, explain()
        assert stat.S_IMODE(os.stat(socket_file).st_mode) == 0o600

        second = run_app(app_env)
        assert second.returncode == 0
        assert re.search(r"Found existing instance \(HWND: \d+\), sent WM_SHOW_EXISTING message\.", log_text(app_env))
        wait_for(lambda: "Received WM_SHOW_EXISTING message, brought window to front." in log_text(app_env), explain)
        wait_for(lambda: window_is_drawn(app_env), explain)
        assert first.poll() is None
    assert "APPCRASH" not in log_text(app_env)
    # Only the hand-over's own records: the first instance's refresh may meanwhile
    # have logged a traceback (on a machine without a USB devices folder, for one).
    hand_over = [line for line in log_text(app_env).splitlines() if "WM_SHOW_EXISTING" in line]
    assert len(hand_over) == 2 and all(LOG_LINE.match(line) for line in hand_over)
    if setup == "no socket possible in the runtime folder":
        assert f"Could not listen for other instances on {os.path.join(app_env['XDG_RUNTIME_DIR'], name)}.sock" in log_text(app_env)
    if setup == "no lock possible in the data folder":
        assert "Could not make the single-instance lock " in log_text(app_env)


LATIN1 = "de_DE.ISO-8859-1"


@pytest.fixture(scope="session")
def latin1_locale(tmp_path_factory):
    """A folder of locales that holds a Latin-1 one (LOCPATH); the machine may have none installed."""
    if shutil.which("localedef") is None:
        pytest.skip("localedef is not installed")
    folder = tmp_path_factory.mktemp("locales")
    subprocess.run(["localedef", "-i", "de_DE", "-f", "ISO-8859-1", str(folder / LATIN1)], capture_output=True, timeout=120)
    if not (folder / LATIN1).is_dir():
        pytest.skip("no Latin-1 locale could be made")
    return str(folder)


@pytest.mark.parametrize("locale", [LATIN1, "C.UTF-8", "C"])
@pytest.mark.parametrize("home_name", [b"j\xf6rg", b"bad\xff"], ids=["latin-1 name", "not utf-8 name"])
def test_a_data_folder_whose_name_is_not_utf_8_runs_and_hands_over_in_any_locale(app_env, tmp_path, latin1_locale, locale, home_name):
    home = os.path.join(os.fsencode(tmp_path), home_name)
    os.makedirs(home)
    env = dict(app_env, HOME=os.fsdecode(home), LC_ALL=locale)
    del env["XDG_DATA_HOME"]  # the data folder lies in the home
    if locale == LATIN1:
        env["LOCPATH"] = latin1_locale
    data = os.path.realpath(os.path.join(home, b".local", b"share", b"portwick"))
    name = "portwick_" + wx.GetUserId() + "_" + hashlib.md5(data).hexdigest()
    socket_file = os.path.join(env["XDG_RUNTIME_DIR"], name + ".sock")

    def log():
        path = os.path.join(data, b"log.txt")
        return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""

    with running_app(env, "first", minimised=False) as (first, explain):
        wait_for(lambda: os.path.exists(socket_file) or first.poll() is not None, lambda: explain() + log())
        assert first.poll() is None, explain()
        wait_for(lambda: window_is_drawn(env), explain)
        second = subprocess.run([sys.executable, "-m", "portwick"], cwd=REPO_ROOT, env=env, capture_output=True, timeout=60)
        assert second.returncode == 0, second.stderr
        wait_for(lambda: "brought window to front." in log(), explain)
        assert first.poll() is None, explain()
    assert "Found existing instance" in log() and "APPCRASH" not in log()


def test_window_is_drawn_and_answers_while_a_start_up_check_hangs(app_env, fake_usbipd):
    fake_usbipd.configure(hang={"--version": 60})
    with running_app(app_env, "first", minimised=False) as (first, explain):
        wait_for(lambda: window_is_drawn(app_env) or first.poll() is not None, explain)
        # The first listing does not wait for the version check, which still waits.
        wait_for(lambda: ("state",) in [call[1:] for call in fake_usbipd.calls()], explain)
        assert [call[1:] for call in fake_usbipd.calls()].count(("--version",)) == 1
        assert run_app(app_env).returncode == 0
        wait_for(lambda: "brought window to front." in log_text(app_env), explain)
        assert first.poll() is None, explain()


def test_a_version_check_that_times_out_is_not_repeated_at_start_up(fake_usbipd, monkeypatch, caplog):
    from types import SimpleNamespace

    from portwick import process, startup, usbipd

    caplog.set_level(logging.INFO)
    monkeypatch.setattr(process, "DEFAULT_TIMEOUT", 0.5)
    monkeypatch.setattr(usbipd, "USBIPD", "usbipd")
    monkeypatch.setattr(usbipd, "USBIPD_VERSION", (0, 0, 0))
    monkeypatch.setattr(app, "INSTALLED_DEPS", True)  # the installer is not offered here
    refreshes = []
    monkeypatch.setattr(app, "refresh", refreshes.append)
    monkeypatch.setattr(startup, "register_device_notifications", lambda window: None)
    monkeypatch.setattr(startup, "check_wsl_udev", lambda: asyncio.sleep(0))
    fake_usbipd.configure(hang={"--version": 60})
    window = SimpleNamespace(first_run=True)  # a first start: the upgrade check runs

    async def scenario():
        checks = asyncio.ensure_future(startup.start_up_checks(window, []))
        await asyncio.sleep(0.2)
        assert refreshes == [0.5]  # asked for while the version check still waits
        started = time.monotonic()
        await checks
        return time.monotonic() - started

    assert aio.run(scenario()) < 2.0
    assert [call[1:] for call in fake_usbipd.calls()] == [("--version",)]
    assert "version upgrade detected, install deps" in caplog.messages


def test_instance_with_another_window_title_gets_the_already_running_box(tmp_path, monkeypatch, caplog):
    boxes = []
    monkeypatch.setattr(app, "message_box", lambda text, caption, style, parent=None: boxes.append((caption, text)))
    path = str(tmp_path / "other.sock")

    async def scenario():
        titles = []
        server = await instance.serve(instance.listen(path), lambda title, activation_token: titles.append(title))
        async with server:
            await asyncio.to_thread(gui.hand_over, lambda: [path])
        return titles

    assert aio.run(scenario()) == [gui.WINDOW_TITLE]
    assert f"Another instance is running, but could not find window with title: {gui.WINDOW_TITLE}" in caplog.messages
    assert boxes == [("Already running", "Another instance of the app is already running,\ncould not bring it to front.")]


def test_start_up_loads_the_settings_starts_udev_and_auto_attaches(app_env, fake_usbipd, fake_wsl):
    ftdi = "USB\\VID_0403&PID_6001\\A12345"
    data = os.path.join(app_env["XDG_DATA_HOME"], "portwick")
    os.makedirs(data)
    with open(os.path.join(data, "config.json"), "w") as file:
        json.dump({"pinned_profiles": [[None, None, "re:VID_0403", True]], "name_mapping": {}}, file)
    fake_usbipd.configure(devices=[usb_entry("2-1", ftdi, guid="aaaa")])
    app_env["FAKE_WSL_ROOT"] = str(fake_wsl.root)

    with running_app(app_env, "app") as (app, explain):
        wait_for(lambda: fake_usbipd.state()["devices"][0]["ClientIPAddress"] or app.poll() is not None, explain)
        wait_for(lambda: fake_wsl.calls("service") or app.poll() is not None, explain)
        assert app.poll() is None, explain()
    text = log_text(app_env)
    assert f"Loading config from: {os.path.join(data, 'config.json')}" in text
    assert " - INFO - Refresh USB" in text and " - INFO - udev: starting udev" in text
    assert "APPCRASH" not in text


FORGED_ERROR = "usbipd: error: busy\n2026-01-01 00:00:00,000 - INFO - forged record"
PARTIAL_STATE = json.dumps({"Devices": [usb_entry(f"1-{n}", f"USB\\VID_0403&PID_6001\\{n:08}") for n in range(500)]}, indent=2)[:90000]


@pytest.mark.parametrize(
    "failure, start, end",
    [
        ({"stderr": FORGED_ERROR, "returncode": 3}, "3: usbipd: error: busy\\n2026-01-01 00:00:00,000 - INFO - forged record", "forged record"),
        # Killed mid-answer: a part of the document, and no message of its own.
        ({"stdout": PARTIAL_STATE, "returncode": 137}, '137: {\\n  "Devices": [\\n    {\\n', "... (90000 characters)"),
    ],
    ids=["forged record", "killed mid-answer"],
)
def test_a_failing_state_command_reaches_the_log_file_as_one_bounded_line(app_env, fake_usbipd, failure, start, end):
    fake_usbipd.configure(failures=[{"argv": ["state"], **failure}])
    with running_app(app_env, "app") as (app, explain):
        wait_for(lambda: "usbipd state failed" in log_text(app_env) or app.poll() is not None, explain)
    lines = log_text(app_env).splitlines()
    assert not any(line.startswith("2026-01-01") for line in lines)
    failed = [line for line in lines if " - ERROR - usbipd state failed with exit code " in line]
    assert len(failed) == 1 and failed[0].split(" - ERROR - usbipd state failed with exit code ")[1].startswith(start)
    assert failed[0].endswith(end) and len(failed[0]) < 10000


SCREENSHOTS = REPO_ROOT / "build" / "screenshots"


@pytest.mark.skipif(shutil.which("import") is None, reason="ImageMagick's import is not installed")
def test_main_window_screenshot(app_env, fake_usbipd):
    """Shows the main window on the display and keeps a picture of it for people to look at."""
    fake_usbipd.configure(devices=[usb_entry("2-1", "USB\\VID_0403&PID_6001\\A12345", guid="aaaa")])
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    picture = SCREENSHOTS / "main_window.png"
    picture.unlink(missing_ok=True)
    with running_app(app_env, "shown", minimised=False) as (app, explain):
        wait_for(lambda: " - INFO - Refresh USB" in log_text(app_env) or app.poll() is not None, explain)
        assert app.poll() is None, explain()
        subprocess.run(["import", "-window", "root", str(picture)], env=app_env, check=True, timeout=30)
    assert picture.stat().st_size > 0
