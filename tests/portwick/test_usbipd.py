"""The device records and the usbipd command layer, against the usbipd stand-in."""

import asyncio
import dataclasses
import json
import logging
import os
import re
import subprocess
import sys
import threading

import pytest
from conftest import REPO_ROOT, ended, usb_entry
from test_startup import wait_for

from portwick import aio, gui, process, usbipd
from portwick import app as app_state

FTDI = "USB\\VID_0403&PID_6001\\A12345"
KEYBOARD = "USB\\VID_046D&PID_C31C\\6&2C8F&0&3"


class StatusBar:
    """Stands in for the main window: records status texts."""

    def __init__(self):
        self.texts = []

    def SetStatusText(self, text):
        self.texts.append(text)

    def GetStatusText(self):
        return self.texts[-1] if self.texts else ""


@pytest.fixture
def app(monkeypatch, caplog):
    """The gui module's process-wide values reset, message boxes and refreshes recorded."""
    caplog.set_level(logging.INFO)
    recorded = {"boxes": [], "refreshes": []}
    monkeypatch.setattr(usbipd, "USBIPD", "usbipd")
    monkeypatch.setattr(usbipd, "USBIPD_VERSION", (4, 3, 0))
    monkeypatch.setattr(app_state, "INSTALLED_DEPS", False)
    monkeypatch.setattr(usbipd, "BIND_SETTLE_SECONDS", 0)
    monkeypatch.setattr(app_state, "gui", StatusBar())
    monkeypatch.setattr(app_state, "refresh", recorded["refreshes"].append)
    monkeypatch.setattr(app_state, "message_box", lambda text, caption, style, parent=None: recorded["boxes"].append((caption, text)))
    recorded["status"] = app_state.gui.texts
    return recorded


def fields(devices):
    return [dataclasses.astuple(d) for d in devices]


# --- records ----------------------------------------------------------------


def test_parse_state_reads_usbipds_document_in_order():
    document = {
        "Devices": [
            usb_entry("2-1", FTDI),
            usb_entry(None, "USB\\VID_1111&PID_2222\\GONE", guid="aaaa"),  # bound, not plugged in
            usb_entry("", "USB\\VID_1111&PID_2222\\EMPTY"),
            usb_entry("10-1", KEYBOARD, "USB Input Device", guid="", forced=None, client="172.20.0.2"),
            dict(usb_entry("IncompatibleHub", "USB\\ROOT_HUB30\\4&1", "Hub", guid="bbbb", forced=True), Extra=[1]),
        ]
    }
    devices = gui.parse_state(json.dumps(document), name_mapping={KEYBOARD: "My keyboard"})
    assert fields(devices) == [
        ("2-1", "USB Serial Device (COM3)", False, False, FTDI, None, "USB Serial Device (COM3)"),
        ("10-1", "My keyboard", False, False, KEYBOARD, "172.20.0.2", "USB Input Device"),
        ("IncompatibleHub", "Hub", True, True, "USB\\ROOT_HUB30\\4&1", None, "Hub"),
    ]
    # Raw bytes in any of the encodings JSON allows.
    assert gui.parse_state(json.dumps(document).encode("utf-16"), name_mapping={}) == devices


@pytest.mark.parametrize(
    "written, bus_id",
    [("11", "11"), ("1.50", "1.50"), ("-0", "-0"), ("1e3", "1e3"), pytest.param("9" * 5000, "9" * 5000, id="5000 digits")],
)
def test_a_numeric_bus_id_is_the_text_it_is_written_as(written, bus_id):
    entry = json.dumps(usb_entry("BUS", FTDI)).replace('"BUS"', written)
    devices = gui.parse_state('{"Devices": [%s], "Count": %s}' % (entry, "7" * 5000), name_mapping={})
    assert [d.BusId for d in devices] == [bus_id]


