"""Packages of the fixture blob seen through pkgutil, importlib.resources,
importlib.metadata and pkg_resources (which the blob itself holds)."""
import importlib.machinery
import importlib.metadata
import importlib.resources
import io
import os
import pathlib
import pkgutil
import sys
import types
import unittest
import warnings

import vivireve_deredizi
from vivireve_deredizi import (RavevavoDistribution, RavevavoFinder, RavevavoPathEntryFinder,
                               RavevavoPkgResourcesProvider, RavevavoResourceReader)

FINDER = sys.meta_path[0]
EXE = FINDER.path_hook_base_str
ORIGIN = FINDER.origin

# The distribution records of the blob, by name; fx-broken's METADATA file is
# missing, fx-folder's a folder, fx_module_dist's files lie on its module's
# record.
DISTRIBUTION_RECORDS = 8


class PathEntryFinder(unittest.TestCase):
    def test_find_spec_serves_direct_children_only(self):
        top = FINDER.path_hook(EXE)
        package = FINDER.path_hook(EXE + "/fx_pkg")
        cases = [
            (top, "fx_mem", True),
            (top, "fx_pkg", True),
            (top, "fx_pkg.sub", False),
            (package, "fx_pkg.mod", True),
            (package, "fx_pkg.sub", True),
            (package, "fx_pkg", False),
            (package, "fx_mem", False),
            (package, "fx_data.inner", False),
        ]
        for entry_finder, name, served in cases:
            spec = entry_finder.find_spec(name)
            self.assertEqual(spec is not None, served, (entry_finder._package, name))
            if served:
                self.assertEqual(spec.name, name)
                self.assertIsInstance(spec.loader, RavevavoFinder)

    def test_find_spec_target_must_be_a_module(self):
        top = FINDER.path_hook(EXE)
        self.assertIsNotNone(top.find_spec("fx_mem", sys))
        with self.assertRaises(TypeError) as caught:
            top.find_spec("fx_mem", 42)
        self.assertEqual(str(caught.exception),
                         "argument 'target': 'int' object cannot be converted to 'PyModule'")

    def test_cpython_path_finder_and_pkgutil_use_it(self):
        spec = importlib.machinery.PathFinder.find_spec("fx_pkg.mod", [EXE + "/fx_pkg"])
        self.assertIsInstance(spec.loader, RavevavoFinder)
        self.assertIsInstance(sys.path_importer_cache[EXE + "/fx_pkg"], RavevavoPathEntryFinder)
        self.assertEqual(sorted((m.name, m.ispkg) for m in pkgutil.iter_modules([EXE + "/fx_pkg"])),
                         [("mod", False), ("sub", True)])
        top_level = {m.name for m in pkgutil.iter_modules([EXE], "x.")}
        self.assertIn("x.fx_mem", top_level)
        self.assertNotIn("x.sub", top_level)
        self.assertIsNone(FINDER.path_hook(EXE).invalidate_caches())


