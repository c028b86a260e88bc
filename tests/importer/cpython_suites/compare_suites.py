"""CPython's import-related test modules, from memory against from files.

    compare_suites.py CFG BUILD_DIR PYTHON

Each module runs in a process of its own with a time-out: in the test host
with the standard library only in the blob (the `test` package alone comes
from its files), and under PYTHON with everything from files. Prints per
module the counts of both runs and every test that fails or errs from memory
but not from files, with the last line of its report.
"""
import json
import os
import subprocess
import sys
import sysconfig
import tempfile

MODULES = ("test_importlib", "test_pkgutil", "test_zipimport", "test_runpy", "test_resource")
TIMEOUT = 1800
RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_suite.py")


def interpreter_paths(python):
    code = ("import sysconfig; print(sysconfig.get_path('stdlib')); "
            "print(sysconfig.get_config_var('DESTSHARED'))")
    out = subprocess.run([python, "-I", "-c", code], capture_output=True, text=True, check=True)
    return out.stdout.split("\n")[:2]


def run(command, result_file, cwd):
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, cwd=cwd,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return {"crashed": f"no result within {TIMEOUT} s"}
    if not os.path.exists(result_file):
        return {"crashed": f"status {done.returncode}: {done.stderr[-1500:]}"}
    with open(result_file, encoding="utf-8") as result:
        return json.load(result)


def counts(outcome):
    if "crashed" in outcome:
        return "crashed: " + outcome["crashed"]
    return (f"run={outcome['run']} failures={len(outcome['failures'])} "
            f"errors={len(outcome['errors'])} skipped={outcome['skipped']}")


def main(cfg, build, python):
    host = os.path.join(build, "tests", "embed", "host", "vivireve_test_host")
    blob = os.path.join(build, "tests", "importer", "stdlib", "stdlib.blob")
    stdlib, dynload = interpreter_paths(python)
    status = 0
    with tempfile.TemporaryDirectory() as work:
        tests_only = os.path.join(work, "tests_only")
        os.mkdir(tests_only)
        os.symlink(os.path.join(stdlib, "test"), os.path.join(tests_only, "test"))
        for module in MODULES:
            memory_file = os.path.join(work, f"{module}.memory.json")
            files_file = os.path.join(work, f"{module}.files.json")
            scratch = tempfile.mkdtemp(dir=work)  # tests write into their working folder
            memory = run([host, "--importer", "--no-stdlib", "--search-path", dynload,
                          "--search-path", tests_only, "--resources", blob,
                          "--run-file", RUNNER, "--", module, memory_file], memory_file, scratch)
            files = run([python, RUNNER, module, files_file], files_file, scratch)
            print(f"{cfg} {module} memory: {counts(memory)}")
            print(f"{cfg} {module} files:  {counts(files)}")
            if "crashed" in memory:
                status = 1
                continue
            bad_in_files = set(files.get("failures", [])) | set(files.get("errors", []))
            for test in memory["failures"] + memory["errors"]:
                if test not in bad_in_files:
                    print(f"    only from memory: {test}: {memory['details'].get(test, '')}")
    return status


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
