"""Whole interpreter lifetimes, each construction in a process of its own.

Run by CTest with one test-case class name as argument; the test host and the
launcher come from VIVIREVE_TEST_HOST and VIVIREVE_LAUNCHER.
"""
import ast
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HOST = os.environ["VIVIREVE_TEST_HOST"]
LAUNCHER = os.environ["VIVIREVE_LAUNCHER"]
DRIVER_PYTHON = os.environ["VIVIREVE_DRIVER_PYTHON"]
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host_scripts")
LAUNCH_ERROR = "error instantiating embedded Python interpreter: "


def run_host(*options, args=(), env=None, executable=HOST, timeout=120):
    command = [executable, *options, "--", *args]
    environment = dict(os.environ, **(env or {}))
    return subprocess.run(command, capture_output=True, env=environment, timeout=timeout)


def run_code(code, *options, **kwargs):
    return run_host("--run-command", textwrap.dedent(code), *options, **kwargs)


class HostCase(unittest.TestCase):
    def assertStatus(self, result, status):
        self.assertEqual(
            result.returncode, status,
            f"stdout: {result.stdout.decode(errors='replace')}\n"
            f"stderr: {result.stderr.decode(errors='replace')}")

    def temp_dir(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        return folder


class ExitStatus(HostCase):
    def test_system_exit_code_becomes_the_exit_status(self):
        for code, status in [("raise SystemExit(5)", 5), ("import sys; sys.exit(0)", 0),
                             ("raise SystemExit('message')", 1), ("pass", 0),
                             ("raise ValueError('boom')", 1)]:
            with self.subTest(code=code):
                self.assertStatus(run_code(code), status)

    def test_run_file_and_run_module(self):
        folder = self.temp_dir()
        with open(os.path.join(folder, "mainmod.py"), "w") as f:
            f.write("import sys\nsys.exit(int(sys.argv[1]))\n")
        self.assertStatus(run_host("--search-path", folder, "--run-module", "mainmod", args=["9"]), 9)
        self.assertStatus(run_host("--run-file", os.path.join(folder, "mainmod.py"), args=["4"]), 4)

    def test_cpython_exit_request_ends_the_process_with_its_status(self):
        version = run_host("--profile", "python", "--parse-argv", args=["--version"])
        self.assertStatus(version, 0)
        self.assertIn(b"Python 3.", version.stdout)
        self.assertNotIn(LAUNCH_ERROR.encode(), version.stderr)
        bad_option = run_host("--profile", "python", "--parse-argv", args=["-Z"])
        self.assertStatus(bad_option, 2)
        self.assertNotIn(LAUNCH_ERROR.encode(), bad_option.stderr)

    def test_fork_flag_without_dispatch_runs_the_main_module(self):
        result = run_code("import sys; print(sys.argv[1:])", "--no-dispatch",
                          args=["--multiprocessing-fork", "x=1"])
        self.assertStatus(result, 0)
        self.assertEqual(result.stdout.strip(), b"['--multiprocessing-fork', 'x=1']")


SHOW_SYS = """
    import json, sys
    print(json.dumps({
        "frozen": getattr(sys, "frozen", None), "meipass": getattr(sys, "_MEIPASS", None),
        "ravevavo": sys.ravevavo, "executable": sys.executable,
        "isolated": sys.flags.isolated, "args": sys.argv[1:],
        "argvb": [b.hex() for b in sys.argvb] if hasattr(sys, "argvb") else None}))
"""


class SysSetup(HostCase):
    def show_sys(self, *options, **kwargs):
        result = run_code(SHOW_SYS, *options, **kwargs)
        self.assertStatus(result, 0)
        return json.loads(result.stdout)

    def test_attributes_through_a_link_name_the_canonical_executable(self):
        folder = self.temp_dir()
        link = os.path.join(folder, "host-link")
        os.symlink(HOST, link)
        shown = self.show_sys(args=["a", "b c", ""], executable=link)
        real = os.path.realpath(HOST)
        self.assertEqual(shown["executable"], real)
        self.assertEqual(shown["meipass"], os.path.dirname(real))
        self.assertIs(shown["frozen"], True)
        self.assertIs(shown["ravevavo"], True)
        self.assertEqual(shown["isolated"], 1)
        self.assertEqual(shown["args"], ["a", "b c", ""])
        self.assertIsNone(shown["argvb"])

    def test_switches_off_and_python_profile(self):
        shown = self.show_sys("--no-frozen", "--no-meipass", "--profile", "python")
        self.assertIsNone(shown["frozen"])
        self.assertIsNone(shown["meipass"])
        self.assertIs(shown["ravevavo"], True)
        self.assertEqual(shown["isolated"], 0)

    def test_finder_taken_out_by_start_up_code_is_no_error(self):
        folder = self.temp_dir()
        with open(os.path.join(folder, "sitecustomize.py"), "w") as script:
            script.write("import sys\n"
                         "sys.meta_path = [f for f in sys.meta_path\n"
                         "                 if type(f).__name__ != 'RavevavoFinder']\n")
        result = run_code("""
            import sys
            print(any(type(f).__name__ == 'RavevavoFinder' for f in sys.meta_path))
            """, "--importer", "--search-path", folder)
        self.assertStatus(result, 0)
        self.assertEqual(result.stdout, b"False\n")

    def test_pruning_keeps_the_importers_own_finder_only(self):
        # A foreign finder whose type bears the finder's name is pruned too.
        folder = self.temp_dir()
        with open(os.path.join(folder, "sitecustomize.py"), "w") as script:
            script.write("import sys\n"
                         "class RavevavoFinder:\n"
                         "    find_spec = path_hook = staticmethod(lambda *a: None)\n"
                         "sys.meta_path.append(RavevavoFinder())\n"
                         "sys.path_hooks.append(RavevavoFinder.path_hook)\n")
        result = run_code("""
            import sys, vivireve_deredizi
            print([type(f).__module__ for f in sys.meta_path],
                  sys.path_hooks == [sys.meta_path[0].path_hook])
            """, "--importer", "--prune-importers", "--search-path", folder)
        self.assertStatus(result, 0)
        self.assertEqual(result.stdout, b"['vivireve_deredizi'] True\n")

    def test_argvb_holds_each_arguments_bytes(self):
        odd = b"caf\xe9"
        for options in [("--argvb",), ("--argvb", "--interpreter-argv")]:
            with self.subTest(options=options):
                shown = self.show_sys(*options, args=[os.fsdecode(odd), "plain"])
                self.assertEqual(shown["argvb"][1:], [odd.hex(), b"plain".hex()])
                self.assertEqual(bytes.fromhex(shown["argvb"][0]), HOST.encode())


class Multiprocessing(HostCase):
    def dispatch(self, *pairs, env=None):
        return run_host("--search-path", os.path.join(SCRIPTS, "fake_spawn"), "--run-command",
                        "raise SystemExit(42)", args=["--multiprocessing-fork", *pairs], env=env)

    def keywords(self, result):
        line = result.stdout.decode().strip()
        self.assertTrue(line.startswith("spawn_main "), line)
        return ast.literal_eval(line[len("spawn_main "):])

    def test_pairs_reach_spawn_main_as_keywords(self):
        result = self.dispatch("pipe_handle=1234", "parent_pid=None", "x=1=2", "x=-3")
        self.assertStatus(result, 0)
        self.assertEqual(self.keywords(result),
                         [("parent_pid", None), ("pipe_handle", 1234), ("x", -3)])

    def test_system_exit_in_the_child_is_the_status(self):
        result = self.dispatch("pipe_handle=5", env={"FAKE_SPAWN_EXIT": "7"})
        self.assertStatus(result, 7)
        self.assertEqual(self.keywords(result), [("pipe_handle", 5)])

    def test_bad_pairs_print_the_error_and_give_status_1(self):
        for pair, message in [
                ("pipe_handle", b"RuntimeError: invalid multiprocessing argument"),
                ("x=0x10", b"RuntimeError: unable to convert multiprocessing argument to integer: "
                           b"invalid digit found in string")]:
            with self.subTest(pair=pair):
                result = self.dispatch("a=1", pair)
                self.assertStatus(result, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, b"")

    def test_forkserver_reader_outlives_its_name(self):
        # A preloaded module unbinds the reader's name while the reader runs.
        folder = self.temp_dir()
        with open(os.path.join(folder, "unbind_reader.py"), "w") as module:
            module.write(textwrap.dedent("""
                import gc, os, sys, weakref
                frame = sys._getframe()
                while frame.f_code.co_name != "serve":
                    frame = frame.f_back
                reader = weakref.ref(frame.f_globals["serve"])
                del frame.f_globals["serve"], frame
                gc.collect()
                os.write(1, b"alive" if reader() is not None else b"released")
                os._exit(0)  # before the server would wait for requests
                """))
        command = ("from multiprocessing.forkserver import main; "
                   f"main(3, 4, ['unbind_reader'], **{{'sys_path': [{folder!r}]}})")
        result = run_host("--search-path", folder, args=["-c", command])
        self.assertStatus(result, 0)
        self.assertEqual(result.stdout, b"alive")

    def test_spawned_process_returns_its_result_to_the_parent(self):
        result = run_host("--search-path", SCRIPTS, "--run-module", "multiprocessing_parent",
                          args=[DRIVER_PYTHON])
        self.assertStatus(result, 0)
        self.assertIn(b"child result 144", result.stdout)


class ConstructionFailure(HostCase):
    def assertLaunchError(self, result, message):
        self.assertStatus(result, 1)
        self.assertEqual(result.stderr.decode(errors="replace"), LAUNCH_ERROR + message + "\n")

    def test_resolution_error(self):
        self.assertLaunchError(run_code("pass", "--exe", "/no/such/executable"),
                               "could not obtain current executable path")

    def test_arena_allocator_with_domain_allocators(self):
        message = ("A custom pymalloc arena allocator cannot be used with custom `mem` or `obj` "
                   "domain allocators")
        for install in ["obj,arena", "mem,arena", "raw,mem,obj,arena"]:
            with self.subTest(install=install):
                self.assertLaunchError(run_code("pass", "--allocator", "tracking", "--install", install),
                                       message)
        # With CPython's own allocators the switches have no effect.
        self.assertStatus(run_code("pass", "--install", "obj,arena"), 0)

    def test_failure_after_the_core_phase_blocks_a_later_construction(self):
        result = run_code("print('ran')", "--stdio-encoding", "no-such-codec", "--repeat", "2")
        self.assertStatus(result, 1)
        lines = result.stderr.decode(errors="replace").splitlines()
        failures = [line for line in lines if line.startswith(LAUNCH_ERROR)]
        self.assertEqual(len(failures), 2, lines)
        self.assertTrue(failures[0].startswith(LAUNCH_ERROR + "during initializing Python main: "),
                        failures[0])
        self.assertEqual(failures[1], LAUNCH_ERROR + "CPython is already (partly) initialized in "
                         "this process; a new interpreter cannot be constructed")
        self.assertNotIn(b"ran", result.stdout)

    def test_internal_failure_raised_by_start_up_code_is_a_construction_error(self):
        # The binding raises its internal failure again in native code when it
        # meets one; during construction that must end as an error, not as a
        # C++ exception through the launcher.
        folder = self.temp_dir()
        with open(os.path.join(folder, "sitecustomize.py"), "w") as script:
            script.write(textwrap.dedent("""
                import sys, _vivireve_binding_testing as testing
                class Hostile:
                    @property
                    def __module__(self):
                        raise testing.failure_type()("hostile finder at start-up")
                sys.meta_path.append(Hostile())
            """))
        result = run_code("print('ran')", "--importer", "--prune-importers", "--search-path", folder,
                          "--builtin", "_vivireve_binding_testing")
        self.assertStatus(result, 1)
        self.assertEqual(result.stderr.decode(errors="replace").splitlines()[-1],
                         LAUNCH_ERROR + "hostile finder at start-up")
        self.assertNotIn(b"ran", result.stdout)

    def test_missing_standard_library_is_reported(self):
        result = run_code("pass", "--search-path", "$ORIGIN/nothing", "--no-stdlib")
        # Without the standard library CPython cannot start: reported, not a crash.
        self.assertStatus(result, 1)
        last_line = result.stderr.decode(errors="replace").splitlines()[-1]
        self.assertTrue(last_line.startswith(LAUNCH_ERROR + "during initializing Python "), last_line)


class LoadedModules(HostCase):
    def run_child(self, folder_var_value, *extra):
        # A spawn entry that returns normally leaves the interpreter running, so
        # releasing it writes the file.
        return run_host("--search-path", os.path.join(SCRIPTS, "fake_spawn"), "--run-command",
                        "pass", "--loaded-modules-env", "MODULES_DIR", *extra,
                        args=["--multiprocessing-fork", "a=1"],
                        env={"MODULES_DIR": folder_var_value})

    def test_file_lists_sys_modules_sorted(self):
        folder = os.path.join(self.temp_dir(), "made", "by", "host")
        self.assertStatus(self.run_child(folder), 0)
        files = os.listdir(folder)
        self.assertEqual(len(files), 1)
        self.assertRegex(files[0], r"^modules-[0-9a-f]{8}-([0-9a-f]{4}-){3}[0-9a-f]{12}$")
        with open(os.path.join(folder, files[0]), "rb") as f:
            names = f.read().decode().split("\n")
        self.assertEqual(names[-1], "")
        names = names[:-1]
        self.assertEqual(names, sorted(set(names), key=str.encode))
        for expected in ["sys", "uuid", "multiprocessing.spawn", "__main__"]:
            self.assertIn(expected, names)

    def test_no_file_after_a_normal_run(self):
        folder = os.path.join(self.temp_dir(), "out")
        result = run_code("pass", "--loaded-modules-env", "MODULES_DIR", env={"MODULES_DIR": folder})
        self.assertStatus(result, 0)
        self.assertEqual(os.listdir(folder), [])

    def test_folder_that_cannot_be_created_fails_construction(self):
        blocker = os.path.join(self.temp_dir(), "plain-file")
        open(blocker, "w").close()
        result = run_code("pass", "--loaded-modules-env", "MODULES_DIR",
                          env={"MODULES_DIR": os.path.join(blocker, "sub")})
        self.assertStatus(result, 1)
        self.assertTrue(result.stderr.decode().startswith(
            LAUNCH_ERROR + "error creating directory for loaded modules files: "), result.stderr)

    def test_unset_or_non_unicode_variable_means_no_file(self):
        folder = self.temp_dir()
        self.assertStatus(run_code("pass", "--loaded-modules-env", "UNSET_MODULES_DIR_VARIABLE"), 0)
        env = dict(os.environ)
        env_bytes = {k.encode(): v.encode() for k, v in env.items()}
        env_bytes[b"MODULES_DIR"] = os.fsencode(folder) + b"/\xff"
        command = [HOST, "--search-path", os.path.join(SCRIPTS, "fake_spawn"),
                   "--loaded-modules-env", "MODULES_DIR", "--run-command", "pass", "--",
                   "--multiprocessing-fork", "a=1"]
        result = subprocess.run(command, capture_output=True, env=env_bytes, timeout=120)
        self.assertStatus(result, 0)
        self.assertEqual(os.listdir(folder), [])


WORKLOAD = """
    import json, decimal, collections
    data = [{"k": str(i) * (i % 17), "v": decimal.Decimal(i) / 7} for i in range(20000)]
    text = json.dumps([(d["k"], str(d["v"])) for d in data])
    assert len(json.loads(text)) == 20000
    print("workload done")
"""


class Allocators(HostCase):
    def test_tracking_allocator_serves_a_whole_lifetime(self):
        for install in ["raw", "raw,mem,obj", "raw,arena", "raw,mem,obj,debug"]:
            with self.subTest(install=install):
                result = run_code(WORKLOAD, "--allocator", "tracking", "--install", install)
                self.assertStatus(result, 0)
                self.assertIn(b"workload done", result.stdout)

    def test_sequential_interpreters_share_the_tracking_allocator(self):
        # CPython keeps blocks (pymalloc's arenas among them) across
        # finalisation; the second interpreter must release them through the
        # allocator that made them.
        for install in ["raw", "mem", "obj", "arena", "raw,mem,obj", "raw,arena", "raw,obj,debug"]:
            with self.subTest(install=install):
                result = run_code(WORKLOAD, "--allocator", "tracking", "--install", install,
                                  "--repeat", "3")
                self.assertStatus(result, 0)
                self.assertEqual(result.stdout.count(b"workload done"), 3)

    def test_backend_missing_from_the_build_stops_the_process(self):
        result = run_code("pass", "--allocator", "mimalloc")
        self.assertLess(result.returncode, 0)  # stopped by a signal
        self.assertIn(b"mimalloc allocator requested but it isn't compiled into this build "
                      b"configuration", result.stderr)


class BuiltinTable(HostCase):
    def test_added_module_is_listed_once_in_every_construction(self):
        code = """
            import sys, _vivireve_host_probe
            assert sys.builtin_module_names.count("_vivireve_host_probe") == 1
            assert "vivireve_deredizi" not in sys.builtin_module_names
            print("probe ok")
        """
        result = run_code(code, "--builtin", "_vivireve_host_probe", "--repeat", "2")
        self.assertStatus(result, 0)
        self.assertEqual(result.stdout.count(b"probe ok"), 2)


class Environment(HostCase):
    def test_terminfo_and_tcl_variables(self):
        code = """
            import os, sys
            print(os.environ.get("TERMINFO_DIRS"), os.environ.get("TCL_LIBRARY"))
        """
        result = run_code(code, "--terminfo", "static:/x/terminfo", "--tcl-library", "$ORIGIN/tcl")
        self.assertStatus(result, 0)
        origin = os.path.dirname(os.path.realpath(HOST))
        self.assertEqual(result.stdout.decode().split(), ["/x/terminfo", origin + "/tcl"])

    def test_dynamic_terminfo_keeps_a_users_value(self):
        result = run_code("import os; print(os.environ['TERMINFO_DIRS'])", "--terminfo", "dynamic",
                          env={"TERMINFO_DIRS": "/mine"})
        self.assertStatus(result, 0)
        self.assertEqual(result.stdout.strip(), b"/mine")


SIGNALS = """
    import errno, os, resource, subprocess, tempfile
    def ignores(status, signal_number):
        mask = next(line for line in status.splitlines() if line.startswith("SigIgn:"))
        return bool(int(mask.split()[1], 16) & (1 << (signal_number - 1)))
    def ignored_signals(status):  # SIGPIPE is 13, SIGXFSZ 25
        return ignores(status, 13), ignores(status, 25)
    r, w = os.pipe()
    os.close(r)
    try:
        os.write(w, b"x")
    except BrokenPipeError:
        print("broken pipe raised")
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1024, hard))
    try:
        with tempfile.TemporaryFile(buffering=0) as f:
            f.write(b"x" * 1024)
            f.write(b"x")
    except OSError as error:
        print("file too large raised", error.errno == errno.EFBIG)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    with open("/proc/self/status") as f:
        print("host ignores", *ignored_signals(f.read()))
    child = subprocess.run(["cat", "/proc/self/status"], capture_output=True, text=True,
                           timeout=30)
    print("child ignores", *ignored_signals(child.stdout))
"""


class Signals(HostCase):
    def test_failed_writes_raise_and_children_get_the_default_back(self):
        for options in [(), ("--importer",), ("--profile", "python")]:
            with self.subTest(options=options):
                result = run_code(SIGNALS, *options)
                self.assertStatus(result, 0)
                self.assertEqual(result.stdout.decode().splitlines(),
                                 ["broken pipe raised", "file too large raised True",
                                  "host ignores True True", "child ignores False False"])


# A program's view of the cycle collector from its first line: the thresholds
# and callbacks it finds, then, after `act` and 100,000 new cycles, the
# thresholds it kept and how many collections its own callback saw.
COLLECTOR_VIEW = """
    import gc, json
    found = [gc.get_threshold(), len(gc.callbacks)]
    {act}
    collections = []
    gc.callbacks.append(lambda phase, info: phase == "stop" and collections.append(phase))
    gc.collect()
    for _ in range(100000):
        cycle = []
        cycle.append(cycle)
    print(json.dumps({{"found": found, "kept": gc.get_threshold(), "collections": len(collections)}}))
"""


class Collector(HostCase):
    def test_the_program_sees_and_keeps_the_collector_as_python_gives_it(self):
        for act in ["pass", "gc.set_threshold(65536, 10, 10)",
                    "gc.set_threshold(2 * gc.get_threshold()[0], 10, 10)", "gc.callbacks.clear()"]:
            with self.subTest(act=act):
                code = textwrap.dedent(COLLECTOR_VIEW.format(act=act))
                python = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True,
                                        timeout=120)
                self.assertStatus(python, 0)
                host = run_code(code)
                self.assertStatus(host, 0)
                self.assertEqual(json.loads(host.stdout), json.loads(python.stdout))


