"""The product executables, run from copies of their folders.

    test_product.py Smoke     the smoke product (every configuration)
    test_product.py Product   the product with the application (Debian's 3.11)

VIVIREVE_SMOKE_PRODUCT and VIVIREVE_PRODUCT name the executables; each is
copied with its whole folder into a fresh temporary folder first, so nothing
is found through the build tree.
"""
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(os.path.dirname(HERE), "portwick", "fakes")
LAUNCH_ERROR = b"error instantiating embedded Python interpreter: "
BLOB_MAGIC = b"ravevav\x03"
VERSION = "5.8.0"
IN_MEMORY = ["json", "asyncio", "sqlite3", "email", "email.message", "portwick"]


def copy_product(executable, parent):
    """Copies the executable's folder to `parent`/product; returns the copied executable (bytes)."""
    folder = os.path.join(os.fsencode(parent), b"product")
    shutil.copytree(os.fsencode(os.path.dirname(executable)), folder, symlinks=True)
    return os.path.join(folder, os.fsencode(os.path.basename(executable)))


def run(executable, *arguments, env=None, timeout=180):
    return subprocess.run([executable, *arguments], capture_output=True, env=env, timeout=timeout)


def blob_offset(executable):
    """The file offset of the blob in the executable, found through its symbol."""
    symbols = subprocess.run(["nm", "--defined-only", executable], capture_output=True, text=True,
                             check=True, timeout=60).stdout.split("\n")
    address = next(int(line.split()[0], 16) for line in symbols if line.endswith(" vivireve_product_blob"))
    sections = subprocess.run(["readelf", "-S", "--wide", executable], capture_output=True, text=True,
                              check=True, timeout=60).stdout
    for line in sections.splitlines():
        fields = line.replace("[ ", "[").split()
        if len(fields) > 6 and fields[0].startswith("[") and fields[2] == "PROGBITS":
            start, offset, size = int(fields[3], 16), int(fields[4], 16), int(fields[5], 16)
            if start <= address < start + size:
                return address - start + offset
    raise AssertionError("no section holds the blob")


def damage_blob(executable):
    """Overwrites the blob's format version in the executable's read-only data."""
    offset = blob_offset(executable)
    with open(executable, "r+b") as file:
        file.seek(offset)
        assert file.read(len(BLOB_MAGIC)) == BLOB_MAGIC, "the blob symbol must point at the blob"
        file.seek(offset + len(BLOB_MAGIC) - 1)
        file.write(b"\x7f")


class ProductCase(unittest.TestCase):
    def temp_dir(self, name=""):
        folder = tempfile.mkdtemp(prefix="product-")
        self.addCleanup(shutil.rmtree, folder, True)
        if name:
            folder = os.path.join(os.fsencode(folder), name)
            os.makedirs(folder)
        return folder

    def assertStatus(self, result, status):
        self.assertEqual(result.returncode, status,
                         f"stdout: {result.stdout.decode(errors='replace')}\n"
                         f"stderr: {result.stderr.decode(errors='replace')}")

    def check_damaged_blob(self, executable):
        copy = copy_product(executable, self.temp_dir())
        damage_blob(copy)
        result = run(copy)
        self.assertStatus(result, 1)
        self.assertTrue(result.stderr.startswith(LAUNCH_ERROR), result.stderr)
        self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)


