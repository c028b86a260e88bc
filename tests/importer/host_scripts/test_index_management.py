"""Index management of RavevavoFinder: indexing blobs and tables, writing blobs.

Run inside the test host with the fixture blob's path as the one argument.
Every test works on fresh finders, never on the installed one.
"""
import errno
import importlib.util
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

import locales
from vivireve_deredizi import RavevavoFinder, RavevavoResource

FIXTURES = sys.argv[1]
with open(FIXTURES, "rb") as fixture_file:
    FIXTURE_BLOB = fixture_file.read()


def run_module(finder, name):
    spec = finder.find_spec(name, None)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def builtin_names():
    return set(sys.builtin_module_names)


class Indexing(unittest.TestCase):
    def test_index_bytes_serves_the_blob(self):
        for make in (bytes, bytearray, memoryview):
            with self.subTest(make.__name__):
                finder = RavevavoFinder()
                self.assertIsNone(finder.find_spec("fx_mem", None))
                self.assertIsNone(finder.index_bytes(make(FIXTURE_BLOB)))
                self.assertEqual(run_module(finder, "fx_mem").VALUE, "from bytecode")

    def test_indexed_buffer_is_held(self):
        data = bytearray(FIXTURE_BLOB)
        finder = RavevavoFinder()
        finder.index_bytes(data)
        with self.assertRaises(BufferError):
            data.extend(b"more")
        self.assertEqual(run_module(finder, "fx_latin").text, "\xe9t\xe9")

    def test_index_file_memory_mapped_takes_every_path_form(self):
        for path in (FIXTURES, os.fsencode(FIXTURES), pathlib.Path(FIXTURES)):
            with self.subTest(type(path).__name__):
                finder = RavevavoFinder()
                self.assertIsNone(finder.index_file_memory_mapped(path))
                self.assertEqual(run_module(finder, "fx_mem").VALUE, "from bytecode")

    def test_bad_input(self):
        with tempfile.TemporaryDirectory() as folder:
            damaged = os.path.join(folder, "damaged.blob")
            with open(damaged, "wb") as out:
                out.write(b"not a blob at all")
            cases = [
                ("index_bytes", (b"not a blob at all",), ValueError, None),
                ("index_bytes", (42,), TypeError, None),
                ("index_bytes", (), TypeError, None),
                ("index_file_memory_mapped", (damaged,), ValueError, None),
                ("index_file_memory_mapped", (os.path.join(folder, "absent"),), ValueError,
                 "error mapping %s: No such file or directory (os error 2)"
                 % os.path.join(folder, "absent")),
                ("index_file_memory_mapped", (folder,), ValueError,
                 "error mapping %s: not a regular file" % folder),
                ("index_file_memory_mapped", ("/dev/null",), ValueError,
                 "error mapping /dev/null: not a regular file"),
                ("index_file_memory_mapped", (42,), TypeError, None),
                ("serialize_indexed_resources", (1,), TypeError, None),
                ("serialize_indexed_resources", (True, None), TypeError, None),
            ]
            for method, args, error, message in cases:
                with self.subTest(method=method, args=args):
                    finder = RavevavoFinder()
                    with self.assertRaises(error) as raised:
                        getattr(finder, method)(*args)
                    if message is not None:
                        self.assertEqual(str(raised.exception), message)
            # The parser's own texts are passed on.
            with self.assertRaises(ValueError) as from_bytes:
                RavevavoFinder().index_bytes(b"not a blob at all")
            with self.assertRaises(ValueError) as from_file:
                RavevavoFinder().index_file_memory_mapped(damaged)
            self.assertEqual(str(from_bytes.exception), str(from_file.exception))

    def test_the_system_error_text_reads_as_python_reads_it_in_any_locale(self):
        # The system's message comes in the locale's encoding, translated.
        with tempfile.TemporaryDirectory() as folder:
            absent = os.path.join(folder, "absent")
            for name in ["C", "C.UTF-8", *locales.NOT_UTF_8]:
                with self.subTest(name), locales.switched(name):
                    with self.assertRaises(ValueError) as raised:
                        RavevavoFinder().index_file_memory_mapped(absent)
                    self.assertEqual(str(raised.exception), "error mapping %s: %s (os error 2)"
                                     % (absent, os.strerror(errno.ENOENT)))

    def test_paths_with_a_nul_byte_are_refused(self):
        # The part before the NUL names a file that exists: it must not be used.
        with tempfile.TemporaryDirectory() as folder:
            blob = os.path.join(folder, "good.blob")
            with open(blob, "wb") as file:
                file.write(FIXTURE_BLOB)

            def set_source(value):
                RavevavoResource().relative_path_module_source = value

            calls = [
                ("index_file_memory_mapped",
                 lambda path: RavevavoFinder().index_file_memory_mapped(path),
                 blob + "\0ignored"),
                ("index_file_memory_mapped, bytes",
                 lambda path: RavevavoFinder().index_file_memory_mapped(path),
                 os.fsencode(blob) + b"\0ignored"),
                ("relative_path_origin",
                 lambda path: RavevavoFinder(relative_path_origin=path), "lib\0junk"),
                ("relative_path_module_source", set_source, pathlib.PurePath("a\0b.py")),
                ("get_data below the origin",
                 lambda path: RavevavoFinder(relative_path_origin=folder).get_data(path),
                 blob + "\0ignored"),
            ]
            for name, call, path in calls:
                with self.subTest(name):
                    with self.assertRaises(ValueError) as caught:
                        call(path)
                    self.assertEqual(str(caught.exception), "embedded null byte")

    def test_fifo_is_refused_at_once(self):
        # In a child host: a FIFO opened for reading would block it for ever.
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "blob.fifo")
            os.mkfifo(fifo)
            check = (
                "from vivireve_deredizi import RavevavoFinder\n"
                "try:\n"
                "    RavevavoFinder().index_file_memory_mapped(%r)\n"
                "except ValueError as error:\n"
                "    print(error)\n" % fifo)
            child = subprocess.run(
                [sys.executable, "--builtin", "vivireve_deredizi", "--run-command", check],
                capture_output=True, text=True, timeout=60)
            self.assertEqual((child.returncode, child.stdout, child.stderr),
                             (0, "error mapping %s: not a regular file\n" % fifo, ""))

    def test_files_beside_the_origin_that_are_no_regular_files_are_refused_at_once(self):
        # In a child host: reading a FIFO would block it for ever.
        check = r"""
import os, sys
from vivireve_deredizi import RavevavoFinder, RavevavoResource
origin = sys.argv[1]
def resource(name, **fields):
    made = RavevavoResource()
    made.name, made.is_module = name, True
    for field, value in fields.items():
        setattr(made, field, value)
    return made
finder = RavevavoFinder(relative_path_origin=origin)
finder.add_resources([
    resource("pkg", is_package=True, in_memory_source=b"", relative_path_package_resources={
        "fifo.txt": "lib/pkg/fifo.txt", "folder.txt": "lib/pkg/folder.txt"}),
    resource("fifo_mod", relative_path_module_source="lib/fifo_mod.py"),
    resource("fifo_code", relative_path_module_bytecode="lib/fifo_code.pyc"),
])
for call in (lambda: finder.get_data(os.path.join(origin, "lib/pkg/fifo.txt")),
             lambda: finder.get_data(os.path.join(origin, "lib/pkg/folder.txt")),
             lambda: finder.get_resource_reader("pkg").open_resource("fifo.txt"),
             lambda: finder.get_source("fifo_mod"),
             lambda: finder.get_code("fifo_code")):
    try:
        call()
        print("no error")
    except Exception as error:
        print(type(error).__name__, error)
"""
        with tempfile.TemporaryDirectory() as origin:
            os.makedirs(os.path.join(origin, "lib", "pkg", "folder.txt"))
            for name in ("lib/pkg/fifo.txt", "lib/fifo_mod.py", "lib/fifo_code.pyc"):
                os.mkfifo(os.path.join(origin, name))
            child = subprocess.run(
                [sys.executable, "--builtin", "vivireve_deredizi", "--run-command", check,
                 "--", origin], capture_output=True, text=True, timeout=60)
            fifo = os.path.join(origin, "lib", "pkg", "fifo.txt")
            self.assertEqual((child.returncode, child.stderr), (0, ""))
            self.assertEqual(child.stdout.splitlines(), [
                f"OSError not a regular file: {fifo!r}",
                f"IsADirectoryError [Errno 21] Is a directory: "
                f"{os.path.join(origin, 'lib/pkg/folder.txt')!r}",
                f"OSError not a regular file: {fifo!r}",
                f"ImportError ('error reading module source from {origin}/lib/fifo_mod.py: "
                "not a regular file', 'fifo_mod')",
                f"ImportError ('error reading bytecode from {origin}/lib/fifo_code.pyc: "
                "not a regular file', 'fifo_code')",
            ])

    def test_interpreter_tables(self):
        finder = RavevavoFinder()
        finder.index_interpreter_builtin_extension_modules()
        self.assertIs(finder.find_spec("sys", None).loader, importlib.machinery.BuiltinImporter)
        self.assertIsNone(finder.find_spec("_frozen_importlib_external", None))
        finder.index_interpreter_frozen_modules()
        self.assertIs(finder.find_spec("_frozen_importlib_external", None).loader,
                      importlib.machinery.FrozenImporter)
        both = RavevavoFinder()
        self.assertIsNone(both.index_interpreter_builtins())
        self.assertIsNotNone(both.find_spec("sys", None))
        self.assertIsNotNone(both.find_spec("_frozen_importlib_external", None))


