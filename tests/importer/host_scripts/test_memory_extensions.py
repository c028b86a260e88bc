"""ELF extension modules whose libraries, and the library those need, exist
only in the blob: the import road through the installed finder, and what
each kind of init function result gives."""
import gc
import importlib
import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import unittest

import hostile_images as craft
import locales
from vivireve_deredizi import RavevavoFinder, RavevavoResource

FINDER = sys.meta_path[0]


def memory_file_inodes(label):
    """Inodes of the memory files named `label` mapped into the process."""
    inodes = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(None, 5)
            if len(fields) == 6 and fields[5].strip() == f"/memfd:{label} (deleted)":
                inodes.add(fields[4])
    return inodes


def import_fresh(name):
    sys.modules.pop(name, None)
    return importlib.import_module(name)


class ImportRoad(unittest.TestCase):
    def test_single_phase_module_initialised_under_its_full_name(self):
        module = import_fresh("memcases.single_phase")
        self.assertIs(module.__spec__.loader, FINDER)
        self.assertFalse(hasattr(module, "__file__"))
        self.assertEqual(module.__name__, "memcases.single_phase")
        self.assertEqual(module.package_context, "memcases.single_phase")
        self.assertIs(sys.modules["memcases.single_phase"], module)
        # Its library came from the blob, as did the one it needs, once.
        self.assertEqual(module.answer, 42)
        self.assertEqual(len(memory_file_inodes("libvivireve_fixture.so")), 1)

    def test_single_phase_module_imported_again_is_made_from_the_first(self):
        # Its init function runs once: a later import gets a new module with
        # the first one's namespace, as CPython gives for one from a file.
        first = import_fresh("memcases.single_phase")
        second = import_fresh("memcases.single_phase")
        self.assertIsNot(second, first)
        self.assertIs(second.package_context, first.package_context)
        self.assertEqual(second.__name__, "memcases.single_phase")
        self.assertIs(sys.modules["memcases.single_phase"], second)

    def test_failed_module_leaves_the_library_it_shares_loaded(self):
        import_fresh("memcases.single_phase")
        shared = memory_file_inodes("libvivireve_fixture.so")
        with self.assertRaises(LookupError):
            import_fresh("memcases.raises")
        # Still the same copy, and usable by the next module that needs it.
        self.assertEqual(memory_file_inodes("libvivireve_fixture.so"), shared)
        self.assertEqual(import_fresh("memcases.multi_phase").answer, 42)
        self.assertEqual(memory_file_inodes("libvivireve_fixture.so"), shared)

    def test_multi_phase_module_is_executed_by_exec_module(self):
        module = import_fresh("memcases.multi_phase")
        self.assertEqual(module.__name__, "memcases.multi_phase")
        self.assertEqual(module.answer, 42)  # set by its exec slot

    def test_libraries_named_only_by_the_objects_that_need_them(self):
        # memext_chain needs libvvchain_a.so, which needs libvvchain_b.so;
        # their records list no dependencies.
        module = import_fresh("memext_chain")
        self.assertEqual(module.answer, 42)
        for label in ("libvvchain_a.so", "libvvchain_b.so"):
            self.assertEqual(len(memory_file_inodes(label)), 1, label)

    def test_dependency_cycle_is_an_import_error(self):
        # libvvcycle_a.so and libvvcycle_b.so need each other.
        with self.assertRaises(ImportError) as caught:
            import memext_cycle  # noqa: F401
        self.assertEqual(caught.exception.args,
                         ("unable to load extension module library from memory: "
                          "library libvvcycle_a.so depends on itself", "memext_cycle"))
        for label in ("memext_cycle", "libvvcycle_a.so", "libvvcycle_b.so"):
            self.assertEqual(memory_file_inodes(label), set(), label)

    def test_missing_init_function(self):
        with self.assertRaises(ImportError) as caught:
            import memcases.no_init  # noqa: F401
        self.assertEqual(caught.exception.args,
                         ("dynamic module does not define module export function (PyInit_no_init)",
                          "memcases.no_init"))

    def test_bytes_of_no_known_format(self):
        with self.assertRaises(ImportError) as caught:
            import memext_not_a_library  # noqa: F401
        self.assertEqual(caught.exception.args,
                         ("unable to load extension module library from memory: "
                          "bytes of no known library format", "memext_not_a_library"))

    def test_a_missing_library_whose_name_is_not_utf_8_fails_as_from_a_file(self):
        # The dynamic linker's text names the library as its bytes are, in
        # the locale's words: decoded as python decodes it, into an ImportError.
        library = craft.elf_object([1], b"\0lib\xffep.so\0")
        record = RavevavoResource()
        record.name = "memext_bad_needed"
        record.is_extension_module = True
        record.in_memory_extension_module_shared_library = library
        finder = RavevavoFinder()
        finder.add_resources([record])
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "memext_bad_needed.so")
            with open(path, "wb") as file:
                file.write(library)
            loader = importlib.machinery.ExtensionFileLoader("memext_bad_needed", path)
            from_file = importlib.util.spec_from_file_location("memext_bad_needed", path,
                                                               loader=loader)
            for name in ["C", "C.UTF-8", *locales.NOT_UTF_8]:
                with self.subTest(name), locales.switched(name):
                    with self.assertRaises(ImportError) as python:
                        importlib.util.module_from_spec(from_file)
                    with self.assertRaises(ImportError) as ours:
                        finder.create_module(finder.find_spec("memext_bad_needed", None))
                    self.assertEqual(ours.exception.args,
                                     ("unable to load extension module library from memory: "
                                      + python.exception.args[0], "memext_bad_needed"))

    def test_library_that_stays_loaded_keeps_its_path_to_itself(self):
        # The loader cannot unload this library after its init fails, so it
        # stays known by its /proc/self/fd path; were that descriptor number
        # given to the next library, opening the next library would find
        # this one instead.
        with self.assertRaises(LookupError):
            import memext_nodelete  # noqa: F401
        plain = import_fresh("memext_plain")
        self.assertEqual(plain.origin, "plain")


