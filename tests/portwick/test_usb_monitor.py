"""Device-change notifications: the uevent filter, the reader on the loop, and the running application's reaction."""

import asyncio
import datetime
import errno
import logging
import os
import re
import shutil
import socket
import stat
import signal
import subprocess
import sys
import tempfile

import pytest
from conftest import REPO_ROOT
from product_session import REMOVED_DATAGRAM, WindowSession
from test_startup import app_env, log_text, run_app, running_app, wait_for  # noqa: F401 (app_env is a fixture)

from portwick import aio, app, usb_monitor

DEVICE_PATH = "/devices/pci0000:00/0000:00:14.0/usb1/1-2"


def uevent(action, devpath=DEVICE_PATH, subsystem="usb", devtype="usb_device", **more):
    """A uevent datagram as the kernel writes it."""
    fields = {"ACTION": action, "DEVPATH": devpath, "SUBSYSTEM": subsystem, "DEVTYPE": devtype, **more, "SEQNUM": "4711"}
    text = f"{action}@{devpath}\0" + "".join(f"{key}={value}\0" for key, value in fields.items() if value is not None)
    return text.encode()


FTDI = {"PRODUCT": "403/6001/600", "TYPE": "0/0/0", "BUSNUM": "001", "DEVNUM": "002"}


@pytest.mark.parametrize(
    "datagram, event",
    [
        pytest.param(uevent("add", **FTDI), "attach", id="device added"),
        pytest.param(uevent("remove", **FTDI), "detach", id="device removed"),
        pytest.param(uevent("add", devpath="/devices/pci0000:00/0000:00:14.0/usb1"), "attach", id="hub added"),
        pytest.param(uevent("bind", **FTDI), None, id="driver bound after the add"),
        pytest.param(uevent("change", **FTDI), None, id="device changed"),
        pytest.param(uevent("add", DEVICE_PATH + "/1-2:1.0", devtype="usb_interface", INTERFACE="255/255/255"), None, id="interface added"),
        pytest.param(uevent("remove", DEVICE_PATH + "/1-2:1.0", devtype="usb_interface"), None, id="interface removed"),
        pytest.param(uevent("add", "/devices/virtual/tty/ttyUSB0", subsystem="tty", devtype=None), None, id="tty added"),
        pytest.param(uevent("add", "/devices/virtual/block/sdb", subsystem="block", devtype="disk"), None, id="disk added"),
        pytest.param(uevent("add", PRODUCT="403/6001").replace(b"6001", b"\xff\xfe"), "attach", id="any bytes in a value"),
        pytest.param(b"", None, id="empty"),
        pytest.param(b"\0", None, id="only a NUL"),
        pytest.param(uevent("add")[:-1], None, id="cut short, no final NUL"),
        pytest.param(b"libudev\0" + uevent("add"), None, id="udev's own format"),
        pytest.param(uevent("add").replace(b"add@", b"add", 1), None, id="no @ in the header"),
        pytest.param(uevent("add").replace(b"add@", b"@", 1), None, id="no action in the header"),
        pytest.param(uevent("add").replace(b"ACTION=add", b"ACTION=remove"), None, id="actions disagree"),
        pytest.param(uevent("add").replace(b"DEVPATH=/devices", b"DEVPATH=/other"), None, id="paths disagree"),
        pytest.param(uevent("add").replace(b"SEQNUM=4711", b"SEQNUM"), None, id="field without ="),
        pytest.param(uevent("add").replace(b"SUBSYSTEM=usb", b"=usb"), None, id="field without key"),
        pytest.param(b"\xff\xfe" * 100, None, id="binary"),
    ],
)
def test_only_usb_devices_added_or_removed_count(datagram, event):
    assert usb_monitor.uevent_event(datagram) == event


def short_folder():
    # A Unix socket path holds at most 107 bytes.
    return tempfile.mkdtemp(prefix="pw-uevent-", dir="/tmp")


