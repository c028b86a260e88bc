"""Start-up, blob size, time to the main window and memory of the product executable.

    product_bench.py BUILD_DIR

    startup_product_over_python  the smoke product (the product's launcher and
        pipeline, with a stand-in application) until the first line of its
        main module, over `python3.11 -s -E -m portwick first-line` running
        the same application from warm .pyc files
    product_blob_mb              the product's blob, in millions of bytes
    product_window_over_python   time from starting the product until its main
        window is mapped, over `python3.11 -m portwick` from the source tree,
        both with the stand-ins for usbipd and wsl
    product_rss_over_python      peak resident memory (VmHWM) of the same two
        once the window is shown and the device lists are filled

Every figure is the median of the ratios of runs made side by side: a pair's
two runs see the same load, which drifts on a shared machine. Processes are
timed from their start to a blocking wait for their end (no polling sleeps).
The window is watched through an X connection of this process that receives
every top-level window's MapNotify, read every few milliseconds. All windows
go to one Xvfb display that has already served a client of each kind, so
neither side pays for the first client's loading of the server's renderer.
"""
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "launcher"))
from product_session import TITLE, application_environment, start_display, usbipd_calls  # noqa: E402

STARTUP_RUNS = 31
WINDOW_RUNS = 11
PYTHON = "/usr/bin/python3.11"
SMOKE_APPLICATION = os.path.join(ROOT, "tests", "launcher", "smoke_app")
POLL_SECONDS = 0.002
WINDOW_TIMEOUT = 120


def wall_time(command, cwd=None):
    """Seconds from starting `command` until it ends, waited for without polling."""
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def paired_ratio(numerators, denominators):
    """Median of the ratios of runs made one after the other."""
    return statistics.median(n / d for n, d in zip(numerators, denominators, strict=True))


def idle_ticks():
    """Idle plus I/O-wait ticks of each core, from /proc/stat."""
    ticks = {}
    with open("/proc/stat", encoding="ascii") as stat:
        for line in stat:
            fields = line.split()
            if fields[0].startswith("cpu") and fields[0][3:].isdigit():
                ticks[int(fields[0][3:])] = int(fields[4]) + int(fields[5])
    return ticks


def pin_to_idlest_core():
    """Runs this process and its children on the core of ours idle longest over half a second:
    processes that migrate between cores take two distinct times."""
    cores = os.sched_getaffinity(0)
    before = idle_ticks()
    time.sleep(0.5)
    after = idle_ticks()
    idle = {core: after[core] - before.get(core, 0) for core in cores if core in after}
    os.sched_setaffinity(0, {max(idle, key=lambda core: (idle[core], core)) if idle else max(cores)})


class XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmap", XMapEvent), ("pad", ctypes.c_long * 24)]


MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class MapWatcher:
    """An X connection told of every window mapped as a child of the root window."""

    def __init__(self, display):
        self.xlib = ctypes.CDLL("libX11.so.6")
        self.xlib.XOpenDisplay.restype = ctypes.c_void_p
        self.xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.xlib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.xlib.XPending.argtypes = [ctypes.c_void_p]
        self.xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        self.xlib.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.xlib.XFree.argtypes = [ctypes.c_void_p]
        self.xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # A window can be gone by the time its name is asked for: the X error
        # that follows is ignored (Xlib's default handler would end this process).
        self.ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda *_: 0)
        self.xlib.XSetErrorHandler(self.ignore_errors)
        self.connection = self.xlib.XOpenDisplay(display.encode())
        if not self.connection:
            raise RuntimeError(f"cannot open display {display}")
        root = self.xlib.XDefaultRootWindow(self.connection)
        self.xlib.XSelectInput(self.connection, root, SUBSTRUCTURE_NOTIFY_MASK)
        self.xlib.XSync(self.connection, 0)

    def drain(self):
        """Forgets the windows mapped so far."""
        event = XEvent()
        self.xlib.XSync(self.connection, 0)
        while self.xlib.XPending(self.connection):
            self.xlib.XNextEvent(self.connection, ctypes.byref(event))

    def mapped(self, title):
        """Whether a window titled `title` was mapped since the last look."""
        event = XEvent()
        while self.xlib.XPending(self.connection):
            self.xlib.XNextEvent(self.connection, ctypes.byref(event))
            if event.type == MAP_NOTIFY and self.name(event.xmap.window) == title:
                return True
        return False

    def name(self, window):
        name = ctypes.c_char_p()
        if not self.xlib.XFetchName(self.connection, window, ctypes.byref(name)) or not name.value:
            return None
        text = name.value.decode(errors="replace")
        self.xlib.XFree(name)
        return text

    def close(self):
        self.xlib.XCloseDisplay(self.connection)


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc status")