class ResourceReader(unittest.TestCase):
    def setUp(self):
        self.reader = FINDER.get_resource_reader("fx_res")

    def test_readers_are_for_packages_only(self):
        self.assertIsInstance(self.reader, RavevavoResourceReader)
        self.assertIsNone(FINDER.get_resource_reader("fx_mem"))
        self.assertIsNone(FINDER.get_resource_reader("fx_absent"))
        with self.assertRaises(TypeError) as caught:
            RavevavoResourceReader()
        self.assertEqual(str(caught.exception), "No constructor defined")

    def test_open_resource_prefers_memory(self):
        with self.reader.open_resource("a.txt") as stream:
            self.assertIsInstance(stream, io.BytesIO)
            self.assertEqual(stream.read(), b"a.txt in memory")
        with self.reader.open_resource("f.txt") as stream:
            self.assertIsInstance(stream, io.FileIO)
            self.assertEqual(stream.read(), b"f.txt on file")
        self.assertEqual(self.reader.open_resource(resource="dir/x.txt").read(), b"x")

    def test_missing_names(self):
        with self.assertRaises(FileNotFoundError) as caught:
            self.reader.open_resource("absent.txt")
        self.assertEqual(caught.exception.args, ("resource not found",))
        cases = [("a.txt", True), ("f.txt", True), ("dir/x.txt", True), ("absent.txt", False),
                 ("dir", False)]
        for name, expected in cases:
            self.assertIs(self.reader.is_resource(name), expected, name)

    def test_resource_path_always_raises(self):
        for name in ("a.txt", "f.txt", "absent.txt", None):
            with self.assertRaises(FileNotFoundError) as caught:
                self.reader.resource_path(name)
            self.assertEqual(caught.exception.args,
                             ("in-memory resources do not have filesystem paths",))

    def test_contents(self):
        self.assertEqual(self.reader.contents(), ["a.txt", "dir/x.txt", "f.txt"])
        self.assertEqual(FINDER.get_resource_reader("fx_pkg").contents(), [])

    def test_argument_types(self):
        with self.assertRaises(TypeError) as caught:
            self.reader.open_resource(b"a.txt")
        self.assertEqual(str(caught.exception),
                         "argument 'resource': 'bytes' object cannot be converted to 'PyString'")

    def test_importlib_resources(self):
        import fx_res
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the legacy functions, on 3.11
            self.assertEqual(importlib.resources.read_binary(fx_res, "a.txt"), b"a.txt in memory")
            self.assertEqual(importlib.resources.read_text("fx_res", "f.txt"), "f.txt on file")
            self.assertIn("a.txt", list(importlib.resources.contents("fx_res")))
            self.assertIs(importlib.resources.is_resource("fx_res", "absent.txt"), False)
            self.assertIs(importlib.resources.is_resource("fx_res", "a.txt"), True)
            with importlib.resources.path("fx_res", "a.txt") as path:
                self.assertEqual(pathlib.Path(path).read_bytes(), b"a.txt in memory")

    def test_files_walks_both_maps(self):
        root = importlib.resources.files("fx_res")
        self.assertIsInstance(self.reader.files(), type(root))
        self.assertEqual((root.name, root.is_dir(), root.is_file()), ("fx_res", True, False))
        self.assertEqual([(t.name, t.is_dir(), t.is_file()) for t in root.iterdir()],
                         [("a.txt", False, True), ("dir", True, False), ("f.txt", False, True)])
        folder = root / "dir"
        self.assertEqual([t.name for t in folder.iterdir()], ["x.txt"])
        self.assertEqual(root.joinpath("dir", "x.txt").read_bytes(), b"x")
        self.assertEqual(root.joinpath("dir/x.txt").read_text(encoding="ascii"), "x")
        self.assertEqual((root / "a.txt").read_bytes(), b"a.txt in memory")  # memory first
        self.assertEqual((root / "f.txt").read_text(), "f.txt on file")
        with (root / "f.txt").open("rb") as stream:
            self.assertIsInstance(stream, io.FileIO)
        with (root / "a.txt").open(encoding="utf-8") as stream:
            self.assertEqual(stream.read(), "a.txt in memory")
        with importlib.resources.as_file(folder / "x.txt") as path:
            self.assertEqual(pathlib.Path(path).read_bytes(), b"x")
        failures = [
            (lambda: (root / "absent").read_bytes(), FileNotFoundError),
            (lambda: list((root / "absent").iterdir()), FileNotFoundError),
            (lambda: list((root / "a.txt").iterdir()), NotADirectoryError),
            (lambda: folder.read_bytes(), IsADirectoryError),
            (lambda: (root / "a.txt").open("w"), ValueError),
        ]
        for call, error in failures:
            with self.assertRaises(error):
                call()
        self.assertEqual((root / "absent").is_dir(), False)
        self.assertEqual((root / "absent").is_file(), False)


def entry_point_fields(entry_points):
    return sorted((e.name, e.value, e.group) for e in entry_points)