BAD_STATES = {
    "not json": "usbipd: error: something went wrong",
    "not an object": json.dumps([usb_entry("1-1", FTDI)]),
    "no Devices": json.dumps({}),
    "Devices not a list": json.dumps({"Devices": {"1-1": usb_entry("1-1", FTDI)}}),
    "entry not an object": json.dumps({"Devices": ["1-1"]}),
    "missing key": json.dumps({"Devices": [{k: v for k, v in usb_entry("1-1", FTDI).items() if k != "IsForced"}]}),
    "null Description": json.dumps({"Devices": [usb_entry("1-1", FTDI, description=None)]}),
    "BusId an array": json.dumps({"Devices": [dict(usb_entry("1-1", FTDI), BusId=[1, 1])]}),
    "numeric InstanceId": json.dumps({"Devices": [dict(usb_entry("1-1", FTDI), InstanceId=7)]}),
    "string IsForced": json.dumps({"Devices": [usb_entry("1-1", FTDI, forced="yes")]}),
}


@pytest.mark.parametrize("case", BAD_STATES)
def test_list_usbip_turns_any_bad_state_output_into_an_empty_list(case, app, fake_usbipd, caplog):
    fake_usbipd.configure(raw_state=BAD_STATES[case])
    assert aio.run(gui.list_usbip()) == []
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == ["list_usbip"]
    assert not gui.INSTALLED_DEPS


@pytest.mark.parametrize(
    "stdout, stderr, message",
    [
        ("", "usbipd: error: The service is not running.\n", "usbipd: error: The service is not running."),
        ("usbipd: error: on standard output\n", "", "usbipd: error: on standard output"),
        ("", "", "no message"),
        # Outside data reaches the log with its control characters; the log's formatter escapes them.
        ("", "usbipd: error: two\nlines\x1b[2J", "usbipd: error: two\nlines\x1b[2J"),
    ],
)
def test_a_failing_state_command_is_logged_with_its_message_and_shown_until_a_listing_succeeds(
    stdout, stderr, message, app, fake_usbipd, caplog
):
    fake_usbipd.configure(failures=[{"argv": ["state"], "stdout": stdout, "stderr": stderr, "returncode": 3}])
    assert aio.run(gui.list_usbip()) == []
    assert caplog.messages[-1] == f"usbipd state failed with exit code 3: {message}"
    first_line = message.split("\n")[0]
    assert app["status"] == [f"  usbipd state failed (exit code 3): {first_line}"]

    aio.run(gui.list_usbip())
    assert app["status"][-1] == ""


def test_list_usbip_without_usbipd_asks_for_the_installer(app, fake_usbipd, caplog):
    usbipd.USBIPD = os.path.join(str(fake_usbipd.path.parent), "no-such-usbipd")
    assert aio.run(gui.list_usbip()) == []
    assert "Failed to run usbipd state, install deps" in caplog.messages
    assert gui.INSTALLED_DEPS


def test_device_identity_and_profiles():
    a = gui.Device("2-1", "Sensor", False, False, FTDI, None, "USB Serial Device")
    b = gui.Device("2-1", "Other name", True, True, FTDI, "172.20.0.2", "x")
    c = gui.Device("2-2", "Sensor", False, False, FTDI, None, "USB Serial Device")
    assert a == b and hash(a) == hash(b) and a != c
    assert len({a, b, c}) == 2

    assert gui.create_profile("None", "None", FTDI, "None") == gui.Profile(InstanceId=FTDI, enabled=True)
    assert gui.create_profile("2-1", "re:key", None, False) == gui.Profile("2-1", "re:key", None, False)
    assert gui.Profile(enabled=None).enabled is True
    assert gui.Profile("2-1", enabled=True) != gui.Profile("2-1", enabled=False)


@pytest.mark.parametrize(
    "instance_id, expected",
    [
        (FTDI, ("0403", "6001", "A12345")),
        ("USB\\VID_04d8&PID_000a\\6&2c8f&0&3", ("04d8", "000a", "6&2c8f&0&3")),
        ("USB\\VID_0403&PID_6001\\A1-2", None),  # the serial holds only letters, digits and "&"
        ("HID\\VID_0403&PID_6001", None),
    ],
)
def test_device_ident(instance_id, expected):
    device = gui.Device("1-1", "d", False, False, instance_id, None, "d")
    if expected is None:
        with pytest.raises(ValueError):
            gui.device_ident(device)
    else:
        assert gui.device_ident(device) == expected


# --- run and version -------------------------------------------------------------


