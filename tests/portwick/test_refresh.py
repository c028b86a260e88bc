"""Device refresh: its guards, device naming, auto-attach matching and the stored profiles."""

import asyncio
import dataclasses
import json
import logging
import os
import subprocess
import sys

import pytest
import serial.tools.list_ports
from conftest import REPO_ROOT, usb_entry
from serial.tools.list_ports_common import ListPortInfo

from portwick import aio, app, device_manager, gui, usbipd, win_usb_inspect
from portwick.records import Device, ProcResult, Profile
from portwick.win_usb_inspect.winusbclasses import USBDEVICEINFO

FTDI = "USB\\VID_0403&PID_6001\\A12345"
FTDI2 = "USB\\VID_0403&PID_6001\\B777"
KEYBOARD = "USB\\VID_046D&PID_C31C\\6&2C8F&0&3"
INSPECT_USB_DEVICES = win_usb_inspect.InspectUsbDevices  # the fixture below puts a stand-in in its place


class Window(gui.DeviceManager):
    """The main window's state without a widget; records what the refresh asks of the window."""

    def __init__(self, config_file):
        self.init_device_state()
        self.config_file = str(config_file)
        self.focussed = True
        self.attention = 0
        self.busy_changes = []

    def Bind(self, *args, **kwargs):  # tasks of a window are tied to its destruction
        pass

    def SetStatusText(self, text):
        pass

    def start_busy(self):
        self.busy = True
        self.busy_changes.append(True)

    def stop_busy(self):
        self.busy = False
        self.busy_changes.append(False)

    def window_is_focussed(self):
        return self.focussed

    def request_attention(self):
        self.attention += 1


@pytest.fixture
def window(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    window = Window(tmp_path / "config.json")
    monkeypatch.setattr(app, "gui", window)
    monkeypatch.setattr(device_manager, "ATTACH_RETRY_PAUSE", 0)
    monkeypatch.setattr(device_manager, "SERIAL_PORT_YIELD", 0)
    monkeypatch.setattr(usbipd, "BIND_SETTLE_SECONDS", 0)
    monkeypatch.setattr(usbipd, "USBIPD", "usbipd")
    monkeypatch.setattr(usbipd, "USBIPD_VERSION", (4, 3, 0))
    monkeypatch.setattr(app, "INSTALLED_DEPS", False)
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: [])
    monkeypatch.setattr(win_usb_inspect, "InspectUsbDevices", lambda: ({}, []))
    return window


def dev(bus_id, instance_id=FTDI, description="USB Serial Device (COM3)", attached=None, bound=True):
    return Device(bus_id, description, bound, False, instance_id, attached, description)


def rows(row_list):
    return [(d.BusId, d.Description) for d in row_list.devices]


# --- the two guards ---------------------------------------------------------------


async def until(condition, timeout=5.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not condition():
        assert asyncio.get_running_loop().time() < deadline, "condition not met in time"
        await asyncio.sleep(0.005)


def test_burst_gives_one_refresh_and_a_request_while_working_exactly_one_more(window, monkeypatch):
    listings = []

    async def slow_listing():
        listings.append(window.busy)
        await asyncio.sleep(0.2)
        return []

    monkeypatch.setattr(usbipd, "list_usbip", slow_listing)
    monkeypatch.setattr(device_manager, "REFRESH_BUSY_DELAY", 0.4)

    async def scenario():
        for _ in range(3):  # three notifications: the first waits, the others are dropped
            gui.refresh(0.1)
            await asyncio.sleep(0.02)
        await until(lambda: listings)
        gui.refresh(0)  # while working: one more, later
        gui.refresh(0)
        await asyncio.sleep(0.02)
        assert window.refreshing and window.busy and window.refreshing_delay  # the animation keeps running
        await until(lambda: not window.refreshing)
        assert len(listings) == 1 and not window.busy
        await until(lambda: len(listings) == 2)
        await until(lambda: not window.refreshing)
        await asyncio.sleep(0.5)  # and nothing after that

    aio.run(scenario())
    assert listings == [True, True]
    assert window.busy_changes == [True, False, True, False]
    assert not window.refreshing and not window.refreshing_delay


def test_a_failing_refresh_and_an_interrupted_wait_leave_the_guards_clear(window, monkeypatch):
    async def broken_listing():
        raise RuntimeError("boom")

    monkeypatch.setattr(usbipd, "list_usbip", broken_listing)
    with pytest.raises(RuntimeError):
        aio.run(window.refresh_task(0))
    assert window.busy_changes == [True, False] and not window.refreshing

    async def interrupted():
        task = asyncio.ensure_future(window.refresh_task(10))
        await asyncio.sleep(0.01)
        assert window.refreshing_delay
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)

    aio.run(interrupted())
    assert not window.refreshing_delay


