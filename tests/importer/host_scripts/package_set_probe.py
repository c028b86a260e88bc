"""The calls of the package-set comparison, run in one process.

    package_set_probe.py EXTRA_PATH [TREE]

EXTRA_PATH (the folder holding pkg_resources) goes last on sys.path; TREE,
when given, first: that is the run from files. Without it the package set
comes from the importer's blob. Prints one JSON object, row name -> answer;
an exception is answered as "raises <class name>".
"""
import importlib
import importlib.metadata
import importlib.resources
import inspect
import json
import pkgutil
import sys
import traceback
import warnings

warnings.simplefilter("ignore")  # the legacy functions of 3.11, pkg_resources' own warnings
sys.path.append(sys.argv[1])
if len(sys.argv) > 2:
    sys.path.insert(0, sys.argv[2])

import pkg_resources  # noqa: E402

if type(sys.meta_path[0]).__name__ == "RavevavoFinder" and \
        pkg_resources.__loader__ is not sys.meta_path[0]:
    # pkg_resources came from its folder, not through the finder.
    import vivireve_deredizi
    vivireve_deredizi.register_pkg_resources()

import setpkg  # noqa: E402
import setpkg.mod  # noqa: E402
import single  # noqa: E402

OURS = {"setpkg", "single", "my-dist"}
# Distribution names with dots, in any case, that separate no packages.
DOTTED = ("zz.dotted", "ZZ.Upper", "zz..double")
resources = importlib.resources
metadata = importlib.metadata


def names(traversables):
    return sorted(t.name for t in traversables)


def ours(distributions):
    return sorted(d.metadata["Name"] for d in distributions if d.metadata["Name"] in OURS)


def our_packages():
    mapping = metadata.packages_distributions()
    return {package: sorted(mapping[package]) for package in ("setpkg", "single")
            if package in mapping}


def last_frame_file():
    try:
        setpkg.mod.fails()
    except RuntimeError as error:
        return traceback.extract_tb(error.__traceback__)[-1].filename
    return None


def read_first_file():
    return sorted(metadata.files("setpkg"), key=str)[0].read_text()


def get_data_beside(module, name):
    import os
    return module.__loader__.get_data(os.path.join(os.path.dirname(module.__file__), name))


def get_data_at(module, *parts):
    import os
    return module.__loader__.get_data(os.path.join(os.path.dirname(module.__file__), *parts))


def each(call, items):
    return [answer(lambda: call(item)) for item in items]


def broken_distributions():
    # broken-dist's METADATA is gone after packing: its message is empty.
    return sorted(d.read_text("top_level.txt") for d in metadata.distributions()
                  if d.metadata["Name"] is None)


def traversable_equality():
    files = resources.files
    top = files("setpkg") / "top.txt"
    again = files("setpkg") / "top.txt"
    return [top == again, hash(top) == hash(again), top != again,
            files("setpkg") / "data" / "a.txt" == files("setpkg") / "data/a.txt",
            top == files("setpkg") / "data", top == files("setpkg") / "data/../top.txt"]


def read_through_path():
    with resources.path("setpkg", "top.txt") as path:
        with open(path, "rb") as stream:
            return stream.read()