def test_datagrams_on_the_test_socket_reach_the_callback_through_the_filter(monkeypatch, caplog):
    folder = short_folder()
    path = os.path.join(folder, "uevents")
    monkeypatch.setenv(usb_monitor.TEST_SOCKET_VARIABLE, path)
    events = []

    def callback(event):
        events.append(event)
        if len(events) == 1:
            raise RuntimeError("a failing handler")  # must not stop the notifications

    async def scenario():
        handle = usb_monitor.registerDeviceNotification(0, callback)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            for datagram in [
                uevent("add", DEVICE_PATH + "/1-2:1.0", devtype="usb_interface"),
                uevent("add", **FTDI),
                uevent("add", **FTDI) + b"X" * usb_monitor.MAX_DATAGRAM,  # too long: cut, so dropped
                b"garbage",
                uevent("remove", **FTDI),
            ]:
                sender.sendto(datagram, path)  # fewer than a Unix socket queues (10)
        for _ in range(200):
            if len(events) == 2:
                break
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.05)  # anything further would come now
        usb_monitor.unregisterDeviceNotification(handle)
        assert not os.path.exists(path)
        with pytest.raises(OSError, match="^Unable to unregister device notification messages$"):
            usb_monitor.unregisterDeviceNotification(handle)

    try:
        aio.run(scenario())
    finally:
        shutil.rmtree(folder)
    assert events == ["attach", "detach"]
    assert "Device event 'attach' could not be handled" in caplog.messages


def test_the_kernel_socket_listens_on_the_uevent_group_and_ignores_user_space_senders(monkeypatch):
    monkeypatch.delenv(usb_monitor.TEST_SOCKET_VARIABLE, raising=False)
    events = []

    async def scenario():
        handle = usb_monitor.registerDeviceNotification(0, events.append)
        assert handle is not None
        assert handle.sock.getsockname()[1] == usb_monitor.UEVENT_KERNEL_GROUP
        forged = False
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, usb_monitor.NETLINK_KOBJECT_UEVENT) as sender:
            try:
                sender.sendto(uevent("add", **FTDI), (0, usb_monitor.UEVENT_KERNEL_GROUP))
                forged = True
            except PermissionError:
                pass  # only a process with CAP_NET_ADMIN may send on the group
        await asyncio.sleep(0.2)
        usb_monitor.unregisterDeviceNotification(handle)
        return forged

    forged = aio.run(scenario())
    assert events == []
    if not forged:
        pytest.skip("no permission to send on the uevent group: only the registration was checked")


def test_a_registration_that_fails_gives_no_handle_and_the_reason_in_the_log(monkeypatch, caplog):
    monkeypatch.setenv(usb_monitor.TEST_SOCKET_VARIABLE, "/nonexistent-folder/uevents")

    async def scenario():
        return usb_monitor.registerDeviceNotification(0, lambda event: None)

    assert aio.run(scenario()) is None
    assert "Could not register for device notifications" in caplog.messages


def test_an_overflowing_queue_asks_for_a_refresh(monkeypatch):
    events = []

    class Overflowing:
        def __init__(self):
            self.calls = 0

        def recvmsg(self, size):
            self.calls += 1
            if self.calls == 1:
                raise OSError(errno.ENOBUFS, "No buffer space available")
            raise BlockingIOError

    registration = usb_monitor.Registration.__new__(usb_monitor.Registration)
    registration.sock, registration.test_path, registration.callback = Overflowing(), None, events.append
    registration._on_readable()
    assert events == [usb_monitor.LOST_EVENT]


def test_a_burst_of_device_events_is_logged_as_its_first_event_and_then_a_count(monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    monkeypatch.setattr(app, "EVENT_BURST_QUIET", 0.1)

    def told(message):
        return [record.getMessage() for record in caplog.records].count(message)

    async def scenario():
        for _ in range(70):  # 700 events over many turns of the loop, as the reader hands them on
            for number in range(10):
                app.windows_events_callback("attach" if number % 2 == 0 else "detach")
            await asyncio.sleep(0)
        app.windows_events_callback("lost")
        while not told("USB device events in the last burst: 350 attached, 350 detached, 1 unknown"):
            await asyncio.sleep(0.02)
        app.windows_events_callback("detach")  # a burst of its own, of one event
        while app._burst is not None:  # over, with nothing more to say
            await asyncio.sleep(0.02)

    aio.run(scenario())
    assert [record.getMessage() for record in caplog.records] == [
        "USB device attached",
        "USB device events in the last burst: 350 attached, 350 detached, 1 unknown",
        "USB device detached",
    ]


# --- the running application ----------------------------------------------------------

_STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) - \w+ - (.*)$")


