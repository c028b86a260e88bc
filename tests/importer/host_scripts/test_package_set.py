"""One package set from files and from blobs made by the system's own pipeline.

A small tree (a package with data in folders and a dist-info without
top_level.txt, a single-module distribution with an egg-info beside its
module, a distribution whose name has a hyphen, distributions whose names
hold dots, one whose METADATA is taken away once packed) is scanned
(find_resources_in_path), collected in memory or filesystem-relative below
"lib", compiled with the interpreter under test (the first argument), indexed
and serialised. The same calls of importlib.resources, importlib.metadata,
pkgutil, inspect and pkg_resources (package_set_probe.py) then run in the
interpreter under test over the tree on sys.path, and in a fresh test host
over each blob (with the installed "lib" on sys.path, as in the product). Every answer must be equal, except the rows listed below with
the reason they differ and the answer the blob gives.
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

from vivireve_deredizi import RavevavoFinder, RavevavoResourceCollector, find_resources_in_path

PYTHON = sys.argv[1]
HOST = sys.executable
PROBE = pathlib.Path(__file__).with_name("package_set_probe.py")
EGG_INFO = f"single-2.0-py{sys.version_info[0]}.{sys.version_info[1]}.egg-info"

TREE = {
    "setpkg/__init__.py": "",
    "setpkg/mod.py": "def fails():\n    raise RuntimeError('fails')\n",
    "setpkg/top.txt": "top\n",
    "setpkg/data/a.txt": "a\n",
    "setpkg/data/deep/b.txt": "b\n",
    "setpkg/sub/__init__.py": "",
    "setpkg/sub/leaf.txt": "leaf\n",
    "setpkg-1.0.dist-info/METADATA":
        "Metadata-Version: 2.1\nName: setpkg\nVersion: 1.0\nSummary: A set\n"
        "Provides-Extra: x\nRequires-Dist: dep-a\nRequires-Dist: dep-b; extra == \"x\"\n",
    "setpkg-1.0.dist-info/RECORD":
        "setpkg/__init__.py,sha256=47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU,0\n"
        "setpkg/mod.py,,\nsetpkg/top.txt,,\nsetpkg-1.0.dist-info/METADATA,,\n"
        "setpkg-1.0.dist-info/RECORD,,\n",
    "setpkg-1.0.dist-info/entry_points.txt": "[setpkg.plugins]\nfirst = setpkg.mod:fails\n",
    "single.py": "VALUE = 1\n",
    f"{EGG_INFO}/PKG-INFO": "Metadata-Version: 1.1\nName: single\nVersion: 2.0\n",
    f"{EGG_INFO}/SOURCES.txt": "single.py\nsetup.py\n",
    f"{EGG_INFO}/top_level.txt": "single\n",
    f"{EGG_INFO}/requires.txt": "dep-c\n",
    "my_dist-0.5.dist-info/METADATA": "Metadata-Version: 2.1\nName: my-dist\nVersion: 0.5\n",
    # Names whose dots separate no packages.
    "zz_dotted/__init__.py": "def main():\n    pass\n",
    "zz.dotted-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: zz.dotted\nVersion: 1.0\n",
    "zz.dotted-1.0.dist-info/entry_points.txt": "[my.plugins]\nfirst = zz_dotted:main\n",
    "ZZ.Upper-2.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: ZZ.Upper\nVersion: 2.0\n",
    "zz..double-3.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: zz..double\nVersion: 3.0\n",
    # Its METADATA is taken away once the blobs are made (BROKEN).
    "brokenpkg/__init__.py": "",
    "broken_dist-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: broken-dist\nVersion: 1.0\n",
    "broken_dist-1.0.dist-info/top_level.txt": "brokenpkg\n",
    "broken_dist-1.0.dist-info/RECORD": "brokenpkg/__init__.py,,\n",
}
BROKEN = "broken_dist-1.0.dist-info/METADATA"

NO_FILE = "modules served from memory have no __file__ (as CPython's frozen modules)"
NOT_ON_DISK = "files of a distribution held in memory lie at the executable's path, not on disk"
SUB_PACKAGE = "a sub-package's files belong to its own record, not to its parent's data"
KEPT_IN_MEMORY = "the blob holds the METADATA taken away from the files"

# Row -> (reason, the blob's answer), per placement.
IN_MEMORY = {
    "resources.files.iterdir": (SUB_PACKAGE, ["data", "top.txt"]),
    "resources.files.subpackage": ("modules are no package data", ["leaf.txt"]),
    "metadata.files.read": (NOT_ON_DISK, "raises NotADirectoryError"),
    "pkgutil.get_data": (NO_FILE + "; pkgutil answers None", None),
    "inspect.getfile.is_file": (NO_FILE, "raises TypeError"),
    "inspect.traceback_file": (NO_FILE, False),
    "inspect.code_file_matches": (NO_FILE, "raises AttributeError"),
    "loader.get_data": (NO_FILE, "raises AttributeError"),
    "loader.get_data.own_source": (NO_FILE, "raises AttributeError"),
    "loader.get_data.dotdot": (NO_FILE, "raises AttributeError"),
    "loader.get_data.missing": (NO_FILE, "raises AttributeError"),
    "metadata.broken": (KEPT_IN_MEMORY, []),
    "metadata.packages_distributions.broken": (KEPT_IN_MEMORY, ["broken-dist"]),
    "pkg_resources.location_on_path": ("the distributions lie at the executable's path, which "
                                       "is no sys.path entry", False),
}
if sys.version_info < (3, 11):
    IN_MEMORY["resources.contents"] = (
        "3.10 lists the reader's contents(): every data name with its folders, of both maps",
        ["data/a.txt", "data/deep/b.txt", "top.txt"])
else:
    IN_MEMORY["resources.contents"] = (SUB_PACKAGE, ["data", "top.txt"])
FILESYSTEM_RELATIVE = {
    "resources.files.iterdir": IN_MEMORY["resources.files.iterdir"],
    "resources.files.subpackage": IN_MEMORY["resources.files.subpackage"],
    "resources.contents": IN_MEMORY.get("resources.contents"),
}
FILESYSTEM_RELATIVE = {row: value for row, value in FILESYSTEM_RELATIVE.items() if value}


def run(arguments):
    done = subprocess.run(arguments, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"{arguments} failed with {done.returncode}:\n{done.stderr}")
    return json.loads(done.stdout)


def pkg_resources_folder():
    code = "import os, pkg_resources; print(os.path.dirname(os.path.dirname(pkg_resources.__file__)))"
    return subprocess.run([PYTHON, "-I", "-c", code], capture_output=True, text=True,
                          check=True, timeout=60).stdout.strip()


class PackageSet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        directory = tempfile.TemporaryDirectory()
        cls.addClassCleanup(directory.cleanup)
        cls.folder = pathlib.Path(directory.name)
        cls.tree = cls.folder / "tree"
        for relative, text in TREE.items():
            path = cls.tree / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        cls.extra = pkg_resources_folder()
        cls.packed = {placement: cls.pack(placement)
                      for placement in ("in-memory", "filesystem-relative")}
        # One METADATA goes: removed from the tree, a folder in its place
        # beside the executable.
        (cls.tree / BROKEN).unlink()
        installed = cls.packed["filesystem-relative"][1] / "lib" / BROKEN
        installed.unlink()
        installed.mkdir()
        # -B: the tree stays as scanned.
        cls.from_files = run([PYTHON, "-I", "-B", str(PROBE), cls.extra, str(cls.tree)])

    @classmethod
    def pack(cls, placement):
        collector = RavevavoResourceCollector([placement])
        for resource in find_resources_in_path(cls.tree):
            if placement == "in-memory":
                collector.add_in_memory(resource)
            else:
                collector.add_filesystem_relative("lib", resource)
        resources, files = collector.ravevavize(PYTHON)
        install = cls.folder / placement
        for path, content, _ in files:
            (install / path).parent.mkdir(parents=True, exist_ok=True)
            (install / path).write_bytes(content)
        finder = RavevavoFinder()
        finder.add_resources(resources)
        blob = cls.folder / f"{placement}.blob"
        blob.write_bytes(finder.serialize_indexed_resources())
        return blob, install

    def compare(self, placement, expected_differences):
        blob, install = self.packed[placement]
        # Files beside the executable lie in a folder on sys.path, as the product's "lib".
        search_path = ["--search-path", str(install / "lib")] if install.exists() else []
        from_blob = run([HOST, "--importer", "--resources", str(blob), "--origin", str(install),
                         *search_path, "--run-file", str(PROBE), "--", self.extra])
        self.assertEqual(from_blob.keys(), self.from_files.keys())
        for row, files_answer in self.from_files.items():
            with self.subTest(placement=placement, row=row):
                if row in expected_differences:
                    reason, blob_answer = expected_differences[row]
                    self.assertNotEqual(files_answer, blob_answer, "no longer differs: " + reason)
                    self.assertEqual(from_blob[row], blob_answer, reason)
                else:
                    self.assertEqual(from_blob[row], files_answer)

    def test_files_answer_as_expected(self):
        # The reference itself, so that a row that fails everywhere is seen.
        answers = self.from_files
        self.assertEqual(answers["metadata.version"], ["1.0", "2.0", "0.5", "0.5"])
        self.assertEqual(answers["resources.files.folder"], ["a.txt", "deep"])
        self.assertEqual(answers["pkg_resources.requires.extra"], ["dep-a", "dep-b"])
        self.assertEqual(answers["metadata.distributions.elsewhere"], [])
        self.assertEqual(answers["inspect.traceback_file"], True)
        self.assertEqual(answers["pkg_resources.dotted.working_set"],
                         [["ZZ.Upper", "2.0"], ["zz..double", "3.0"], ["zz.dotted", "1.0"]])
        self.assertEqual(answers["pkg_resources.dotted.entry_points"],
                         [["first", "zz_dotted", "zz.dotted"]])
        self.assertEqual(answers["metadata.broken"], ["brokenpkg\n"])
        self.assertEqual(answers["pkg_resources.resource_exists"], [True, False, True, True])
        self.assertEqual(answers["resources.files.equality"], [True, True, False, True, False,
                                                               False])

    def test_in_memory(self):
        self.compare("in-memory", IN_MEMORY)

    def test_filesystem_relative(self):
        self.compare("filesystem-relative", FILESYSTEM_RELATIVE)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
