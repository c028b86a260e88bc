"""Start-up, blob size, time to the main window and memory of the product executable.

    product_bench.py BUILD_DIR

    startup_product_over_python  the smoke product (the product's launcher and
        pipeline, with a stand-in application) until the first line of its
        main module, over `python3.11 -s -E -m portwick first-line` running
        the same application
    product_blob_mb              the product's blob, in millions of bytes
    product_window_over_python   time from starting the product until its main
        window is mapped, over `python3.11 -m portwick` from the source tree,
        both with the stand-ins for usbipd and wsl
    product_rss_over_python      peak resident memory (VmHWM) of the same two
        once the window is shown and the device lists are filled

Every figure is the median of the ratios of runs made side by side: a pair's
two runs see the same load, which drifts on a shared machine. The sides take
turns at running first, and each figure is printed with the interquartile range
of its ratios and the distribution-free 95% interval of their median.
Processes are timed from their start to a blocking wait for their end (no
polling sleeps). The window is watched through an X connection of this process
that receives every top-level window's MapNotify, read every few milliseconds.
All windows go to one Xvfb display that has already served a client of each
kind, so neither side pays for the first client's loading of the server's
renderer.

The product reads compiled code from its blob; python reads it from .pyc files,
which are written before any run (the environment of these machines tells
python not to write them, and a python that compiles its modules on every run
does work the product never does). An untimed run of each python command under
`-v` must read every module's code from a .pyc and compile none, or the
benchmark stops before timing anything. Every run has a data folder of its own
and leads a process group of its own, which is ended whole with the run, so no
stand-in of one run competes with the next.
"""
import ctypes
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "launcher"))
from product_session import (  # noqa: E402
    TITLE, application_environment, become_subreaper, end_process_group, start_display, usbipd_calls)

STARTUP_PAIRS = 201
WINDOW_PAIRS = 101
PYTHON = "/usr/bin/python3.11"
SMOKE_APPLICATION = os.path.join(ROOT, "tests", "launcher", "smoke_app")
POLL_SECONDS = 0.002
WINDOW_TIMEOUT = 120


def python_environment(env=None):
    """`env` (default: this process's) without the PYTHON* variables, which the product ignores; among
    them the one that stops python writing .pyc files."""
    return {name: value for name, value in (os.environ if env is None else env).items()
            if not name.startswith("PYTHON")}


def write_bytecode(folder):
    """Compiles every module below `folder` into its __pycache__, as a first import would."""
    subprocess.run([PYTHON, "-m", "compileall", "-q", folder], check=True, env=python_environment(),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=300)


def code_origins(verbose_output):
    """(code objects read from .pyc files, source files compiled) in the output of `python -v`.
    Python writes "code object from '<.pyc>'" for the one and "code object from <source>" for the other."""
    read, compiled = 0, []
    for line in verbose_output.splitlines():
        if line.startswith("# code object from "):
            origin = line[len("# code object from "):]
            if origin.startswith("'"):
                read += 1
            else:
                compiled.append(origin)
    return read, compiled


def require_warm_bytecode(verbose_output, command):
    """The number of code objects python read from .pyc files; fails if it compiled any module."""
    read, compiled = code_origins(verbose_output)
    if compiled:
        raise RuntimeError(f"{' '.join(command)} compiles {len(compiled)} modules on every run "
                           f"(first {compiled[0]}): no like-for-like timing without their .pyc files")
    if not read:
        raise RuntimeError(f"{' '.join(command)} read no code from .pyc files under -v")
    return read


def verbose(command):
    """`command`, a python command line, with python's -v."""
    return [command[0], "-v", *command[1:]]


def wall_time(command, cwd=None, env=None):
    """Seconds from starting `command` until it ends, waited for without polling: a wait with a
    time-out polls in steps of up to 50 ms. A run that hangs is killed after WINDOW_TIMEOUT."""
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    watchdog = threading.Timer(WINDOW_TIMEOUT, process.kill)
    watchdog.start()
    try:
        status = process.wait()
    finally:
        watchdog.cancel()
    elapsed = time.perf_counter() - start
    if status != 0:
        raise RuntimeError(f"{command[0]} ended with status {status}")
    return elapsed


def median_interval(count, confidence=0.95):
    """0-based ranks (low, high) of the sorted sample whose values bound its median with at least
    `confidence`, from the binomial distribution of how many values lie below the median (the
    whole sample where it is too small for that)."""
    def below(k):  # P(Binomial(count, 1/2) <= k)
        return sum(math.comb(count, i) for i in range(k + 1)) / 2 ** count

    rank = 0
    while rank + 1 < count - rank - 2 and 2 * below(rank + 1) <= 1 - confidence:
        rank += 1
    return rank, count - rank - 1


def paired_ratio(numerators, denominators):
    """The median of the ratios of runs made one after the other, as a figure's text: the median
    with the interquartile range and the 95% interval of the median beside it."""
    ratios = sorted(n / d for n, d in zip(numerators, denominators, strict=True))
    first, _, third = statistics.quantiles(ratios, n=4, method="inclusive")
    low, high = median_interval(len(ratios))
    return (f"{statistics.median(ratios):.3f} (IQR {first:.3f}-{third:.3f}, 95% interval of the median "
            f"{ratios[low]:.3f}-{ratios[high]:.3f}, {len(ratios)} pairs)")


def alternating(pairs, sides):
    """The order of `pairs` runs of each of the two `sides`, which take turns at going first."""
    for index in range(pairs):
        yield from (sides if index % 2 == 0 else sides[::-1])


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


