"""One timed import loop, run in a fresh process by import_bench.py.

The mode (environment variable IMPORT_BENCH_MODE) says where the standard
library comes from:
  memory  the blob, through the in-memory finder (run inside the test host)
  path    CPython's path-based importer over warm __pycache__ files
  zip     zipimport from a stored zip of the same .pyc files
  floor   a bare-bones Python finder over bytecode already in memory
Prints the seconds the loop took; start-up and set-up are not timed.
"""
import marshal
import os
import sys
import time
import warnings
from importlib.machinery import ModuleSpec


class FloorFinder:
    """Finds, unmarshals and executes; nothing else."""

    def __init__(self, modules):
        self.modules = modules

    def find_spec(self, name, path=None, target=None):
        entry = self.modules.get(name)
        if entry is None:
            return None
        code, is_package = entry
        spec = ModuleSpec(name, self, is_package=is_package)
        if is_package:
            spec.submodule_search_locations = []
        return spec

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        code, _ = self.modules[module.__spec__.name]
        exec(marshal.loads(code), module.__dict__)


def load_floor_modules(bytecode_dir, manifest):
    modules = {}
    with open(manifest, encoding="utf-8") as lines:
        for line in lines:
            fields = line.rstrip("\n").split("\t")
            name = fields[0]
            with open(os.path.join(bytecode_dir, name + ".bytecode"), "rb") as data:
                modules[name] = (data.read(), "package" in fields)
    return modules


def main():
    env = os.environ
    # Deprecation notices would cost printing time in every mode.
    warnings.simplefilter("ignore")
    mode = env["IMPORT_BENCH_MODE"]
    dynload = env["IMPORT_BENCH_DYNLOAD"]
    if mode == "zip":
        sys.path[:] = [env["IMPORT_BENCH_ZIP"], dynload]
    elif mode == "floor":
        modules = load_floor_modules(env["IMPORT_BENCH_BYTECODE"], env["IMPORT_BENCH_MANIFEST"])
        sys.meta_path.insert(0, FloorFinder(modules))
        sys.path[:] = [dynload]
    with open(env["IMPORT_BENCH_NAMES"], encoding="utf-8") as names_file:
        names = names_file.read().split()
    start = time.perf_counter()
    for name in names:
        try:
            __import__(name)
        except BaseException:  # the list was checked; a failure here only costs time
            pass
    elapsed = time.perf_counter() - start
    print(f"{elapsed:.6f} {len(sys.modules)}")


main()
