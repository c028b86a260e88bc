"""Import-loop and start-up benchmark of the in-memory importer.

    import_bench.py CFG BUILD_DIR PYTHON

Compares, in fresh processes and interleaved, the import loop over every
standard-library module that imports cleanly: from the blob through our
finder, with the path-based importer from warm __pycache__ files, with
zipimport from a stored zip of the same .pyc files, and with a bare-bones
Python finder over bytecode in memory; the host's start-up against
`python -I -S -c pass`; and whole processes importing a list of heavy
modules, the host from the blob against `python -I -S` from warm .pyc files.
Prints for each figure the median of the ratios of runs made side by side:
a pair's two runs see the same load, which drifts on a shared machine.
"""
import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

RUNS = 21
STARTUP_RUNS = 21
PROCESS_RUNS = 21
# Whole processes that import these from the blob, or from warm .pyc files.
HEAVY_MODULES = (
    "asyncio", "email.message", "email.parser", "json", "http.client", "http.server",
    "urllib.request", "xml.etree.ElementTree", "xml.dom.minidom", "logging.handlers", "argparse",
    "subprocess", "unittest", "typing", "dataclasses", "decimal", "fractions", "statistics",
    "pathlib", "tempfile", "zipfile", "tarfile", "csv", "configparser", "inspect", "difflib",
    "sqlite3", "ssl", "multiprocessing", "concurrent.futures", "uuid", "pickle", "pprint",
    "importlib.metadata", "doctest")
# Modules whose import opens windows or browsers, prints, or runs a program.
EXCLUDED_PREFIXES = ("idlelib", "tkinter", "turtledemo", "turtle", "antigravity", "this",
                     "lib2to3.pgen2.conv", "pydoc_data")
HERE = os.path.dirname(os.path.abspath(__file__))
LOOP = os.path.join(HERE, "import_loop.py")


def candidates(module_list):
    with open(module_list, encoding="utf-8") as names:
        for name in names.read().split():
            if name.endswith("__main__") or ".__main__" in name:
                continue
            if any(name == p or name.startswith(p + ".") for p in EXCLUDED_PREFIXES):
                continue
            yield name


CHECK = """
import sys
good = []
for name in sys.argv[1:]:
    try:
        __import__(name)
        good.append(name)
    except BaseException:
        pass
print("\\n".join(good))
"""


def clean_names(python, names):
    result = subprocess.run([python, "-I", "-S", "-c", CHECK, *names], capture_output=True,
                            text=True, check=True, stdin=subprocess.DEVNULL)
    return result.stdout.split()


def stdlib_paths(python):
    code = ("import sysconfig; print(sysconfig.get_path('stdlib')); "
            "print(sysconfig.get_config_var('DESTSHARED'))")
    out = subprocess.run([python, "-I", "-c", code], capture_output=True, text=True, check=True)
    return out.stdout.split("\n")[:2]


def module_source(stdlib, name, is_package):
    base = os.path.join(stdlib, *name.split("."))
    return os.path.join(base, "__init__.py") if is_package else base + ".py"


def build_zip(python, stdlib, manifest, path):
    """A stored zip of the warm __pycache__ files, compiled by `python`."""
    entries = []
    with open(manifest, encoding="utf-8") as lines:
        for line in lines:
            fields = line.rstrip("\n").split("\t")
            entries.append((fields[0], "package" in fields))
    sources = [module_source(stdlib, name, is_package) for name, is_package in entries]
    # Warm every __pycache__ file with the interpreter under test.
    subprocess.run([python, "-I", "-m", "compileall", "-q", "-d", "", *sources],
                   capture_output=True, check=False)
    tag_code = "import sys; print(sys.implementation.cache_tag)"
    tag = subprocess.run([python, "-I", "-c", tag_code], capture_output=True, text=True,
                         check=True).stdout.strip()
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_STORED) as archive:
        for (name, is_package), source in zip(entries, sources):
            folder, file_name = os.path.split(source)
            cached = os.path.join(folder, "__pycache__", file_name[:-3] + f".{tag}.pyc")
            if not os.path.exists(cached):
                continue
            inner = "/".join(name.split(".")) + ("/__init__.pyc" if is_package else ".pyc")
            archive.write(cached, inner)


def timed_loop(command, env):
    out = subprocess.run(command, env=env, capture_output=True, text=True,
                         stdin=subprocess.DEVNULL)
    if out.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {out.stderr[-2000:]}")
    return float(out.stdout.split()[0])