class Distributions(unittest.TestCase):
    def test_version_by_any_spelling_of_the_name(self):
        for query in ("my-dist", "my_dist", "My_Dist", "my.dist", "MY__-.dist"):
            self.assertEqual(importlib.metadata.version(query), "1.2.3", query)
        for query in ("mydist", "my-dist-"):
            with self.assertRaises(importlib.metadata.PackageNotFoundError):
                importlib.metadata.version(query)

    def test_single_module_distribution(self):
        self.assertEqual(importlib.metadata.version("fx-module-dist"), "0.3")
        self.assertEqual([str(path) for path in importlib.metadata.files("fx-module-dist")],
                         ["fx_module_dist.py", "setup.py"])

    def test_search_paths_that_reach_the_index(self):
        everything = len(list(importlib.metadata.distributions()))
        cases = [
            (["/nonexistent"], 0),
            ([], 0),
            ([EXE], DISTRIBUTION_RECORDS),
            ([EXE + "/fx_pkg"], DISTRIBUTION_RECORDS),
            ([EXE + "x"], 0),
            ([os.path.join(ORIGIN, "dist")], DISTRIBUTION_RECORDS),
            # fx-filedist's metadata folder is no *.dist-info: CPython's path
            # finder would not list it from ORIGIN, so the finder does.
            ([ORIGIN], DISTRIBUTION_RECORDS),
            (list(sys.path), everything),
        ]
        for path, expected in cases:
            ours = [d for d in importlib.metadata.distributions(path=path)
                    if isinstance(d, RavevavoDistribution)]
            self.assertEqual(len(ours), min(expected, DISTRIBUTION_RECORDS), path)

    def test_broken_distribution_spoils_no_listing(self):
        broken = RavevavoDistribution.from_name("fx-broken")
        self.assertIsNone(broken.read_text("entry_points.txt"))
        self.assertEqual(broken._normalized_name, "fx_broken")
        names = {d._normalized_name for d in importlib.metadata.distributions()}
        self.assertIn("fx_broken", names)
        self.assertIn(("my-tool", "my_dist.cli:main", "console_scripts"),
                      entry_point_fields(importlib.metadata.entry_points(group="console_scripts")))
        # Their METADATA beside the executable cannot be read: empty messages.
        headers = [d.metadata["Name"] for d in importlib.metadata.distributions()]
        self.assertEqual(headers.count(None), 2)
        self.assertEqual(importlib.metadata.packages_distributions()["fx_folder_pkg"], [None])

    def test_from_name_and_discover_next_to_cpythons_path_finder(self):
        self.assertIn(importlib.machinery.PathFinder, sys.meta_path)
        dist = RavevavoDistribution.from_name("my_dist")
        self.assertIsInstance(dist, RavevavoDistribution)
        with self.assertRaises(importlib.metadata.PackageNotFoundError) as caught:
            RavevavoDistribution.from_name("fx-absent")
        self.assertEqual(caught.exception.args, ("fx-absent",))
        ours = [d for d in RavevavoDistribution.discover() if isinstance(d, RavevavoDistribution)]
        self.assertEqual(len(ours), DISTRIBUTION_RECORDS)
        named = list(RavevavoDistribution.discover(name="MY-DIST"))
        self.assertEqual([d.version for d in named], ["1.2.3"])
        context = importlib.metadata.DistributionFinder.Context(name="fx-pkginfo")
        self.assertEqual([d.version for d in RavevavoDistribution.discover(context=context)],
                         ["2.0"])
        with self.assertRaises(ValueError) as caught:
            RavevavoDistribution.discover(context=context, name="x")
        self.assertEqual(str(caught.exception), "cannot accept context and kwargs")
        self.assertEqual(len(list(importlib.metadata.distributions(name="my_dist"))), 1)

    def test_only_a_missing_hook_skips_a_meta_path_finder(self):
        class Finder:
            def __init__(self, error):
                self.error = error

            @property
            def find_distributions(self):
                raise self.error("no hook")

        for error in (AttributeError, LookupError, KeyboardInterrupt):
            finder = Finder(error)
            sys.meta_path.append(finder)
            try:
                with self.subTest(error=error.__name__):
                    if error is AttributeError:
                        self.assertEqual(RavevavoDistribution.from_name("my_dist").version,
                                         "1.2.3")
                        continue
                    with self.assertRaises(error):
                        RavevavoDistribution.from_name("my_dist")
                    with self.assertRaises(error):
                        list(RavevavoDistribution.discover())
            finally:
                sys.meta_path.remove(finder)

    def test_find_distributions_contexts(self):
        Context = importlib.metadata.DistributionFinder.Context
        for context in (None, Context(), Context(name=None)):
            self.assertEqual(len(list(FINDER.find_distributions(context))),
                             DISTRIBUTION_RECORDS)
        self.assertEqual(len(list(FINDER.find_distributions())), DISTRIBUTION_RECORDS)
        with self.assertRaises(AttributeError):
            FINDER.find_distributions(types.SimpleNamespace(name="my-dist"))

    def test_instances_of_importlib_distribution(self):
        dist = RavevavoDistribution.from_name("my-dist")
        self.assertIsInstance(dist, importlib.metadata.Distribution)
        self.assertIsInstance(dist, RavevavoDistribution)
        self.assertEqual((type(dist).__name__, type(dist).__module__),
                         ("RavevavoDistribution", "vivireve_deredizi"))
        # The native members serve, not the base class's.
        self.assertIsNone(dist.read_text("absent"))
        self.assertEqual(dist.version, "1.2.3")
        # A subclass gets no instance without a native value.
        sub = type("Sub", (RavevavoDistribution,), {})
        for make in (sub, lambda: object.__new__(sub)):
            with self.assertRaises(TypeError):
                make()

    def test_metadata_members(self):
        dist = RavevavoDistribution.from_name("my-dist")
        self.assertEqual((dist.name, dist.version, dist._normalized_name),
                         ("my-dist", "1.2.3", "my_dist"))
        self.assertEqual(dist.metadata["Metadata-Version"], "2.1")
        self.assertTrue(dist.read_text("METADATA").startswith("Metadata-Version: 2.1\n"))
        self.assertIsNone(dist.read_text("absent"))
        self.assertEqual(entry_point_fields(dist.entry_points),
                         [("my-tool", "my_dist.cli:main", "console_scripts")])
        self.assertIsNone(dist.files)  # neither RECORD nor SOURCES.txt
        self.assertEqual(dist.locate_file("my_dist/cli.py"),
                         pathlib.Path(EXE, "my_dist", "cli.py"))

    def test_files_of_the_record(self):
        files = importlib.metadata.files("fx-dist-pkg")
        self.assertEqual([(str(f), f.hash and (f.hash.mode, f.hash.value), f.size) for f in files],
                         [("fx_dist_pkg/__init__.py", ("sha256", "AbC"), 12),
                          ("fx_dist_pkg-0.1.dist-info/RECORD", None, None)])
        self.assertIsInstance(files[0], importlib.metadata.PackagePath)
        self.assertIsInstance(files[0].dist, RavevavoDistribution)
        self.assertEqual(files[0].locate(), pathlib.Path(EXE, "fx_dist_pkg", "__init__.py"))
        # Metadata beside the executable: files lie beside the metadata folder.
        filedist = RavevavoDistribution.from_name("fx-filedist")
        self.assertEqual(filedist.locate_file("x.py"), pathlib.Path(ORIGIN, "x.py"))

    def test_requires_forms(self):
        cases = [
            ("my-dist", ["first>=1", 'second; extra == "x"']),  # Requires-Dist headers
            ("fx-pkginfo", ["plain", 'added; extra == "extra"']),  # requires.txt
            ("fx-filedist", None),  # neither
        ]
        for name, expected in cases:
            self.assertEqual(RavevavoDistribution.from_name(name).requires, expected, name)

    def test_pkg_info_and_file_backed_metadata(self):
        pkginfo = RavevavoDistribution.from_name("fx-pkginfo")
        self.assertEqual((pkginfo.name, pkginfo.version), ("fx-pkginfo", "2.0"))
        self.assertEqual(len(pkginfo.entry_points), 0)
        filedist = RavevavoDistribution.from_name("fx-filedist")
        self.assertEqual(filedist.version, "3.0")
        # Its METADATA beside the executable is gone: an empty message, as
        # CPython's path distributions parse a folder without one.
        broken = RavevavoDistribution.from_name("fx-broken")
        self.assertEqual((len(broken.metadata), broken.name, broken.version, broken.requires),
                         (0, None, None, None))
        self.assertIsInstance(broken, importlib.metadata.Distribution)