def test_run_passes_arguments_verbatim_and_uses_no_thread(tmp_path):
    script = "import sys; sys.stdout.write(repr(sys.argv[1:])); sys.stderr.buffer.write(b'\\xff')"
    command = [sys.executable, "-c", script, "a b", "$(id); *"]
    result = aio.run(gui.run(command, decode=False))
    assert result == (b"['a b', '$(id); *']", b"\xff", 0)

    with pytest.raises(UnicodeDecodeError):
        aio.run(gui.run(command))
    with pytest.raises(FileNotFoundError):
        aio.run(gui.run([str(tmp_path / "missing")]))
    assert aio.run(gui.run("exit 3")).returncode == 3  # text runs through the shell


def test_children_are_awaited_without_a_watcher_thread():
    async def threads_while_a_child_runs():
        child = asyncio.ensure_future(gui.run([sys.executable, "-c", "import time; time.sleep(0.3)"]))
        await asyncio.sleep(0.1)
        threads = threading.active_count()
        await child
        return threads

    # The test run's own threads (its time-out's) are there before and after.
    assert aio.run(threads_while_a_child_runs()) == threading.active_count()


# Writes its own pid and its helper's, which inherits its output (as an
# installer's custom action or a daemon a program forks may); then exits with
# 3, or runs on until its run ends it.
_PROGRAM_WITH_HELPER = """
import os, subprocess, sys, time
helper = subprocess.Popen(["sleep", "600"])
with open(sys.argv[1], "w") as pids:
    pids.write(f"{os.getpid()} {helper.pid}")
print("written before the exit", flush=True)
if sys.argv[2] == "exited":
    sys.exit(3)
time.sleep(600)
"""

# Runs the program above and ends its run as argv[2] says; prints how the run ended.
_RUN_IT = """
import asyncio, os, sys
from portwick import aio, process

async def main(pid_file, ending):
    command = [sys.executable, "-c", sys.argv[3], pid_file, ending]
    task = asyncio.ensure_future(process.run(command, timeout=0.5 if ending == "timed out" else 60))
    while not os.path.exists(pid_file) or not open(pid_file).read():
        await asyncio.sleep(0.01)
    if ending == "cancelled":
        task.cancel()
    try:
        print(await task)
    except BaseException as error:
        print(type(error).__name__, error)

aio.run(main(sys.argv[1], sys.argv[2]))
"""


@pytest.mark.parametrize(
    "ending, printed",
    [
        # An exit is the program's end, though the helper holds its output open for ten minutes.
        ("exited", re.escape("ProcResult(stdout='written before the exit\\n', stderr='', returncode=3)")),
        ("cancelled", "CancelledError"),
        ("timed out", "ProgramTimeout .* did not end within 0.5 s"),
    ],
)
def test_whatever_a_program_started_ends_with_its_run(tmp_path, ending, printed):
    pid_file = tmp_path / "pids"
    # In a process of its own: a run that waited for the helper would hang.
    ran = subprocess.run(
        [sys.executable, "-c", _RUN_IT, str(pid_file), ending, _PROGRAM_WITH_HELPER],
        cwd=REPO_ROOT, capture_output=True, text=True, timeout=120,
    )
    assert ran.returncode == 0 and re.fullmatch(printed, ran.stdout.strip()), ran.stdout + ran.stderr
    pids = [int(pid) for pid in pid_file.read_text().split()]
    wait_for(lambda: all(ended(pid) for pid in pids), lambda: f"{pids} still run")


@pytest.mark.parametrize(
    "command, operation, message",
    [
        ("--version", gui.check_usbipd_version, "Could not read usbipd version: usbipd --version did not end within 0.3 s"),
        ("state", gui.list_usbip, "list_usbip"),
    ],
)
def test_a_hanging_usbipd_is_stopped_by_its_time_out(command, operation, message, app, fake_usbipd, caplog, monkeypatch):
    monkeypatch.setattr(process, "DEFAULT_TIMEOUT", 0.3)
    fake_usbipd.configure(hang={command: 60})
    assert not aio.run(operation())
    assert message in caplog.messages


