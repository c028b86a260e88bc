"""find_resources_in_path: classification of a folder's files into typed values."""
import errno
import hashlib
import importlib.machinery
import importlib.metadata
import json
import os
import pathlib
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from vivireve_deredizi import (PythonExtensionModule, PythonModuleBytecode, PythonModuleSource,
                               PythonPackageDistributionResource, PythonPackageResource,
                               find_resources_in_path)

TAG = sys.implementation.cache_tag
EXTENSION_SUFFIXES = importlib.machinery.EXTENSION_SUFFIXES
HEADER = b"\x00" * 16


def build(root, files):
    """Writes {relative path: bytes} below root."""
    for relative, content in files.items():
        path = pathlib.Path(root, relative)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)


def describe(value):
    """A comparable summary of one typed value."""
    if isinstance(value, PythonModuleSource):
        return ("source", value.module, value.is_package)
    if isinstance(value, PythonModuleBytecode):
        return ("bytecode", value.module, value.optimize_level, value.is_package)
    if isinstance(value, PythonPackageResource):
        return ("data", value.package, value.name)
    if isinstance(value, PythonPackageDistributionResource):
        return ("dist", value.package, value.version, value.name)
    if isinstance(value, PythonExtensionModule):
        return ("extension", value.name)
    raise AssertionError(f"unexpected value {value!r}")


class ScanCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)

    def scan(self, files=None):
        if files:
            build(self.root, files)
        return [describe(value) for value in find_resources_in_path(self.root)]


class Classification(ScanCase):
    def test_example_tree_in_walk_order_with_data_last(self):
        build(self.root, {
            "pkg/__init__.py": b"",
            "pkg/mod.py": b"x = 1\n",
            f"pkg/__pycache__/mod.{TAG}.pyc": HEADER + b"code",
            "pkg/data/x.txt": b"payload",
        })
        values = find_resources_in_path(self.root)
        self.assertEqual([describe(v) for v in values], [
            ("source", "pkg", True),
            ("bytecode", "pkg.mod", 0, False),
            ("source", "pkg.mod", False),
            ("data", "pkg", "data/x.txt"),
        ])
        self.assertEqual(values[2].source, b"x = 1\n")
        self.assertEqual(values[1].bytecode, b"code")
        self.assertEqual(values[3].data, b"payload")
        self.assertEqual(repr(values[3]), '<PythonPackageResource package="pkg", path="data/x.txt">')
        # Content is read when asked for, not at the scan.
        pathlib.Path(self.root, "pkg/mod.py").write_bytes(b"x = 2\n")
        self.assertEqual(values[2].source, b"x = 2\n")

    def test_bytecode_file_names(self):
        cases = [
            (f"pkg/__pycache__/mod.{TAG}.opt-1.pyc", [("bytecode", "pkg.mod", 1, False)]),
            (f"pkg/__pycache__/mod.{TAG}.opt-2.pyc", [("bytecode", "pkg.mod", 2, False)]),
            (f"pkg/__pycache__/__init__.{TAG}.pyc", [("bytecode", "pkg", 0, True)]),
            (f"__pycache__/top.{TAG}.pyc", [("bytecode", "top", 0, False)]),
            ("pkg/__pycache__/mod.cpython-39.pyc", []),
            (f"pkg/__pycache__/mod.{TAG}.opt-3.pyc", []),
            (f"pkg/__pycache__/mod.{TAG}.opt-1.txt.pyc", []),
            ("pkg/__pycache__/mod.pyc", []),
            ("pkg/mod.pyc", []),
        ]
        for relative, expected in cases:
            with self.subTest(relative):
                with tempfile.TemporaryDirectory() as root:
                    build(root, {relative: HEADER})
                    found = [describe(v) for v in find_resources_in_path(root)]
                    self.assertEqual(found, expected)

    def test_known_packages_and_deferred_data(self):
        self.assertEqual(self.scan({
            "__init__.py": b"",
            "mod.py": b"",
            "mod/readme.txt": b"",
            "pkg/__init__.py": b"",
            "pkg/sub/__init__.py": b"",
            "pkg/sub/deep/x.bin": b"",
            "pkg/other/y.bin": b"",
            "stray/z.txt": b"",
            "top.txt": b"",
            "a.egg": b"",
            "b.pth": b"",
        }), [
            ("source", "", True),
            ("source", "mod", False),
            ("source", "pkg", True),
            ("source", "pkg.sub", True),
            ("data", "mod", "readme.txt"),
            ("data", "pkg", "other/y.bin"),
            ("data", "pkg.sub", "deep/x.bin"),
        ])

    def test_data_attributed_whatever_the_walk_order(self):
        # "a" sorts before "z": the data is met before the module naming its package.
        self.assertEqual(self.scan({"zz/a/data.txt": b"", "zz/z.py": b""}),
                         [("source", "zz.z", False), ("data", "zz", "a/data.txt")])

    def test_extension_modules_take_the_first_suffix_in_list_order(self):
        self.assertEqual(EXTENSION_SUFFIXES[-1], ".so")
        files = {f"pkg/_speed{suffix}": b"" for suffix in EXTENSION_SUFFIXES}
        files[f"pkg/__init__{EXTENSION_SUFFIXES[0]}"] = b""
        found = self.scan(files)
        expected = [("extension", "pkg._speed")] * len(EXTENSION_SUFFIXES)
        expected.insert(0, ("extension", "pkg"))
        self.assertEqual(sorted(found), sorted(expected))
        values = find_resources_in_path(self.root)
        self.assertEqual(repr(values[0]), '<PythonExtensionModule module="pkg">')

    def test_arguments_accepted_as_path_likes(self):
        build(self.root, {"m.py": b""})
        for argument in (self.root, os.fsencode(self.root), pathlib.Path(self.root)):
            with self.subTest(argument=argument):
                self.assertEqual([describe(v) for v in find_resources_in_path(path=argument)],
                                 [("source", "m", False)])

    def test_empty_folder(self):
        self.assertEqual(find_resources_in_path(self.root), [])


