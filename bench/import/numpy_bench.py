"""`import numpy` with numpy held in a blob, extension modules included,
against python importing it from files.

    numpy_bench.py BUILD_DIR PYTHON

The blob is made by the system's own pipeline, run in the test host: a copy
of Debian's numpy package (without its tests) is byte-compiled by PYTHON,
scanned (`find_resources_in_path`), collected with every resource in memory
(`RavevavoResourceCollector`, `ravevavize` with PYTHON as its compiler),
indexed and serialised (`RavevavoFinder`). numpy's `__config__.py` reads
`__file__` at import, which a module held in memory does not have: the copy
changes that one line (`extra_dll_dir`, which only Windows uses) to name the
folder without it.

Each run is a fresh process timed from its start to a blocking wait for its
end (`os.wait4`), which also gives its peak resident memory: the test host,
the standard library and numpy from mapped blobs and without site, against
`PYTHON -I` importing numpy from files with warm .pyc files (checked before
timing). All runs use the core idle longest, after the page cache has
dropped both sides' files (as the product's benchmark does), and pairs
alternate which side runs first. Prints, for the time and for the peak
resident memory, the median of the paired ratios and their range.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "product"))
from product_bench import drop_cached_pages, pin_to_idlest_core  # noqa: E402

RUNS = 25
NUMPY_LINE = "extra_dll_dir = os.path.join(os.path.dirname(__file__), '.libs')"
NUMPY_LINE_IN_MEMORY = "extra_dll_dir = os.path.join('numpy', '.libs')"
IMPORT = "import numpy\n"
# Run in the host before timing: numpy and its extension modules come from the
# blob, the latter through memory files.
FROM_MEMORY = """
import numpy, numpy.core._multiarray_umath as umath, sys
assert "/memfd:numpy.core._multiarray_umath" in open("/proc/self/maps").read(), "not in memory"
assert type(umath.__spec__.loader).__name__ != "ExtensionFileLoader", umath.__spec__
print(len([name for name in sys.modules if name.startswith("numpy")]))
"""
# Run by python before timing: every module it imports has a .pyc that is
# current for its source.
PYC_CHECK = """
import os, sys, numpy
stale = []
for module in list(sys.modules.values()):
    cached, source = getattr(module, "__cached__", None), getattr(module, "__file__", None)
    if not cached or not source:
        continue
    try:
        with open(cached, "rb") as pyc:
            header = pyc.read(16)
    except OSError:
        stale.append(cached)
        continue
    stat = os.stat(source)
    flags = int.from_bytes(header[4:8], "little")
    if flags == 0 and (int.from_bytes(header[8:12], "little") != int(stat.st_mtime) & 0xFFFFFFFF
                       or int.from_bytes(header[12:16], "little") != stat.st_size & 0xFFFFFFFF):
        stale.append(cached)
print("\\n".join(stale))
"""
# Run in the test host with the module vivireve_deredizi: makes the blob.
MAKE_BLOB = """
import sys
from vivireve_deredizi import RavevavoFinder, RavevavoResourceCollector, find_resources_in_path
folder, python, blob = sys.argv[1:4]
collector = RavevavoResourceCollector(["in-memory"])
for resource in find_resources_in_path(folder):
    collector.add_in_memory(resource)
resources, files = collector.ravevavize(python)
assert not files, files
finder = RavevavoFinder()
finder.add_resources(resources)
with open(blob, "wb") as out:
    out.write(finder.serialize_indexed_resources())
