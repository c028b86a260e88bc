"""Refresh of the main window's lists for many devices, in the real window, drawn; and how long the loop stalls.

    window_refresh_bench.py [DEVICES]

Run on an X display (xvfb-run). A private home holds the usbipd stand-in's
state with DEVICES devices (10,000 unless given), made as refresh_bench.py
makes them: half forwarded, a twentieth hidden. The main window is shown
and its main loop runs; each timed refresh lists the devices through the
stand-in, fills the lists and ends once the window has drawn them. Three
kinds are timed, each a few times: a first fill (the lists emptied before),
a refresh in which one device changed its description, and one in which
every device is new (each highlighted). Then 20 devices whose descriptions
are 1 MB each are listed, first filled and then all new. Meanwhile a probe
on the loop notes how late each of its short sleeps ends: the longest delay
is the longest time the window could not answer.

Prints the median of each kind per 1,000 devices, the largest of them as
`window_refresh_ms_per_1000_devices`, the longest stall, and for the long
descriptions the slowest refresh and the longest stall.
"""

import asyncio
import os
import statistics
import sys
import time

from refresh_bench import device_entries, in_sandbox, write_state

RUNS = 3
LONG_TEXT_DEVICES = 20
LONG_TEXT = 1 << 20  # characters of each of their descriptions
PROBE_SLEEP = 0.002  # seconds the stall probe sleeps between two looks at the clock


def main(count):
    os.environ["NO_AT_BRIDGE"] = "1"  # no accessibility bus on a bare display
    in_sandbox("portwick-window-bench-", count, measure)


def measure(state, entries):
    from portwick import aio, app, main_window, usbipd

    count = len(entries)
    usbipd.USBIPD_VERSION = (4, 3, 0)
    app.INSTALLED_DEPS = True
    main_window.Portwick.config_file = os.path.join(os.path.dirname(state), "config.json")

    async def session():
        wx_app = aio.WxAsyncApp(False)
        window = main_window.Portwick()
        wx_app.SetTopWindow(window)
        app.gui = window
        window.hidden_devices = [e["InstanceId"] for e in entries[::20]]
        main_loop = asyncio.ensure_future(wx_app.MainLoop())
        probe = StallProbe()
        try:
            await asyncio.sleep(0.5)  # shown and drawn once
            fills, changes, news = [], [], []
            for run in range(RUNS):
                window.usb_devices = []
                window.usb_list.clear()
                window.forwarded_list.clear()
                await drawn(window)
                fills.append(await timed_refresh(window, probe))
                entries[2]["Description"] = f"Renamed device {run}"  # a row in view
                write_state(state, entries)
                changes.append(await timed_refresh(window, probe))
                renumber(window, state, entries, run)
                news.append(await timed_refresh(window, probe))
            shown = len(window.usb_list.devices) + len(window.forwarded_list.devices)
            assert shown == count - len(window.hidden_devices), shown
            stall = probe.worst
            long_texts = await long_descriptions(window, state, probe)
            return fills, changes, news, stall, long_texts
        finally:
            window.Destroy()
            await asyncio.wait_for(main_loop, 10)
            probe.close()

    fills, changes, news, stall, (long_refresh, long_stall) = aio.run(session())
    per_thousand = 1000 / count
    fill = statistics.median(fills) * 1000 * per_thousand
    change = statistics.median(changes) * 1000 * per_thousand
    new = statistics.median(news) * 1000 * per_thousand
    print(f"window_refresh_ms_per_1000_devices: {max(fill, change, new):.1f}")
    print(f"window_refresh_ms_per_1000_devices_first_fill: {fill:.1f}")
    print(f"window_refresh_ms_per_1000_devices_one_changed: {change:.1f}")
    print(f"window_refresh_new_ms_per_1000_devices: {new:.1f}")
    print(f"window_loop_stall_ms_max: {stall * 1000:.1f}")
    print(f"window_long_descriptions_refresh_ms_max: {long_refresh * 1000:.1f}")
    print(f"window_long_descriptions_loop_stall_ms_max: {long_stall * 1000:.1f}")


def renumber(window, state, entries, run):
    """Give every device another instance id, so that the next listing is all new devices; the same ones stay hidden."""
    for entry in entries:
        entry["InstanceId"] = entry["InstanceId"].split("#")[0] + f"#{run}"
    write_state(state, entries)
    window.hidden_devices = [e["InstanceId"] for e in entries[::20]]


async def long_descriptions(window, state, probe):
    """The slowest refresh and the longest stall while devices with 1 MB descriptions are listed, filled and then new."""
    entries = device_entries(LONG_TEXT_DEVICES)
    for number, entry in enumerate(entries):
        entry["ClientIPAddress"] = None
        entry["Description"] = f"Device {number} " + "x" * LONG_TEXT
    write_state(state, entries)
    window.hidden_devices = []
    window.usb_devices = []
    window.usb_list.clear()
    window.forwarded_list.clear()
    await drawn(window)
    probe.worst = 0.0
    times = [await timed_refresh(window, probe)]
    renumber(window, state, entries, "long")
    window.hidden_devices = []
    times.append(await timed_refresh(window, probe))
    assert len(window.usb_list.devices) == LONG_TEXT_DEVICES
    return max(times), probe.worst


class StallProbe:
    """Notes the longest delay past its due time of a short sleep on the loop, counted from `start` to `stop`."""

    def __init__(self):
        self.worst = 0.0
        self._loop = asyncio.get_running_loop()
        self._since = None  # loop time at which the measuring started; None while not measuring
        self._task = asyncio.ensure_future(self._run())

    async def _run(self):
        while True:
            due = self._loop.time() + PROBE_SLEEP
            await asyncio.sleep(PROBE_SLEEP)
            self._note(due)

    def _note(self, due):
        if self._since is not None:
            self.worst = max(self.worst, self._loop.time() - max(due, self._since))

    def start(self):
        self._since = self._loop.time()

    def stop(self):
        self._note(self._loop.time())  # a stall that lasts to the end counts too
        self._since = None

    def close(self):
        self._task.cancel()


async def timed_refresh(window, probe):
    probe.start()
    start = time.perf_counter()
    await window.refresh_task(0)
    await drawn(window)
    elapsed = time.perf_counter() - start
    probe.stop()
    return elapsed


async def drawn(window):
    """Once the lists have shown their rows and the window has drawn what changed."""
    while any(list_ctrl._show_pending for list_ctrl in window.lists()):
        await asyncio.sleep(0.001)
    window.Update()  # draws what is waiting to be drawn, now


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10000)