def wall_time(command, env=None):
    start = time.perf_counter()
    subprocess.run(command, env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def idle_ticks(cores):
    """Idle plus I/O-wait ticks of each of `cores`, from /proc/stat."""
    ticks = {}
    with open("/proc/stat", encoding="ascii") as stat:
        for line in stat:
            fields = line.split()
            if fields[0].startswith("cpu") and fields[0][3:].isdigit():
                core = int(fields[0][3:])
                if core in cores:
                    ticks[core] = int(fields[4]) + int(fields[5])
    return ticks


def idlest_core(cores):
    """The core of `cores` that was idle longest over half a second."""
    before = idle_ticks(cores)
    time.sleep(0.5)
    after = idle_ticks(cores)
    if not after:
        return max(cores)
    return max(after, key=lambda core: (after[core] - before.get(core, 0), core))


def paired_ratio(numerators, denominators):
    """Median of the ratios of runs made one after the other."""
    return statistics.median(n / d for n, d in zip(numerators, denominators, strict=True))


def main(cfg, build, python):
    # One core for every run: on this machine processes that migrate between
    # cores take two distinct times, which no median of a few runs smooths.
    # The idlest one, so that benchmarks started together do not share it.
    os.sched_setaffinity(0, {idlest_core(os.sched_getaffinity(0))})
    host = os.path.join(build, "tests", "embed", "host", "vivireve_test_host")
    pack = os.path.join(build, "tests", "importer", "stdlib")
    blob = os.path.join(pack, "stdlib.blob")
    manifest = os.path.join(pack, "manifest.txt")
    stdlib, dynload = stdlib_paths(python)
    names = clean_names(python, list(candidates(os.path.join(pack, "modules.txt"))))

    with tempfile.TemporaryDirectory() as work:
        names_file = os.path.join(work, "names.txt")
        with open(names_file, "w", encoding="utf-8") as out:
            out.write("\n".join(names))
        zip_path = os.path.join(work, "stdlib.zip")
        build_zip(python, stdlib, manifest, zip_path)
        empty = os.path.join(work, "empty.py")
        open(empty, "w").close()

        env = dict(os.environ, IMPORT_BENCH_NAMES=names_file, IMPORT_BENCH_DYNLOAD=dynload,
                   IMPORT_BENCH_ZIP=zip_path, IMPORT_BENCH_BYTECODE=os.path.join(pack, "bytecode"),
                   IMPORT_BENCH_MANIFEST=manifest)
        # The blob is mapped, as an executable's read-only data would be.
        host_command = [host, "--importer", "--no-stdlib", "--search-path", dynload,
                        "--resources", blob]
        # Every loop runs in the test host, so that all four share one build of
        # libpython (Debian's python3.11 binary links it statically, with other
        # optimisations than the shared library the host embeds) and only the
        # importer differs. Without site, like the `python -I -S` of start-up.
        plain_host = [host, "--no-site", "--run-file", LOOP]
        commands = {
            "memory": host_command + ["--no-site", "--run-file", LOOP],
            "path": plain_host,
            "zip": plain_host,
            "floor": plain_host,
        }
        times = {mode: [] for mode in commands}
        for mode, command in commands.items():  # one warm-up round
            timed_loop(command, dict(env, IMPORT_BENCH_MODE=mode))
        for _ in range(RUNS):
            for mode, command in commands.items():
                times[mode].append(timed_loop(command, dict(env, IMPORT_BENCH_MODE=mode)))

        startup = {"host": [], "python": []}
        for _ in range(STARTUP_RUNS):
            # Without site, like the `python -I -S` it is measured against.
            startup["host"].append(wall_time(host_command + ["--no-site", "--run-file", empty]))
            startup["python"].append(wall_time([python, "-I", "-S", "-c", "pass"]))

        heavy = os.path.join(work, "heavy.py")
        with open(heavy, "w", encoding="utf-8") as out:
            out.write("".join(f"import {name}\n" for name in HEAVY_MODULES))
        host_heavy = host_command + ["--no-site", "--run-file", heavy]
        python_heavy = [python, "-I", "-S", heavy]
        wall_time(host_heavy)
        wall_time(python_heavy)  # warms every .pyc the list needs
        process = {"host": [], "python": []}
        for _ in range(PROCESS_RUNS):
            process["host"].append(wall_time(host_heavy))
            process["python"].append(wall_time(python_heavy))

    print(f"import_module_count_{cfg}: {len(names)}")
    print(f"import_memory_loop_ms_{cfg}: {statistics.median(times['memory']) * 1000:.1f}")
    for mode, name in (("path", "path"), ("zip", "zipimport"), ("floor", "floor")):
        print(f"import_memory_over_{name}_{cfg}: "
              f"{paired_ratio(times['memory'], times[mode]):.3f}")
    print(f"startup_over_python_{cfg}: {paired_ratio(startup['host'], startup['python']):.3f}")
    print(f"import_process_over_python_{cfg}: "
          f"{paired_ratio(process['host'], process['python']):.3f}")


if __name__ == "__main__":
    main(*sys.argv[1:4])