class InitFunctionResults(unittest.TestCase):
    """Each case is one more copy of the same library, under another name."""

    def test_failures(self):
        cases = [
            ("raises", LookupError, "raised by the init function"),
            ("null_silent", SystemError,
             "initialization of memcases.null_silent failed without raising an exception"),
            ("pending", SystemError,
             "initialization of memcases.pending raised unreported exception"),
            ("pending_cyclic", SystemError,
             "initialization of memcases.pending_cyclic raised unreported exception"),
            ("definition_pending", SystemError,
             "initialization of memcases.definition_pending raised unreported exception"),
            ("uninitialized", SystemError,
             "init function of memcases.uninitialized returned uninitialized object"),
            ("not_extension", SystemError,
             "initialization of memcases.not_extension did not return an extension module"),
            ("multi_negative", SystemError,
             "module memcases.multi_negative: m_size may not be negative for multi-phase "
             "initialization"),
        ]
        for case, error, message in cases:
            name = "memcases." + case
            with self.subTest(case), self.assertRaises(error) as caught:
                importlib.import_module(name)
            self.assertEqual(str(caught.exception), message, case)
            self.assertNotIn(name, sys.modules)
            gc.collect()

    def test_object_left_with_an_exception_is_released_before_its_library(self):
        sys.__dict__.pop("memcases_pending_freed", None)
        with self.assertRaises(SystemError):
            import memcases.pending  # noqa: F401
        # Its free function, inside the library, ran before the library went.
        self.assertIs(sys.__dict__.get("memcases_pending_freed"), True)

    def test_object_bound_to_its_own_functions_is_released_too(self):
        sys.__dict__.pop("memcases_pending_cyclic_freed", None)
        with self.assertRaises(SystemError):
            import memcases.pending_cyclic  # noqa: F401
        gc.collect()
        self.assertIs(sys.__dict__.get("memcases_pending_cyclic_freed"), True)


if __name__ == "__main__":
    unittest.main()
