"""The installed finder over the fixture blob, seen from Python."""
import importlib
import importlib.util
import os
import pathlib
import sys
import traceback
import unittest

import vivireve_deredizi

FINDER = sys.meta_path[0]
EXE = FINDER.path_hook_base_str
ORIGIN = FINDER.origin


class Installation(unittest.TestCase):
    def test_finder_leads_the_import_machinery(self):
        self.assertIsInstance(FINDER, vivireve_deredizi.RavevavoFinder)
        self.assertIs(sys.meta_path[1], importlib.machinery.PathFinder)
        self.assertEqual(sys.path_hooks[0], FINDER.path_hook)
        self.assertEqual(EXE, sys.executable)
        self.assertIsNone(FINDER.multiprocessing_set_start_method)
        self.assertIs(FINDER.pkg_resources_import_auto_register, True)

    def test_attributes_are_read_only(self):
        with self.assertRaises(AttributeError):
            FINDER.origin = "/"


class Lookup(unittest.TestCase):
    def test_kinds(self):
        builtin = FINDER.find_spec("sys", None)
        self.assertEqual(builtin.loader, importlib.machinery.BuiltinImporter)
        frozen = FINDER.find_spec("_frozen_importlib_external", None)
        self.assertEqual(frozen.loader, importlib.machinery.FrozenImporter)
        self.assertIs(FINDER.find_spec("fx_mem", None).loader, FINDER)
        self.assertIsNone(FINDER.find_spec("fx_absent", None))
        self.assertIsNone(FINDER.find_spec("fx_data_only", None))
        # Bytecode of level 1 only: nothing to run at level 0.
        self.assertIsNone(FINDER.find_spec("fx_opt1", None))
        # The lookup is by full name; the path list is never looked at.
        self.assertIsNotNone(FINDER.find_spec("fx_mem", ["/anywhere"]))

    def test_find_module(self):
        self.assertIs(FINDER.find_module("fx_mem", None), FINDER)
        self.assertIs(FINDER.find_module("sys", None), importlib.machinery.BuiltinImporter)
        self.assertIsNone(FINDER.find_module("fx_absent", None))

    def test_init_module_finds_its_package(self):
        spec = FINDER.find_spec("fx_pkg.__init__", None)
        self.assertEqual(spec.name, "fx_pkg")
        self.assertTrue(spec.submodule_search_locations)

    def test_packages_from_memory_live_below_the_executable(self):
        for name, location in (("fx_pkg", os.path.join(EXE, "fx_pkg")),
                               ("fx_pkg.sub", os.path.join(EXE, "fx_pkg", "sub"))):
            spec = FINDER.find_spec(name, None)
            self.assertIsNone(spec.origin)
            self.assertFalse(spec.has_location)
            self.assertIsNone(spec.cached)
            self.assertEqual(spec.submodule_search_locations, [location])

    def test_modules_from_memory_have_no_file(self):
        import fx_mem
        import fx_pkg.mod
        self.assertEqual(fx_mem.VALUE, "from bytecode")
        self.assertEqual(FINDER.get_source("fx_mem"), "VALUE = 'from source'\n")
        self.assertFalse(hasattr(fx_mem, "__file__"))
        self.assertEqual(fx_pkg.mod.sub.__name__, "fx_pkg.sub")
        self.assertEqual(fx_pkg.__path__, [os.path.join(EXE, "fx_pkg")])

    def test_create_module_leaves_python_modules_to_the_import_system(self):
        self.assertIsNone(FINDER.create_module(FINDER.find_spec("fx_mem", None)))
        spec = importlib.machinery.ModuleSpec("fx_absent", FINDER)
        self.assertIsNone(FINDER.create_module(spec))

    def test_exec_module_of_an_unknown_name_does_nothing(self):
        module = type(sys)("fx_absent")
        self.assertIsNone(FINDER.exec_module(module))
        self.assertEqual(set(vars(module)), {"__name__", "__doc__", "__package__", "__loader__",
                                             "__spec__"})

    def test_extension_module_from_a_library_file(self):
        spec = FINDER.find_spec("_json", None)
        self.assertTrue(spec.has_location)
        self.assertEqual(FINDER.get_filename("_json"), spec.origin)
        self.assertIsNone(FINDER.get_code("_json"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        self.assertTrue(callable(module.make_scanner))

    def test_iter_modules_lists_top_level_names(self):
        listed = dict(FINDER.iter_modules())
        self.assertIs(listed["fx_pkg"], True)
        self.assertIs(listed["fx_mem"], False)
        self.assertNotIn("fx_pkg.sub", listed)
        self.assertNotIn("sys", listed)
        self.assertIn("pre.fx_mem", dict(FINDER.iter_modules("pre.")))


class Code(unittest.TestCase):
    def test_source_only_modules(self):
        import fx_crlf
        import fx_latin
        self.assertEqual((fx_crlf.first, fx_crlf.second), (1, 2))
        self.assertEqual(FINDER.get_source("fx_crlf"), "first = 1\nsecond = 2\n")
        self.assertEqual(fx_latin.text, "\xe9t\xe9")
        self.assertEqual(FINDER.get_code("fx_latin").co_filename, "fx_latin")

    def test_relative_files(self):
        import fx_relsrc
        import fx_relbc
        self.assertEqual(fx_relsrc.WHERE, "file")
        self.assertEqual(fx_relbc.WHERE, "bytecode file")
        path = os.path.join(ORIGIN, "files", "fx_relsrc.py")
        self.assertEqual(FINDER.get_filename("fx_relsrc"), path)
        self.assertEqual(FINDER.find_spec("fx_relsrc", None).origin, path)
        self.assertEqual(FINDER.get_source("fx_relsrc"), "WHERE = 'file'\n")

    def test_code_of_files_names_the_real_path(self):
        import inspect
        import traceback
        import fx_relfunc
        path = os.path.join(ORIGIN, "files", "fx_relfunc.py")
        self.assertEqual(fx_relfunc.__file__, path)
        self.assertEqual(inspect.getfile(fx_relfunc.boom), path)
        self.assertEqual(fx_relfunc.boom.__code__.co_filename, path)
        try:
            fx_relfunc.boom()
        except RuntimeError as error:
            self.assertEqual(traceback.extract_tb(error.__traceback__)[-1].filename, path)
        for name, file in (("fx_relfunc", "fx_relfunc.py"), ("fx_relsrc", "fx_relsrc.py")):
            self.assertEqual(FINDER.get_code(name).co_filename,
                             os.path.join(ORIGIN, "files", file))
        # Modules from memory keep the name their code was compiled under.
        self.assertEqual(FINDER.get_code("fx_mem").co_filename, "fx_mem")

    def test_bytecode_files_need_their_header(self):
        with self.assertRaises(ImportError) as short:
            FINDER.get_code("fx_short")
        self.assertEqual(short.exception.args, ("bytecode file does not contain enough data",))
        # A bare header leaves empty bytecode, which does not unmarshal.
        with self.assertRaises((EOFError, ValueError)):
            FINDER.get_code("fx_header")
        with self.assertRaises(ImportError) as gone:
            FINDER.get_code("fx_gone")
        message, name = gone.exception.args
        self.assertTrue(message.startswith("error reading bytecode from "
                                           + os.path.join(ORIGIN, "files", "fx_gone.pyc") + ": "))
        self.assertEqual(name, "fx_gone")

    def test_loader_queries(self):
        self.assertIsNone(FINDER.get_source("fx_relbc"))
        self.assertIsNone(FINDER.get_code("fx_absent"))
        self.assertIsNone(FINDER.get_source("fx_absent"))
        frozen = FINDER.get_code("_frozen_importlib_external")
        self.assertEqual(frozen.co_name, "<module>")
        for name, expected in (("fx_absent", ("unknown module", "fx_absent")),
                               ("fx_mem", ("no origin", "fx_mem")),
                               ("sys", ("no origin", "sys"))):
            with self.assertRaises(ImportError) as caught:
                FINDER.get_filename(name)
            self.assertEqual(caught.exception.args, expected)

    def test_failing_body_shows_no_importer_frames(self):
        try:
            import fx_fails  # noqa: F401
        except ZeroDivisionError as caught:
            files = [frame.filename for frame in traceback.extract_tb(caught.__traceback__)]
        else:
            self.fail("the module body did not fail")
        self.assertFalse([f for f in files if "importlib" in f], files)
        self.assertEqual(files[-1], "fx_fails")

    def test_syntax_error_passes_through(self):
        with self.assertRaises(SyntaxError):
            FINDER.get_code("fx_syntax")


class Data(unittest.TestCase):
    def test_get_data(self):
        cases = [
            (os.path.join(EXE, "fx_data", "a.txt"), b"A"),
            (EXE + "\\fx_data\\sub\\b.txt", b"B"),
            (os.path.join(EXE, "fx_data", "inner", "other.txt"), b"O"),
            # The real path of package data stored as a file.
            (os.path.join(ORIGIN, "lib", "fx_data", "f.txt"), b"data on file"),
            (ORIGIN + "/lib/./fx_data//f.txt", b"data on file"),
            # Any file below the origin, as the kernel resolves its path: a
            # module's own source, a path through "..".
            (ORIGIN + "/lib/fx_data/../fx_data/f.txt", b"data on file"),
            (ORIGIN + "/files/../lib/fx_data/f.txt", b"data on file"),
            (importlib.util.find_spec("fx_relfunc").origin,
             pathlib.Path(ORIGIN, "files", "fx_relfunc.py").read_bytes()),
        ]
        for path, expected in cases:
            self.assertEqual(FINDER.get_data(path), expected, path)

    def test_get_data_closes_the_files_it_reads(self):
        import gc
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for _ in range(3):
                FINDER.get_data(os.path.join(ORIGIN, "lib", "fx_data", "f.txt"))
            gc.collect()
        self.assertEqual([w for w in caught if issubclass(w.category, ResourceWarning)], [])

    def test_get_data_failures(self):
        cases = [
            # The longest package decides, even without the resource.
            (os.path.join(EXE, "fx_data", "inner", "x.txt"), "resource not known"),
            (os.path.join(EXE, "fx_data"), "illegal resource name: missing package component"),
            ("/elsewhere/fx_data/a.txt", "resource not known"),
            (os.path.join(ORIGIN, "fx_data", "a.txt"), "resource not known"),
            # No file there and no record of one: the install prefix counts.
            (os.path.join(ORIGIN, "fx_data", "f.txt"), "resource not known"),
            (os.path.join(ORIGIN, "elsewhere", "fx_data", "f.txt"), "resource not known"),
            (os.path.join(ORIGIN, "lib", "fx_data", "a.txt"), "resource not known"),
            (os.path.join(ORIGIN, "lib", "fx_data"), "resource not known"),
            # Nothing outside the origin, through ".." or a link.
            (os.path.join(ORIGIN, "..", "outside.txt"), "resource not known"),
            (os.path.join(ORIGIN, "lib", "..", "..", "outside.txt"), "resource not known"),
            (os.path.join(ORIGIN, "lib", "fx_data", "outside.txt"), "resource not known"),
        ]
        self.assertTrue(os.path.isfile(os.path.join(ORIGIN, "..", "outside.txt")))
        with self.assertRaises(TypeError):
            FINDER.get_data(EXE.encode())
        for path, message in cases:
            with self.assertRaises(FileNotFoundError) as caught:
                FINDER.get_data(path)
            self.assertEqual((caught.exception.errno, caught.exception.strerror,
                              caught.exception.filename), (2, message, path))


class PathHook(unittest.TestCase):
    def test_accepted_paths(self):
        cases = [
            (EXE, None),
            (EXE + "\\", None),
            (EXE + "/", None),
            (EXE + "\\fx_pkg\\sub", "fx_pkg.sub"),
            (EXE + "/fx_pkg/sub", "fx_pkg.sub"),
            (EXE + "/not_indexed", "not_indexed"),
        ]
        for path, package in cases:
            entry_finder = FINDER.path_hook(path)
            self.assertIsInstance(entry_finder, vivireve_deredizi.RavevavoPathEntryFinder)
            self.assertEqual(entry_finder._package, package, path)

    def test_rejected_paths(self):
        reject = "rejecting virtual sub-directory because "
        cases = [
            (EXE + "\\fx_pkg\\\\sub", ValueError,
             reject + "it has consecutive directory separators: fx_pkg\\\\sub"),
            (EXE + "/.hidden", ValueError,
             reject + "package part contains illegal dot characters: .hidden"),
            (EXE + "/fx_pkg/", ValueError,
             reject + "package part contains leading or trailing directory separator: fx_pkg/"),
            ("/elsewhere", ValueError, "/elsewhere is not prefixed by " + EXE),
            (EXE + "x", ValueError, EXE + "x is not prefixed by " + EXE),
            (EXE.encode(), TypeError, None),
        ]
        for path, cause, message in cases:
            with self.assertRaises(ImportError) as caught:
                FINDER.path_hook(path)
            self.assertEqual(caught.exception.args, ("error running RavevavoFinder.path_hook",))
            self.assertIsInstance(caught.exception.__cause__, cause, path)
            self.assertTrue(caught.exception.__suppress_context__)
            if message is not None:
                self.assertEqual(str(caught.exception.__cause__), message)

    def test_path_entry_finder_serves_its_folder(self):
        top = FINDER.path_hook(EXE)
        self.assertIs(top.find_spec("fx_mem").loader.__class__, vivireve_deredizi.RavevavoFinder)
        self.assertIsNone(top.find_spec("fx_pkg.sub"))
        package = FINDER.path_hook(os.path.join(EXE, "fx_pkg"))
        self.assertEqual(package.find_spec("fx_pkg.sub").name, "fx_pkg.sub")
        self.assertEqual(sorted(package.iter_modules()), [("mod", False), ("sub", True)])
        import pkgutil
        import fx_pkg
        self.assertEqual(sorted(info.name for info in pkgutil.iter_modules(fx_pkg.__path__)),
                         ["mod", "sub"])


class NewFinder(unittest.TestCase):
    def test_new_finder_starts_empty(self):
        finder = vivireve_deredizi.RavevavoFinder()
        self.assertEqual(finder.path_hook_base_str, sys.executable)
        self.assertEqual(finder.origin, os.path.dirname(sys.executable))
        self.assertIsNone(finder.find_spec("fx_mem", None))
        self.assertIsNone(finder.multiprocessing_set_start_method)

    def test_relative_path_origin(self):
        import pathlib
        for value in ("/srv/app", b"/srv/app", pathlib.Path("/srv/app")):
            self.assertEqual(vivireve_deredizi.RavevavoFinder(value).origin, "/srv/app")
        self.assertEqual(vivireve_deredizi.RavevavoFinder(relative_path_origin=None).origin,
                         os.path.dirname(sys.executable))

    def test_cycle_through_a_shared_state_is_collected(self):
        # A finder made while _frozen_importlib is a stand-in whose sys is a
        # module of the test's own; two finder objects share its state, and
        # the stand-in sys's meta_path leads back to both.
        import gc, types, weakref
        real = sys.modules["_frozen_importlib"]
        stand_in_sys = types.ModuleType("stand_in_sys")
        stand_in_sys.flags = sys.flags
        stand_in = types.ModuleType("_frozen_importlib")
        stand_in.__dict__.update({name: getattr(real, name) for name in (
            "_imp", "BuiltinImporter", "FrozenImporter", "_call_with_frames_removed",
            "ModuleSpec")}, sys=stand_in_sys)
        sys.modules["_frozen_importlib"] = stand_in
        try:
            finder = vivireve_deredizi.RavevavoFinder()
        finally:
            sys.modules["_frozen_importlib"] = real
        stand_in_sys.meta_path = [finder, finder.path_hook(finder.path_hook_base_str)]
        gone = weakref.ref(stand_in_sys)
        del finder, stand_in_sys, stand_in
        gc.collect()
        self.assertIsNone(gone())

    def test_not_subclassable_and_no_dict(self):
        with self.assertRaises(TypeError):
            type("Sub", (vivireve_deredizi.RavevavoFinder,), {})
        with self.assertRaises(AttributeError):
            FINDER.anything = 1
        with self.assertRaises(TypeError):
            vivireve_deredizi.RavevavoPathEntryFinder()


if __name__ == "__main__":
    unittest.main()