def test_auto_attaches_end_with_a_refresh_that_fails_after_starting_them(window, monkeypatch):
    async def listing():
        return [dev("2-1", bound=False)]

    async def endless_attach(device):
        await asyncio.sleep(60)

    def broken_attention():
        raise RuntimeError("no taskbar")

    monkeypatch.setattr(usbipd, "list_usbip", listing)
    monkeypatch.setattr(usbipd, "attach_usbip", endless_attach)
    monkeypatch.setattr(window, "request_attention", broken_attention)
    window.pinned_profiles = [Profile("2-1")]
    window.usb_devices = [dev("9-9")]  # so that 2-1 is new and asks for attention
    window.focussed = False

    async def scenario():
        with pytest.raises(RuntimeError):
            await window.refresh_task(0)
        await asyncio.sleep(0.01)
        return [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]

    assert aio.run(scenario()) == []
    assert not window.refreshing and window.busy_changes == [True, False]


# --- one refresh --------------------------------------------------------------------


def serial_port(device, vid, pid, serial_number):
    port = ListPortInfo(device)
    port.vid, port.pid, port.serial_number = vid, pid, serial_number
    return port


def test_refresh_names_generic_devices_and_serial_ports(window, monkeypatch):
    inspected = {
        FTDI: USBDEVICEINFO(Manufacturer=" FTDI ", Product="FT232R USB UART  "),
        FTDI2: USBDEVICEINFO(Manufacturer="FTDI", Product="FT232R USB UART"),
        KEYBOARD: USBDEVICEINFO(Manufacturer="Logitech", Product=""),
    }
    monkeypatch.setattr(win_usb_inspect, "InspectUsbDevices", lambda: (inspected, []))
    ports = [
        serial_port("/dev/ttyUSB0", 0x0403, 0x6001, "a12345"),
        serial_port("/dev/ttyUSB1", 0x0403, 0x6001, "B777"),
        serial_port("/dev/ttyACM0", 0x2341, 0x0043, None),  # no serial number: left out
        serial_port("/dev/ttyS0", None, None, None),
    ]
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: ports)
    window.name_mapping = {FTDI2: "Sensor (COM3)"}
    devices = [
        dev("2-1", FTDI, attached="172.20.0.2"),
        dev("2-2", FTDI2, "Sensor (COM3)", attached="172.20.0.2"),  # labelled: keeps its label, new port
        dev("10-1", KEYBOARD, "USB Input Device", attached="172.20.0.2"),  # no product string: unchanged
        dev("2-3", "USB\\VID_2341&PID_0043\\7", "USB Serial Device (COM9)", attached="172.20.0.2"),
    ]

    async def listing():
        return devices

    monkeypatch.setattr(usbipd, "list_usbip", listing)
    aio.run(window.refresh_task(0))
    assert rows(window.forwarded_list) == [
        ("10-1", "USB Input Device"),  # text order of bus ids
        ("2-1", "FTDI FT232R USB UART (ttyUSB0)"),
        ("2-2", "Sensor (ttyUSB1)"),
        ("2-3", "USB Serial Device (COM9)"),
    ]
    assert devices[0].OrigDescription == "USB Serial Device (COM3)"

    # Inspection failing: logged, no renaming; the port suffix still follows the port.
    def failing_inspection():
        raise OSError("no USB devices folder")

    monkeypatch.setattr(win_usb_inspect, "InspectUsbDevices", failing_inspection)
    devices[0] = dev("2-1", FTDI, "USB Serial Device (ttyUSB3)", attached="172.20.0.2")
    aio.run(window.refresh_task(0))
    assert rows(window.forwarded_list)[1] == ("2-1", "USB Serial Device (ttyUSB0)")


