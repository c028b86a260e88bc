"""The product executables, run from copies of their folders.

    test_product.py Smoke     the smoke product (every configuration)
    test_product.py Product   the product with the application (Debian's 3.11)

VIVIREVE_SMOKE_PRODUCT and VIVIREVE_PRODUCT name the executables; each is
copied with its whole folder into a fresh temporary folder first, so nothing
is found through the build tree.
"""
import concurrent.futures
import errno
import glob
import json
import multiprocessing
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
from queue import Empty
from unittest import mock

from product_session import (DEVICE, TITLE, WindowSession, application_environment, configure_usbipd,
                             end_process_group, shown_window, start_display, start_process_group, threads_counts,
                             threads_growth, titled_windows, tray_icon_rects, usbipd_calls, wait_until,
                             with_another_users_fallback)

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCH_ERROR = b"error instantiating embedded Python interpreter: "
BLOB_MAGIC = b"ravevav\x03"
VERSION = TITLE.rsplit(" ", 1)[1]
IN_MEMORY = ["json", "asyncio", "sqlite3", "email", "email.message", "portwick"]
REPO = os.path.dirname(os.path.dirname(HERE))
LATIN1 = "de_DE.ISO-8859-1"


def read_log(path):
    with open(path, errors="replace") as log:
        return log.read()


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
        self.addCleanup(shutil.rmtree, folder)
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


