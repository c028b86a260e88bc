"""Records of the USB device tree walk.

The names are those of the USB driver kit's structures, so the walk reads
the same on every platform; here they are plain records filled from the
kernel's USB device folders instead of from hub driver answers.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Optional

# USB 2.0 chapter 9 descriptor types and the hub device class.
USB_DEVICE_DESCRIPTOR_TYPE = 0x01
USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02
USB_STRING_DESCRIPTOR_TYPE = 0x03
USB_DEVICE_CLASS_HUB = 0x09

USB_DEVICE_DESCRIPTOR_LENGTH = 18
USB_CONFIGURATION_DESCRIPTOR_LENGTH = 9


class USBDEVICEINFOTYPE(enum.IntEnum):
    HostControllerInfo = 0
    RootHubInfo = 1
    ExternalHubInfo = 2
    DeviceInfo = 3


class USB_CONNECTION_STATUS(enum.IntEnum):
    NoDeviceConnected = 0
    DeviceConnected = 1


class USB_DEVICE_SPEED(enum.IntEnum):
    UsbLowSpeed = 0
    UsbFullSpeed = 1
    UsbHighSpeed = 2
    UsbSuperSpeed = 3


class USB_HUB_NODE(enum.IntEnum):
    UsbHub = 0
    UsbMIParent = 1


@dataclass
class USB_DEVICE_DESCRIPTOR:
    bLength: int = 0
    bDescriptorType: int = 0
    bcdUSB: int = 0
    bDeviceClass: int = 0
    bDeviceSubClass: int = 0
    bDeviceProtocol: int = 0
    bMaxPacketSize0: int = 0
    idVendor: int = 0
    idProduct: int = 0
    bcdDevice: int = 0
    iManufacturer: int = 0
    iProduct: int = 0
    iSerialNumber: int = 0
    bNumConfigurations: int = 0


@dataclass
class USB_HUB_DESCRIPTOR:
    bDescriptorLength: int = 0
    bDescriptorType: int = 0
    bNumberOfPorts: int = 0
    wHubCharacteristics: int = 0
    bPowerOnToPowerGood: int = 0
    bHubControlCurrent: int = 0


@dataclass
class USB_HUB_INFORMATION:
    HubDescriptor: USB_HUB_DESCRIPTOR = field(default_factory=USB_HUB_DESCRIPTOR)
    HubIsBusPowered: bool = False


@dataclass
class USB_NODE_INFORMATION:
    NodeType: USB_HUB_NODE = USB_HUB_NODE.UsbHub
    HubInformation: USB_HUB_INFORMATION = field(default_factory=USB_HUB_INFORMATION)


@dataclass
class USB_NODE_CONNECTION_INFORMATION_EX:
    ConnectionIndex: int = 0
    DeviceDescriptor: USB_DEVICE_DESCRIPTOR = field(default_factory=USB_DEVICE_DESCRIPTOR)
    CurrentConfigurationValue: int = 0
    Speed: int = 0
    DeviceIsHub: bool = False
    DeviceAddress: int = 0
    NumberOfOpenPipes: int = 0
    ConnectionStatus: USB_CONNECTION_STATUS = USB_CONNECTION_STATUS.NoDeviceConnected
    PipeList: list = field(default_factory=list)


@dataclass
class USB_SETUP_PACKET:
    bmRequest: int = 0
    bRequest: int = 0
    wValue: int = 0
    wIndex: int = 0
    wLength: int = 0


@dataclass
class USB_DESCRIPTOR_REQUEST:
    """A descriptor as the hub would answer it: port, setup packet, bytes."""

    ConnectionIndex: int = 0
    SetupPacket: USB_SETUP_PACKET = field(default_factory=USB_SETUP_PACKET)
    Data: bytes = b""


@dataclass
class STRING_DESCRIPTOR_NODE:
    DescriptorIndex: int
    LanguageID: int
    StringDescriptor: bytes  # bLength, bDescriptorType 3, UTF-16LE text


@dataclass
class DEVICE_INFO_NODE:
    DeviceInfo: object = None
    DeviceInfoData: object = None
    DeviceInterfaceData: object = None
    DeviceDetailData: str = ""  # the device path
    DeviceDescName: str = ""
    DeviceDriverName: str = ""


@dataclass
class USB_DEVICE_PNP_STRINGS:
    DeviceId: str = ""
    DeviceDesc: str = ""
    HwId: str = ""
    Service: str = ""
    DeviceClass: str = ""
    PowerState: str = ""


@dataclass
class USBROOTHUBINFO:
    DeviceInfoType: USBDEVICEINFOTYPE = USBDEVICEINFOTYPE.RootHubInfo
    HubInfo: USB_NODE_INFORMATION = field(default_factory=USB_NODE_INFORMATION)
    HubName: str = ""
    UsbDeviceProperties: Optional[USB_DEVICE_PNP_STRINGS] = None


@dataclass
class USBEXTERNALHUBINFO:
    DeviceInfoType: USBDEVICEINFOTYPE = USBDEVICEINFOTYPE.ExternalHubInfo
    HubInfo: USB_NODE_INFORMATION = field(default_factory=USB_NODE_INFORMATION)
    HubName: str = ""
    ConnectionInfo: USB_NODE_CONNECTION_INFORMATION_EX = field(
        default_factory=USB_NODE_CONNECTION_INFORMATION_EX)
    ConfigDesc: Optional[USB_DESCRIPTOR_REQUEST] = None
    StringDescs: list = field(default_factory=list)
    UsbDeviceProperties: Optional[USB_DEVICE_PNP_STRINGS] = None


@dataclass
class USBDEVICEINFO:
    SerialNumber: str = ""
    Manufacturer: str = ""
    Product: str = ""
    DeviceInfoType: USBDEVICEINFOTYPE = USBDEVICEINFOTYPE.DeviceInfo
    ConnectionInfo: USB_NODE_CONNECTION_INFORMATION_EX = field(
        default_factory=USB_NODE_CONNECTION_INFORMATION_EX)
    ConfigDesc: Optional[USB_DESCRIPTOR_REQUEST] = None
    StringDescs: list = field(default_factory=list)
    Strings: dict = field(default_factory=dict)
    UsbDeviceProperties: Optional[USB_DEVICE_PNP_STRINGS] = None
    DeviceInfoNode: Optional[DEVICE_INFO_NODE] = None
