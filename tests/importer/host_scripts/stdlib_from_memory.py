"""The standard library imported from a blob in memory.

Run with the blob as the only source of pure-Python modules: the file-system
search path holds nothing but the extension-module folder.
"""
import _imp
import contextlib
import importlib
import importlib.machinery
import importlib.util
import os
import sys
import unittest

import vivireve_deredizi

FINDER = sys.meta_path[0]
MODULES = ["json", "email.message", "asyncio", "xml.etree.ElementTree", "sqlite3",
           "importlib.metadata", "multiprocessing", "http.server"]


@contextlib.contextmanager
def frozen_modules_off():
    """What test.support.import_helper.frozen_modules(False) does."""
    _imp._override_frozen_modules_for_tests(-1)
    try:
        yield
    finally:
        _imp._override_frozen_modules_for_tests(0)


class StandardLibraryFromMemory(unittest.TestCase):
    def test_search_path_has_only_extension_modules(self):
        self.assertEqual(len(sys.path), 1)
        self.assertTrue(sys.path[0].endswith("lib-dynload"), sys.path)

    def test_modules_import_from_memory(self):
        for name in MODULES:
            module = importlib.import_module(name)
            self.assertIs(module.__loader__, FINDER, name)
            self.assertFalse(hasattr(module, "__file__"), name)
        import json
        self.assertEqual(json.loads('{"a": [1, 2]}'), {"a": [1, 2]})

    def test_packages_are_placed_below_the_executable(self):
        import email
        import xml.etree
        self.assertEqual(email.__path__, [os.path.join(sys.executable, "email")])
        self.assertEqual(xml.etree.__path__, [os.path.join(sys.executable, "xml", "etree")])

    def test_extension_modules_come_from_the_file_system(self):
        import _json
        self.assertTrue(_json.__file__.startswith(sys.path[0]))

    def test_import_machinery(self):
        self.assertIsInstance(sys.meta_path[0], vivireve_deredizi.RavevavoFinder)
        self.assertIs(sys.meta_path[1], importlib.machinery.PathFinder)
        self.assertEqual(sys.path_hooks[0], FINDER.path_hook)

    @unittest.skipUnless(hasattr(_imp, "_override_frozen_modules_for_tests"),
                         "CPython 3.10 cannot switch frozen modules off")
    def test_frozen_names_fall_back_to_the_blob_when_frozen_modules_are_off(self):
        self.assertIs(FINDER.find_spec("runpy", None).loader, importlib.machinery.FrozenImporter)
        with frozen_modules_off():
            spec = FINDER.find_spec("runpy", None)
            self.assertIs(spec.loader, FINDER)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            self.assertTrue(callable(module.run_path))
            # A fresh import of a module already loaded, as import_fresh_module does.
            saved = sys.modules.pop("stat")
            try:
                fresh = importlib.import_module("stat")
                self.assertIsNot(fresh, saved)
                self.assertIs(fresh.__loader__, FINDER)
                self.assertTrue(fresh.S_ISDIR(0o040000))
            finally:
                sys.modules["stat"] = saved
            # A frozen name the blob holds no code for is still left to CPython.
            self.assertIsNone(FINDER.find_spec("__hello_only__", None))

    def test_start_method_is_forced(self):
        import multiprocessing
        self.assertEqual(FINDER.multiprocessing_set_start_method, "spawn")
        self.assertEqual(multiprocessing.get_start_method(allow_none=True), "spawn")


if __name__ == "__main__":
    unittest.main()
