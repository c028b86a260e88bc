"""Running the application with its window on a private display, with the
stand-ins for usbipd and wsl: shared by the product tests and benchmarks, and
by the application's tests that start it as a process."""
import ctypes
import fcntl
import glob
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "portwick", "fakes")
TITLE = "Portwick Manager 5.8.0"
DEVICE = {"BusId": "1-2", "ClientIPAddress": None, "Description": "USB Serial Device (COM3)",
          "InstanceId": "USB\\VID_0403&PID_6001\\A12345", "IsForced": False, "PersistedGuid": None,
          "StubInstanceId": None}


def application_environment(folder, run_dir, devices):
    """An environment with its own home and data folders under `folder`, and the stand-ins first on PATH
    with `devices` attached to the simulated machine."""
    state = os.path.join(folder, "usbipd-state.json")
    with open(state, "w") as file:
        json.dump({"version": "4.3.0", "devices": list(devices)}, file)
    wsl_root = os.path.join(folder, "wsl-root")
    os.makedirs(os.path.join(wsl_root, ".wsl"), exist_ok=True)
    return dict(os.environ, HOME=folder, XDG_DATA_HOME=os.path.join(folder, "data"),
                XDG_CONFIG_HOME=os.path.join(folder, "config"), XDG_RUNTIME_DIR=run_dir,
                FAKE_USBIPD_STATE=state, FAKE_WSL_ROOT=wsl_root, NO_AT_BRIDGE="1",
                PATH=FAKES + os.pathsep + os.environ["PATH"])


def usbipd_calls(env):
    # The stand-in rewrites its state under an exclusive lock: read it under a shared one.
    with open(env["FAKE_USBIPD_STATE"]) as state:
        fcntl.flock(state, fcntl.LOCK_SH)
        return [call["argv"] for call in json.load(state).get("calls", [])]


def configure_usbipd(env, **changes):
    """Change the usbipd stand-in's state (its devices, the commands it hangs on), under the lock the
    stand-ins take."""
    with open(env["FAKE_USBIPD_STATE"], "r+") as state:
        fcntl.flock(state, fcntl.LOCK_EX)
        document = json.load(state)
        document.update(changes)
        state.seek(0)
        state.truncate()
        json.dump(document, state)


PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Makes the orphans of this process's descendants its children, so that it can reap them."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def start_process_group(command, **options):
    """Starts `command` leading a process group of its own, for end_process_group to end whole."""
    become_subreaper()
    return subprocess.Popen(command, start_new_session=True, **options)


def end_process_group(process):
    """Kills `process`, which leads a process group, with everything it started: its own group and the
    groups its descendants lead (the application runs each outside program in a group of its own), and
    reaps them all: this process is their subreaper once they are orphans."""
    try:
        os.killpg(process.pid, signal.SIGSTOP)  # it starts nothing more while its descendants are found
    except ProcessLookupError:
        pass
    groups = [process.pid, *_groups_led_below(process.pid)]
    for group in groups:
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()
    for group in groups:
        while True:
            try:
                os.waitpid(-group, 0)
            except ChildProcessError:
                break
    for group in groups:
        try:
            os.killpg(group, 0)
        except ProcessLookupError:
            continue
        raise RuntimeError(f"processes of {process.args[0]}'s group {group} outlived its run")


def _groups_led_below(pid):
    """The process groups, other than the one of `pid`, of the processes descending from `pid`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(") ", 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        parents.setdefault(int(fields[1]), []).append((int(entry), int(fields[2])))
    groups, todo = [], [pid]
    while todo:
        for child, group in parents.get(todo.pop(), []):
            todo.append(child)
            if group != pid and group not in groups:
                groups.append(group)
    return groups


def start_display(screen="1280x1024"):
    """A private Xvfb server with one screen of `screen` pixels; returns (server process, display name)."""
    read_end, write_end = os.pipe()
    # -noreset: GTK opens the display more than once while starting; a server
    # that resets after the first client leaves would refuse the next one.
    server = start_process_group(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen + "x24",
                                  "-nolisten", "tcp", "-noreset"], pass_fds=[write_end],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number.isdigit():
        end_process_group(server)
        raise RuntimeError("Xvfb did not report its display")
    return server, ":" + number


def titled_windows(display, title=TITLE):
    """The ids of the windows titled `title` on the display, mapped or not."""
    env = dict(os.environ, DISPLAY=display)
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True,
                          timeout=30).stdout
    return [line.split()[0] for line in tree.splitlines() if f'"{title}"' in line]


def shown_window(display, title=TITLE):
    """The id of the viewable window titled `title` on the display, or None."""
    env = dict(os.environ, DISPLAY=display)
    for window in titled_windows(display, title):
        state = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True,
                               timeout=30).stdout
        if "Map State: IsViewable" in state:
            return window
    return None


TRAYER = ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "32"]
_GEOMETRY = re.compile(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$")


def tray_icon_rects(display):
    """Screen rectangles (x, y, width, height) of the icons embedded in trayer's panel (named windows inside it)."""
    env = dict(os.environ, DISPLAY=display)
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True, timeout=30).stdout
    rects, panel_indent = [], None
    for line in tree.splitlines():
        indent = len(line) - len(line.lstrip())
        if '("panel" "trayer")' in line:
            panel_indent = indent
            continue
        if panel_indent is None or not line.strip():
            continue
        if indent <= panel_indent:
            break
        match = _GEOMETRY.search(line)
        if match and "(has no name)" not in line and ":" in line:
            width, height, x, y = (int(v) for v in match.groups())
            rects.append((x, y, width, height))
    return rects