METADATA = b"Metadata-Version: 2.1\nName: foo\nVersion: 1.0\n\nLong description\n"


class DistributionMetadata(ScanCase):
    def test_every_file_of_a_dist_info_folder(self):
        self.assertEqual(self.scan({
            "foo-1.0.dist-info/METADATA": METADATA,
            "foo-1.0.dist-info/RECORD": b"",
            "foo-1.0.dist-info/licenses/LICENSE": b"",
            "foo-1.0.egg-info/PKG-INFO": b"Name: foo-egg\r\nVersion: 2\r\n",
            "foo-1.0.egg-info/top_level.txt": b"",
            # Lines ended by CR alone, as old Mac tools wrote them.
            "old-1.dist-info/METADATA": b"Name: old\rVersion: 1\r\rLong description\r",
        }), [
            ("dist", "foo", "1.0", "METADATA"),
            ("dist", "foo", "1.0", "RECORD"),
            ("dist", "foo", "1.0", "licenses/LICENSE"),
            ("dist", "foo-egg", "2", "PKG-INFO"),
            ("dist", "foo-egg", "2", "top_level.txt"),
            ("dist", "old", "1", "METADATA"),
        ])
        value = find_resources_in_path(self.root)[0]
        self.assertEqual(value.data, METADATA)
        self.assertEqual(repr(value),
                         '<PythonPackageDistributionResource package="foo", path="METADATA">')

    def test_unusable_metadata_makes_the_folder_yield_nothing(self):
        for metadata in [b"Name: foo\n",                   # no Version
                         b"name: foo\nVersion: 1.0\n",     # names are case-sensitive
                         b" folded\nName: foo\nVersion: 1\n",  # does not parse
                         None,                              # no METADATA at all
                         "fifo"]:                           # never read: it would block
            with self.subTest(metadata=metadata):
                with tempfile.TemporaryDirectory() as root:
                    files = {"foo.dist-info/RECORD": b""}
                    if isinstance(metadata, bytes):
                        files["foo.dist-info/METADATA"] = metadata
                    build(root, files)
                    if metadata == "fifo":
                        os.mkfifo(os.path.join(root, "foo.dist-info", "METADATA"))
                    self.assertEqual(find_resources_in_path(root), [])

    def test_only_the_header_block_of_a_terabyte_metadata_is_read(self):
        # Sparse files: a header block before a terabyte of body, and a
        # terabyte with no header block at all.
        build(self.root, {"a-1.dist-info/METADATA": METADATA, "a-1.dist-info/RECORD": b"",
                          "b-1.dist-info/METADATA": b"", "b-1.dist-info/RECORD": b""})
        for folder in ("a-1.dist-info", "b-1.dist-info"):
            os.truncate(os.path.join(self.root, folder, "METADATA"), 1 << 40)
        self.assertEqual(self.scan(), [("dist", "foo", "1.0", "METADATA"),
                                       ("dist", "foo", "1.0", "RECORD")])

    def test_header_blocks_end_where_importlib_metadata_ends_them(self):
        # The distribution the scanner collects is the one importlib.metadata
        # reads from the same file at run time, through Python's email parser.
        for metadata, version in [
                (b"From nobody Mon Jan  1 00:00:00 2024\nName: foo\nVersion: 1.0\n\nbody\n", "1.0"),
                (b": x\n folded\nName: foo\nVersion: 1.0\n", "1.0"),  # a header without a name
                (b"Name: foo\nN\xc3\xa4me: x\nVersion: 1.0\n", None),  # the body starts at "N\xe4me"
                (b"Name: foo\nFrom x\nVersion: 1.0\n", "1.0"),
                (b"Name: foo\nX\x7fY: 1\nVersion: 1.0\n", None),
        ]:
            with self.subTest(metadata=metadata), tempfile.TemporaryDirectory() as root:
                build(root, {"foo.dist-info/METADATA": metadata})
                read = importlib.metadata.PathDistribution(
                    pathlib.Path(root, "foo.dist-info")).metadata
                self.assertEqual((read["Name"], read["Version"]), ("foo", version))
                self.assertEqual([describe(value) for value in find_resources_in_path(root)],
                                 [("dist", "foo", version, "METADATA")] if version else [])

    def test_encoded_words_and_latin1_values(self):
        self.assertEqual(self.scan({
            "a.dist-info/METADATA": b"Name: =?utf-8?q?caf=C3=A9?=\nVersion: 1\n",
            "b.dist-info/METADATA": b"Name: na\xefve\nVersion: 1\n",
        }), [("dist", "caf\xe9", "1", "METADATA"), ("dist", "na\xefve", "1", "METADATA")])


