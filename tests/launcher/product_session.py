"""Running the application with its window on a private display, with the
stand-ins for usbipd and wsl: shared by the product tests and benchmarks."""
import fcntl
import json
import os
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


def start_display():
    """A private Xvfb server; returns (server process, display name)."""
    read_end, write_end = os.pipe()
    # -noreset: GTK opens the display more than once while starting; a server
    # that resets after the first client leaves would refuse the next one.
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                               "-nolisten", "tcp", "-noreset"], pass_fds=[write_end],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number.isdigit():
        server.kill()
        server.wait()
        raise RuntimeError("Xvfb did not report its display")
    return server, ":" + number


def shown_window(display, title=TITLE):
    """The id of the viewable window titled `title` on the display, or None."""
    env = dict(os.environ, DISPLAY=display)
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True,
                          timeout=30).stdout
    for line in tree.splitlines():
        if f'"{title}"' in line:
            window = line.split()[0]
            state = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True,
                                   timeout=30).stdout
            if "Map State: IsViewable" in state:
                return window
    return None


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


class WindowSession:
    """The application started with `command` on a private display, until it shows its window
    and has refreshed its devices; stopped on leaving."""

    def __init__(self, command, cwd=None, devices=(DEVICE,), home_name="home", environment=()):
        """`home_name` names the folder holding the home and data folders; `environment` adds
        variables to the application's environment."""
        self.command, self.cwd, self.devices = command, cwd, devices
        self.home_name, self.environment = home_name, dict(environment)

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="product-session-")
        self.run_dir = tempfile.mkdtemp(prefix="pw-run-", dir="/tmp")
        self.processes = []
        try:
            home = os.path.join(self.folder, self.home_name)
            os.makedirs(home)
            self.env = application_environment(home, self.run_dir, self.devices)
            self.env.update(self.environment)
            server, self.env["DISPLAY"] = start_display()
            self.processes.append(server)
            self.errors = os.path.join(self.folder, "stderr.txt")
            with open(self.errors, "wb") as stderr:
                self.process = subprocess.Popen(self.command, cwd=self.cwd, env=self.env,
                                                stdout=subprocess.DEVNULL, stderr=stderr)
            self.processes.insert(0, self.process)
            self.window = wait_until(lambda: shown_window(self.env["DISPLAY"]), self.process, self.explain)
            wait_until(lambda: ["state"] in usbipd_calls(self.env), self.process, self.explain)
        except BaseException:
            self.__exit__()  # a session that never started leaves nothing running
            raise
        return self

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

        for process in self.processes:
            process.kill()
            process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(self.run_dir, ignore_errors=True)