class Records(unittest.TestCase):
    def test_indexed_resources_are_sorted_independent_copies(self):
        finder = RavevavoFinder()
        finder.index_bytes(FIXTURE_BLOB)
        finder.index_interpreter_builtin_extension_modules()
        resources = finder.indexed_resources()
        names = [resource.name for resource in resources]
        self.assertEqual(names, sorted(names, key=lambda name: name.encode()))
        self.assertTrue(all(type(r) is RavevavoResource for r in resources))
        self.assertIn("sys", names)
        fx_mem = resources[names.index("fx_mem")]
        fx_mem.in_memory_bytecode = None
        fx_mem.in_memory_source = b"VALUE = 'changed'\n"
        self.assertEqual(run_module(finder, "fx_mem").VALUE, "from bytecode")

    def test_records_added_to_a_new_finder_serve_the_same_modules(self):
        source = RavevavoFinder()
        source.index_bytes(FIXTURE_BLOB)
        resources = source.indexed_resources()
        copy = RavevavoFinder()
        self.assertIsNone(copy.add_resources(iter(resources)))
        for resource in resources:
            resource.in_memory_bytecode = None
            resource.in_memory_source = None
        self.assertEqual(copy.serialize_indexed_resources(), source.serialize_indexed_resources())
        self.assertEqual(run_module(copy, "fx_mem").VALUE, "from bytecode")
        self.assertEqual(run_module(copy, "fx_latin").text, "\xe9t\xe9")

    def test_add_resource_replaces_the_whole_record(self):
        finder = RavevavoFinder()
        finder.index_bytes(FIXTURE_BLOB)
        replacement = RavevavoResource()
        replacement.name = "fx_mem"
        replacement.is_module = True
        replacement.in_memory_source = b"VALUE = 'replaced'\n"
        self.assertIsNone(finder.add_resource(replacement))
        self.assertEqual(run_module(finder, "fx_mem").VALUE, "replaced")
        (record,) = [r for r in finder.indexed_resources() if r.name == "fx_mem"]
        self.assertIsNone(record.in_memory_bytecode)
        self.assertEqual(record.in_memory_source, b"VALUE = 'replaced'\n")

    def test_add_refuses_what_is_not_a_resource(self):
        def resource(name):
            made = RavevavoResource()
            made.name = name
            made.is_module = True
            made.in_memory_source = b"X = 1\n"
            return made

        finder = RavevavoFinder()
        with self.assertRaises(TypeError) as single:
            finder.add_resource(42)
        self.assertEqual(str(single.exception),
                         "'int' object cannot be converted to 'RavevavoResource'")
        with self.assertRaises(TypeError):
            finder.add_resources(42)
        with self.assertRaises(TypeError) as in_list:
            finder.add_resources([resource("first"), "second", resource("third")])
        self.assertEqual(str(in_list.exception),
                         "'str' object cannot be converted to 'RavevavoResource'")
        self.assertEqual([r.name for r in finder.indexed_resources()], ["first"])
        rooted = resource("rooted")
        rooted.relative_path_module_source = "/etc/rooted.py"
        with self.assertRaises(ValueError):
            finder.add_resource(rooted)