"""


def run(command, what):
    done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=900)
    if done.returncode != 0:
        raise RuntimeError(f"{what} failed with status {done.returncode}:\n{done.stderr[-3000:]}")
    return done.stdout


def interpreter_paths(python):
    """numpy's folder, the extension-module folder and the standard library's."""
    code = ("import numpy, os, sysconfig; print(os.path.dirname(numpy.__file__)); "
            "print(sysconfig.get_config_var('DESTSHARED')); print(sysconfig.get_path('stdlib'))")
    return run([python, "-I", "-c", code], "finding numpy").split()


def make_numpy_blob(host, python, numpy_folder, work):
    """The blob of numpy, made by the system's own pipeline."""
    staged = os.path.join(work, "staged")
    shutil.copytree(numpy_folder, os.path.join(staged, "numpy"), symlinks=True,
                    ignore=shutil.ignore_patterns("tests", "__pycache__"))
    config = os.path.join(staged, "numpy", "__config__.py")
    with open(config, encoding="utf-8") as source:
        text = source.read()
    if NUMPY_LINE not in text:
        raise RuntimeError(f"{config} no longer reads: {NUMPY_LINE}")
    with open(config, "w", encoding="utf-8") as source:
        source.write(text.replace(NUMPY_LINE, NUMPY_LINE_IN_MEMORY))
    # As the product's pipeline does: the scanner takes each module's bytecode
    # from its __pycache__.
    run([python, "-I", "-m", "compileall", "-q", "-f", "-j", "3", "--invalidation-mode",
         "unchecked-hash", "-s", staged, staged], "byte-compiling the numpy copy")
    script = os.path.join(work, "make_blob.py")
    with open(script, "w", encoding="utf-8") as out:
        out.write(MAKE_BLOB)
    blob = os.path.join(work, "numpy.blob")
    run([host, "--builtin", "vivireve_deredizi", "--run-file", script, "--", staged, python, blob],
        "making the numpy blob")
    return blob


def timed_run(command):
    """(seconds from start to end, peak resident KiB) of one process."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{command[0]} ended with status {process.returncode}")
    return seconds, usage.ru_maxrss


def figure(ratios):
    return f"{statistics.median(ratios):.3f} (range {min(ratios):.3f}-{max(ratios):.3f})"


def main(build, python):
    host = os.path.join(build, "tests", "embed", "host", "vivireve_test_host")
    stdlib_blob = os.path.join(build, "tests", "importer", "stdlib", "stdlib.blob")
    pin_to_idlest_core()
    numpy_folder, dynload, stdlib = interpreter_paths(python)
    stale = run([python, "-I", "-c", PYC_CHECK], "checking python's .pyc files").split()
    if stale:
        raise RuntimeError(f"python would import numpy without warm .pyc files: {stale[:5]}")
    with tempfile.TemporaryDirectory() as work:
        blob = make_numpy_blob(host, python, numpy_folder, work)
        script = os.path.join(work, "import_numpy.py")
        check = os.path.join(work, "from_memory.py")
        with open(script, "w", encoding="utf-8") as out:
            out.write(IMPORT)
        with open(check, "w", encoding="utf-8") as out:
            out.write(FROM_MEMORY)
        host_command = [host, "--importer", "--no-stdlib", "--search-path", dynload, "--resources",
                        stdlib_blob, "--resources", blob, "--no-site", "--run-file"]
        run(host_command + [check], "importing numpy from memory")
        sides = {"memory": host_command + [script], "python": [python, "-I", script]}
        # The blobs were just written, and written pages stay cached in large
        # folios that a fault maps whole: both sides read their files from
        # disk alike instead.
        drop_cached_pages([blob, stdlib_blob, host, python, numpy_folder, dynload, stdlib])
        for command in sides.values():  # warm caches
            timed_run(command)
        runs = {side: [] for side in sides}
        for index in range(RUNS):
            order = list(sides) if index % 2 == 0 else list(reversed(sides))
            for side in order:
                runs[side].append(timed_run(sides[side]))
    pairs = list(zip(runs["memory"], runs["python"]))
    print(f"import_numpy_over_python: {figure([m[0] / p[0] for m, p in pairs])}")
    print(f"import_numpy_rss_over_python: {figure([m[1] / p[1] for m, p in pairs])}")
    print(f"import_numpy_rss_mib: memory {statistics.median(m[1] for m, _ in pairs) / 1024:.1f}, "
          f"python {statistics.median(p[1] for _, p in pairs) / 1024:.1f}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