class SitePackagesAndEggs(ScanCase):
    def test_site_packages_and_egg_folders_are_module_roots(self):
        self.assertEqual(self.scan({
            "site-packages/foo/__init__.py": b"",
            "site-packages/foo.dist-info/METADATA": METADATA,
            "site-packages/bar-1.0.egg/bar/__init__.py": b"",
            "site-packages/bar-1.0.egg/bar/x.dat": b"",
            "lib/foo-1.0.egg/foo/bar.py": b"",
            "lib/foo-1.0.egg/EGG-INFO/PKG-INFO": METADATA,
            "lib/foo-1.0.egg/EGG-INFO/top_level.txt": b"",
            "site-packages/x.egg": b"",
            "site-packages/x.pth": b"",
        }), [
            ("source", "foo.bar", False),
            ("source", "bar", True),
            ("source", "foo", True),
            ("data", "bar", "x.dat"),
        ])

    def test_plain_file_named_site_packages(self):
        self.assertEqual(self.scan({"site-packages": b""}), [])


# Swaps tree/pkg (below the working folder) for a link to ../outside and back,
# for as long as it lives; says "swapping" once it has begun.
SWAP_FOLDER_AND_LINK = r"""
import os
os.rename("tree/pkg", "held")
print("swapping", flush=True)
while True:
    os.symlink("../outside", "tree/pkg")
    os.unlink("tree/pkg")
    os.rename("held", "tree/pkg")
    os.rename("tree/pkg", "held")
"""


