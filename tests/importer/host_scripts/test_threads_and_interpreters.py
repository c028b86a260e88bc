"""Threads and interpreters importing from memory at once, and the end of
the process while they do.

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

# Four daemon threads keep the importer busy, each with a module of its own,
# while the main module ends with status 7: they execute their module from
# its spec again and again, or ask the finder for its spec and source. (Not
# by import statements: CPython 3.10 and 3.11 free the import lock at their
# end while a daemon thread may still wait for it, and crash there now and
# then, from files as well.)
BUSY_DAEMONS_AT_THE_END = """
import importlib.util, threading

busy = threading.Barrier(5)

def keep_busy(name):
    spec = importlib.util.find_spec(name)
    first_round = True
    while True:
        if {executing}:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        else:
            spec.loader.find_spec(name, None)
            spec.loader.get_source(name)
        if first_round:
            first_round = False
            busy.wait()

for name in ["csv", "difflib", "pprint", "textwrap"]:
    threading.Thread(target=keep_busy, args=(name,), daemon=True).start()
busy.wait()
raise SystemExit(7)
"""

# The main module ends, with daemon threads busy as above, while a daemon
# thread runs another interpreter, which imported from memory too. (It
# sleeps: a thread of one interpreter does not see another interpreter's
# request for the GIL in CPython 3.10 and 3.11.)
INTERPRETER_LEFT_ALIVE = """
import os, threading, _xxsubinterpreters as interpreters

running, signal = os.pipe()
IN_NEW_INTERPRETER = '''
import json, os, time
os.write(%d, b"x")
while True:
    time.sleep(0.001)
''' % signal

def import_in_new_interpreter():
    interpreters.run_string(interpreters.create(), IN_NEW_INTERPRETER)

threading.Thread(target=import_in_new_interpreter, daemon=True).start()
os.read(running, 1)
""" + BUSY_DAEMONS_AT_THE_END.format(executing=True)

# A daemon thread importing vvwaiting is cancelled inside its init function,
# which lets the GIL go and waits there: that thread alone ends, and the
# process imports from memory on.
CANCELLED_IN_AN_INIT = """
import ctypes, os, sys, threading, time

worker = threading.Thread(target=lambda: __import__("vvwaiting"), daemon=True)
worker.start()
while not getattr(sys, "vvwaiting", False):
    time.sleep(0.01)
ctypes.CDLL(None).pthread_cancel(ctypes.c_ulong(worker.ident))
while os.path.exists(f"/proc/self/task/{worker.native_id}"):
    time.sleep(0.01)
import vvsingle
print(vvsingle.__name__)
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

    def test_daemon_threads_in_the_importer_when_the_program_ends(self):
        # CPython ends each daemon thread inside the importer's calls when it
        # asks for the GIL: the program still ends with its own status.
        for executing in (True, False):
            with self.subTest(executing=executing):
                runs = run_many(BUSY_DAEMONS_AT_THE_END.format(executing=executing),
                                STDLIB_FROM_MEMORY)
                self.assert_every_run_ends(runs, 7)

    def test_a_thread_cancelled_inside_an_init_function(self):
        run = run_host(CANCELLED_IN_AN_INIT, ["--resources", CASES_BLOB])
        self.assert_every_run_ends([run], 0, "vvsingle\n")

    def test_an_interpreter_left_alive_at_the_end_stops_as_cpython_says(self):
        # CPython stops the process at its end, and says why.
        python = subprocess.run([PYTHON, "-I", "-c", INTERPRETER_LEFT_ALIVE],
                                capture_output=True, text=True, timeout=CHILD_TIMEOUT)
        cpython_says = python.stderr.splitlines()[0] if python.stderr else ""
        self.assertTrue(cpython_says.startswith("Fatal Python error: "), python.stderr)
        runs = run_many(INTERPRETER_LEFT_ALIVE, STDLIB_FROM_MEMORY)
        self.assert_every_run_ends(runs, python.returncode)
        for run in runs:
            self.assertIn(cpython_says, run.stderr.splitlines())


if __name__ == "__main__":
    unittest.main()