class Serializing(unittest.TestCase):
    def test_tables_are_left_out_unless_asked_for(self):
        finder = RavevavoFinder()
        finder.index_interpreter_builtins()
        empty = RavevavoFinder()
        empty_blob = empty.serialize_indexed_resources()
        self.assertEqual(finder.serialize_indexed_resources(), empty_blob)
        cases = [
            ({}, False, False),
            ({"ignore_builtin": False}, True, False),
            ({"ignore_frozen": False}, False, True),
            ({"ignore_builtin": False, "ignore_frozen": False}, True, True),
            ({"ignore_builtin": True, "ignore_frozen": True}, False, False),
        ]
        for arguments, has_builtin, has_frozen in cases:
            with self.subTest(arguments):
                blob = finder.serialize_indexed_resources(**arguments)
                reader = RavevavoFinder()
                reader.index_bytes(blob)
                self.assertEqual(reader.find_spec("sys", None) is not None, has_builtin)
                self.assertEqual(
                    reader.find_spec("_frozen_importlib_external", None) is not None, has_frozen)
        self.assertEqual(finder.serialize_indexed_resources(False, False),
                         finder.serialize_indexed_resources(ignore_builtin=False,
                                                            ignore_frozen=False))

    def test_round_trip_is_stable_and_serves_the_same_modules(self):
        first = RavevavoFinder()
        first.index_bytes(FIXTURE_BLOB)
        blob = first.serialize_indexed_resources()
        self.assertIsInstance(blob, bytes)
        second = RavevavoFinder()
        second.index_bytes(blob)
        self.assertEqual(second.serialize_indexed_resources(), blob)
        for name, attribute, value in (("fx_mem", "VALUE", "from bytecode"),
                                       ("fx_latin", "text", "\xe9t\xe9"),
                                       ("fx_pkg", "KIND", "package")):
            with self.subTest(name):
                self.assertEqual(getattr(run_module(second, name), attribute), value)

    def test_index_is_shared_with_path_entry_finders(self):
        finder = RavevavoFinder()
        entry = finder.path_hook(finder.path_hook_base_str)
        self.assertNotIn("fx_mem", dict(entry.iter_modules()))
        finder.index_bytes(FIXTURE_BLOB)
        self.assertIn("fx_mem", dict(entry.iter_modules()))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