class WalkOnLinux(ScanCase):
    def test_links_and_special_files(self):
        build(self.root, {"pkg/__init__.py": b"", "pkg/mod.py": b"", "real.py": b"real"})
        os.symlink(os.path.join(self.root, "pkg"), os.path.join(self.root, "alias"))
        os.symlink("real.py", os.path.join(self.root, "linked.py"))
        os.symlink("missing.py", os.path.join(self.root, "dangling.py"))
        os.mkfifo(os.path.join(self.root, "pkg", "fifo.py"))
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(os.path.join(self.root, "pkg", "sock.py"))
            values = find_resources_in_path(self.root)
        self.assertEqual([describe(v) for v in values], [
            ("source", "dangling", False),
            ("source", "linked", False),
            ("source", "pkg", True),
            ("source", "pkg.mod", False),
            ("source", "real", False),
        ])
        self.assertEqual(values[1].source, b"real")
        with self.assertRaises(ValueError) as caught:
            values[0].source
        self.assertEqual(str(caught.exception), "error resolving source code")

    def test_folder_swapped_for_a_link_is_never_followed(self):
        # Another process swaps tree/pkg between a folder and a link to a
        # folder outside the tree while the scans run. The swapper is one
        # process that starts nothing, so once it is killed and reaped no
        # rename is left to race the removal of the folder.
        build(self.root, {"tree/pkg/mod.py": b"", "outside/evil.py": b""})
        swapper = subprocess.Popen([sys.executable, "--run-command", SWAP_FOLDER_AND_LINK],
                                   cwd=self.root, stdout=subprocess.PIPE, text=True)
        self.addCleanup(swapper.stdout.close)
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.kill)
        self.assertEqual(swapper.stdout.readline(), "swapping\n")
        folder_seen = (("source", "pkg.mod", False),)
        outcomes = {(): 0, folder_seen: 0}
        # Scans until each side of the swap has been met often enough that
        # many scans met a swap midway; the cap only ends a broken run.
        for _ in range(200_000):
            found = tuple(describe(v) for v in find_resources_in_path(
                os.path.join(self.root, "tree")))
            self.assertIn(found, outcomes)
            outcomes[found] += 1
            if min(outcomes.values()) >= 500:
                break
        self.assertIsNone(swapper.poll(), "the swapper stopped")
        self.assertGreaterEqual(min(outcomes.values()), 500, outcomes)

    def test_folder_given_by_a_link_is_scanned(self):
        build(self.root, {"tree/m.py": b""})
        link = os.path.join(self.root, "link")
        os.symlink("tree", link)
        self.assertEqual([describe(v) for v in find_resources_in_path(link)],
                         [("source", "m", False)])

    def test_name_that_is_not_utf8_is_refused_with_its_path(self):
        build(self.root, {"ok.py": b""})
        for name in [b"\xff.py", b"pkg/caf\xe9/x.txt"]:
            with self.subTest(name=name):
                path = os.path.join(os.fsencode(self.root), name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                open(path, "wb").close()
                with self.assertRaises(ValueError) as caught:
                    find_resources_in_path(self.root)
                escaped = self.root + "/" + name.decode("ascii", "backslashreplace")
                self.assertEqual(str(caught.exception), "could not convert path to str: " + escaped)
                os.remove(path)

    def test_folders_deeper_than_path_max(self):
        # Made folder by folder from a descriptor: no single path reaches them.
        name = "d" * 200
        folder = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(40):
            os.mkdir(name, dir_fd=folder)
            deeper = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = deeper
        for file_name, content in [("__init__.py", b"deep = 1\n"), ("x.txt", b"data")]:
            file = os.open(file_name, os.O_WRONLY | os.O_CREAT, dir_fd=folder)
            os.write(file, content)
            os.close(file)
        os.close(folder)
        self.addCleanup(subprocess.run, ["rm", "-rf", os.path.join(self.root, name)], check=True)
        values = find_resources_in_path(self.root)
        package = ".".join([name] * 40)
        self.assertEqual([describe(v) for v in values],
                         [("source", package, True), ("data", package, "x.txt")])
        self.assertEqual((values[0].source, values[1].data), (b"deep = 1\n", b"data"))


# Scans each folder named on the command line and prints, per folder, the
# number of files found and a digest of their sorted relative paths, or the
# scan's error.
SCAN_DIGESTS = r"""
import hashlib, json, sys
from vivireve_deredizi import find_resources_in_path
digests = {}
for root in sys.argv[1:]:
    try:
        found = find_resources_in_path(root)
    except ValueError as error:
        digests[root] = str(error)
        continue
    paths = sorted(value.module.replace(".", "/") + ".py" for value in found)
    digests[root] = [len(paths), hashlib.sha256("\n".join(paths).encode()).hexdigest()]
print(json.dumps(digests))
"""


def chain(root, depth, before, after):
    """A chain of `depth` folders "m" below root with b.py at its bottom; the
    levels (0 is root) for which before(level) holds get a.py, which is
    listed before the chain's folder, those for which after(level) holds get
    z.py, listed after it."""
    def touch(name):
        os.close(os.open(name, os.O_WRONLY | os.O_CREAT, dir_fd=folder))

    folder = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(depth + 1):
        for name, wanted in (("a.py", before), ("z.py", after)):
            if wanted(level):
                touch(name)
        if level < depth:
            os.mkdir("m", dir_fd=folder)
            deeper = os.open("m", os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = deeper
    touch("b.py")
    os.close(folder)


def remove_chain(root):
    """Removes a tree made by chain(), lifting each folder of the chain next
    to the root before removing it: no path grows deep (rm -rf takes seconds
    over deep chains)."""
    folder, lifted = root, root + ".lifted"
    while True:
        names = os.listdir(folder)
        for name in names:
            if name != "m":
                os.remove(os.path.join(folder, name))
        if "m" not in names:
            os.rmdir(folder)
            return
        os.rename(os.path.join(folder, "m"), lifted)
        os.rmdir(folder)
        os.rename(lifted, folder)


def walked_digest(root):
    paths = sorted(os.path.relpath(os.path.join(folder, name), root)
                   for folder, _, files in os.walk(root) for name in files)
    return [len(paths), hashlib.sha256("\n".join(paths).encode()).hexdigest()]


class DeepTrees(unittest.TestCase):
    """Trees deeper than the walk keeps descriptors for, of every shape, list
    what os.walk lists, also when few descriptors are allowed."""

    SHAPES = {
        "bottom only": (lambda level: False, lambda level: False),
        "after at the root": (lambda level: False, lambda level: level == 0),
        "before at every level": (lambda level: True, lambda level: False),
        "after at every level": (lambda level: False, lambda level: True),
        "after at every 10th": (lambda level: False, lambda level: level % 10 == 0),
        "before every 3rd, after every 7th": (lambda level: level % 3 == 0,
                                              lambda level: level % 7 == 0),
    }
    DEPTHS = (63, 64, 65, 66, 150, 2000)

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.trees = {}
        for index, (shape, (before, after)) in enumerate(cls.SHAPES.items()):
            for depth in cls.DEPTHS:
                root = os.path.join(cls.work, f"{index}-{depth}")
                os.mkdir(root)
                chain(root, depth, before, after)
                cls.trees[root] = (shape, depth)
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(10_000)  # os.walk recurses once per folder
        try:
            cls.expected = {root: walked_digest(root) for root in cls.trees}
        finally:
            sys.setrecursionlimit(limit)

    @classmethod
    def tearDownClass(cls):
        for root in cls.trees:
            remove_chain(root)
        os.rmdir(cls.work)

    def test_every_shape_and_depth_lists_what_os_walk_lists(self):
        for descriptors in (None, 16, 32, 64):
            with self.subTest(descriptors=descriptors):
                def limit_descriptors():
                    if descriptors is not None:
                        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, hard))

                child = subprocess.run(
                    [sys.executable, "--builtin", "vivireve_deredizi", "--run-command",
                     SCAN_DIGESTS, "--", *self.trees],
                    preexec_fn=limit_descriptors, capture_output=True, text=True, timeout=120)
                self.assertEqual(child.returncode, 0, child.stderr[-2000:])
                found = json.loads(child.stdout)
                wrong = [(*self.trees[root], found[root]) for root in self.trees
                         if found[root] != self.expected[root]]
                self.assertEqual(wrong, [])