@pytest.mark.parametrize(
    "text, expected",
    [
        ("4.3.0+42.Branch.main.Sha.0123abc\n", (4, 3, 0, 42)),
        ("usbipd-win 4.0.0-7\n", (4, 0, 0, 7)),
        ("5.1.0\n", (5, 1, 0)),
        ("garbage\n", None),
    ],
)
def test_check_usbipd_version(text, expected, app, fake_usbipd, caplog):
    usbipd.USBIPD_VERSION = (3, 1, 0)
    fake_usbipd.configure(version=text)
    aio.run(gui.check_usbipd_version())
    if expected is None:
        assert gui.USBIPD_VERSION == (3, 1, 0)
        assert any(m.startswith("Could not read usbipd version: ") for m in caplog.messages)
        assert gui.INSTALLED_DEPS
    else:
        assert gui.USBIPD_VERSION == expected
        assert not gui.INSTALLED_DEPS


# --- attach, detach, bind ---------------------------------------------------------


def bound_device(bus_id="1-4"):
    return gui.Device(bus_id, "FT232R", True, False, FTDI, None, "USB Serial Device")


@pytest.mark.parametrize(
    "version, text, first_form_fails, expected",
    [
        ((3, 2, 0), "3.2.0", False, [["wsl", "attach", "--busid=1-4"]]),
        ((3, 2, 0), "3.2.0", True, [["wsl", "attach", "--busid=1-4"], ["attach", "--wsl", "--busid=1-4"]]),
        ((4, 0, 0), "4.0.0", False, [["attach", "--wsl", "--busid=1-4"]]),
        ((4, 0, 0, 7), "4.0.0-7", False, [["attach", "--wsl", "--busid=1-4"]]),
    ],
)
def test_attach_command_forms_by_version(version, text, first_form_fails, expected, app, fake_usbipd):
    usbipd.USBIPD_VERSION = version
    failures = [{"argv": ["wsl", "attach", "--busid=1-4"], "stderr": "usbipd: error: WSL not found\n"}]
    fake_usbipd.configure(
        version=text,
        devices=[usb_entry("1-4", FTDI, guid="aaaa")],
        failures=failures if first_form_fails else [],
    )
    aio.run(gui.attach_usbip(bound_device()))
    assert [call[1:] for call in fake_usbipd.calls()] == [tuple(argv) for argv in expected]


@pytest.mark.parametrize(
    "version, first_form_fails, expected",
    [
        ((3, 2, 0), False, [["wsl", "detach", "--busid=1-4"]]),
        ((3, 2, 0), True, [["wsl", "detach", "--busid=1-4"], ["detach", "--busid=1-4"]]),
        ((4, 3, 0), False, [["detach", "--busid=1-4"]]),
    ],
)
def test_detach_command_forms_by_version(version, first_form_fails, expected, app, fake_usbipd):
    usbipd.USBIPD_VERSION = version
    failures = [{"argv": ["wsl", "detach", "--busid=1-4"], "returncode": 1}]
    fake_usbipd.configure(
        version="3.2.0" if version < (4, 0, 0) else "4.3.0",
        devices=[usb_entry("1-4", FTDI, guid="aaaa", client="172.20.0.2")],
        failures=failures if first_form_fails else [],
    )
    aio.run(gui.detach_usbip("1-4"))
    assert [call[1:] for call in fake_usbipd.calls()] == [tuple(argv) for argv in expected]


@pytest.mark.parametrize(
    "elevation, bus_id, returncode, outcome",
    [
        ("accept", "1-4", 0, "Success"),
        ("decline", "1-4", 126, "Failed"),
        # Elevated, but usbipd itself failed: its own status counts, not the helper's start.
        ("accept", "9-9", 1, "Failed"),
    ],
)
def test_bind_reruns_elevated_and_reports_the_elevated_status(elevation, bus_id, returncode, outcome, app, fake_usbipd, caplog):
    fake_usbipd.configure(devices=[usb_entry("1-4", FTDI)], admin_only=["bind"], elevation=elevation)
    result = aio.run(gui.bind_bus_id(bus_id, True, "why elevation"))

    bind = ("bind", f"--busid={bus_id}", "--force")
    expected_calls = [("usbipd", *bind), ("pkexec", "usbipd", *bind)]
    if elevation == "accept":
        expected_calls.append(("usbipd#", *bind))
    assert fake_usbipd.calls() == expected_calls
    assert result.returncode == returncode
    assert f"Bind {bus_id}: {outcome}" in caplog.messages
    assert app["boxes"] == [("Administrator Privileges", "why elevation")]
    assert app["refreshes"] == [1.0]
    assert bool(fake_usbipd.state()["devices"][0]["PersistedGuid"]) == (outcome == "Success")


