"""Walk the USB device tree and read each device's own strings.

The kernel has already enumerated every hub and device and read their
descriptors and strings; it publishes them as one folder per device under
/sys/bus/usb/devices. Root hubs are named "usb<bus>", devices
"<bus>-<port>[.<port>...]" (the chain of hub ports from the root hub);
folders whose names hold a ":" are interfaces and play no part here.

`InspectUsbDevices` turns that folder into the tree of hubs and ports and a
map from each device's instance id, in the form usbipd reports it, to its
record with manufacturer, product and serial number.
"""

from __future__ import annotations

import logging
import os
import re
import struct

from .winusbclasses import (
    DEVICE_INFO_NODE,
    STRING_DESCRIPTOR_NODE,
    USB_CONFIGURATION_DESCRIPTOR_LENGTH,
    USB_CONFIGURATION_DESCRIPTOR_TYPE,
    USB_CONNECTION_STATUS,
    USB_DESCRIPTOR_REQUEST,
    USB_DEVICE_CLASS_HUB,
    USB_DEVICE_DESCRIPTOR,
    USB_DEVICE_DESCRIPTOR_LENGTH,
    USB_DEVICE_DESCRIPTOR_TYPE,
    USB_DEVICE_PNP_STRINGS,
    USB_DEVICE_SPEED,
    USB_HUB_DESCRIPTOR,
    USB_HUB_INFORMATION,
    USB_NODE_CONNECTION_INFORMATION_EX,
    USB_NODE_INFORMATION,
    USB_SETUP_PACKET,
    USB_STRING_DESCRIPTOR_TYPE,
    USBDEVICEINFO,
    USBEXTERNALHUBINFO,
    USBROOTHUBINFO,
)

log = logging.getLogger("usb inspect")

SYSFS_USB_DEVICES = "/sys/bus/usb/devices"

_ROOT_HUB_NAME = re.compile(r"usb(\d+)")
_DEVICE_NAME = re.compile(r"(\d+-(?:\d+\.)*)(\d+)")
_DEVICE_DESCRIPTOR_LAYOUT = struct.Struct("<BBHBBBBHHHBBBB")

# A hub descriptor counts its ports in one byte.
_MAX_HUB_PORTS = 255
_HUB_DESCRIPTOR_TYPE = 0x29
_SELF_POWERED = 0x40

# The kernel's "speed" attribute in Mbit/s, lowest first.
_SPEEDS = (
    (1.5, USB_DEVICE_SPEED.UsbLowSpeed),
    (12, USB_DEVICE_SPEED.UsbFullSpeed),
    (480, USB_DEVICE_SPEED.UsbHighSpeed),
    (5000, USB_DEVICE_SPEED.UsbSuperSpeed),
)


def InspectUsbDevices(root=None):
    """Return (parsed_devices, tree) for the devices present now.

    `root` is the folder of device folders, /sys/bus/usb/devices unless
    given. A missing root, or any attribute that cannot be read or makes no
    sense, fails the whole inspection with an exception; a device that goes
    away during the walk leaves its port empty, and a device whose strings
    cannot be read keeps its record with empty texts.
    """
    return _Walk(SYSFS_USB_DEVICES if root is None else os.fspath(root)).run()


def instance_key(descriptor, device_id):
    """The key under which a device is stored: usbipd's InstanceId for it.

    The vendor and product come from the device descriptor rather than from
    `device_id`, because the id of a forwarded device names the forwarding
    driver's vendor and product instead.
    """
    instance = device_id.split("\\", 2)[2]
    return "USB\\VID_%04X&PID_%04X\\%s" % (descriptor.idVendor, descriptor.idProduct, instance)


def _own_instance_id(descriptor, name, serial):
    """The device instance id Windows gives this device.

    Windows forms the instance part from the device's serial number when the
    device has one that an instance id may hold: no blank, no control or
    non-ASCII character, no "," and no "\\"; the id holds it in upper case.
    Otherwise the instance part is the device's location: a prefix the
    system derives for the parent hub, then the port. That prefix cannot be
    known here, so the location is the bus number and the chain of ports
    from the root hub joined by "&" (device 1-2.3 gives "1&2&3"), which
    names the same socket just as stably.
    """
    if serial and all(0x20 < ord(c) < 0x7F and c not in ",\\" for c in serial):
        instance = serial.upper()
    else:
        bus, ports = name.split("-", 1)
        instance = "&".join([bus] + ports.split("."))
    return "USB\\VID_%04X&PID_%04X\\%s" % (descriptor.idVendor, descriptor.idProduct, instance)