class LauncherCopy(HostCase):
    def test_copied_launcher_runs_the_main_module_from_its_lib_folder(self):
        folder = os.path.realpath(self.temp_dir())
        launcher = os.path.join(folder, "portwick")
        shutil.copy2(LAUNCHER, launcher)
        os.makedirs(os.path.join(folder, "lib", "portwick"))
        with open(os.path.join(folder, "lib", "portwick", "__init__.py"), "w"):
            pass
        with open(os.path.join(folder, "lib", "portwick", "__main__.py"), "w") as f:
            f.write(textwrap.dedent("""
                import sys
                print(sys.executable, sys._MEIPASS, sys.frozen, sys.argv[1:])
                sys.exit(3)
            """))
        result = subprocess.run([launcher, "--minimised", "x"], capture_output=True, timeout=120)
        self.assertStatus(result, 3)
        self.assertEqual(result.stdout.decode().split(),
                         [launcher, folder, "True", "['--minimised',", "'x']"])

    def test_launcher_without_main_module_reports_python_error(self):
        folder = os.path.realpath(self.temp_dir())
        launcher = os.path.join(folder, "portwick")
        shutil.copy2(LAUNCHER, launcher)
        result = subprocess.run([launcher], capture_output=True, timeout=120)
        self.assertStatus(result, 1)
        self.assertIn(b"No module named portwick", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