class PkgResources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import pkg_resources
        cls.pkg_resources = pkg_resources

    def test_imported_from_memory_and_registered(self):
        pkg_resources = self.pkg_resources
        self.assertIs(pkg_resources.__loader__, FINDER)
        finder_function = pkg_resources._distribution_finders[RavevavoPathEntryFinder]
        self.assertEqual(finder_function.__name__, "pkg_resources_find_distributions")
        self.assertIsNone(finder_function.__self__)
        self.assertIs(pkg_resources._provider_factories[RavevavoFinder],
                      RavevavoPkgResourcesProvider)
        self.assertIsNone(vivireve_deredizi.register_pkg_resources())

    def test_find_distributions_in_name_order(self):
        # The executable's own path is the finder's path entry.
        found = [(d.project_name, d.version, d.location)
                 for d in self.pkg_resources.find_distributions(sys.executable)]
        # Located at the path entry, as distributions found in a folder are.
        self.assertEqual(found, [
            ("fx-filedist", "3.0", EXE),
            ("fx-pkginfo", "2.0", EXE),
            ("fx-dist-pkg", "0.1", EXE),
            ("sub-dist", "0.2", EXE),
            ("fx-module-dist", "0.3", EXE),
            ("my-dist", "1.2.3", EXE),
        ])
        top_level = [d.project_name for d in self.pkg_resources.find_distributions(EXE, True)]
        self.assertNotIn("sub-dist", top_level)
        below = FINDER.path_hook(EXE + "/fx_dist_pkg")
        self.assertEqual([d.project_name for d in vivireve_deredizi.pkg_resources_find_distributions(
            below, EXE + "/fx_dist_pkg", only=True)], ["sub-dist"])

    def test_master_working_set(self):
        pkg_resources = self.pkg_resources
        self.assertNotIn(EXE, sys.path)  # found without being on sys.path, nor put there
        self.assertEqual({d.key for d in pkg_resources.working_set},
                         {"fx-filedist", "fx-pkginfo", "fx-dist-pkg", "fx-module-dist", "my-dist"})
        my_dist = pkg_resources.get_distribution("my_dist")
        self.assertIsInstance(my_dist, pkg_resources.DistInfoDistribution)
        self.assertEqual([str(r) for r in my_dist.requires()], ["first>=1"])
        self.assertEqual([r.name for r in my_dist.requires(extras=("x",))], ["first", "second"])
        pkginfo = pkg_resources.get_distribution("fx-pkginfo")
        self.assertEqual([str(r) for r in pkginfo.requires(extras=("extra",))], ["plain", "added"])
        self.assertEqual([(e.name, e.module_name) for e in
                          pkg_resources.iter_entry_points("console_scripts")],
                         [("my-tool", "my_dist.cli")])
        self.assertEqual([d.key for d in pkg_resources.require("fx-module-dist")],
                         ["fx-module-dist"])

    def test_find_distributions_of_other_importers(self):
        find = vivireve_deredizi.pkg_resources_find_distributions
        self.assertEqual(find(object(), EXE), [])
        self.assertEqual(find(FINDER.path_hook(EXE), EXE + "/"), [])
        for arguments, message in (((None, b"x"), "argument 'path_item': 'bytes' object "
                                                  "cannot be converted to 'PyString'"),
                                   ((None, EXE, 1), "argument 'only': 'int' object "
                                                    "cannot be converted to 'PyBool'")):
            with self.assertRaises(TypeError) as caught:
                find(*arguments)
            self.assertEqual(str(caught.exception), message)

    def test_resources(self):
        pkg_resources = self.pkg_resources
        self.assertEqual(pkg_resources.resource_string("fx_dist_pkg", "res.txt"),
                         b"resource in memory")
        self.assertEqual(pkg_resources.resource_string("fx_dist_pkg", "file.txt"),
                         b"f.txt on file")
        self.assertIsInstance(pkg_resources.resource_stream("fx_dist_pkg", "res.txt"), io.BytesIO)
        # Folders are listed as a folder's listing lists them.
        self.assertEqual(pkg_resources.resource_listdir("fx_dist_pkg", ""),
                         ["file.txt", "res.txt", "sub"])
        self.assertEqual(pkg_resources.resource_listdir("fx_dist_pkg", "sub"), ["deep.txt"])
        self.assertTrue(pkg_resources.resource_isdir("fx_dist_pkg", "sub"))
        self.assertTrue(pkg_resources.resource_exists("fx_dist_pkg", "file.txt"))
        self.assertFalse(pkg_resources.resource_exists("fx_dist_pkg", "absent"))
        with self.assertRaises(OSError) as caught:
            pkg_resources.resource_string("fx_dist_pkg", "absent")
        self.assertEqual(str(caught.exception), "resource does not exist")
        with self.assertRaises(NotImplementedError):
            pkg_resources.resource_filename("fx_dist_pkg", "res.txt")

    def test_provider_metadata(self):
        provider = self.pkg_resources.get_provider("fx_dist_pkg")
        self.assertIsInstance(provider, RavevavoPkgResourcesProvider)
        cases = [
            (provider.metadata_listdir, "", ["METADATA", "RECORD", "latin1.txt", "licenses"]),
            (provider.metadata_listdir, "licenses", ["LICENSE"]),
            (provider.metadata_isdir, "licenses", True),
            (provider.metadata_isdir, "licenses\\", True),
            (provider.metadata_isdir, "", False),
            (provider.has_metadata, "licenses/LICENSE", True),
            (provider.has_metadata, "licenses\\LICENSE", False),
            (provider.has_metadata, "absent", False),
            (provider.get_metadata, "licenses/LICENSE", "Free.\n"),
            (lambda name: list(provider.get_metadata_lines(name)), "RECORD",
             ["fx_dist_pkg/__init__.py,sha256=AbC,12", "fx_dist_pkg-0.1.dist-info/RECORD,,"]),
        ]
        for method, name, expected in cases:
            self.assertEqual(method(name), expected, (method, name))
        with self.assertRaises(OSError) as caught:
            provider.get_metadata("absent")
        self.assertEqual(str(caught.exception), "metadata does not exist")
        with self.assertRaises(UnicodeDecodeError) as caught:
            provider.get_metadata("latin1.txt")
        self.assertEqual(caught.exception.reason, "metadata is not UTF-8")
        with self.assertRaises(NotImplementedError):
            provider.run_script("script", {})

    def test_provider_needs_a_module_of_the_finder(self):
        with self.assertRaises(TypeError) as caught:
            RavevavoPkgResourcesProvider(unittest)
        self.assertEqual(str(caught.exception), "__loader__ is not an RavevavoFinder")
        module = types.ModuleType("fx_stand_in")
        module.__loader__ = FINDER
        module.__package__ = None  # names no entry
        self.assertEqual(RavevavoPkgResourcesProvider(module).metadata_listdir(""), [])
        raised = ValueError("no text")

        class Unprintable:
            def __str__(self):
                raise raised

        module.__package__ = Unprintable()
        with self.assertRaises(ValueError) as caught:
            RavevavoPkgResourcesProvider(module)
        self.assertIs(caught.exception, raised)

    def test_only_unreadable_metadata_leaves_a_distribution_out(self):
        pkg_resources = self.pkg_resources
        kept = pkg_resources.Distribution, pkg_resources.DistInfoDistribution
        self.addCleanup(setattr, pkg_resources, "Distribution", kept[0])
        self.addCleanup(setattr, pkg_resources, "DistInfoDistribution", kept[1])
        for error in (OSError, MemoryError, KeyboardInterrupt, ValueError):
            def failing(**keywords):
                raise error("no distribution")

            pkg_resources.Distribution = pkg_resources.DistInfoDistribution = failing
            with self.subTest(error=error.__name__):
                if error is OSError:
                    self.assertEqual(list(pkg_resources.find_distributions(EXE)), [])
                    continue
                with self.assertRaises(error):
                    list(pkg_resources.find_distributions(EXE))


if __name__ == "__main__":
    unittest.main()
