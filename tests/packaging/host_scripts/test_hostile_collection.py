"""Collecting under hostile names and with misbehaving compiler children.

Run in the test host with the interpreter under test (a real compiler) as the
one argument. Cases that could hang the host run in a child host with a
time-out.
"""
import importlib.util
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from vivireve_deredizi import RavevavoResourceCollector, find_resources_in_path

PYTHON = sys.argv[1]
HOST = sys.executable


def write_program(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return str(path)


def is_gone(pid):
    """Whether the process has ended (a zombie nobody reaped counts)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_gone(pid, seconds=5.0):
    end = time.monotonic() + seconds
    while not is_gone(pid) and time.monotonic() < end:
        time.sleep(0.05)
    return is_gone(pid)


class Folder(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.folder = pathlib.Path(directory.name)


class InstallPaths(Folder):
    """Every install path is relative, below its prefix, names a file, and is
    given to one resource only."""

    def scanned(self):
        tree = self.folder / "tree"
        for relative in ("a..b.py", "a/__init__.py", "pkg/__init__.py", "pkg/mod.py",
                         "pkg/data.txt"):
            (tree / relative).parent.mkdir(parents=True, exist_ok=True)
            (tree / relative).write_text("VALUE = %r\n" % relative)
        return {(type(value).__name__, getattr(value, "package", None),
                 getattr(value, "module", None) or value.name): value
                for value in find_resources_in_path(str(tree))}

    def test_refused_names_and_prefixes(self):
        values = self.scanned()
        source = values[("PythonModuleSource", None, "pkg.mod")]
        data = values[("PythonPackageResource", "pkg", "data.txt")]

        module_name = "invalid module name for install path"
        resource_name = "invalid resource name for install path"
        prefix_error = "invalid prefix for install path"
        cases = [
            ("scanned a..b", "lib", (values[("PythonModuleSource", None, "a..b")], {}),
             module_name),
            ("leading dot", "lib", (source, dict(module=".a")), module_name),
            ("trailing dot", "lib", (source, dict(module="a.")), module_name),
            ("empty module", "lib", (source, dict(module="")), module_name),
            ("absolute data, empty package", "",
             (data, dict(package="", name="/tmp/escaped")), module_name),
            ("empty data name", "lib", (data, dict(package="pkg", name="")), resource_name),
            ("dot data name", "lib", (data, dict(name=".")), resource_name),
            ("folder data name", "lib", (data, dict(name="sub/")), resource_name),
            ("backslash traversal", "lib", (data, dict(name="..\\..\\x")), resource_name),
            ("slash traversal", "lib", (data, dict(name="sub/../../x")), resource_name),
            ("absolute prefix", "/tmp", (data, dict(name="data.txt")), prefix_error),
            ("prefix leaving", "lib/../..", (data, dict(name="data.txt")), prefix_error),
            ("backslash prefix leaving", "..\\lib", (data, dict(name="data.txt")),
             prefix_error),
            ("absolute prefix for a module", "/tmp", (source, dict(module="pkg.mod")),
             prefix_error),
        ]
        for what, prefix, (value, fields), message in cases:
            with self.subTest(what):
                for field, text in fields.items():
                    setattr(value, field, text)
                collector = RavevavoResourceCollector(["filesystem-relative"])
                with self.assertRaises(ValueError) as raised:
                    collector.add_filesystem_relative(prefix, value)
                self.assertIn(message, str(raised.exception))

    def test_two_resources_with_one_install_path_are_refused(self):
        # Two files at one path, or a file where another resource's file needs
        # a folder, in either order of the resources' names.
        cases = [
            ("two files", "lib/.", "mod.py", "pkg.mod", False,
             'resources "pkg" and "pkg.mod" have the same install path lib/pkg/mod.py'),
            ("data x beside sub-package pkg.x", "lib", "x", "pkg.x", True,
             'resources "pkg" and "pkg.x" need lib/pkg/x as a file and as a folder'),
            ("data below a module's file", "lib", "mod.py/inner.txt", "pkg.mod", False,
             'resources "pkg" and "pkg.mod" need lib/pkg/mod.py as a folder and as a file'),
        ]
        for what, data_prefix, data_name, module, is_package, message in cases:
            with self.subTest(what):
                values = self.scanned()
                source = values[("PythonModuleSource", None, "pkg.mod")]
                source.module, source.is_package = module, is_package
                clash = values[("PythonPackageResource", "pkg", "data.txt")]
                clash.name = data_name
                collector = RavevavoResourceCollector(["filesystem-relative"])
                collector.add_filesystem_relative("lib", source)
                collector.add_filesystem_relative(data_prefix, clash)
                with self.assertRaises(ValueError) as raised:
                    collector.ravevavize(PYTHON)
                text = str(raised.exception)
                self.assertTrue(text.startswith("error ravevavizing: "), text)
                self.assertIn(message, text)

    def test_sound_names_install_below_the_prefix(self):
        values = self.scanned()
        collector = RavevavoResourceCollector(["filesystem-relative"])
        for key, value in values.items():
            if key[2] != "a..b":
                collector.add_filesystem_relative("lib", value)
        _, files = collector.ravevavize(PYTHON)
        paths = sorted(str(path) for path, _, _ in files)
        self.assertEqual(paths, ["lib/a/__init__.py", "lib/pkg/__init__.py", "lib/pkg/data.txt",
                                 "lib/pkg/mod.py"])
        # A leading "/" in a data name stays below the package, also without
        # a prefix.
        data = values[("PythonPackageResource", "pkg", "data.txt")]
        data.name = "/top.txt"
        collector = RavevavoResourceCollector(["filesystem-relative"])
        collector.add_filesystem_relative("", data)
        _, files = collector.ravevavize(PYTHON)
        self.assertEqual([path for path, _, _ in files], [pathlib.Path("pkg/top.txt")])


class CompilerChild(Folder):
    def test_nul_in_python_exe_is_refused(self):
        collector = RavevavoResourceCollector(["in-memory"])
        for python_exe in (PYTHON + "\0junk", os.fsencode(PYTHON) + b"\0junk"):
            with self.subTest(python_exe=python_exe):
                with self.assertRaises(ValueError) as raised:
                    collector.ravevavize(python_exe)
                self.assertEqual(str(raised.exception), "embedded null byte")

    def test_compiler_of_another_version_is_refused(self):
        running = int.from_bytes(importlib.util.MAGIC_NUMBER[:2], "little")
        other = 3000 if running != 3000 else 3001
        # The real compiler script, in an interpreter that calls its bytecode
        # another version's.
        program = write_program(self.folder / "other-python", (
            "#!/bin/sh\n"
            "exec '%s' -c 'import importlib._bootstrap_external as b, runpy, sys\n"
            "b.MAGIC_NUMBER = (%d).to_bytes(2, \"little\") + b\"\\r\\n\"\n"
            "runpy.run_path(sys.argv[1], run_name=\"__main__\")' \"$@\"\n") % (PYTHON, other))
        collector = RavevavoResourceCollector(["in-memory"])
        with self.assertRaises(ValueError) as raised:
            collector.ravevavize(program)
        self.assertEqual(
            str(raised.exception),
            "error constructing bytecode compiler: the bytecode magic number of %s is %d, not "
            "the running interpreter's %d: its bytecode would not load here; python_exe must "
            "name an interpreter of the running version" % (program, other, running))

    def test_ctrl_c_reaches_the_caller_and_ends_the_compiler_group(self):
        # A wrapper that starts a program of its own and never answers.
        pid_file = self.folder / "sleep.pid"
        program = write_program(self.folder / "hanging-python",
                                "#!/bin/sh\nsleep 1000 &\necho $! > '%s'\nwait\n" % pid_file)
        # The handler CPython's own main installs (a child of ctest may start
        # with SIGINT ignored).
        check = (
            "import signal, time\n"
            "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            "from vivireve_deredizi import RavevavoResourceCollector\n"
            "started = time.monotonic()\n"
            "try:\n"
            "    RavevavoResourceCollector(['in-memory']).ravevavize(%r)\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted after %%.1f s' %% (time.monotonic() - started))\n" % program)
        child = subprocess.Popen([HOST, "--builtin", "vivireve_deredizi", "--run-command", check],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def interrupt_once_the_compiler_runs():
            end = time.monotonic() + 30
            while not pid_file.exists() and time.monotonic() < end:
                time.sleep(0.05)
            time.sleep(0.3)
            child.send_signal(signal.SIGINT)

        sender = threading.Thread(target=interrupt_once_the_compiler_runs)
        sender.start()
        try:
            out, err = child.communicate(timeout=60)
        finally:
            child.kill()
            sender.join()
            if pid_file.exists() and not is_gone(int(pid_file.read_text())):
                os.kill(int(pid_file.read_text()), signal.SIGKILL)
        self.assertEqual((child.returncode, err), (0, ""))
        self.assertRegex(out, r"^interrupted after \d+\.\d s\n$")
        self.assertLess(float(out.split()[2]), 10)
        self.assertTrue(wait_gone(int(pid_file.read_text())), "the wrapper's sleep still runs")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
