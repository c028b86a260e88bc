"""The standard library imported from a blob in memory.

Run with the blob as the only source of pure-Python modules: the file-system
search path holds nothing but the extension-module folder.
"""
import importlib
import importlib.machinery
import os
import sys
import unittest

import vivireve_deredizi

FINDER = sys.meta_path[0]
MODULES = ["json", "email.message", "asyncio", "xml.etree.ElementTree", "sqlite3",
           "importlib.metadata", "multiprocessing", "http.server"]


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

    def test_start_method_is_forced(self):
        import multiprocessing
        self.assertEqual(FINDER.multiprocessing_set_start_method, "spawn")
        self.assertEqual(multiprocessing.get_start_method(allow_none=True), "spawn")


if __name__ == "__main__":
    unittest.main()