def test_attach_of_an_unbound_device_binds_first_with_one_elevation_notice(app, fake_usbipd):
    fake_usbipd.configure(devices=[usb_entry("1-4", FTDI)], admin_only=["bind", "attach"])
    device = gui.Device("1-4", "FT232R", False, False, FTDI, None, "USB Serial Device")
    result = aio.run(gui.attach_usbip(device))

    bind, attach = ("bind", "--busid=1-4"), ("attach", "--wsl", "--busid=1-4")
    assert fake_usbipd.calls() == [
        ("usbipd", *bind),
        ("pkexec", "usbipd", *bind),
        ("usbipd#", *bind),
        ("usbipd", *attach),
        ("pkexec", "usbipd", *attach),
        ("usbipd#", *attach),
    ]
    assert result.returncode == 0
    assert app["boxes"] == [("Administrator Privileges", gui.ELEVATION_NOTICE)]
    assert app["status"] == ["  Attached: FT232R"]


INFO = "usbipd: info: Using WSL distribution 'Debian' to attach; the device will be available in all WSL 2 distributions."


@pytest.mark.parametrize(
    "stdout, stderr, returncode, status, installs",
    [
        ("", INFO, 0, "Attached: FT232R", False),
        ("attached over usbip\n", INFO, 0, "attached over usbip\n", False),
        ("", "", 1, "Attach failed: FT232R", False),
        ("", INFO + "\nusbipd: info: only info here", 1, "Attach failed: FT232R", False),
        ("", "usbipd: error: WSL 'usbip' client not correctly installed.", 1, gui.CLIENT_NOT_INSTALLED, True),
        ("", "usbipd: error: Device with busid '1-4' is already attached to a client.", 1, None, False),
        ("", "usbipd: error: Device busy (exported).\nusbipd: error: Later line", 1, gui.DEVICE_IN_USE, False),
        ("", INFO + "\nusbipd: error: The device appears to be used by Windows; stop it.", 1, gui.DEVICE_IN_USE, False),
        ("", "usbipd: error: First Problem\nusbipd: error: Last Problem\n", 1, "usbipd: error: Last Problem", False),
    ],
)
def test_attach_status_from_usbipds_output(stdout, stderr, returncode, status, installs, app, fake_usbipd):
    argv = ["attach", "--wsl", "--busid=1-4"]
    fake_usbipd.configure(
        devices=[usb_entry("1-4", FTDI, guid="aaaa")],
        failures=[{"argv": argv, "stdout": stdout, "stderr": stderr, "returncode": returncode}],
    )
    result = aio.run(gui.attach_usbip(bound_device()))
    assert result.returncode == returncode
    assert app["status"] == ([] if status is None else ["  " + status])
    assert gui.INSTALLED_DEPS == installs


@pytest.mark.parametrize(
    "stderr, returncode, status, logged",
    [
        (INFO, 0, "Attached: FT232R", [(logging.INFO, INFO)]),
        (
            INFO + "\nusbipd: error: Ger\udce4t besch\udce4ftigt",  # a console code page's bytes
            1,
            "usbipd: error: Ger\ufffdt besch\ufffdftigt",
            [(logging.ERROR, "usbipd: error: Ger\ufffdt besch\ufffdftigt"), (logging.INFO, INFO)],
        ),
    ],
)
def test_attach_logs_usbipds_information_as_such_and_reads_output_that_is_not_utf_8(stderr, returncode, status, logged, app, fake_usbipd, caplog):
    caplog.set_level(logging.INFO)
    argv = ["attach", "--wsl", "--busid=1-4"]
    fake_usbipd.configure(
        devices=[usb_entry("1-4", FTDI, guid="aaaa")],
        failures=[{"argv": argv, "stdout": "", "stderr": stderr, "returncode": returncode}],
    )
    result = aio.run(gui.attach_usbip(bound_device()))
    assert result.returncode == returncode
    assert app["status"] == ["  " + status]
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.getMessage().startswith("usbipd:")] == logged
