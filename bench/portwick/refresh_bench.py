"""Refresh of the device lists for many devices, through the usbipd stand-in.

    refresh_bench.py [DEVICES]

A private home holds the stand-in's state with DEVICES devices (5,000 unless
given): half forwarded, a tenth of the rest hidden. Each timed refresh lists
them through the stand-in, parses the JSON, names the devices and fills the
two lists; the machine's own serial ports and USB devices play no part. A
first refresh fills the previous list, so the timed ones also look for new
devices. Prints the median per 1,000 devices.
"""

import json
import logging
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKES = ROOT / "tests" / "portwick" / "fakes"
RUNS = 5


def device_entries(count):
    entries = []
    for number in range(count):
        entries.append({
            "BusId": f"{number // 100 + 1}-{number % 100 + 1}",
            "ClientIPAddress": "172.20.100.2" if number % 2 else None,
            "Description": "USB Serial Device (COM%d)" % (number % 250 + 1),
            "InstanceId": "USB\\VID_0403&PID_6001\\A%06d" % number,
            "IsForced": False,
            "PersistedGuid": "7ab9c4d2-0000-4000-8000-%012d" % number,
            "StubInstanceId": None,
        })
    return entries


def main(count):
    in_sandbox("portwick-bench-", count, measure)


def in_sandbox(prefix, count, measure):
    """`measure(state_file, entries)` with a private home and the usbipd stand-in holding `count` devices.

    The machine's own serial ports and USB devices play no part.
    """
    sandbox = tempfile.mkdtemp(prefix=prefix)
    try:
        os.environ.update(HOME=sandbox, XDG_DATA_HOME=os.path.join(sandbox, "data"), XDG_CONFIG_HOME=os.path.join(sandbox, "config"))
        os.environ["PATH"] = f"{FAKES}{os.pathsep}{os.environ['PATH']}"
        state = os.path.join(sandbox, "usbipd-state.json")
        entries = device_entries(count)
        write_state(state, entries)
        os.environ["FAKE_USBIPD_STATE"] = state
        sys.path.insert(0, str(ROOT))

        import serial.tools.list_ports

        from portwick import usbipd, win_usb_inspect

        logging.disable(logging.CRITICAL)
        serial.tools.list_ports.comports = lambda: []
        win_usb_inspect.InspectUsbDevices = lambda: ({}, [])
        usbipd.USBIPD = "usbipd"
        measure(state, entries)
    finally:
        shutil.rmtree(sandbox, ignore_errors=True)


def write_state(path, entries):
    with open(path, "w") as file:
        json.dump({"version": "4.3.0", "devices": entries}, file)


def measure(state, entries):
    from portwick import aio, device_manager

    count = len(entries)

    class Window(device_manager.DeviceManager):
        def Bind(self, *args, **kwargs):
            pass

    window = Window()
    window.init_device_state()
    window.hidden_devices = [e["InstanceId"] for e in entries[::20]]

    async def timed_refreshes():
        await window.refresh_task(0)
        times = []
        for _ in range(RUNS):
            start = time.perf_counter()
            await window.refresh_task(0)
            times.append(time.perf_counter() - start)
        rows = len(window.usb_list.devices) + len(window.forwarded_list.devices)
        assert rows == count - len(window.hidden_devices), rows
        return times

    times = aio.run(timed_refreshes())
    print(f"refresh_ms_per_1000_devices: {statistics.median(times) * 1000 * 1000 / count:.1f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5000)