def window_run(command, cwd, display, watcher):
    """(seconds until the main window is mapped, peak RSS in KiB once the lists are filled)."""
    folder = tempfile.mkdtemp(prefix="product-bench-")
    run_dir = tempfile.mkdtemp(prefix="pw-run-", dir="/tmp")
    try:
        env = dict(application_environment(folder, run_dir, devices=[]), DISPLAY=display)
        watcher.drain()
        start = time.perf_counter()
        process = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: watcher.mapped(TITLE), process, "mapping its window")
            elapsed = time.perf_counter() - start
            wait_for(lambda: ["state"] in usbipd_calls(env), process, "listing its devices")
            return elapsed, peak_rss_kib(process.pid)
        finally:
            process.kill()
            process.wait()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(run_dir, ignore_errors=True)


def wait_for(condition, process, what):
    deadline = time.monotonic() + WINDOW_TIMEOUT
    while not condition():
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[0]} ended with status {process.returncode} before {what}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{process.args[0]} timed out {what}")
        time.sleep(POLL_SECONDS)
    return True


def startup_ratio(smoke):
    """The smoke product against python running the same application from warm .pyc files."""
    with tempfile.TemporaryDirectory(prefix="product-bench-") as folder:
        application = os.path.join(folder, "smoke_app")
        shutil.copytree(SMOKE_APPLICATION, application, ignore=shutil.ignore_patterns("__pycache__"))
        python = [PYTHON, "-s", "-E", "-m", "portwick", "first-line"]
        product = [smoke, "first-line"]
        wall_time(python, cwd=application)  # writes the .pyc files
        wall_time(product)
        product_runs, python_runs = [], []
        for _ in range(STARTUP_RUNS):
            product_runs.append(wall_time(product))
            python_runs.append(wall_time(python, cwd=application))
    return paired_ratio(product_runs, python_runs)


def drop_cached_pages(paths):
    """Drops from the page cache the pages no process maps of each file in `paths` (files or
    folders), so that the next run reads them from disk. The build has just written the product's
    copies of python's files (wx's extension modules); pages written stay cached in large folios,
    which a fault maps whole, so the same file would hold about 2 MiB more resident in the product
    than python's copy read from disk."""
    for path in paths:
        files = [path] if os.path.isfile(path) else [
            os.path.join(folder, name) for folder, _, names in os.walk(path) for name in names]
        for name in files:
            try:
                fd = os.open(name, os.O_RDONLY)
            except OSError:
                continue
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def loaded_files_of_python():
    """Python's executable, wx package and extension-module folder."""
    script = ("import os, sys, sysconfig, wx; print(sys.executable); print(os.path.dirname(wx.__file__)); "
              "print(os.path.join(sysconfig.get_path('platstdlib'), 'lib-dynload'))")
    return subprocess.run([PYTHON, "-c", script], check=True, capture_output=True, text=True).stdout.split()


def window_ratios(product):
    """(time to the main window, peak RSS) of the product over python's running the source tree."""
    # Both sides' own files are read from disk alike by the warm-up runs.
    drop_cached_pages([os.path.dirname(product), *loaded_files_of_python()])
    server, display = start_display()
    watcher = MapWatcher(display)
    try:
        commands = [([product], None), ([PYTHON, "-m", "portwick"], ROOT)]
        for command, cwd in commands:  # the display's first clients, and warm caches
            window_run(command, cwd, display, watcher)
        runs = {"product": [], "python": []}
        for _ in range(WINDOW_RUNS):
            for side, (command, cwd) in zip(runs, commands):
                runs[side].append(window_run(command, cwd, display, watcher))
    finally:
        watcher.close()
        server.kill()
        server.wait()
    seconds = paired_ratio([t for t, _ in runs["product"]], [t for t, _ in runs["python"]])
    rss = paired_ratio([r for _, r in runs["product"]], [r for _, r in runs["python"]])
    return seconds, rss


def main(build):
    pin_to_idlest_core()
    print(f"startup_product_over_python: {startup_ratio(os.path.join(build, 'smoke', 'portwick')):.3f}")
    print(f"product_blob_mb: {os.path.getsize(os.path.join(build, 'src', 'launcher', 'portwick.blob')) / 1e6:.1f}")
    seconds, rss = window_ratios(os.path.join(build, "product", "portwick"))
    print(f"product_window_over_python: {seconds:.3f}")
    print(f"product_rss_over_python: {rss:.3f}")


if __name__ == "__main__":
    main(sys.argv[1])
