"""The product at rest, and how fast it answers once something happens.

    idle_bench.py BUILD_DIR|PRODUCT_EXECUTABLE [QUIET_SECONDS]

    app_idle_cpu_percent          CPU time of all the product's threads over QUIET_SECONDS (default 30)
                                  of nothing happening, its window shown and its lists filled, in percent
                                  of one core
    app_idle_wakeups_per_second   context switches (voluntary and involuntary) of all its threads over the
                                  same time, per second: every wake-up from a sleep counts one
    app_close_latency_ms          from a WM_DELETE_WINDOW message sent to the main window until the window
                                  is unmapped (its close handler hides it to the tray)
    app_hand_over_latency_ms      from a second start's request written to the hand-over socket until its
                                  answer ("shown <window>") is read
    app_device_change_latency_ms  from a device-removal datagram written to the device-change socket until
                                  the refresh it starts runs its first usbipd child
    app_hidden_waiting_wakeups_per_second
                                  context switches per second of all its threads over HIDDEN_SECONDS with its
                                  window hidden to the tray while a refresh waits for a usbipd that hangs

The display runs a tray host (trayer), so that closing the window hides it to the tray.

Each latency is the median of LATENCY_ROUNDS rounds, given with its range; every round starts after the
application has been at rest for a while, as an event at rest finds it. The X connection and the sockets
are waited on with blocking waits (select), never polled.
"""
import ctypes
import glob
import json
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "launcher"))
from product_session import (  # noqa: E402
    DEVICE, FAKES, REMOVED_DATAGRAM, TITLE, TRAYER, application_environment, configure_usbipd, shown_window,
    start_display, threads_counts, threads_growth, usbipd_calls, wait_until)

QUIET_SECONDS = 30
SETTLE_SECONDS = 5  # after the first refresh, before the quiet stretch starts
LATENCY_ROUNDS = 15
REST_SECONDS = 1.0  # at rest before each event of a round
# A hand-over also asks for a refresh a second later: the device change waits until it has run.
AFTER_HAND_OVER_SECONDS = 3.0
EVENT_TIMEOUT = 10
HIDDEN_SECONDS = 10
SECOND_DEVICE = dict(DEVICE, BusId="1-3", InstanceId="USB\\VID_1A86&PID_7523\\5&2B3C&0&3",
                     Description="USB-SERIAL CH340 (COM4)")
CLIENT_MESSAGE, MAP_NOTIFY, UNMAP_NOTIFY = 33, 19, 18
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class XWindowEvent(ctypes.Structure):  # XMapEvent and XUnmapEvent alike up to `window`
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xwindow", XWindowEvent), ("xclient", XClientMessageEvent),
                ("pad", ctypes.c_long * 24)]


class XConnection:
    """An X connection told of every top-level window mapped or unmapped; it can ask a window to close."""

    def __init__(self, display):
        xlib = self.xlib = ctypes.CDLL("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        xlib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        xlib.XPending.argtypes = [ctypes.c_void_p]
        xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        xlib.XConnectionNumber.argtypes = [ctypes.c_void_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                    ctypes.POINTER(XEvent)]
        xlib.XFlush.argtypes = [ctypes.c_void_p]
        xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.connection = xlib.XOpenDisplay(display.encode())
        if not self.connection:
            raise RuntimeError(f"cannot open display {display}")
        xlib.XSelectInput(self.connection, xlib.XDefaultRootWindow(self.connection), SUBSTRUCTURE_NOTIFY_MASK)
        self.protocols = xlib.XInternAtom(self.connection, b"WM_PROTOCOLS", 0)
        self.delete_window = xlib.XInternAtom(self.connection, b"WM_DELETE_WINDOW", 0)
        xlib.XSync(self.connection, 0)

    def drain(self):
        event = XEvent()
        self.xlib.XSync(self.connection, 0)
        while self.xlib.XPending(self.connection):
            self.xlib.XNextEvent(self.connection, ctypes.byref(event))

    def ask_to_close(self, window):
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = self.protocols
        event.xclient.format = 32
        event.xclient.data[0] = self.delete_window
        self.xlib.XSendEvent(self.connection, window, 0, 0, ctypes.byref(event))
        self.xlib.XFlush(self.connection)

    def wait_for(self, kind, window, timeout=EVENT_TIMEOUT):
        """Blocks until `window` gets an event of `kind`; returns the time it was read."""
        event = XEvent()
        deadline = time.monotonic() + timeout
        while True:
            while self.xlib.XPending(self.connection):
                self.xlib.XNextEvent(self.connection, ctypes.byref(event))
                if event.type == kind and event.xwindow.window == window:
                    return time.perf_counter()
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"window {window:#x} got no X event {kind} in time")
            select.select([self.xlib.XConnectionNumber(self.connection)], [], [], left)

    def close(self):
        self.xlib.XCloseDisplay(self.connection)


