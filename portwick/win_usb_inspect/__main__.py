"""Print the USB device tree and the devices found, for checking by hand."""

from . import InspectUsbDevices


def _describe(record):
    connection = getattr(record, "ConnectionInfo", None)
    if connection is None or not connection.ConnectionStatus:
        return ""
    descriptor = connection.DeviceDescriptor
    text = "%04X:%04X" % (descriptor.idVendor, descriptor.idProduct)
    for value in (getattr(record, "Manufacturer", ""), getattr(record, "Product", "")):
        if value:
            text += " " + value
    return text


def _print_entry(entry, depth):
    label, record = entry[0], entry[1]
    details = _describe(record)
    if details and not label.endswith(" "):
        details = " " + details
    print("%s%s%s" % ("    " * depth, label, details))
    if len(entry) > 2:
        for child in entry[2]:
            _print_entry(child, depth + 1)


def main():
    parsed_devices, tree = InspectUsbDevices()
    for number, controller in enumerate(tree):
        print("Controller %d" % number)
        for entry in controller:
            _print_entry(entry, 1)
    print()
    for key, device in parsed_devices.items():
        print("%s: %r %r %r" % (key, device.Manufacturer, device.Product, device.SerialNumber))


if __name__ == "__main__":
    main()