def test_port_suffix_replacement_is_exact():
    cases = [("Sensor (COM3)", "COM7", "Sensor (COM7)"), ("Sensor (COM12)", "COM1", "Sensor (COM1)"),
             ("Sensor (COM1)", "COM1", "Sensor (COM1)"), ("Hub", "ttyUSB0", "Hub (ttyUSB0)")]
    window = Window("unused")
    for description, port, expected in cases:
        device = dev("1-1", FTDI, description)
        window._name_serial_port(device, {("0403", "6001", "A12345"): port})
        assert device.Description == expected
    assert gui.generic_device_name("USB Serial Device (COM3) extra")
    assert gui.generic_device_name("USB Serial Device (ttyACM0)")
    assert not gui.generic_device_name("USB Serial Device")


def test_new_devices_are_highlighted_after_the_first_listing_and_hidden_ones_skipped(window, fake_usbipd):
    hidden = "USB\\VID_1111&PID_2222\\HIDDEN"
    fake_usbipd.configure(devices=[usb_entry("2-1", FTDI, guid="g", client="172.20.0.2"),
                                   usb_entry("3-1", hidden, "Hidden one", guid="g", client="172.20.0.2")])
    window.hidden_devices = [hidden]
    window.focussed = False
    aio.run(window.refresh_task(0))
    assert rows(window.forwarded_list) == [("2-1", "USB Serial Device (COM3)")]
    assert window.forwarded_list.highlighted == [] and window.attention == 0
    assert rows(window.usb_list) == []

    window.show_hidden = True
    fake_usbipd.configure(devices=[*fake_usbipd.state()["devices"], usb_entry("2-2", KEYBOARD, "Keyboard")])
    aio.run(window.refresh_task(0))
    # In bus id order: a device that no profile matches is listed at once, like a hidden one.
    assert rows(window.usb_list) == [("2-2", "Keyboard"), ("3-1", "Hidden one")]
    assert [d.BusId for d in window.usb_list.highlighted] == ["2-2"]
    assert [d.BusId for d in window.usb_list.shaded] == ["3-1"]
    assert window.attention == 1


def test_a_refresh_compares_devices_a_number_of_times_linear_in_their_count(window, monkeypatch):
    count = 2000
    devices = [dev(f"{n // 100 + 1}-{n % 100 + 1}", f"USB\\VID_0403&PID_6001\\A{n:06d}", attached="172.20.0.2" if n % 2 else None)
               for n in range(count)]

    async def listing():
        return [dataclasses.replace(d) for d in devices]

    comparisons = 0
    equal = Device.__eq__

    def counting_eq(self, other):
        nonlocal comparisons
        comparisons += 1
        return equal(self, other)

    monkeypatch.setattr(usbipd, "list_usbip", listing)
    monkeypatch.setattr(Device, "__eq__", counting_eq)
    window.hidden_devices = [d.InstanceId for d in devices[::20]]
    aio.run(window.refresh_task(0))  # the first listing
    devices.append(dev("99-1", "USB\\VID_0403&PID_6001\\NEW"))
    aio.run(window.refresh_task(0))  # looks for new devices among the previous ones
    assert len(window.usb_list.devices) + len(window.forwarded_list.devices) == count + 1 - count // 20
    assert window.usb_list.highlighted == [devices[-1]]
    assert comparisons < 10 * count


# --- matching and auto-attach ---------------------------------------------------------