def usbipd_signal(folder):
    """A `usbipd` first on PATH that writes one byte to a FIFO and then runs the stand-in; returns
    (folder to put on PATH, the FIFO opened for reading)."""
    bin_folder = os.path.join(folder, "signal-bin")
    os.makedirs(bin_folder)
    fifo = os.path.join(folder, "usbipd-started")
    os.mkfifo(fifo)
    script = os.path.join(bin_folder, "usbipd")
    with open(script, "w") as file:
        file.write(f'#!/bin/sh\nprintf x >> "{fifo}"\nexec "{os.path.join(FAKES, "usbipd")}" "$@"\n')
    os.chmod(script, 0o755)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    os.open(fifo, os.O_WRONLY)  # kept open: the reader never sees the end of the FIFO
    return bin_folder, reader


def drain_fifo(reader):
    try:
        while os.read(reader, 4096):
            pass
    except BlockingIOError:
        pass


def tray_panel_shown(display):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=dict(os.environ, DISPLAY=display), capture_output=True,
                          text=True, timeout=30).stdout
    return '("panel" "trayer")' in tree


def hand_over(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(EVENT_TIMEOUT)
        sock.connect(path)
        start = time.perf_counter()
        sock.sendall(TITLE.encode() + b"\n")
        answer = sock.recv(4096)
        elapsed = time.perf_counter() - start
    if not answer.startswith(b"shown "):
        raise RuntimeError(f"the hand-over answered {answer!r}")
    return elapsed


def device_change(path, reader):
    drain_fifo(reader)
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        start = time.perf_counter()
        sock.sendto(REMOVED_DATAGRAM, path)
    if not select.select([reader], [], [], EVENT_TIMEOUT)[0]:
        raise RuntimeError("no refresh started after a device change")
    return time.perf_counter() - start


def summary(name, seconds):
    values = sorted(1000 * s for s in seconds)
    print(f"{name}: {statistics.median(values):.2f} (range {values[0]:.2f}-{values[-1]:.2f})")


def main(build, quiet_seconds):
    product = build if os.path.isfile(build) else os.path.join(build, "product", "portwick")
    folder = tempfile.mkdtemp(prefix="idle-bench-")
    run_dir = tempfile.mkdtemp(prefix="pw-run-", dir="/tmp")
    server, display = start_display()
    x = XConnection(display)
    process = tray = None
    try:
        home = os.path.join(folder, "home")
        os.makedirs(home)
        env = application_environment(home, run_dir, [DEVICE, SECOND_DEVICE])
        tray = subprocess.Popen(TRAYER, env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        wait_until(lambda: tray_panel_shown(display), tray, lambda: "trayer never showed its panel")
        signal_bin, started = usbipd_signal(folder)
        uevents = os.path.join(folder, "uevents.sock")
        env.update(DISPLAY=display, PATH=signal_bin + os.pathsep + env["PATH"], PORTWICK_UEVENT_SOCKET=uevents)
        config = os.path.join(env["XDG_DATA_HOME"], "portwick", "config.json")
        os.makedirs(os.path.dirname(config))
        with open(config, "w") as file:  # closing hides to the tray without the one-time notice
            json.dump({"informed_about_tray": True}, file)
        process = subprocess.Popen([product], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        never = lambda: "the product never showed its window and filled its lists"  # noqa: E731
        window = int(wait_until(lambda: shown_window(display), process, never), 16)
        wait_until(lambda: ["state"] in usbipd_calls(env) and os.path.exists(uevents), process, never)
        time.sleep(SETTLE_SECONDS)

        before = threads_counts(process.pid)
        time.sleep(quiet_seconds)
        cpu, switches = threads_growth(before, threads_counts(process.pid))
        print(f"app_idle_cpu_percent: {100 * cpu / 1e9 / quiet_seconds:.3f}")
        print(f"app_idle_wakeups_per_second: {switches / quiet_seconds:.2f}")

        hand_over_socket = glob.glob(os.path.join(run_dir, "*.sock"))[0]
        closes, hand_overs, changes = [], [], []
        for _ in range(LATENCY_ROUNDS):
            x.drain()
            time.sleep(REST_SECONDS)
            start = time.perf_counter()
            x.ask_to_close(window)
            closes.append(x.wait_for(UNMAP_NOTIFY, window) - start)
            time.sleep(REST_SECONDS)
            hand_overs.append(hand_over(hand_over_socket))
            x.wait_for(MAP_NOTIFY, window)
            time.sleep(AFTER_HAND_OVER_SECONDS)
            changes.append(device_change(uevents, started))
        summary("app_close_latency_ms", closes)
        summary("app_hand_over_latency_ms", hand_overs)
        summary("app_device_change_latency_ms", changes)

        time.sleep(SETTLE_SECONDS)  # the refreshes the last round asked for are over
        configure_usbipd(env, hang={"state": 10 * HIDDEN_SECONDS})
        device_change(uevents, started)  # a refresh that waits for usbipd, its busy animation shown
        x.drain()
        x.ask_to_close(window)
        x.wait_for(UNMAP_NOTIFY, window)
        time.sleep(REST_SECONDS)
        before = threads_counts(process.pid)
        time.sleep(HIDDEN_SECONDS)
        _cpu, switches = threads_growth(before, threads_counts(process.pid))
        print(f"app_hidden_waiting_wakeups_per_second: {switches / HIDDEN_SECONDS:.2f}")
    finally:
        for helper in (process, tray):
            if helper is not None:
                helper.kill()
                helper.wait()
        x.close()
        server.kill()
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(run_dir, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else QUIET_SECONDS)