ROWS = {
    # importlib.resources
    "resources.files.iterdir": lambda: names(resources.files("setpkg").iterdir()),
    "resources.files.folder": lambda: names((resources.files("setpkg") / "data").iterdir()),
    "resources.files.is_dir": lambda: [(resources.files("setpkg") / n).is_dir()
                                       for n in ("data", "top.txt", "missing")],
    "resources.files.read_bytes": lambda: (resources.files("setpkg") / "top.txt").read_bytes(),
    "resources.files.deep": lambda: resources.files("setpkg").joinpath(
        "data", "deep", "b.txt").read_text(),
    "resources.files.missing": lambda: (resources.files("setpkg") / "missing").read_bytes(),
    "resources.read_text": lambda: resources.read_text("setpkg", "top.txt"),
    "resources.read_binary.missing": lambda: resources.read_binary("setpkg", "missing"),
    "resources.is_resource": lambda: [resources.is_resource("setpkg", n)
                                      for n in ("top.txt", "missing", "data")],
    "resources.contents": lambda: sorted(n for n in resources.contents("setpkg")
                                         if not n.endswith(".py") and n != "__pycache__"),
    "resources.path": read_through_path,
    "resources.files.subpackage": lambda: names(resources.files("setpkg.sub").iterdir()),
    "resources.files.dotdot": lambda: [
        (resources.files("setpkg") / "data/../top.txt").read_bytes(),
        resources.files("setpkg").joinpath("data", "..", "top.txt").is_file(),
        (resources.files("setpkg") / "data" / ".." / "data" / "a.txt").read_text(),
        names((resources.files("setpkg") / "data" / "deep" / "..").iterdir())],
    "resources.files.equality": traversable_equality,
    # importlib.metadata
    "metadata.version": lambda: [metadata.version(n) for n in ("setpkg", "single", "my.dist",
                                                                 "My_Dist")],
    "metadata.metadata": lambda: [metadata.metadata("setpkg")[k] for k in ("Name", "Summary")],
    "metadata.requires": lambda: metadata.requires("setpkg"),
    "metadata.requires.egg_info": lambda: metadata.requires("single"),
    "metadata.files": lambda: sorted(str(f) for f in metadata.files("setpkg")),
    "metadata.files.hash": lambda: sorted((str(f), f.hash and f.hash.value, f.size)
                                          for f in metadata.files("setpkg"))[0],
    "metadata.files.egg_info": lambda: sorted(str(f) for f in metadata.files("single")),
    "metadata.files.read": read_first_file,
    "metadata.entry_points": lambda: sorted((e.name, e.value) for e in metadata.entry_points(
        group="setpkg.plugins")),
    "metadata.packages_distributions": our_packages,
    "metadata.distributions": lambda: ours(metadata.distributions()),
    "metadata.distributions.elsewhere": lambda: ours(metadata.distributions(
        path=["/nonexistent"])),
    "metadata.missing": lambda: metadata.version("setpkg-missing"),
    "metadata.dotted": lambda: each(metadata.version, DOTTED + ("zz-dotted", "zz_upper")),
    "metadata.broken": broken_distributions,
    "metadata.packages_distributions.broken": lambda: metadata.packages_distributions().get(
        "brokenpkg"),
    "metadata.distribution_class": lambda: all(isinstance(d, metadata.Distribution)
                                               for d in metadata.distributions()),
    # pkgutil
    "pkgutil.iter_modules": lambda: sorted((m.name, m.ispkg)
                                           for m in pkgutil.iter_modules(setpkg.__path__)),
    "pkgutil.get_data": lambda: pkgutil.get_data("setpkg", "data/a.txt"),
    "pkgutil.find_loader": lambda: pkgutil.find_loader("setpkg.mod") is not None,
    # inspect
    "inspect.getsource": lambda: inspect.getsource(setpkg.mod.fails),
    "inspect.getmodule": lambda: inspect.getmodule(setpkg.mod.fails).__name__,
    "inspect.getfile.is_file": lambda: inspect.getfile(setpkg.mod).endswith("mod.py"),
    "inspect.traceback_file": lambda: last_frame_file() == getattr(setpkg.mod, "__file__", None),
    "inspect.code_file_matches": lambda: setpkg.mod.fails.__code__.co_filename ==
    setpkg.mod.__file__,
    # the loader's own get_data beside __file__
    "loader.get_data": lambda: get_data_beside(setpkg, "top.txt"),
    "loader.get_data.own_source": lambda: setpkg.mod.__loader__.get_data(setpkg.mod.__file__),
    "loader.get_data.dotdot": lambda: get_data_at(setpkg, "..", "setpkg", "top.txt"),
    "loader.get_data.missing": lambda: get_data_at(setpkg, "missing.txt"),
    # pkg_resources
    "pkg_resources.distribution": lambda: [(d.project_name, d.version) for d in (
        pkg_resources.get_distribution(n) for n in ("setpkg", "single", "my-dist"))],
    "pkg_resources.requires": lambda: [str(r) for r in
                                       pkg_resources.get_distribution("setpkg").requires()],
    "pkg_resources.requires.extra": lambda: [r.name for r in pkg_resources.get_distribution(
        "setpkg").requires(extras=("x",))],
    "pkg_resources.requires.unknown_extra": lambda: pkg_resources.get_distribution(
        "setpkg").requires(extras=("nope",)),
    "pkg_resources.requires.egg_info": lambda: [str(r) for r in
                                                pkg_resources.get_distribution("single").requires()],
    "pkg_resources.entry_points": lambda: sorted(
        (e.name, e.module_name) for e in pkg_resources.iter_entry_points("setpkg.plugins")),
    "pkg_resources.working_set": lambda: sorted(d.project_name for d in pkg_resources.working_set
                                                if d.project_name in OURS),
    "pkg_resources.require": lambda: pkg_resources.require("single"),
    "pkg_resources.location_on_path": lambda: pkg_resources.get_distribution(
        "setpkg").location in sys.path,
    "pkg_resources.has_metadata": lambda: [pkg_resources.get_distribution("setpkg").has_metadata(n)
                                           for n in ("RECORD", "entry_points.txt", "missing")],
    "pkg_resources.resource_string": lambda: pkg_resources.resource_string("setpkg", "top.txt"),
    "pkg_resources.resource_listdir": lambda: sorted(pkg_resources.resource_listdir(
        "setpkg", "data")),
    "pkg_resources.resource_isdir": lambda: [pkg_resources.resource_isdir("setpkg", n)
                                             for n in ("data", "top.txt")],
    "pkg_resources.resource_exists": lambda: [pkg_resources.resource_exists("setpkg", n)
                                              for n in ("top.txt", "missing", "data",
                                                        "data/deep")],
    "pkg_resources.dotted.working_set": lambda: sorted(
        (d.project_name, d.version) for d in pkg_resources.working_set
        if d.project_name in DOTTED),
    "pkg_resources.dotted.entry_points": lambda: sorted(
        (e.name, e.module_name, e.dist.project_name)
        for e in pkg_resources.iter_entry_points("my.plugins")),
    "pkg_resources.dotted.require": lambda: each(pkg_resources.require, DOTTED),
}


def answer(call):
    try:
        value = call()
    except Exception as error:  # every row answers, whatever it raises
        return "raises " + type(error).__name__
    if isinstance(value, bytes):
        return "bytes " + value.decode("latin-1")
    if isinstance(value, list) and value and isinstance(value[0], pkg_resources.Distribution):
        return sorted(d.project_name for d in value)
    return value


print(json.dumps({name: answer(call) for name, call in ROWS.items()}, default=repr))
