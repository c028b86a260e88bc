import shutil
import struct

import pytest

from portwick import win_usb_inspect
from portwick.win_usb_inspect import InspectUsbDevices, instance_key
from portwick.win_usb_inspect.__main__ import main
from portwick.win_usb_inspect.winusbclasses import (
    USB_CONNECTION_STATUS,
    USB_DEVICE_DESCRIPTOR,
    USBDEVICEINFO,
    USBEXTERNALHUBINFO,
    USBROOTHUBINFO,
)

UNREADABLE = object()  # an attribute that exists but fails to read


def descriptors(vid, pid, strings=(1, 2, 3), device_class=0):
    device = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, device_class, 0, 0, 64,
                         vid, pid, 0x0600, *strings, 1)
    interface = bytes((9, 4, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0))
    config = bytes((9, 2)) + struct.pack("<H", 9 + len(interface)) + bytes((1, 1, 0, 0x80, 50))
    return device + config + interface


def add(root, name, **attributes):
    folder = root / name
    folder.mkdir()
    for attribute, value in attributes.items():
        path = folder / attribute
        if value is UNREADABLE:
            path.mkdir()  # reading a folder fails even for root
        elif isinstance(value, bytes):
            path.write_bytes(value)
        else:
            path.write_text("%s\n" % value)
    return folder


@pytest.fixture
def sysfs(tmp_path):
    """Two root hubs; on bus 1 a serial adapter, a hub with a receiver below it,
    a device whose serial cannot be an instance id and one whose strings fail
    (its serial, lower case, still names it)."""
    add(tmp_path, "usb1", maxchild=4, idVendor="1d6b", idProduct="0002", bDeviceClass="09")
    add(tmp_path, "usb2", maxchild=2, idVendor="1d6b", idProduct="0003", bDeviceClass="09")
    add(tmp_path, "1-1", descriptors=descriptors(0x0403, 0x6001), speed=12, devnum=2,
        manufacturer="FTDI", product="FT232R USB UART\0", serial="A12345")
    add(tmp_path, "1-1:1.0", bInterfaceClass="ff")
    add(tmp_path, "1-2", descriptors=descriptors(0x05E3, 0x0608, (0, 1, 0), 9), maxchild=4,
        product="USB2.0 Hub")
    # No "descriptors" file: the device descriptor comes from the single attributes.
    add(tmp_path, "1-2.3", idVendor="046d", idProduct="c52b", bDeviceClass="00", version=" 2.00",
        manufacturer="Logitech", product="USB Receiver")
    add(tmp_path, "1-3", descriptors=descriptors(0x1A86, 0x7523), manufacturer="QinHeng",
        product="CH340", serial="12 34")
    add(tmp_path, "1-4", descriptors=descriptors(0x1234, 0x5678),
        manufacturer=UNREADABLE, product=UNREADABLE, serial="abc123")
    return tmp_path


def labels(entries):
    return [entry[0] for entry in entries]


