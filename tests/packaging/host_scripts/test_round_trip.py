"""The system makes its own blob: scan, collect, ravevavize, index, serialise.

A small package tree with package data and a dist-info folder is byte-compiled
by the interpreter under test (the first argument), scanned, collected in
memory or filesystem-relative, packed with that interpreter as the bytecode
compiler, added to a new finder and serialised. A fresh test host then
installs the blob as its importer's only resources and imports the package
from it.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest

from vivireve_deredizi import (RavevavoFinder, RavevavoResourceCollector,
                               find_resources_in_path)

PYTHON = sys.argv[1]
HOST = sys.executable

TREE = {
    "roundtrip_pkg/__init__.py": "from . import sub\nVALUE = 'init'\n",
    "roundtrip_pkg/mod.py": "# -*- coding: latin-1 -*-\nTEXT = '\xe9t\xe9'\n",
    "roundtrip_pkg/sub/__init__.py": "",
    "roundtrip_pkg/sub/leaf.py": "LEAF = __name__\n",
    "roundtrip_pkg/data/info.txt": "payload\n",
    "roundtrip_pkg/top.txt": "top\n",
    "roundtrip_pkg-1.2.dist-info/METADATA":
        "Metadata-Version: 2.1\nName: roundtrip-pkg\nVersion: 1.2\n",
    "roundtrip_pkg-1.2.dist-info/top_level.txt": "roundtrip_pkg\n",
}

# Runs in the fresh host; ORIGIN is where filesystem-relative files lie.
CHECK = """
import importlib.metadata, importlib.resources, os, sys, warnings
warnings.simplefilter('ignore', DeprecationWarning)
import roundtrip_pkg, roundtrip_pkg.mod, roundtrip_pkg.sub.leaf
finder = sys.meta_path[0]
assert type(finder).__name__ == "RavevavoFinder", sys.meta_path
assert roundtrip_pkg.__loader__ is finder and roundtrip_pkg.sub.leaf.__loader__ is finder
assert roundtrip_pkg.VALUE == "init" and roundtrip_pkg.sub.leaf.LEAF == "roundtrip_pkg.sub.leaf"
assert roundtrip_pkg.mod.TEXT == "\\xe9t\\xe9"
base = sys.executable if os.environ["ORIGIN"] == "" else os.path.join(os.environ["ORIGIN"], "lib")
assert finder.get_data(os.path.join(base, "roundtrip_pkg", "data", "info.txt")) == b"payload\\n"
assert importlib.resources.read_binary(roundtrip_pkg, "top.txt") == b"top\\n"
assert importlib.metadata.version("roundtrip-pkg") == "1.2"
print("round trip: ok")
"""


def write_tree(root):
    for relative, text in TREE.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode("latin-1" if "latin-1" in text else "utf-8"))
    subprocess.run([PYTHON, "-I", "-m", "compileall", "-q", str(root)], check=True, timeout=120)


def run_fresh_host(blob, origin=None):
    arguments = [HOST, "--importer", "--resources", str(blob), "--run-command", CHECK]
    if origin is not None:
        arguments[1:1] = ["--origin", str(origin)]
    environment = dict(os.environ, ORIGIN=str(origin or ""))
    return subprocess.run(arguments, capture_output=True, text=True, timeout=120, env=environment)


class RoundTrip(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.folder = pathlib.Path(directory.name)
        self.tree = self.folder / "tree"
        write_tree(self.tree)

    def pack(self, resources):
        finder = RavevavoFinder()
        finder.add_resources(resources)
        blob = self.folder / "roundtrip.blob"
        blob.write_bytes(finder.serialize_indexed_resources())
        return blob

    def test_in_memory(self):
        collector = RavevavoResourceCollector(["in-memory"])
        for resource in find_resources_in_path(self.tree):
            collector.add_in_memory(resource)
        resources, files = collector.ravevavize(PYTHON)
        self.assertEqual(files, [])
        with self.assertRaises(ChildProcessError):  # the compiler child was reaped
            os.waitpid(-1, os.WNOHANG)
        by_name = {resource.name: resource for resource in resources}
        self.assertTrue({"roundtrip_pkg", "roundtrip_pkg.mod", "roundtrip_pkg.sub",
                         "roundtrip_pkg.sub.leaf", "roundtrip-pkg"} <= set(by_name), by_name)
        self.assertIsNotNone(by_name["roundtrip_pkg.mod"].in_memory_bytecode)
        checked = run_fresh_host(self.pack(resources))
        self.assertEqual((checked.returncode, checked.stdout), (0, "round trip: ok\n"),
                         checked.stderr)

    def test_filesystem_relative(self):
        collector = RavevavoResourceCollector(["filesystem-relative"])
        for resource in find_resources_in_path(self.tree):
            collector.add_filesystem_relative("lib", resource)
        resources, files = collector.ravevavize(PYTHON)
        install = self.folder / "install"
        for path, content, executable in files:
            self.assertFalse(path.is_absolute())
            self.assertEqual(path.parts[0], "lib")
            target = install / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(content)
            target.chmod(0o755 if executable else 0o644)
        written = sorted(str(path) for path, _, _ in files)
        self.assertIn("lib/roundtrip_pkg/__init__.py", written)
        self.assertIn("lib/roundtrip_pkg/data/info.txt", written)
        self.assertIn("lib/roundtrip_pkg-1.2.dist-info/METADATA", written)
        tag = sys.implementation.cache_tag
        self.assertIn(f"lib/roundtrip_pkg/sub/__pycache__/leaf.{tag}.pyc", written)
        checked = run_fresh_host(self.pack(resources), origin=install)
        self.assertEqual((checked.returncode, checked.stdout), (0, "round trip: ok\n"),
                         checked.stderr)


class CompilerProgram(unittest.TestCase):
    def test_this_host_is_refused_at_once(self):
        collector = RavevavoResourceCollector(["in-memory"])
        for python_exe in ((), (HOST,)):
            with self.subTest(python_exe=python_exe):
                started = time.monotonic()
                with self.assertRaises(ValueError) as raised:
                    collector.ravevavize(*python_exe)
                self.assertLess(time.monotonic() - started, 1.0)
                message = str(raised.exception)
                self.assertTrue(message.startswith(
                    "error constructing bytecode compiler: spawning " + HOST), message)
                self.assertIn("python_exe", message)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