@pytest.mark.parametrize(
    "profile, device, attaches",
    [
        (Profile("2-1"), dev("2-1"), True),
        (Profile("2-1"), dev("2-2"), False),
        (Profile(InstanceId="re:VID_0403&PID_6001"), dev("7-4", FTDI2), True),
        (Profile(InstanceId="re:vid_0403&pid_6002"), dev("7-4"), False),
        (Profile("2-1", "Keyboard"), dev("2-1", description="Mouse"), True),  # description ignored beside a port
        (Profile("2-1", "re:keyboard"), dev("2-1", description="USB KEYBOARD"), True),
        (Profile("2-1", "re:keyboard"), dev("2-1", description="Mouse"), False),
        (Profile(None, "re:keyboard", KEYBOARD), dev("2-1", KEYBOARD, "Mouse"), False),
        (Profile(None, " USB Serial Device (COM3) "), dev("5-5"), True),
        (Profile(None, "usb serial device (com3)"), dev("5-5"), False),  # exact means case too
        (Profile(), dev("9-9"), True),  # nothing set matches everything
        (Profile("2-1", enabled=False), dev("2-1"), False),
        (Profile("re:^2-1\\.[0-9]+$"), dev("2-1.4"), True),
    ],
)
def test_auto_attach_matching(profile, device, attaches, window, monkeypatch):
    attached = []

    async def attach(device):
        attached.append(device.BusId)
        return ProcResult("", "", 0)

    monkeypatch.setattr(usbipd, "attach_usbip", attach)
    window.pinned_profiles = [profile]
    aio.run(window.attach_if_pinned(device, True))
    assert attached == ([device.BusId] if attaches else [])
    assert (window.forwarded_list if attaches else window.usb_list).highlighted == [device]


def test_invalid_pattern_never_matches_and_is_logged_each_time(window, caplog):
    window.pinned_profiles = [Profile(None, "re:([", None)]
    assert not window.profile_matches(window.pinned_profiles[0], dev("1-1"))
    assert not window.profile_matches(window.pinned_profiles[0], dev("1-1"))
    assert caplog.messages.count("Invalid regex pattern: ([") == 2
    assert window.regex_cache == {}


@pytest.mark.parametrize("codes, calls, forwarded", [([1, 1, 1], 3, False), ([1, 0], 2, True), ([], 1, True)])
def test_up_to_three_attempts_by_the_first_matching_profile_only(codes, calls, forwarded, window, monkeypatch):
    attempts = []

    async def attach(device):
        attempts.append(device.BusId)
        return ProcResult("", "", codes[len(attempts) - 1] if codes else 0)

    monkeypatch.setattr(usbipd, "attach_usbip", attach)
    window.pinned_profiles = [Profile("2-1"), Profile(InstanceId=FTDI)]
    aio.run(window.attach_if_pinned(dev("2-1"), False))
    assert len(attempts) == calls
    assert rows(window.forwarded_list if forwarded else window.usb_list) == [("2-1", "USB Serial Device (COM3)")]


def test_attach_errors_count_as_failed_attempts(window, monkeypatch, caplog):
    async def attach(device):
        raise FileNotFoundError("usbipd")

    monkeypatch.setattr(usbipd, "attach_usbip", attach)
    window.pinned_profiles = [Profile("2-1")]
    aio.run(window.attach_if_pinned(dev("2-1"), False))
    assert rows(window.usb_list) == [("2-1", "USB Serial Device (COM3)")]
    assert caplog.messages.count("Auto-attach of 2-1") == 3


def test_detach_disables_every_matching_profile_by_the_detach_rule(window, caplog):
    window.pinned_profiles = [
        Profile("2-1"),
        Profile(None, "re:nothing like it", FTDI),  # a "re:" description beside an id does not count here
        Profile(None, "re:serial"),
        Profile(None, "Other"),
        Profile("2-1", enabled=False),
        Profile("3-3"),
    ]
    assert window.disable_matching_profiles(dev("2-1"))
    assert [p.enabled for p in window.pinned_profiles] == [False, False, False, True, False, True]
    assert [m for m in caplog.messages if m.startswith("Disabled")] == [
        "Disabled matching profile: BusId=2-1, Description=None, InstanceId=None",
        f"Disabled matching profile: BusId=None, Description=re:nothing like it, InstanceId={FTDI}",
        "Disabled matching profile: BusId=None, Description=re:serial, InstanceId=None",
    ]
    stored = json.loads(open(window.config_file).read())["pinned_profiles"]
    assert [entry[3] for entry in stored] == [False, False, False, True, False, True]
    # The list is refilled; the two now equal port profiles share one row.
    assert [p.enabled for p in window.profile_list.devices] == [False, False, False, True, True]
    assert not window.disable_matching_profiles(dev("2-1"))


