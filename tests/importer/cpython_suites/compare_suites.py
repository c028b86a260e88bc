"""CPython's import-related test modules, from memory against from files.

    compare_suites.py CFG BUILD_DIR PYTHON [MODULE...]

Each module runs in a process of its own with a time-out: in the test host
with the standard library only in the blob (the `test` package alone comes
from its files), and under PYTHON with everything from files. Both run in the
same environment, this one without its PYTHON* variables. Prints per module
the counts of both runs, then every test whose outcome differs: one that
fails or errs from memory only, one skipped on one side only, one that ran
on one side only. Each is matched to a known cause (CAUSES) or counted as
unexplained; the exit status is 1 when any is unexplained or a run crashed.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

MODULES = ("test_importlib", "test_pkgutil", "test_zipimport", "test_runpy", "test_resource",
           "test_import", "test_inspect")
TIMEOUT = 1800
RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_suite.py")

HOST = "sys.executable is the test host, which takes no python options"
NO_FILE = "modules from memory have no __file__, and their loader no path"
FROZEN = "frozen modules have no file name: the host has no standard-library folder"
FINDER_FIRST = "the in-memory finder answers before any path hook is asked"
ASCII = "the host's isolated configuration leaves the file-system encoding at ASCII"

# Why a test may answer otherwise from memory: (cause, pattern of the test
# id, pattern of its report or skip reason), the first whose two patterns
# both match (re.search).
CAUSES = [
    (HOST, r"", r"unknown option or missing value: -"),
    # 3.10's assertSigInt shows no output: the same host runs refused.
    (HOST, r"^test\.test_runpy\.TestExit\.test_pymain_",
     r"in assertSigInt\n\s*self\.assertTrue\(proc\.stderr\.endswith\("),
    (FROZEN, r"^test\.test_importlib\.frozen\.test_finder\.", r"\{'filename': None, 'origname'"),
    (FROZEN, r"^test\.test_importlib\.frozen\.test_loader\.",
     r"has no attribute '__file__'|AssertionError: None != '\S+\.py'$"
     r"|for __phello__\.__path__, \[\] != "),
    # A module of the standard library; the test package comes from files.
    (NO_FILE, r"", r"module '(?!test\.)[\w.]+' has no attribute '__file__'"),
    (NO_FILE, r"\.test_reload_missing_loader$", r"RavevavoFinder' object has no attribute 'path'"),
    (FINDER_FIRST, r"\.test_parallel_path_hooks$", r"AssertionError: 0 not greater than 0"),
    # The test wants FS_NONASCII, and skips through a method it lacks.
    (ASCII, r"\.test_unicode_dir_on_sys_path$", r"object has no attribute 'skip'"),
]


def clean_environment():
    """This environment without the PYTHON* variables, for both sides."""
    return {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}


def interpreter_paths(python, env):
    code = ("import sysconfig; print(sysconfig.get_path('stdlib')); "
            "print(sysconfig.get_config_var('DESTSHARED'))")
    out = subprocess.run([python, "-I", "-c", code], capture_output=True, text=True, check=True,
                         env=env)
    return out.stdout.split("\n")[:2]


def run(command, result_file, cwd, env):
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, cwd=cwd,
                              stdin=subprocess.DEVNULL, env=env)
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
            f"errors={len(outcome['errors'])} skipped={len(outcome['skipped'])}")


def last_lines(text, count=12):
    lines = [line for line in text.splitlines() if line.strip()]
    return "\n        ".join(lines[-count:])


def cause_of(test, text):
    for cause, test_pattern, text_pattern in CAUSES:
        if re.search(test_pattern, test) and re.search(text_pattern, text, re.MULTILINE):
            return cause
    return None


def differences(memory, files):
    """(kind, test, text) for every test whose outcome differs between the runs."""
    bad_in_files = set(files["failures"]) | set(files["errors"])
    for test in sorted(set(memory["failures"]) | set(memory["errors"])):
        if test not in bad_in_files:
            yield "fails from memory only", test, memory["details"].get(test, "")
    for test in sorted(memory["skipped"].keys() - files["skipped"].keys()):
        yield "skipped from memory only", test, memory["skipped"][test]
    for test in sorted(files["skipped"].keys() - memory["skipped"].keys()):
        yield "skipped from files only", test, files["skipped"][test]
    for test in sorted(set(memory["tests"]) - set(files["tests"])):
        yield "ran from memory only", test, ""
    for test in sorted(set(files["tests"]) - set(memory["tests"])):
        yield "ran from files only", test, ""


def main(cfg, build, python, *modules):
    host = os.path.join(build, "tests", "embed", "host", "vivireve_test_host")
    blob = os.path.join(build, "tests", "importer", "stdlib", "stdlib.blob")
    env = clean_environment()
    stdlib, dynload = interpreter_paths(python, env)
    unexplained = 0
    crashed = False
    with tempfile.TemporaryDirectory() as work:
        tests_only = os.path.join(work, "tests_only")
        os.mkdir(tests_only)
        os.symlink(os.path.join(stdlib, "test"), os.path.join(tests_only, "test"))
        for module in modules or MODULES:
            memory_file = os.path.join(work, f"{module}.memory.json")
            files_file = os.path.join(work, f"{module}.files.json")
            # Tests write into their working folder: one of its own per run.
            memory = run([host, "--importer", "--no-stdlib", "--search-path", dynload,
                          "--search-path", tests_only, "--resources", blob,
                          "--run-file", RUNNER, "--", module, memory_file], memory_file,
                         tempfile.mkdtemp(dir=work), env)
            files = run([python, RUNNER, module, files_file], files_file,
                        tempfile.mkdtemp(dir=work), env)
            print(f"{cfg} {module} memory: {counts(memory)}")
            print(f"{cfg} {module} files:  {counts(files)}")
            if "crashed" in memory or "crashed" in files:
                crashed = True
                continue
            explained = 0
            for kind, test, text in differences(memory, files):
                cause = cause_of(test, text)
                if cause is None:
                    unexplained += 1
                    print(f"    UNEXPLAINED {kind}: {test}:\n        {last_lines(text)}")
                else:
                    explained += 1
                    print(f"    {kind}: {test}: {cause}")
            print(f"{cfg} {module} differences: {explained} explained")
    print(f"{cfg} unexplained: {unexplained}")
    return 1 if unexplained or crashed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