class Smoke(ProductCase):
    EXECUTABLE = os.environ.get("VIVIREVE_SMOKE_PRODUCT", "")

    def facts(self, executable):
        result = run(executable, "facts")
        self.assertStatus(result, 0)
        return json.loads(result.stdout)

    def test_copies_serve_the_standard_library_and_application_from_memory(self):
        # A fresh folder, then folders whose names need quoting or are not UTF-8.
        for name in [b"", b"with spaces", b"not utf-8 \xff here"]:
            with self.subTest(folder=name):
                executable = copy_product(self.EXECUTABLE, self.temp_dir(name))
                facts = self.facts(executable)
                for module in [*IN_MEMORY, "portwick.worker"]:
                    self.assertIsNone(facts["modules"][module]["file"], module)
                    self.assertEqual(facts["modules"][module]["loader"], "RavevavoFinder", module)
                self.assertEqual(facts["version"], VERSION)
                self.assertIs(facts["frozen"], True)
                self.assertEqual(os.fsencode(facts["executable"]), executable)
                self.assertEqual(os.fsencode(facts["meipass"]), os.path.dirname(executable))
                self.assertEqual(facts["path"], [os.fsdecode(os.path.join(os.path.dirname(executable), b"lib"))])

    def test_environment_is_ignored_and_arguments_reach_the_application(self):
        env = dict(os.environ, PYTHONPATH=HERE, PYTHONHOME="/nonexistent", PYTHONSTARTUP="/nonexistent")
        result = run(self.EXECUTABLE, "--minimised", "-c", "print(1)", env=env)
        self.assertStatus(result, 3)
        self.assertEqual(json.loads(result.stdout), ["--minimised", "-c", "print(1)"])

    def test_spawned_children_share_a_queue_and_a_lock(self):
        executable = copy_product(self.EXECUTABLE, self.temp_dir())
        result = run(executable, "queue")
        self.assertStatus(result, 0)
        report = json.loads(result.stdout)
        self.assertEqual(report["start_method"], "spawn")
        self.assertEqual(report["exit_codes"], [0, 0])
        self.assertEqual([r[:2] for r in report["results"]], [[2, 4], [3, 9]])
        for _, _, child_executable, json_file in report["results"]:
            self.assertEqual(os.fsencode(child_executable), executable)
            self.assertIsNone(json_file)
        # spawn's resource tracker runs from the product, served by its -c command.
        self.assertTrue(report["tracker_running"])
        arguments = report["tracker_arguments"]
        self.assertEqual(os.fsencode(arguments[0]), executable)
        self.assertEqual(arguments[-2], "-c")
        self.assertRegex(arguments[-1], r"^from multiprocessing\.resource_tracker import main;main\(\d+\)$")
        self.assertNotIn(b"Traceback", result.stderr)

    def test_damaged_blob_is_a_construction_error(self):
        self.check_damaged_blob(self.EXECUTABLE)


def child_facts(queue, lock, names):
    """Runs in a multiprocessing child started from the product: where things come from."""
    import importlib

    with lock:
        modules = {name: getattr(importlib.import_module(name), "__file__", None) for name in names}
        queue.put({"modules": modules, "frozen": getattr(sys, "frozen", None),
                   "meipass": getattr(sys, "_MEIPASS", None), "executable": sys.executable})