def threads_counts(pid):
    """{thread id: (nanoseconds on a CPU, context switches)} of the process's threads."""
    counts = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(os.path.join(task, "schedstat")) as schedstat:
                cpu = int(schedstat.read().split()[0])
            with open(os.path.join(task, "status")) as status:
                switches = sum(int(line.split()[1]) for line in status if "ctxt_switches:" in line)
        except (FileNotFoundError, ProcessLookupError):
            continue  # a thread that has just ended
        counts[os.path.basename(task)] = cpu, switches
    return counts


def threads_growth(before, after):
    """(CPU nanoseconds, context switches) the threads added between two `threads_counts`. A thread
    that ended meanwhile (GLib retires an idle worker of its pool) counts one switch, its last."""
    cpu = switches = 0
    for thread, (cpu_after, switches_after) in after.items():
        cpu_before, switches_before = before.get(thread, (0, 0))
        cpu += cpu_after - cpu_before
        switches += switches_after - switches_before
    return cpu, switches + len(before.keys() - after.keys())


def wait_until(condition, process, explain, timeout=90):
    """The first true result of `condition`; fails when `process` ends or time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"the process ended with status {process.returncode}; {explain()}")
        result = condition()
        if result:
            return result
        time.sleep(0.1)
    raise AssertionError("timed out; " + explain())


NOBODY = 65534  # another user

# Runs "$@" in a mount namespace of its own where /tmp shows the machine's but
# keeps what is written there to itself, and the fallback runtime folder there
# is another user's. $0 is an empty folder outside /tmp for the layer that takes
# the writes.
_ANOTHER_USERS_FALLBACK = (
    'mount -t tmpfs tmpfs "$0" && mkdir "$0/upper" "$0/work"'
    ' && mount -t overlay overlay -o "lowerdir=/tmp,upperdir=$0/upper,workdir=$0/work" /tmp'
    ' && rm -rf "/tmp/portwick-$(id -u)" && mkdir -m 700 "/tmp/portwick-$(id -u)"'
    f' && chown {NOBODY}:{NOBODY} "/tmp/portwick-$(id -u)" && exec "$@"'
)


def with_another_users_fallback(layer, command):
    """`command` run where the fallback runtime folder "/tmp/portwick-<uid>" is another user's, and the machine's own
    /tmp is never touched; `layer` is an empty folder outside /tmp. What the command writes in /tmp is its own, so
    its data folder must lie elsewhere."""
    return ["unshare", "-m", "sh", "-c", _ANOTHER_USERS_FALLBACK, layer, *command]


# A device-removal uevent, as the kernel sends it: the application refreshes its lists at once.
REMOVED_DATAGRAM = (b"remove@/devices/pci0000:00/0000:00:14.0/usb1/1-3\0ACTION=remove\0"
                    b"DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-3\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0"
                    b"SEQNUM=4711\0")


class WindowSession:
    """The application started with `command` on a private display, until it shows its window
    and has refreshed its devices; stopped on leaving."""

    def __init__(self, command, cwd=None, devices=(DEVICE,), home_name="home", environment=(), screen="1280x1024",
                 x_resources=None, window_manager=False, tray=False, shown=True, settings=None, usbipd=None):
        """`home_name` names the folder holding the home and data folders; `environment` adds
        variables to the application's environment. The display has one screen of `screen` pixels,
        the X resources `x_resources` (text, as xrdb takes it), and runs openbox when `window_manager`
        and trayer when `tray` is set, both before the application starts. With `shown` false the
        session waits for the window to exist, not to be seen. `settings` are written to the
        application's config.json first, `usbipd` to the usbipd stand-in's state."""
        self.command, self.cwd, self.devices = command, cwd, devices
        self.home_name, self.environment = home_name, dict(environment)
        self.screen, self.x_resources, self.window_manager = screen, x_resources, window_manager
        self.tray, self.shown, self.settings, self.usbipd = tray, shown, settings, usbipd or {}

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="product-session-")
        self.run_dir = tempfile.mkdtemp(prefix="pw-run-", dir="/tmp")
        self.processes = []
        try:
            home = os.path.join(self.folder, self.home_name)
            os.makedirs(home)
            self.env = application_environment(home, self.run_dir, self.devices)
            self.uevents = os.path.join(self.folder, "uevents.sock")
            self.env["PORTWICK_UEVENT_SOCKET"] = self.uevents
            self.env.update(self.environment)
            configure_usbipd(self.env, **self.usbipd)
            server, self.env["DISPLAY"] = start_display(self.screen)
            self.processes.append(server)
            if self.x_resources is not None:
                self.x("xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", self.x_resources)
            if self.window_manager:
                self.start_window_manager()
            if self.tray:
                self.start_tray()
            if self.settings is not None:
                self.write_settings(self.settings)
            self.errors = os.path.join(self.folder, "stderr.txt")
            with open(self.errors, "wb") as stderr:
                self.process = start_process_group(self.command, cwd=self.cwd, env=self.env,
                                                   stdout=subprocess.DEVNULL, stderr=stderr)
            self.processes.insert(0, self.process)
            if self.shown:
                self.window = wait_until(lambda: shown_window(self.env["DISPLAY"]), self.process, self.explain)
            else:
                self.window = wait_until(lambda: next(iter(titled_windows(self.env["DISPLAY"])), None),
                                         self.process, self.explain)
            wait_until(lambda: ["state"] in usbipd_calls(self.env), self.process, self.explain)
        except BaseException:
            self.__exit__()  # a session that never started leaves nothing running
            raise
        return self

    def x(self, *command):
        """Run an X client on the session's display; returns its output."""
        return subprocess.run(command, env=self.env, capture_output=True, text=True, check=True, timeout=60).stdout

    def write_settings(self, settings):
        config = os.path.join(self.env["XDG_DATA_HOME"], "portwick", "config.json")
        os.makedirs(os.path.dirname(config), exist_ok=True)
        with open(config, "w") as file:
            json.dump(settings, file)

    def start_window_manager(self):
        manager = start_process_group(["openbox"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(manager)
        wait_until(lambda: "window id" in self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), manager,
                   lambda: "openbox never took the screen")

    def start_tray(self):
        host = start_process_group(TRAYER, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(host)
        wait_until(lambda: '("panel" "trayer")' in self.x("xwininfo", "-root", "-tree"), host,
                   lambda: "trayer never showed its panel")

    def window_state(self):
        """The window manager's state of the window: "Normal", "Iconic", or None (withdrawn, or not managed)."""
        text = self.x("xprop", "-id", self.window, "WM_STATE")
        match = re.search(r"window state: (\w+)", text)
        return match.group(1) if match and match.group(1) != "Withdrawn" else None

    def managed_titles(self):
        """The titles of the windows the window manager lists."""

        def listing():
            # wmctrl fails when a window goes while it reads the list: read it again.
            result = subprocess.run(["wmctrl", "-l"], env=self.env, capture_output=True, text=True, timeout=60)
            return (result.stdout.splitlines(),) if result.returncode == 0 else None

        (lines,) = wait_until(listing, self.process, lambda: "wmctrl never listed the windows")
        return [line.split(None, 3)[3] for line in lines if len(line.split(None, 3)) == 4]

    def turned(self):
        """Return once the application's event loop has handled what was sent to it before: a device-change
        datagram makes it run usbipd at once."""
        count = usbipd_calls(self.env).count(["state"])
        wait_until(lambda: os.path.exists(self.uevents), self.process, self.explain)
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
            sock.sendto(REMOVED_DATAGRAM, self.uevents)
        wait_until(lambda: usbipd_calls(self.env).count(["state"]) > count, self.process, self.explain)

    def pixels(self):
        """The window's pixels as raw RGB bytes."""
        return subprocess.run(["import", "-window", self.window, "rgb:-"], env=self.env, capture_output=True,
                              check=True, timeout=60).stdout

    def settled_pixels(self, unlike=None):
        """The window's pixels once two pictures half a second apart agree and differ from `unlike`."""
        pictures = [self.pixels()]

        def settled():
            time.sleep(0.5)
            pictures[:] = [pictures[-1], self.pixels()]
            earlier, now = pictures
            return now if now == earlier and now != unlike else None

        return wait_until(settled, self.process, lambda: "the window's picture never settled on a new one",
                          timeout=60)

    def explain(self):
        with open(self.errors, errors="replace") as stderr:
            return "standard error: " + stderr.read()

    def __exit__(self, *exc):
        import shutil

        # The application and the display each with all they started: nothing
        # writes in the folders while they go.
        for process in self.processes:
            end_process_group(process)
        shutil.rmtree(self.folder)
        shutil.rmtree(self.run_dir)