def section_names(executable):
    listing = subprocess.run(["readelf", "-S", "--wide", executable], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    return {line.replace("[ ", "[").split()[1] for line in listing.splitlines() if line.strip().startswith("[")}


def debug_link(executable):
    """(file name, CRC-32) of the executable's .gnu_debuglink section."""
    with tempfile.TemporaryDirectory() as folder:
        dump = os.path.join(folder, "link")
        subprocess.run(["objcopy", "--dump-section", f".gnu_debuglink={dump}", executable, os.path.join(folder, "out")],
                       check=True, capture_output=True, timeout=60)
        with open(dump, "rb") as file:
            link = file.read()
    return link.split(b"\0", 1)[0].decode(), int.from_bytes(link[-4:], "little")


class Smoke(ProductCase):
    EXECUTABLE = os.environ.get("VIVIREVE_SMOKE_PRODUCT", "")
    DEBUG_FILE = os.environ.get("VIVIREVE_SMOKE_PRODUCT_DEBUG", "")

    def test_ships_without_debug_information_and_names_the_file_that_holds_it(self):
        self.assertEqual({name for name in section_names(self.EXECUTABLE) if name.startswith(".debug")}, set())
        self.assertNotEqual(os.path.dirname(os.path.abspath(self.DEBUG_FILE)),
                            os.path.dirname(os.path.abspath(self.EXECUTABLE)), "the debug file is not shipped")
        with open(self.DEBUG_FILE, "rb") as file:
            checksum = zlib.crc32(file.read())
        self.assertEqual(debug_link(self.EXECUTABLE), (os.path.basename(self.DEBUG_FILE), checksum))
        debug_sections = section_names(self.DEBUG_FILE)
        self.assertIn(".symtab", debug_sections)
        if os.environ.get("VIVIREVE_DEBUG_INFO") == "1":
            self.assertIn(".debug_info", debug_sections)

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

    def test_nothing_planted_outside_the_folder_runs(self):
        # A virtual environment's pyvenv.cfg above the product folder, and one beside
        # the executable, each with a .pth file and a sitecustomize where `site` would look.
        parent = self.temp_dir()
        executable = copy_product(self.EXECUTABLE, parent)
        marker = os.path.join(parent, "planted code ran")
        for prefix in [parent, os.path.dirname(os.fsdecode(executable))]:
            with open(os.path.join(prefix, "pyvenv.cfg"), "w") as config:
                config.write("home = /usr/bin\ninclude-system-site-packages = true\n")
            for version in ["3.10", "3.11"]:
                site_packages = os.path.join(prefix, "lib", f"python{version}", "site-packages")
                os.makedirs(site_packages)
                with open(os.path.join(site_packages, "planted.pth"), "w") as pth:
                    pth.write(f"import os; open({marker!r}, 'a').write('pth\\n')\n")
                with open(os.path.join(site_packages, "sitecustomize.py"), "w") as module:
                    module.write(f"open({marker!r}, 'a').write('sitecustomize\\n')\n")
        facts = self.facts(executable)
        self.assertFalse(os.path.exists(marker), marker)
        self.assertEqual(facts["path"], [os.fsdecode(os.path.join(os.path.dirname(executable), b"lib"))])

    def test_a_foreign_libpython_found_first_is_never_loaded(self):
        executable = copy_product(self.EXECUTABLE, self.temp_dir())
        facts = self.facts(executable)
        if facts["libpython"]:
            self.skipTest("this build links libpython as a shared library (sanitizer builds)")
        # The other configuration's library, under the name this version's would have.
        other = subprocess.run([os.environ["VIVIREVE_OTHER_PYTHON"], "-c", "import os, sysconfig as s; "
                                "print(os.path.join(s.get_config_var('LIBDIR'), s.get_config_var('INSTSONAME')))"],
                               capture_output=True, text=True, check=True, timeout=60).stdout.strip()
        name = f"libpython{facts['python_version']}.so.1.0"
        planted = self.temp_dir()
        for folder in [os.path.join(os.path.dirname(executable), b"lib"), os.fsencode(planted)]:
            shutil.copy(other, os.path.join(folder, os.fsencode(name)))
        result = run(executable, "facts", env=dict(os.environ, LD_LIBRARY_PATH=os.fsdecode(planted)))
        self.assertStatus(result, 0)
        self.assertEqual(json.loads(result.stdout)["libpython"], [])

    def test_forkserver_children_share_a_queue_and_a_lock(self):
        executable = copy_product(self.EXECUTABLE, self.temp_dir())
        result = run(executable, "queue", "forkserver")
        self.assertStatus(result, 0)
        report = json.loads(result.stdout)
        self.assertEqual(report["start_method"], "forkserver")
        self.assertEqual(report["exit_codes"], [0, 0])
        self.assertEqual([r[:2] for r in report["results"]], [[2, 4], [3, 9]])
        self.assertNotIn(b"Traceback", result.stderr)

    def test_only_the_forkserver_arguments_are_served(self):
        folder = self.temp_dir()
        marker = os.path.join(folder, "injected")
        command = "from multiprocessing.forkserver import main; main("
        cases = [
            f"__import__('os').mkdir({marker!r}), 4, [], **{{}})",
            f"3, 4, [], **{{'sys_path': [__import__('os').mkdir({marker!r})]}})",
            f"3, 4, [], **{{}}) or __import__('os').mkdir({marker!r})",
            "0)(3, 4, [], **{})",
            "3, 4, [], **{'main_path': '/x', 'other': 1})",
            "3, 4, ['__main__'], {})",
            "-3, 4, [], **{})",
        ]
        for arguments in cases:
            with self.subTest(arguments):
                result = run(self.EXECUTABLE, "-c", command + arguments, timeout=60)
                self.assertStatus(result, 1)
                self.assertEqual(result.stdout, b"")  # the application did not run either
                self.assertIn(b"Error", result.stderr)
                self.assertFalse(os.path.exists(marker))

    def test_tracebacks_never_quote_files_of_the_working_folder(self):
        # Files a relative code file name would find in the working folder.
        cwd = self.temp_dir()
        for name in ["portwick/worker.py", "portwick.worker", "worker.py", "lib/worker.py",
                     "portwick/__main__.py", "__main__.py", "__main__"]:
            os.makedirs(os.path.join(cwd, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(cwd, name), "w") as planted:
                planted.write("PLANTED LINE\n" * 40)
        executable = copy_product(self.EXECUTABLE, self.temp_dir())
        caught = subprocess.run([executable, "traceback"], cwd=cwd, capture_output=True, timeout=180)
        self.assertStatus(caught, 0)
        # The traceback module shows the lines of the source held in the blob,
        # also of the main module, which runs under the name "__main__".
        self.assertIn(b'raise ValueError("raised in the worker")', caught.stdout)
        self.assertIn(b"worker.fail()  # the main module's line a traceback quotes", caught.stdout)
        uncaught = subprocess.run([executable, "raise"], cwd=cwd, capture_output=True, timeout=180)
        self.assertStatus(uncaught, 1)
        self.assertIn(b"ValueError: raised in the worker", uncaught.stderr)
        for result in [caught, uncaught]:
            self.assertNotIn(b"PLANTED", result.stdout + result.stderr)

    def test_closed_standard_descriptors_become_dev_null(self):
        report = os.path.join(self.temp_dir(), "report.json")
        cases = [("<&- >&- 2>&-", [0, 1, 2]), (">&-", [1])]
        for redirections, closed in cases:
            with self.subTest(redirections):
                with subprocess.Popen(["/bin/sh", "-c", f'exec "$0" descriptors "$1" {redirections}',
                                       self.EXECUTABLE, report], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) as process:
                    _, errors = process.communicate(timeout=180)
                self.assertEqual(process.returncode, 0, errors)
                with open(report) as file:
                    found = json.load(file)
                for fd, target in enumerate(found["own"]):
                    self.assertTrue(target == "/dev/null" if fd in closed else target.startswith("pipe:"), found)
                # A file the application opens is no standard stream, of its own or of a child.
                self.assertGreater(found["opened"], 2)
                self.assertEqual(found["child_stdin"], found["own"][0])


def application_modules():
    """The dotted names of every module of the application's source tree."""
    root = os.path.join(os.path.dirname(os.path.dirname(HERE)), "portwick")
    names = []
    for folder, folders, files in os.walk(root):
        folders[:] = [name for name in folders if name != "__pycache__"]
        package = ["portwick", *[p for p in os.path.relpath(folder, root).split(os.sep) if p != "."]]
        for name in files:
            if name.endswith(".py"):
                names.append(".".join(package if name == "__init__.py" else [*package, name[:-3]]))
    return sorted(names)


def child_facts(queue, lock, names):
    """Runs in a multiprocessing child started from the product: where things come from."""
    import importlib
    import importlib.metadata

    with lock:
        modules = {}
        for name in names:
            module = importlib.import_module(name)
            modules[name] = (getattr(module, "__file__", None), type(module.__loader__).__name__)
        queue.put({"modules": modules, "version": importlib.metadata.version("portwick"),
                   "frozen": getattr(sys, "frozen", None), "meipass": getattr(sys, "_MEIPASS", None),
                   "executable": sys.executable, "wx": importlib.import_module("wx").__file__})


class Product(ProductCase):
    EXECUTABLE = os.environ.get("VIVIREVE_PRODUCT", "")
    SCREENSHOTS = os.environ.get("VIVIREVE_SCREENSHOTS", "")

    def test_damaged_blob_is_a_construction_error(self):
        self.check_damaged_blob(self.EXECUTABLE)

    def test_copies_serve_the_standard_library_and_application_from_memory(self):
        # A multiprocessing child of the product ("--multiprocessing-fork"), in a
        # fresh folder, then in folders whose names need quoting or are not UTF-8.
        # This interpreter plays a frozen parent, so spawn also starts the
        # product's resource tracker with "-c".
        names = [*IN_MEMORY, *application_modules(), "serial", "appdirs", "six"]
        for name in [b"", b"with spaces", b"not utf-8 \xff here"]:
            with self.subTest(folder=name):
                executable = os.fsdecode(copy_product(self.EXECUTABLE, self.temp_dir(name)))
                facts, exit_code = self.run_child(executable, names)
                self.assertEqual(exit_code, 0)
                self.assertIsNotNone(facts)
                self.assertEqual(facts["modules"], {name: (None, "RavevavoFinder") for name in names})
                self.assertEqual(facts["version"], VERSION)
                self.assertEqual((facts["frozen"], facts["executable"]), (True, executable))
                self.assertEqual(facts["meipass"], os.path.dirname(executable))
                # wxPython lies in lib/ beside the executable.
                self.assertTrue(facts["wx"].startswith(os.path.join(os.path.dirname(executable), "lib", "")))

    def run_child(self, executable, names):
        context = multiprocessing.get_context("spawn")
        multiprocessing.set_executable(executable)
        sys.frozen = True
        try:
            queue, lock = context.Queue(), context.Lock()
            child = context.Process(target=child_facts, args=(queue, lock, names))
            child.start()
            facts = None
            for _ in range(120):  # until it answers, or dies without an answer
                try:
                    facts = queue.get(timeout=1)
                    break
                except Empty:
                    if not child.is_alive():
                        break
            child.join(120)
        finally:
            del sys.frozen
            multiprocessing.set_executable(sys.executable)
        return facts, child.exitcode

    def test_a_crash_at_start_up_ends_with_status_1(self):
        # Without wxPython, from a working folder holding files of the application's
        # module names; then without a display.
        cwd = self.temp_dir()
        for name in [*application_modules(), "wx.core", "wx.__init__"]:
            planted = os.path.join(cwd, *name.split(".")) + ".py"
            os.makedirs(os.path.dirname(planted), exist_ok=True)
            with open(planted, "w") as file:
                file.write("PLANTED LINE\n" * 400)
        without_wx = copy_product(self.EXECUTABLE, self.temp_dir())
        shutil.rmtree(os.path.join(os.path.dirname(without_wx), b"lib", b"wx"))
        cases = [("no wx", without_wx, "ImportError"),
                 ("no display", self.EXECUTABLE, "Unable to access the X Display")]
        for name, executable, cause in cases:
            with self.subTest(name):
                home = self.temp_dir()
                env = application_environment(home, home, devices=[])
                if name == "no display":
                    env.pop("DISPLAY", None)
                    env.pop("WAYLAND_DISPLAY", None)
                result = subprocess.run([executable], cwd=cwd, env=env, capture_output=True, timeout=180)
                self.assertStatus(result, 1)
                with open(os.path.join(home, "data", "portwick", "log.txt"), errors="replace") as log:
                    text = log.read()
                self.assertIn(" - ERROR - APPCRASH\nTraceback", text)
                self.assertIn(cause, text)
                self.assertIn(" - ERROR - APPCRASH", result.stderr.decode(errors="replace"))
                # Lines come from the application's own source, never from the working folder.
                self.assertNotIn("PLANTED", text)
                if name == "no wx":
                    self.assertIn("import wx", text)

    def test_main_window_appears_under_an_ascii_locale_with_a_non_ascii_home(self):
        environment = {"LANG": "C", "LC_ALL": "C", "LC_CTYPE": "C"}
        with WindowSession([self.EXECUTABLE], home_name="jörg", environment=environment) as session:
            self.assertIn("jörg", session.env["XDG_DATA_HOME"])

    def test_a_data_folder_whose_name_is_not_utf_8_runs_and_hands_over_in_any_locale(self):
        # The product and the application run from source name the instance
        # alike, so either hands over to the other.
        locales = self.temp_dir()
        subprocess.run(["localedef", "-i", "de_DE", "-f", "ISO-8859-1", os.path.join(locales, LATIN1)],
                       capture_output=True, timeout=120)
        if not os.path.isdir(os.path.join(locales, LATIN1)):
            self.skipTest("no Latin-1 locale could be made")
        from_source = [sys.executable, "-m", "portwick"]
        for locale in [LATIN1, "C.UTF-8", "C"]:
            for home_name in [b"j\xf6rg", b"bad\xff"]:
                environment = {"LANG": locale, "LC_ALL": locale}
                if locale == LATIN1:
                    environment["LOCPATH"] = locales
                for first, second in [([self.EXECUTABLE], from_source), (from_source, [self.EXECUTABLE])]:
                    with self.subTest(locale=locale, home=home_name, first=first[0]), \
                            WindowSession(first, cwd=REPO, home_name=os.fsdecode(home_name),
                                          environment=environment) as session:
                        log = os.path.join(session.env["XDG_DATA_HOME"], "portwick", "log.txt")
                        result = subprocess.run(second, cwd=REPO, env=session.env, capture_output=True, timeout=180)
                        self.assertStatus(result, 0)
                        wait_until(lambda: "brought window to front." in read_log(log), session.process,
                                   lambda: read_log(log))
                        self.assertIn("Found existing instance", read_log(log))
                        self.assertNotIn("APPCRASH", read_log(log))

    def test_of_many_simultaneous_starts_one_shows_its_window_and_the_others_hand_over(self):
        for count in [20, 50]:
            with self.subTest(count=count):
                folder, run_dir = self.temp_dir(), tempfile.mkdtemp(prefix="pw-run-", dir="/tmp")
                self.addCleanup(shutil.rmtree, run_dir)
                env = application_environment(folder, run_dir, devices=[])
                server, env["DISPLAY"] = start_display()
                starts = [start_process_group([self.EXECUTABLE], env=env, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL) for _ in range(count)]
                try:
                    deadline = time.monotonic() + 120 + 3 * count
                    while sum(start.poll() is None for start in starts) > 1 and time.monotonic() < deadline:
                        time.sleep(0.1)
                    running = [start for start in starts if start.poll() is None]
                    self.assertEqual(len(running), 1, [start.returncode for start in starts])
                    self.assertEqual([start.returncode for start in starts if start not in running], [0] * (count - 1))
                    wait_until(lambda: shown_window(env["DISPLAY"]), running[0], lambda: "no window shown")
                    text = read_log(os.path.join(env["XDG_DATA_HOME"], "portwick", "log.txt"))
                    self.assertEqual(text.count("sent WM_SHOW_EXISTING message."), count - 1)
                    self.assertNotIn("could not find window", text)
                finally:
                    for process in [*starts, server]:
                        end_process_group(process)

    def test_ctrl_c_in_the_first_fifth_of_a_second_ends_the_start_plainly(self):
        # 40 starts, a few at a time, each interrupted at its own moment: the moments
        # spread over the whole 0.2 s, each at random within its share.
        starts, at_once, window = 40, 4, 0.2
        moments = [(number + random.random()) * window / starts for number in range(starts)]
        random.shuffle(moments)
        server, display = start_display()
        try:
            with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
                outcomes = list(pool.map(lambda moment: self.interrupted_start(display, moment), moments))
        finally:
            end_process_group(server)
        self.assertEqual([outcome for outcome in outcomes if outcome[1] != "ended"], [])
        # A start interrupted while the launcher itself starts, before the application's first
        # line, ends by the signal's default action; most come later.
        self.assertGreater(sum(outcome[2] == 0 for outcome in outcomes), starts // 2, outcomes)

    def interrupted_start(self, display, moment):
        """(moment, "ended" or what went wrong, status) of a start sent SIGINT `moment` seconds in."""
        home, run_dir = self.temp_dir(), tempfile.mkdtemp(prefix="pw-run-", dir="/tmp")
        self.addCleanup(shutil.rmtree, run_dir)
        env = dict(application_environment(home, run_dir, devices=[]), DISPLAY=display)
        process = start_process_group([self.EXECUTABLE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            time.sleep(moment)
            process.send_signal(signal.SIGINT)
            _, errors = process.communicate(timeout=120)
        finally:
            end_process_group(process)
        log = os.path.join(home, "data", "portwick", "log.txt")
        text = read_log(log) if os.path.exists(log) else None
        status = process.returncode
        if status == 0:
            ended = text is not None and text.count(" - INFO - SIGINT received, exiting\n") == 1
        else:  # only the launcher's own start may end by the signal: the application never ran
            ended = status == -signal.SIGINT and text is None
        if ended and text is not None and (" - ERROR - " in text or "APPCRASH" in text):
            ended = False
        if b"Traceback" in errors or b"Fatal Python error" in errors:
            ended = False
        return moment, "ended" if ended else f"status {status}, log {text!r}, standard error {errors!r}", status

    def test_two_starts_over_one_data_folder_end_as_one_instance_whatever_runtime_folders_they_meet(self):
        label = {DEVICE["InstanceId"]: "Bench sensor"}
        for setup in ["two runtime folders", "the second start without a runtime folder", "no runtime folder usable",
                      "the runtime folder full at the first start"]:
            with self.subTest(setup):
                # Outside /tmp: in the case of the namespace, what the application writes there stays its own.
                folder = tempfile.mkdtemp(prefix="pw-", dir="/var/tmp")
                self.addCleanup(shutil.rmtree, folder)
                run_dirs = [os.path.join(folder, name) for name in ("run1", "run2", "tmp", "layer")]
                for run_dir in run_dirs:
                    os.mkdir(run_dir, 0o700)
                first = {"XDG_DATA_HOME": os.path.join(folder, "data"), "XDG_RUNTIME_DIR": run_dirs[0]}
                second, command, full = {}, [self.EXECUTABLE], None
                if setup == "two runtime folders":
                    second["XDG_RUNTIME_DIR"] = run_dirs[1]
                elif setup == "the second start without a runtime folder":
                    second.update(XDG_RUNTIME_DIR="", TMPDIR=run_dirs[2])
                elif setup == "no runtime folder usable":
                    first.update(XDG_RUNTIME_DIR="", TMPDIR="/tmp")
                    command = with_another_users_fallback(run_dirs[3], command)
                else:
                    full = run_dirs[0]
                    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", full],
                                             capture_output=True, text=True, timeout=60)
                    self.assertEqual(mounted.returncode, 0, mounted.stderr)
                try:
                    self.check_second_start_hands_over(command, first, second, label, full)
                finally:
                    if full:
                        unmounted = subprocess.run(["umount", full], capture_output=True, text=True, timeout=60)
                        self.assertEqual(unmounted.returncode, 0, unmounted.stderr)

    def check_second_start_hands_over(self, command, first, second, label, full):
        """The first start of `command` with `first` in its environment runs; a second one with `second` added
        hands over to it and ends, and the label saved before is still there once both end. `full` is a runtime
        folder to fill while the first starts and to empty before the second."""
        filler = os.path.join(full, "filler") if full else None
        if filler:
            with open(filler, "wb", buffering=0) as file:
                with self.assertRaises(OSError) as raised:
                    while True:
                        file.write(bytes(4096))
                self.assertEqual(raised.exception.errno, errno.ENOSPC)
        # The session's folders too lie outside /tmp: the usbipd stand-in writes its state there.
        with mock.patch.object(tempfile, "tempdir", os.path.dirname(first["XDG_DATA_HOME"])), \
                WindowSession(command, environment=first, settings={"pinned_profiles": [], "name_mapping": label}) \
                as session:
            if filler:
                os.unlink(filler)
            log = os.path.join(session.env["XDG_DATA_HOME"], "portwick", "log.txt")
            starting = start_process_group(command, env=dict(session.env, **second), stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
            try:
                status = starting.wait(timeout=45)
            except subprocess.TimeoutExpired:
                status = "still running"
            finally:
                end_process_group(starting)
            self.assertEqual(status, 0, read_log(log))
            self.assertIn("Found existing instance (HWND: ", read_log(log))
            self.assertEqual(len(titled_windows(session.env["DISPLAY"])), 1)
            self.assertIsNone(session.process.poll(), session.explain())
            config = os.path.join(session.env["XDG_DATA_HOME"], "portwick", "config.json")
        with open(config) as file:
            self.assertEqual(json.load(file)["name_mapping"], label)

    def test_main_window_appears_with_the_stand_ins(self):
        # From a folder whose name is not UTF-8: the icon is found beside the executable.
        executable = copy_product(self.EXECUTABLE, self.temp_dir(b"not utf-8 \xff here"))
        # The window of a machine without devices, to tell the stand-in's device apart.
        with WindowSession([executable], devices=[]) as session:
            without_devices = session.settled_pixels()
        with WindowSession([executable]) as session:
            self.assertIn(["--version"], usbipd_calls(session.env))
            # The device draws rows of its own; a blank or black window never differs.
            session.settled_pixels(unlike=without_devices)
            # The window carries the icon drawn into the product folder.
            icon = subprocess.run(["xprop", "-id", session.window, "_NET_WM_ICON"], env=session.env,
                                  capture_output=True, text=True, timeout=60).stdout
            self.assertIn("Icon (48 x 48)", icon)
            if self.SCREENSHOTS:
                os.makedirs(self.SCREENSHOTS, exist_ok=True)
                picture = os.path.join(self.SCREENSHOTS, "product_main_window.png")
                subprocess.run(["import", "-window", session.window, picture], env=session.env,
                               check=True, timeout=60)
                self.assertGreater(os.path.getsize(picture), 0)


JAPANESE_DEVICE = dict(DEVICE, BusId="1-3", InstanceId="USB\\VID_1A86&PID_7523\\5&2B3C&0&3",
                       Description="USBシリアル デバイス (COM4)")
BLACK_RUN = 64  # pixels of pure black side by side: never text, a black block
NOTICE_PREFIX = "Minimising to"


def picture(session):
    """(width, height, RGB bytes) of the session's window."""
    ppm = subprocess.run(["import", "-window", session.window, "ppm:-"], env=session.env, capture_output=True,
                         check=True, timeout=60).stdout
    magic, width, height, _maximum, data = ppm.split(maxsplit=4)
    assert magic == b"P6", magic
    return int(width), int(height), data


def black_block_lines(session):
    """The number of pixel lines of the window holding a run of BLACK_RUN pure black pixels."""
    width, height, data = picture(session)
    run = b"\0\0\0" * BLACK_RUN
    return sum(run in data[3 * width * y:3 * width * (y + 1)] for y in range(height))


def geometry(session):
    """(x, y, width, height) of the window's client area on the screen, in pixels."""
    info = session.x("xwininfo", "-id", session.window)
    values = {key: int(re.search(rf"{key}:\s+(-?\d+)", info).group(1))
              for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
    return tuple(values.values())


def smallest_size(session):
    """(width, height) of the smallest window the window manager may make, its frame counted."""
    hints = session.x("xprop", "-id", session.window, "WM_NORMAL_HINTS", "_NET_FRAME_EXTENTS")
    width, height = (int(v) for v in re.search(r"minimum size: (\d+) by (\d+)", hints).groups())
    frame = re.search(r"_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)", hints)
    left, right, top, bottom = (int(v) for v in frame.groups()) if frame else (0, 0, 0, 0)
    return width + left + right, height + top + bottom


class Desktop(ProductCase):
    """The main window on desktops of other kinds, for the product and from the source tree: another
    input method, a window manager, no tray, small and scaled screens."""

    EXECUTABLE = os.environ.get("VIVIREVE_PRODUCT", "")
    FROM_SOURCE = [sys.executable, "-m", "portwick"]

    def commands(self):
        return [("product", [self.EXECUTABLE]), ("source", self.FROM_SOURCE)]

    def japanese_locale(self):
        locales = self.temp_dir()
        subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8", os.path.join(locales, "ja_JP.UTF-8")],
                       capture_output=True, timeout=120)
        if not os.path.isdir(os.path.join(locales, "ja_JP.UTF-8")):
            self.skipTest("no Japanese locale could be made")
        return locales

    def notice(self, session):
        """The title of the close notice, once it shows."""
        return wait_until(lambda: next((t for t in session.managed_titles() if t.startswith(NOTICE_PREFIX)), None),
                          session.process, session.explain)

    def test_list_rows_show_under_the_xim_input_method(self):
        # XIM is GTK's choice in a Japanese locale, and a desktop may ask for it in any.
        locales = self.japanese_locale()
        input_methods = {
            "Japanese": {"LOCPATH": locales, "LANG": "ja_JP.UTF-8", "LC_ALL": "ja_JP.UTF-8"},
            "xim asked for": {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "GTK_IM_MODULE": "xim"},
        }
        for name, command in self.commands():
            for method, environment in input_methods.items():
                with self.subTest(command=name, input_method=method), \
                        WindowSession(command, cwd=REPO, devices=[DEVICE, JAPANESE_DEVICE],
                                      environment=environment) as session:
                    before = session.settled_pixels()
                    self.assertEqual(black_block_lines(session), 0, "a list is a black block")
                    # The rows are drawn: the device that goes leaves a picture of its own.
                    configure_usbipd(session.env, devices=[DEVICE])
                    session.turned()
                    session.settled_pixels(unlike=before)
                    self.assertEqual(black_block_lines(session), 0, "a list is a black block")

    def test_hidden_or_minimised_while_usbipd_hangs_the_product_rests(self):
        # The busy animation plays only where it is seen: out of sight, nothing wakes the product.
        for place in ["task bar", "tray"]:
            with self.subTest(place=place), \
                    WindowSession([self.EXECUTABLE], window_manager=True, tray=place == "tray",
                                  settings={"informed_about_tray": True}, usbipd={"hang": {"state": 120}}) as session:
                session.x("wmctrl", "-c", TITLE)
                expected = "Iconic" if place == "task bar" else None
                wait_until(lambda: session.window_state() == expected, session.process, session.explain)
                before = threads_counts(session.process.pid)
                time.sleep(3)
                _cpu, switches = threads_growth(before, threads_counts(session.process.pid))
                self.assertLessEqual(switches, 6, "the product woke while out of sight")

    def test_a_show_asked_for_while_the_close_notice_is_open_stands(self):
        for name, command in self.commands():
            with self.subTest(command=name), WindowSession(command, cwd=REPO, window_manager=True) as session:
                session.x("wmctrl", "-c", TITLE)
                notice = self.notice(session)
                second = subprocess.run(command, cwd=REPO, env=session.env, capture_output=True, timeout=180)
                self.assertStatus(second, 0)
                log = os.path.join(session.env["XDG_DATA_HOME"], "portwick", "log.txt")
                wait_until(lambda: "brought window to front." in read_log(log), session.process, session.explain)
                session.x("wmctrl", "-c", notice)
                wait_until(lambda: notice not in session.managed_titles(), session.process, session.explain)
                session.turned()  # the close has been handled to its end
                self.assertEqual(session.window_state(), "Normal")
                self.assertTrue(shown_window(session.env["DISPLAY"]))

    def test_without_a_tray_the_window_minimises_to_the_task_bar_until_a_tray_starts(self):
        for name, command in self.commands():
            with self.subTest(command=name), \
                    WindowSession([*command, "--minimised"], cwd=REPO, window_manager=True, shown=False) as session:
                explain = session.explain
                wait_until(lambda: session.window_state() == "Iconic", session.process, explain)
                self.assertIn(TITLE, session.managed_titles())
                session.x("wmctrl", "-a", TITLE)
                wait_until(lambda: session.window_state() == "Normal", session.process, explain)
                session.x("wmctrl", "-c", TITLE)
                self.assertEqual(self.notice(session), "Minimising to task bar")
                session.x("wmctrl", "-c", "Minimising to task bar")
                wait_until(lambda: session.window_state() == "Iconic", session.process, explain)
                self.assertIn(TITLE, session.managed_titles())
                if name == "source":
                    continue  # the source tree has no icon file, so no tray ever shows one
                session.start_tray()
                wait_until(lambda: tray_icon_rects(session.env["DISPLAY"]), session.process, explain)
                session.x("wmctrl", "-a", TITLE)
                wait_until(lambda: session.window_state() == "Normal", session.process, explain)
                session.x("wmctrl", "-c", TITLE)
                wait_until(lambda: session.window_state() is None, session.process, explain)  # hidden to the tray
                self.assertNotIn(TITLE, session.managed_titles())

    def test_sigterm_sigint_and_sighup_end_the_application_as_exit_does(self):
        # At rest, and while the notice of the first close holds the event loop.
        for name, command in self.commands():
            for number in [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]:
                for notice in [False, True]:
                    with self.subTest(command=name, signal=number.name, notice=notice), \
                            WindowSession(command, cwd=REPO, window_manager=True) as session:
                        if notice:
                            session.x("wmctrl", "-c", TITLE)
                            self.notice(session)
                        session.process.send_signal(number)
                        self.assertEqual(session.process.wait(timeout=60), 0, session.explain())
                        text = read_log(os.path.join(session.env["XDG_DATA_HOME"], "portwick", "log.txt"))
                        self.assertEqual([line.split(" - ", 2)[1:] for line in text.splitlines() if "received" in line],
                                         [["INFO", f"{number.name} received, exiting"]], text)
                        self.assertNotIn(" - ERROR - ", text)
                        # A later start finds no socket left behind.
                        self.assertEqual(glob.glob(os.path.join(session.run_dir, "*.sock")), [])

    def test_the_window_fits_small_and_scaled_screens_and_starts_with_no_gtk_warning(self):
        screens = [
            ("1280x1024", {}, None, True),
            ("1024x600", {}, None, False),
            ("1024x600", {}, None, True),
            ("1920x1080", {"GDK_SCALE": "2"}, None, False),
            ("1920x1080", {"GDK_SCALE": "2"}, "Xft.dpi: 192", True),
        ]
        for name, command in self.commands():
            for screen, environment, resources, window_manager in screens:
                width, height = (int(v) for v in screen.split("x"))
                with self.subTest(command=name, screen=screen, environment=environment, resources=resources,
                                  window_manager=window_manager), \
                        WindowSession(command, cwd=REPO, screen=screen, environment=environment, x_resources=resources,
                                      window_manager=window_manager) as session:

                    def fits():
                        x, y, w, h = geometry(session)
                        return x >= 0 and y >= 0 and x + w <= width and y + h <= height

                    # The status bar lies at the bottom of the client area.
                    wait_until(fits, session.process, lambda: f"{geometry(session)} is not within {screen}")
                    smallest = smallest_size(session)
                    self.assertTrue(smallest[0] <= width and smallest[1] <= height, smallest)
                    with open(session.errors, errors="replace") as errors:
                        self.assertNotIn("Gtk-CRITICAL", errors.read())


if __name__ == "__main__":
    group = sys.argv[1]
    unittest.main(argv=[sys.argv[0], group], verbosity=2)