class _Walk:
    """One inspection: the device folders as listed once, and its results."""

    def __init__(self, root):
        self.root = root
        self.parsed_devices = {}
        # Every port number seen in a device name, by the name of its hub
        # plus the separator of its children ("1-" for usb1, "1-2." for 1-2).
        self.ports_seen = {}
        self.names = set()

    def run(self):
        names = os.listdir(self.root)
        root_hubs = []
        for name in names:
            if match := _ROOT_HUB_NAME.fullmatch(name):
                root_hubs.append(int(match.group(1)))
            elif match := _DEVICE_NAME.fullmatch(name):
                self.names.add(name)
                self.ports_seen.setdefault(match.group(1), set()).add(int(match.group(2)))

        # A controller with a root hub for each speed (xHCI) shows as one
        # root hub per bus, so each root hub gets a list of its own.
        tree = []
        for bus in sorted(root_hubs):
            tree.append([self._root_hub(bus)])
        return self.parsed_devices, tree

    def _root_hub(self, bus):
        name = "usb%d" % bus
        path = os.path.join(self.root, name)
        ports = self._port_count(path, "%d-" % bus)
        hub = USBROOTHUBINFO(HubInfo=_node_information(path, ports), HubName=name)
        return ("RootHub", hub, self._ports("%d-" % bus, ports))

    def _port_count(self, path, child_prefix):
        """The hub's own port count, which bounds the walk of its ports.

        Folder names are not trusted for it: a folder on a port above the
        count (say "1-10000000") is left out rather than widening the walk.
        """
        count = _read_int(path, "maxchild", 10)
        if not 0 <= count <= _MAX_HUB_PORTS:
            raise ValueError("hub %s reports %d ports" % (path, count))
        beyond = sorted(port for port in self.ports_seen.get(child_prefix, ()) if port > count)
        if beyond:
            log.debug("Hub %s has %d ports; left out the devices on ports %s", path, count, beyond[:8])
        return count

    def _ports(self, child_prefix, count):
        return [self._port(port, child_prefix + str(port)) for port in range(1, count + 1)]

    def _port(self, port, name):
        path = os.path.join(self.root, name)
        if name not in self.names:
            return _empty_port(port)
        try:
            descriptor, config = _read_descriptors(path)
            connection = _connection_information(path, port, descriptor)
        except FileNotFoundError:
            log.debug("Device %s went away during the walk", name)
            return _empty_port(port)

        properties = _device_properties(path, name, descriptor)
        config_desc = _configuration_request(port, config)

        if connection.DeviceIsHub:
            ports = self._port_count(path, name + ".")
            hub = USBEXTERNALHUBINFO(
                HubInfo=_node_information(path, ports),
                HubName=name,
                ConnectionInfo=connection,
                ConfigDesc=config_desc,
                UsbDeviceProperties=properties,
            )
            return ("[Port%d]ExternalHub" % port, hub, self._ports(name + ".", ports))

        info = USBDEVICEINFO(
            ConnectionInfo=connection,
            ConfigDesc=config_desc,
            UsbDeviceProperties=properties,
            DeviceInfoNode=DEVICE_INFO_NODE(DeviceDetailData=path, DeviceDriverName=name),
        )
        texts = _read_strings(info, path, descriptor)
        if properties is not None and properties.DeviceId:
            info.Manufacturer = texts.get("manufacturer", "").replace("\0", "")
            info.Product = texts.get("product", "").replace("\0", "")
            info.SerialNumber = texts.get("serial", "").replace("\0", "")
            self.parsed_devices[instance_key(descriptor, properties.DeviceId)] = info
        return ("[Port%d] " % port, info)


def _empty_port(port):
    return ("[Port%d] " % port, USBDEVICEINFO(ConnectionInfo=USB_NODE_CONNECTION_INFORMATION_EX(
        ConnectionIndex=port)))


def _read_bytes(path, attribute):
    with open(os.path.join(path, attribute), "rb") as f:
        return f.read()


def _read_text(path, attribute):
    """The attribute's text without the kernel's line feed, or None when absent."""
    try:
        raw = _read_bytes(path, attribute)
    except FileNotFoundError:
        return None
    if raw.endswith(b"\n"):
        raw = raw[:-1]
    return raw.decode("utf-8", errors="replace")


def _read_int(path, attribute, base, default=0):
    """A numeric attribute; `default` when absent or empty (an unconfigured device)."""
    text = _read_text(path, attribute)
    if text is None or not text.strip():
        return default
    return int(text.strip(), base)


