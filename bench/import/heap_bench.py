"""Anonymous memory of importing many small modules, from memory and from files.

    heap_bench.py CFG BUILD_DIR PYTHON

Writes 10,000 small modules, packs them into a blob (source and bytecode
compiled by PYTHON) and warms their __pycache__ files. Each run imports all of
them in a fresh process and reports how much its anonymous memory (RssAnon)
grew over the imports: the test host with the standard library and the
modules from mapped blobs, against PYTHON importing the same modules from
files. Prints the median of the ratios of runs made side by side.
"""
import os
import statistics
import subprocess
import sys
import tempfile

COUNT = 10_000
RUNS = 11
MODULE = "VALUE = {index}\n\n\ndef value():\n    return VALUE\n"
NAME = "heapmod_{index:05d}"

MEASURE = f"""
import sys


def anonymous_kib():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise RuntimeError("no RssAnon in /proc/self/status")


if len(sys.argv) > 1:
    sys.path.insert(0, sys.argv[1])
before = anonymous_kib()
for index in range({COUNT}):
    __import__("{NAME}".format(index=index))
print(anonymous_kib() - before)
"""

COMPILE = """
import marshal, sys
folder, out = sys.argv[1:3]
for file_name in sorted(n for n in __import__("os").listdir(folder) if n.endswith(".py")):
    name = file_name[:-3]
    with open(f"{folder}/{file_name}", "rb") as source:
        code = compile(source.read(), name, "exec", dont_inherit=True)
    with open(f"{out}/{name}.bytecode", "wb") as bytecode:
        bytecode.write(marshal.dumps(code))
"""


def interpreter_dynload(python):
    code = "import sysconfig; print(sysconfig.get_config_var('DESTSHARED'))"
    return subprocess.run([python, "-I", "-c", code], capture_output=True, text=True,
                          check=True).stdout.strip()


def write_modules(work, python, pack):
    modules = os.path.join(work, "modules")
    bytecode = os.path.join(work, "bytecode")
    os.mkdir(modules)
    os.mkdir(bytecode)
    for index in range(COUNT):
        with open(os.path.join(modules, NAME.format(index=index) + ".py"), "w") as out:
            out.write(MODULE.format(index=index))
    subprocess.run([python, "-I", "-c", COMPILE, modules, bytecode], check=True)
    subprocess.run([python, "-I", "-m", "compileall", "-q", modules], check=True,
                   stdout=subprocess.DEVNULL)
    manifest = os.path.join(work, "manifest.txt")
    with open(manifest, "w", encoding="utf-8") as out:
        for index in range(COUNT):
            name = NAME.format(index=index)
            out.write(f"{name}\tmodule\tsource={modules}/{name}.py\t"
                      f"bytecode={bytecode}/{name}.bytecode\n")
    blob = os.path.join(work, "modules.blob")
    subprocess.run([pack, manifest, blob], check=True, stdout=subprocess.DEVNULL)
    return modules, blob


def growth_kib(command):
    done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {done.stderr[-2000:]}")
    return int(done.stdout.split()[-1])


def main(cfg, build, python):
    host = os.path.join(build, "tests", "embed", "host", "vivireve_test_host")
    pack = os.path.join(build, "tests", "importer", "vivireve_pack")
    stdlib_blob = os.path.join(build, "tests", "importer", "stdlib", "stdlib.blob")
    with tempfile.TemporaryDirectory() as work:
        modules, blob = write_modules(work, python, pack)
        measure = os.path.join(work, "measure.py")
        with open(measure, "w", encoding="utf-8") as out:
            out.write(MEASURE)
        host_command = [host, "--importer", "--no-stdlib", "--search-path",
                        interpreter_dynload(python), "--resources", stdlib_blob, "--resources",
                        blob, "--no-site", "--run-file", measure]
        python_command = [python, "-I", "-S", measure, modules]
        growth_kib(python_command)  # warms the page cache
        ratios = []
        host_kib = []
        for _ in range(RUNS):
            host_growth = growth_kib(host_command)
            ratios.append(host_growth / growth_kib(python_command))
            host_kib.append(host_growth)
    print(f"import_10000_modules_heap_kib_{cfg}: {statistics.median(host_kib)}")
    print(f"import_10000_modules_heap_over_python_{cfg}: {statistics.median(ratios):.3f}")


if __name__ == "__main__":
    main(*sys.argv[1:4])