def test_fixture_tree_gives_keys_strings_and_tree_shape(sysfs):
    parsed, tree = InspectUsbDevices(sysfs)

    found = {key: (d.Manufacturer, d.Product, d.SerialNumber) for key, d in parsed.items()}
    assert found == {
        "USB\\VID_0403&PID_6001\\A12345": ("FTDI", "FT232R USB UART", "A12345"),
        "USB\\VID_046D&PID_C52B\\1&2&3": ("Logitech", "USB Receiver", ""),
        # A blank may not stand in an instance id, so the location names the device.
        "USB\\VID_1A86&PID_7523\\1&3": ("QinHeng", "CH340", "12 34"),
        # Strings that fail to read leave the record and its key, with empty texts.
        "USB\\VID_1234&PID_5678\\ABC123": ("", "", ""),
    }
    assert parsed["USB\\VID_0403&PID_6001\\A12345"].Strings == {
        1: "FTDI", 2: "FT232R USB UART\0", 3: "A12345"}

    assert len(tree) == 2
    (root_label, root_hub, ports), = tree[0]
    assert (root_label, type(root_hub), root_hub.HubName) == ("RootHub", USBROOTHUBINFO, "usb1")
    assert labels(ports) == ["[Port1] ", "[Port2]ExternalHub", "[Port3] ", "[Port4] "]
    assert ports[0][1] is parsed["USB\\VID_0403&PID_6001\\A12345"]

    hub_label, hub, hub_ports = ports[1]
    assert isinstance(hub, USBEXTERNALHUBINFO)
    assert hub.HubInfo.HubInformation.HubDescriptor.bNumberOfPorts == 4
    assert labels(hub_ports) == ["[Port1] ", "[Port2] ", "[Port3] ", "[Port4] "]
    assert hub_ports[2][1] is parsed["USB\\VID_046D&PID_C52B\\1&2&3"]
    empty = hub_ports[0][1]
    assert isinstance(empty, USBDEVICEINFO)
    assert empty.ConnectionInfo.ConnectionStatus == USB_CONNECTION_STATUS.NoDeviceConnected

    (_, _, bus2_ports), = tree[1]
    assert labels(bus2_ports) == ["[Port1] ", "[Port2] "]


def test_unplugged_and_vanishing_devices_leave_empty_ports(sysfs):
    InspectUsbDevices(sysfs)
    shutil.rmtree(sysfs / "1-1")
    # A folder whose device went away between the listing and the reads.
    (sysfs / "1-2.1").mkdir()

    parsed, tree = InspectUsbDevices(sysfs)

    assert "USB\\VID_0403&PID_6001\\A12345" not in parsed
    assert len(parsed) == 3
    ports = tree[0][0][2]
    hub_ports = ports[1][2]
    for entry in (ports[0], hub_ports[0]):
        assert entry[1].ConnectionInfo.ConnectionStatus == USB_CONNECTION_STATUS.NoDeviceConnected


@pytest.mark.parametrize("name", ["1-100000", "1-5", "1-2.5", "2-3"])
def test_ports_are_bounded_by_the_hubs_own_count_not_by_folder_names(sysfs, name):
    add(sysfs, name, descriptors=descriptors(0x1111, 0x2222), serial="HOSTILE")
    parsed, tree = InspectUsbDevices(sysfs)
    assert "USB\\VID_1111&PID_2222\\HOSTILE" not in parsed and len(parsed) == 4
    root_ports = tree[0][0][2]
    assert labels(root_ports) == ["[Port1] ", "[Port2]ExternalHub", "[Port3] ", "[Port4] "]
    assert len(root_ports[1][2]) == 4 and len(tree[1][0][2]) == 2


def test_key_follows_the_descriptor_not_the_forwarding_driver():
    descriptor = USB_DEVICE_DESCRIPTOR(idVendor=0x0403, idProduct=0x6001)
    assert instance_key(descriptor, "USB\\VID_80EE&PID_CAFE\\A12345") == \
        "USB\\VID_0403&PID_6001\\A12345"


@pytest.mark.parametrize("breakage, error", [
    (lambda root: shutil.rmtree(root), FileNotFoundError),
    (lambda root: (root / "1-3" / "speed").write_text("fast\n"), ValueError),
    (lambda root: (root / "usb2" / "maxchild").write_text("4096\n"), ValueError),
    (lambda root: (root / "1-2" / "maxchild").write_text("-1\n"), ValueError),
])
def test_missing_root_or_nonsense_attribute_fails_the_inspection(sysfs, breakage, error):
    breakage(sysfs)
    with pytest.raises(error):
        InspectUsbDevices(sysfs)


def test_command_prints_tree_and_devices(sysfs, monkeypatch, capsys):
    monkeypatch.setattr(win_usb_inspect, "SYSFS_USB_DEVICES", str(sysfs))
    main()
    out = capsys.readouterr().out
    assert "    [Port2]ExternalHub 05E3:0608\n" in out
    assert "USB\\VID_0403&PID_6001\\A12345: 'FTDI' 'FT232R USB UART' 'A12345'" in out