def test_auto_attach_then_detach_through_usbipd(window, fake_usbipd):
    fake_usbipd.configure(devices=[usb_entry("2-1", FTDI), usb_entry("2-2", KEYBOARD, "Keyboard", guid="g")])
    window.pinned_profiles = [Profile(InstanceId="re:VID_0403&PID_6001")]
    aio.run(window.refresh_task(0))  # binds and attaches the adapter
    assert rows(window.forwarded_list) == [("2-1", "USB Serial Device (COM3)")]
    assert rows(window.usb_list) == [("2-2", "Keyboard")]

    device = window.forwarded_list.devices[0]
    window.disable_matching_profiles(device)
    aio.run(gui.detach_usbip(device.BusId))
    attaches = len([c for c in fake_usbipd.calls() if c[1] == "attach"])
    aio.run(window.refresh_task(0))
    assert rows(window.usb_list) == [("2-1", "USB Serial Device (COM3)"), ("2-2", "Keyboard")]
    assert len([c for c in fake_usbipd.calls() if c[1] == "attach"]) == attaches


# --- the stored profiles -------------------------------------------------------------------


def test_profile_store_operations(window):
    window.usb_devices = [dev("2-1", FTDI, "FT232R")]
    window.auto_attach_wsl_choice(Profile(None, None, FTDI))
    window.auto_attach_wsl_choice(Profile(None, None, KEYBOARD))
    window.auto_attach_wsl_choice(Profile("2-1", "Lab", FTDI, False))
    window.auto_attach_wsl_choice(Profile("4-4"))
    assert rows(window.profile_list) == [(None, "FT232R"), (None, f"[{KEYBOARD}]"), ("2-1", "Lab"), ("4-4", None)]
    assert window.profile_list.highlighted == [Profile("4-4")]

    window.update_pinned_profile(FTDI, "Sensor")
    assert [p.Description for p in window.pinned_profiles] == ["Sensor", None, "Sensor", None]

    window.remove_pinned_profile("None", "whatever", FTDI)  # by instance id; the description takes no part
    assert window.pinned_profiles == [Profile(None, None, KEYBOARD), Profile("4-4")]
    window.remove_pinned_profile("4-4", "None", "None")
    assert window.pinned_profiles == [Profile(None, None, KEYBOARD)]
    stored = json.loads(open(window.config_file).read())["pinned_profiles"]
    assert stored == [[None, None, KEYBOARD, True]]

    assert window.lookup_description("None") is None
    assert window.lookup_description("") is None
    assert window.lookup_description(FTDI) == "FT232R"
    assert window.lookup_description(KEYBOARD) is None


def test_main_window_asks_for_attention_before_and_inside_the_main_loop(tmp_path):
    # In a process of its own: a crash in the toolkit would take the test run with it.
    script = """
import asyncio
from portwick import aio, gui

async def main():
    app = aio.WxAsyncApp(False)
    window = gui.Portwick()
    app.SetTopWindow(window)
    window.request_attention()  # before the main loop runs, as an early refresh may

    async def inside():
        await asyncio.sleep(0.1)
        window.request_attention()
        print("focussed:", window.window_is_focussed())
        window.Destroy()

    task = asyncio.ensure_future(inside())
    await app.MainLoop()
    await task

aio.run(main())
"""
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path))
    result = subprocess.run([sys.executable, "-c", script], cwd=REPO_ROOT, env=env, capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("focussed: ")


def test_a_machine_without_a_usb_bus_lists_usbipds_devices_and_says_once_that_there_is_nothing_to_inspect(window, fake_usbipd, monkeypatch, tmp_path, caplog):
    missing = tmp_path / "no-usb-bus"
    monkeypatch.setattr(win_usb_inspect, "InspectUsbDevices", INSPECT_USB_DEVICES)
    monkeypatch.setattr(win_usb_inspect, "SYSFS_USB_DEVICES", str(missing))
    monkeypatch.setattr(device_manager, "_no_usb_bus_told", False, raising=False)
    fake_usbipd.configure(devices=[usb_entry("2-1", FTDI, "USB Serial Device")])

    async def refreshes():
        for _ in range(3):
            await window.refresh_task(0)

    aio.run(refreshes())
    assert rows(window.usb_list) == [("2-1", "USB Serial Device")]
    told = [(r.levelno, r.getMessage()) for r in caplog.records if "nspect" in r.getMessage()]
    assert told == [(logging.INFO, f"No USB devices to inspect: {missing} does not exist")]