class Product(ProductCase):
    EXECUTABLE = os.environ.get("VIVIREVE_PRODUCT", "")
    SCREENSHOTS = os.environ.get("VIVIREVE_SCREENSHOTS", "")
    TITLE = "Portwick Manager " + VERSION

    def test_damaged_blob_is_a_construction_error(self):
        self.check_damaged_blob(self.EXECUTABLE)

    def test_multiprocessing_child_of_the_product_imports_from_memory(self):
        # This interpreter plays a frozen parent, so spawn starts the product
        # with "--multiprocessing-fork" and its resource tracker with "-c".
        executable = os.fsdecode(copy_product(self.EXECUTABLE, self.temp_dir()))
        context = multiprocessing.get_context("spawn")
        multiprocessing.set_executable(executable)
        sys.frozen = True
        try:
            queue, lock = context.Queue(), context.Lock()
            names = [*IN_MEMORY, "portwick.version", "serial", "appdirs"]
            child = context.Process(target=child_facts, args=(queue, lock, names))
            child.start()
            facts = queue.get(timeout=120)
            child.join(120)
        finally:
            del sys.frozen
            multiprocessing.set_executable(sys.executable)
        self.assertEqual(child.exitcode, 0)
        self.assertEqual(facts["modules"], {name: None for name in names})
        self.assertEqual((facts["frozen"], facts["executable"]), (True, executable))
        self.assertEqual(facts["meipass"], os.path.dirname(executable))

    def test_main_window_appears_with_the_stand_ins(self):
        folder = self.temp_dir()
        executable = copy_product(self.EXECUTABLE, os.path.join(folder, "install"))
        env = self.application_environment(folder)
        display = self.start_display(env)
        with open(os.path.join(folder, "stderr.txt"), "wb") as stderr:
            app = subprocess.Popen([executable], env=env, stdout=subprocess.DEVNULL, stderr=stderr)
        self.addCleanup(app.wait)
        self.addCleanup(app.kill)
        window = self.wait_for_window(display, app, folder)
        # The picture shows the devices once the first refresh has read them.
        self.wait_until(lambda: ["state"] in self.usbipd_calls(env), app, folder, "no device refresh")
        if self.SCREENSHOTS:
            os.makedirs(self.SCREENSHOTS, exist_ok=True)
            picture = os.path.join(self.SCREENSHOTS, "product_main_window.png")
            subprocess.run(["import", "-window", window, picture], env=display, check=True, timeout=60)
            self.assertGreater(os.path.getsize(picture), 0)
        self.assertIn(["--version"], self.usbipd_calls(env))

    @staticmethod
    def usbipd_calls(env):
        with open(env["FAKE_USBIPD_STATE"]) as state:
            return [call["argv"] for call in json.load(state).get("calls", [])]

    def application_environment(self, folder):
        state = os.path.join(folder, "usbipd-state.json")
        with open(state, "w") as file:
            json.dump({"version": "4.3.0", "devices": [{
                "BusId": "1-2", "ClientIPAddress": None, "Description": "USB Serial Device (COM3)",
                "InstanceId": "USB\\VID_0403&PID_6001\\A12345", "IsForced": False,
                "PersistedGuid": None, "StubInstanceId": None}]}, file)
        wsl_root = os.path.join(folder, "wsl-root")
        os.makedirs(os.path.join(wsl_root, ".wsl"))
        run_dir = tempfile.mkdtemp(prefix="pw-run-", dir="/tmp")
        self.addCleanup(shutil.rmtree, run_dir, True)
        return dict(os.environ, HOME=folder, XDG_DATA_HOME=os.path.join(folder, "data"),
                    XDG_CONFIG_HOME=os.path.join(folder, "config"), XDG_RUNTIME_DIR=run_dir,
                    FAKE_USBIPD_STATE=state, FAKE_WSL_ROOT=wsl_root, NO_AT_BRIDGE="1",
                    PATH=FAKES + os.pathsep + os.environ["PATH"])

    def start_display(self, env):
        """A private X server; sets DISPLAY in `env` and returns an environment for X tools."""
        read_end, write_end = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                   "-nolisten", "tcp", "-noreset"], pass_fds=[write_end],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        self.assertTrue(number.isdigit(), "Xvfb did not report its display")
        env["DISPLAY"] = ":" + number
        return dict(os.environ, DISPLAY=env["DISPLAY"])

    def wait_for_window(self, display, app, folder):
        """The id of the shown window titled TITLE, found on the display by its title."""
        def shown_window():
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=display, capture_output=True,
                                  text=True, timeout=30).stdout
            for line in tree.splitlines():
                if f'"{self.TITLE}"' in line:
                    window = line.split()[0]
                    state = subprocess.run(["xwininfo", "-id", window], env=display, capture_output=True,
                                           text=True, timeout=30).stdout
                    if "Map State: IsViewable" in state:
                        return window
            return None

        return self.wait_until(shown_window, app, folder, f"no window titled {self.TITLE!r}")

    def wait_until(self, condition, app, folder, failure, timeout=90):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.assertIsNone(app.poll(), self.explain(folder))
            result = condition()
            if result:
                return result
            time.sleep(0.2)
        self.fail(failure + "; " + self.explain(folder))

    def explain(self, folder):
        with open(os.path.join(folder, "stderr.txt"), errors="replace") as stderr:
            return "application's standard error: " + stderr.read()


if __name__ == "__main__":
    group = sys.argv[1]
    unittest.main(argv=[sys.argv[0], group], verbosity=2)