def _read_descriptors(path):
    """The device descriptor and the raw descriptor set of the active configuration.

    The kernel's "descriptors" file holds both, multi-byte fields in bus
    (little-endian) order. Without it the device descriptor is put together
    from the single attributes, which do not give the string indices.
    Raises FileNotFoundError when the device has gone.
    """
    try:
        raw = _read_bytes(path, "descriptors")
    except FileNotFoundError:
        raw = b""
    if (len(raw) >= USB_DEVICE_DESCRIPTOR_LENGTH and raw[0] == USB_DEVICE_DESCRIPTOR_LENGTH
            and raw[1] == USB_DEVICE_DESCRIPTOR_TYPE):
        descriptor = USB_DEVICE_DESCRIPTOR(*_DEVICE_DESCRIPTOR_LAYOUT.unpack_from(raw))
    else:
        descriptor = _descriptor_from_attributes(path)

    config = raw[USB_DEVICE_DESCRIPTOR_LENGTH:]
    if len(config) < USB_CONFIGURATION_DESCRIPTOR_LENGTH or config[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE:
        return descriptor, None
    total_length = int.from_bytes(config[2:4], "little")
    return descriptor, config[:total_length]


def _descriptor_from_attributes(path):
    vendor = _read_text(path, "idVendor")
    product = _read_text(path, "idProduct")
    if vendor is None or product is None:
        raise FileNotFoundError("no device in %s" % path)
    major, _, minor = (_read_text(path, "version") or "0.0").strip().partition(".")
    return USB_DEVICE_DESCRIPTOR(
        bLength=USB_DEVICE_DESCRIPTOR_LENGTH,
        bDescriptorType=USB_DEVICE_DESCRIPTOR_TYPE,
        bcdUSB=(int(major or "0", 16) << 8) | int(minor or "0", 16),
        bDeviceClass=_read_int(path, "bDeviceClass", 16),
        bDeviceSubClass=_read_int(path, "bDeviceSubClass", 16),
        bDeviceProtocol=_read_int(path, "bDeviceProtocol", 16),
        bMaxPacketSize0=_read_int(path, "bMaxPacketSize0", 10),
        idVendor=int(vendor.strip(), 16),
        idProduct=int(product.strip(), 16),
        bcdDevice=_read_int(path, "bcdDevice", 16),
        bNumConfigurations=_read_int(path, "bNumConfigurations", 10),
    )


def _connection_information(path, port, descriptor):
    return USB_NODE_CONNECTION_INFORMATION_EX(
        ConnectionIndex=port,
        DeviceDescriptor=descriptor,
        CurrentConfigurationValue=_read_int(path, "bConfigurationValue", 10),
        Speed=_speed(_read_text(path, "speed")),
        DeviceIsHub=(descriptor.bDeviceClass == USB_DEVICE_CLASS_HUB
                     or _read_int(path, "maxchild", 10) > 0),
        DeviceAddress=_read_int(path, "devnum", 10),
        ConnectionStatus=USB_CONNECTION_STATUS.DeviceConnected,
    )


def _speed(text):
    if text is None or not text.strip():
        return USB_DEVICE_SPEED.UsbLowSpeed
    mbits = float(text)
    speed = USB_DEVICE_SPEED.UsbLowSpeed
    for threshold, value in _SPEEDS:
        if mbits >= threshold:
            speed = value
    return speed


def _node_information(path, ports):
    powered = _read_int(path, "bmAttributes", 16)
    return USB_NODE_INFORMATION(HubInformation=USB_HUB_INFORMATION(
        HubDescriptor=USB_HUB_DESCRIPTOR(bDescriptorType=_HUB_DESCRIPTOR_TYPE, bNumberOfPorts=ports),
        HubIsBusPowered=not (powered & _SELF_POWERED),
    ))


def _configuration_request(port, config):
    if config is None:
        return None
    setup = USB_SETUP_PACKET(wValue=USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, wLength=len(config))
    return USB_DESCRIPTOR_REQUEST(ConnectionIndex=port, SetupPacket=setup, Data=bytes(config))


def _device_properties(path, name, descriptor):
    """The device's instance id, or None when its serial number cannot be read.

    The serial number is part of the id, so a device whose serial cannot be
    read has no id and is left out of the result, as a device without a
    driver key would be.
    """
    try:
        serial = _read_text(path, "serial")
    except OSError as error:
        log.debug("Failed to query %04X:%04X: %s", descriptor.idVendor, descriptor.idProduct, error)
        return None
    return USB_DEVICE_PNP_STRINGS(DeviceId=_own_instance_id(descriptor, name, serial))


def _read_strings(info, path, descriptor):
    """Fill the record's string nodes; return the texts by attribute name.

    The kernel reads each string in the first language the device lists,
    which sysfs does not name, so the nodes carry language 0. One string
    that cannot be read means the device's strings are not to be trusted:
    it keeps none of them.
    """
    wanted = (
        ("manufacturer", descriptor.iManufacturer),
        ("product", descriptor.iProduct),
        ("serial", descriptor.iSerialNumber),
    )
    texts = {}
    try:
        for attribute, index in wanted:
            text = _read_text(path, attribute)
            if text is not None:
                texts[attribute] = (index, text)
    except OSError:
        log.debug("Couldn't read descriptor - device likely in sleep state: %s", path)
        return {}

    for attribute, (index, text) in texts.items():
        if index:
            info.Strings[index] = text
        info.StringDescs.append(STRING_DESCRIPTOR_NODE(index, 0, _string_descriptor(text)))
    return {attribute: text for attribute, (_, text) in texts.items()}


def _string_descriptor(text):
    # bLength is one byte: a longer text is cut to the 126 code units it can hold.
    data = text.encode("utf-16-le")[:252]
    return bytes((2 + len(data), USB_STRING_DESCRIPTOR_TYPE)) + data