def log_records(env):
    """(time, message) of every record in the application's log."""
    records = []
    for line in log_text(env).splitlines():
        match = _STAMP.match(line)
        if match:
            records.append((datetime.datetime.strptime(match.group(1), "%Y-%m-%d %H:%M:%S,%f"), match.group(2)))
    return records


def after(env, message, start=0):
    """Index and time of the first record with exactly `message` at or after index `start`, or None."""
    for index, (time, text) in enumerate(log_records(env)[start:], start):
        if text == message:
            return index, time
    return None


def test_device_events_and_a_second_start_make_the_running_app_refresh(app_env, fake_usbipd):
    folder = short_folder()
    path = os.path.join(folder, "uevents")
    app_env[usb_monitor.TEST_SOCKET_VARIABLE] = path
    try:
        with running_app(app_env, "app") as (first, explain), socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as kernel:
            wait_for(lambda: os.path.exists(path) or first.poll() is not None, explain)
            wait_for(lambda: len(fake_usbipd.calls()) >= 2, explain)  # the start-up refresh has listed
            started = len(log_records(app_env))

            # A hub with three devices: three events, one refresh a second after the first.
            for port in ("1-2", "1-2.1", "1-2.2"):
                kernel.sendto(uevent("add", f"{DEVICE_PATH[:-3]}{port}"), path)
            kernel.sendto(uevent("add", DEVICE_PATH + "/1-2:1.0", devtype="usb_interface"), path)
            wait_for(lambda: after(app_env, "Refresh USB", started), explain)
            attached, attached_at = after(app_env, "USB device attached", started)
            refreshed, refreshed_at = after(app_env, "Refresh USB", started)
            assert refreshed > attached and (refreshed_at - attached_at).total_seconds() >= 0.99
            # The burst is logged as its first event, and once it is over, as a count.
            wait_for(lambda: after(app_env, "USB device events in the last burst: 3 attached", started), explain)
            messages = [text for _, text in log_records(app_env)[started:]]
            assert messages.count("USB device attached") == 1

            kernel.sendto(uevent("remove"), path)
            wait_for(lambda: after(app_env, "Refresh USB", refreshed + 1), explain)
            detached, _ = after(app_env, "USB device detached", refreshed + 1)
            messages = [text for _, text in log_records(app_env)[refreshed:detached]]
            assert messages.count("Refresh USB") == 1  # the burst's requests were folded into one

            assert run_app(app_env).returncode == 0
            wait_for(lambda: after(app_env, "Received WM_SHOW_EXISTING message, brought window to front.", detached), explain)
            shown, shown_at = after(app_env, "Received WM_SHOW_EXISTING message, brought window to front.", detached)
            wait_for(lambda: after(app_env, "Refresh USB", shown), explain)
            assert (after(app_env, "Refresh USB", shown)[1] - shown_at).total_seconds() >= 0.99
            assert first.poll() is None, explain()
        assert "APPCRASH" not in log_text(app_env)
    finally:
        shutil.rmtree(folder)


def test_a_burst_of_device_events_that_the_end_cuts_short_is_counted_in_the_log():
    with WindowSession([sys.executable, "-m", "portwick"], cwd=REPO_ROOT) as session:
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as kernel:
            sent = 5
            for _ in range(sent):  # each within the burst's quiet second of the one before
                kernel.sendto(REMOVED_DATAGRAM, session.uevents)
        session.process.send_signal(signal.SIGTERM)  # the session ends before the burst is over
        assert session.process.wait(timeout=60) == 0, session.explain()
        log = open(os.path.join(session.env["XDG_DATA_HOME"], "portwick", "log.txt"), encoding="utf-8").read()
    counted = re.search(r"USB device events in the last burst: (\d+) detached", log)
    assert "USB device detached" in log and counted, log
    assert 1 < int(counted.group(1)) <= sent
