"""Threads and interpreters importing from memory at once.

    test_threads_and_interpreters.py CASES_BLOB STDLIB_BLOB DYNLOAD_FOLDER PYTHON

A fault here is a crash that only some runs meet, so each case runs many
times, each run in a child test host (this very executable) with a time-out,
and every run must end with the status the case expects.
"""
import concurrent.futures
import subprocess
import sys
import textwrap
import unittest

CASES_BLOB, STDLIB_BLOB, DYNLOAD, PYTHON = sys.argv[1:5]
del sys.argv[1:5]

RUNS = 40
CHILD_TIMEOUT = 120
STDLIB_FROM_MEMORY = ["--no-stdlib", "--search-path", DYNLOAD, "--resources", STDLIB_BLOB]

# Eight threads, each with an interpreter of its own, import vvsingle (its
# init lets other threads run for 20 ms) at once; then the main interpreter
# does. Prints how many copies of its library the process holds.
SINGLE_PHASE_IN_EIGHT_INTERPRETERS = """
import threading, _xxsubinterpreters as interpreters

ready = threading.Barrier(8)

def import_in_new_interpreter():
    interpreter = interpreters.create()
    ready.wait()
    interpreters.run_string(interpreter, "import vvsingle")
    interpreters.destroy(interpreter)

threads = [threading.Thread(target=import_in_new_interpreter) for _ in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
import vvsingle
copies = set()
with open("/proc/self/maps") as maps:
    for line in maps:
        fields = line.split(None, 5)
        if len(fields) == 6 and fields[5].strip() == "/memfd:vvsingle (deleted)":
            copies.add(fields[4])  # the memory file's inode
print(len(copies))
"""


def run_host(code, options):
    command = [sys.executable, "--importer", *options, "--run-command", textwrap.dedent(code)]
    try:
        return subprocess.run(command, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"a run did not end within {CHILD_TIMEOUT} s")


def run_many(code, options):
    """Statuses and output of RUNS runs, four at a time."""
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        return list(pool.map(lambda _: run_host(code, options), range(RUNS)))


class ThreadsAndInterpreters(unittest.TestCase):
    def assert_every_run_ends(self, runs, status, stdout=None):
        ended = [run.returncode for run in runs]
        failed = [run for run in runs if run.returncode != status]
        self.assertEqual(ended, [status] * len(runs), failed[0].stderr[-3000:] if failed else "")
        if stdout is not None:
            self.assertEqual([run.stdout for run in runs], [stdout] * len(runs))

    def test_a_single_phase_module_in_interpreters_of_many_threads(self):
        # The package context its init runs with outlives the thread that
        # set it, and the library is loaded once, however many ask at once.
        runs = run_many(SINGLE_PHASE_IN_EIGHT_INTERPRETERS, ["--resources", CASES_BLOB])
        self.assert_every_run_ends(runs, 0, "1\n")


if __name__ == "__main__":
    unittest.main()