# Reads every file-backed value of a scan and adds it to an in-memory
# collector, reporting what each step raised.
HUGE_FILES_CHECK = r"""
import json, os
from vivireve_deredizi import RavevavoResourceCollector, find_resources_in_path
report = []
for value in find_resources_in_path(os.environ["SCAN_ROOT"]):
    outcome = [type(value).__name__]
    for attribute in ("source", "bytecode", "data"):
        if attribute in dir(type(value)):
            try:
                outcome.append(len(getattr(value, attribute)))
            except ValueError as error:
                outcome.append(str(error))
    try:
        RavevavoResourceCollector(["in-memory"]).add_in_memory(value)
        outcome.append("added")
    except ValueError as error:
        outcome.append("ValueError: " + str(error).splitlines()[-1].split(": ")[-1])
    report.append(outcome)
print(json.dumps(report))
"""


def under_address_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def resident_bytes(pid):
    """The process's resident memory now; 0 once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except FileNotFoundError:
        pass
    return 0


class HugeFiles(ScanCase):
    # Far below what reading any of the files whole would take.
    RESIDENT_LIMIT = 1 << 30

    @unittest.skipIf(under_address_sanitizer(),
                     "AddressSanitizer ends the process on any failed allocation")
    def test_files_larger_than_memory_are_errors_of_their_own(self):
        # Sparse files of a terabyte. A file's size is reserved before it is
        # read, so each fails at once, whether an address-space limit or the
        # system's memory refuses the reservation, and nothing grows.
        files = ["foo-1.0.dist-info/METADATA", "pkg/big.py", f"pkg/__pycache__/big.{TAG}.pyc",
                 "pkg/blob.bin", f"pkg/_fast{EXTENSION_SUFFIXES[0]}"]
        build(self.root, {"foo-1.0.dist-info/RECORD": b"", "pkg/__init__.py": b""})
        for relative in files:
            path = pathlib.Path(self.root, relative)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.touch()
            os.truncate(path, 1 << 40)
        no_memory = "ValueError: " + os.strerror(errno.ENOMEM)
        expected = [
            ["PythonModuleSource", 0, "added"],
            ["PythonModuleBytecode", "error resolving bytecode", no_memory],
            ["PythonExtensionModule", no_memory],
            ["PythonModuleSource", "error resolving source code", "added"],
            ["PythonPackageResource", "error resolving data", "added"],
        ]
        for address_limit in (512 << 20, None):
            with self.subTest(address_limit=address_limit):
                def limit_memory():
                    if address_limit is not None:
                        resource.setrlimit(resource.RLIMIT_AS, (address_limit, address_limit))

                child = subprocess.Popen(
                    [sys.executable, "--builtin", "vivireve_deredizi", "--run-command",
                     HUGE_FILES_CHECK],
                    env=dict(os.environ, SCAN_ROOT=self.root), preexec_fn=limit_memory,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                # Watched rather than limited: a child that grows is stopped
                # long before it could take the machine's memory.
                peak = 0
                deadline = time.monotonic() + 120
                while child.poll() is None and time.monotonic() < deadline:
                    peak = max(peak, resident_bytes(child.pid))
                    if peak > self.RESIDENT_LIMIT:
                        break
                    time.sleep(0.01)
                if child.poll() is None:
                    child.kill()
                out, err = child.communicate()
                self.assertLessEqual(peak, self.RESIDENT_LIMIT, "the child grew")
                self.assertEqual(child.returncode, 0, err)
                self.assertEqual(json.loads(out), expected)


class Failures(ScanCase):
    def test_not_a_directory(self):
        file = os.path.join(self.root, "file.py")
        build(self.root, {"file.py": b""})
        for path in [file, os.path.join(self.root, "missing")]:
            with self.subTest(path=path):
                with self.assertRaises(ValueError) as caught:
                    find_resources_in_path(path)
                self.assertEqual(str(caught.exception), "path is not a directory: " + path)
        with self.assertRaises(ValueError) as caught:
            find_resources_in_path(self.root + "\0/ignored")
        self.assertEqual(str(caught.exception), "embedded null byte")

    def test_suffixes_and_cache_tag_are_read_from_the_interpreter_at_each_call(self):
        build(self.root, {"m.pyd": b"", "__pycache__/m.other-1.pyc": HEADER})
        machinery = importlib.machinery
        saved = machinery.EXTENSION_SUFFIXES, sys.implementation.cache_tag
        try:
            machinery.EXTENSION_SUFFIXES = [".pyd"]
            sys.implementation.cache_tag = "other-1"
            self.assertEqual([describe(v) for v in find_resources_in_path(self.root)],
                             [("bytecode", "m", 0, False), ("extension", "m")])
            cases = [
                ("EXTENSION_SUFFIXES", ".pyd", ValueError, None),
                ("DEBUG_BYTECODE_SUFFIXES", None, TypeError,
                 "'NoneType' object cannot be converted to 'Sequence'"),
                ("cache_tag", None, TypeError,
                 "'NoneType' object cannot be converted to 'PyString'"),
            ]
            for name, value, error, message in cases:
                with self.subTest(name):
                    owner = sys.implementation if name == "cache_tag" else machinery
                    kept = getattr(owner, name)
                    setattr(owner, name, value)
                    try:
                        with self.assertRaises(error) as caught:
                            find_resources_in_path(self.root)
                    finally:
                        setattr(owner, name, kept)
                    if message is not None:
                        self.assertEqual(str(caught.exception), message)
        finally:
            machinery.EXTENSION_SUFFIXES, sys.implementation.cache_tag = saved
        self.assertEqual(find_resources_in_path(self.root), [])

    def test_argument_that_is_no_path(self):
        with self.assertRaises(TypeError):
            find_resources_in_path(3)

    def test_folder_that_cannot_be_listed_is_named_with_the_system_error(self):
        build(self.root, {"a/" * 30 + "m.py": b""})
        if os.geteuid() == 0:
            # Root lists any folder; running out of descriptors fails the
            # same way when the walk holds none it could give back: one left
            # opens the root, and none is left to list it.
            limits = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 8,
                                                        limits[1]))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, limits)
            taken = []
            self.addCleanup(lambda: [os.close(fd) for fd in taken])
            with self.assertRaises(OSError):
                while True:
                    taken.append(os.open(os.devnull, os.O_RDONLY))
            os.close(taken.pop())
            prefix = "error scanning filesystem: resolving directory entry: listing " + self.root
            error = os.strerror(errno.EMFILE) + f" (os error {errno.EMFILE})"
        else:
            locked = os.path.join(self.root, "a")
            os.chmod(locked, 0)
            self.addCleanup(os.chmod, locked, 0o755)
            prefix = f"error scanning filesystem: resolving directory entry: listing {locked}"
            error = os.strerror(errno.EACCES) + f" (os error {errno.EACCES})"
        with self.assertRaises(ValueError) as caught:
            find_resources_in_path(self.root)
        message = str(caught.exception)
        self.assertTrue(message.startswith(prefix), message)
        self.assertTrue(message.endswith(": " + error), message)


if __name__ == "__main__":
    unittest.main()