def window_run(command, cwd, display, watcher, stderr=subprocess.DEVNULL):
    """(seconds until the main window is mapped, peak RSS in KiB once the lists are filled), from a
    data folder of the run's own."""
    folder = tempfile.mkdtemp(prefix="product-bench-")
    run_dir = tempfile.mkdtemp(prefix="pw-run-", dir="/tmp")
    try:
        env = python_environment(dict(application_environment(folder, run_dir, devices=[]), DISPLAY=display))
        watcher.drain()
        start = time.perf_counter()
        process = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=stderr,
                                   start_new_session=True)
        try:
            wait_for(lambda: watcher.mapped(TITLE), process, "mapping its window")
            elapsed = time.perf_counter() - start
            wait_for(lambda: ["state"] in usbipd_calls(env), process, "listing its devices")
            return elapsed, peak_rss_kib(process.pid)
        finally:
            end_process_group(process)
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


def warm_python_command(command, cwd, env=None):
    """Runs python `command` once under -v, untimed; fails unless it reads every module's code from
    a .pyc file. Returns how many it read."""
    result = subprocess.run(verbose(command), cwd=cwd, env=python_environment(env), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace",
                            timeout=WINDOW_TIMEOUT)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} ended with status {result.returncode}")
    return require_warm_bytecode(result.stderr, command)


def python_from_bytecode(command, cwd, sources):
    """Writes the .pyc files of the modules below `sources`, then shows that python `command` reads
    every module's code from one (see warm_python_command)."""
    write_bytecode(sources)
    return warm_python_command(command, cwd)


def startup_ratio(smoke, pairs=STARTUP_PAIRS):
    """The smoke product against python running the same application from warm .pyc files."""
    with tempfile.TemporaryDirectory(prefix="product-bench-") as folder:
        application = os.path.join(folder, "smoke_app")
        shutil.copytree(SMOKE_APPLICATION, application, ignore=shutil.ignore_patterns("__pycache__"))
        python = [PYTHON, "-s", "-E", "-m", "portwick", "first-line"]
        python_from_bytecode(python, application, application)
        commands = {"product": ([smoke, "first-line"], None), "python": (python, application)}
        wall_time(*commands["product"])
        runs = {"product": [], "python": []}
        for side in alternating(pairs, list(commands)):
            runs[side].append(wall_time(*commands[side], env=python_environment()))
    return paired_ratio(runs["product"], runs["python"])


def drop_cached_pages(paths):
    """Drops from the page cache the pages no process maps of each file in `paths` (files or
    folders), so that the next run reads them from disk. The build has just written the product's
    copies of python's files (wx's extension modules); pages written stay cached in large folios,
    which a fault maps whole, so the same file would hold about 2 MiB more resident in the product
    than python's copy read from disk. Written pages are flushed first: a dirty page is not dropped."""
    for path in paths:
        files = [path] if os.path.isfile(path) else [
            os.path.join(folder, name) for folder, _, names in os.walk(path) for name in names]
        for name in files:
            try:
                fd = os.open(name, os.O_RDONLY)
            except OSError:
                continue
            try:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def loaded_files_of_python():
    """Python's executable, wx package and extension-module folder."""
    script = ("import os, sys, sysconfig, wx; print(sys.executable); print(os.path.dirname(wx.__file__)); "
              "print(os.path.join(sysconfig.get_path('platstdlib'), 'lib-dynload'))")
    return subprocess.run([PYTHON, "-c", script], check=True, capture_output=True, text=True).stdout.split()


def window_ratios(product, pairs=WINDOW_PAIRS):
    """(time to the main window, peak RSS) of the product over python's running the source tree."""
    write_bytecode(os.path.join(ROOT, "portwick"))
    # Both sides' own files are read from disk alike by the warm-up runs.
    drop_cached_pages([os.path.dirname(product), *loaded_files_of_python()])
    server, display = start_display()
    watcher = MapWatcher(display)
    try:
        commands = {"product": ([product], None), "python": ([PYTHON, "-m", "portwick"], ROOT)}
        # The display's first clients, and warm caches; python's run shows it reads only .pyc files.
        window_run(*commands["product"], display, watcher)
        with tempfile.TemporaryFile("w+", errors="replace") as trace:
            window_run(verbose(commands["python"][0]), ROOT, display, watcher, stderr=trace)
            trace.seek(0)
            require_warm_bytecode(trace.read(), commands["python"][0])
        runs = {"product": [], "python": []}
        for side in alternating(pairs, list(commands)):
            runs[side].append(window_run(*commands[side], display, watcher))
    finally:
        watcher.close()
        server.kill()
        server.wait()
    seconds = paired_ratio([t for t, _ in runs["product"]], [t for t, _ in runs["python"]])
    rss = paired_ratio([r for _, r in runs["product"]], [r for _, r in runs["python"]])
    return seconds, rss


def main(build):
    # Stand-ins orphaned when a run's application is killed become this process's children.
    become_subreaper()
    pin_to_idlest_core()
    print(f"startup_product_over_python: {startup_ratio(os.path.join(build, 'smoke', 'portwick'))}", flush=True)
    print(f"product_blob_mb: {os.path.getsize(os.path.join(build, 'src', 'launcher', 'portwick.blob')) / 1e6:.1f}",
          flush=True)
    seconds, rss = window_ratios(os.path.join(build, "product", "portwick"))
    print(f"product_window_over_python: {seconds}")
    print(f"product_rss_over_python: {rss}")


if __name__ == "__main__":
    main(sys.argv[1])
