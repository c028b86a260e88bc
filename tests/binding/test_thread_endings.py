"""Threads ended while they are inside entries of ours: by CPython at the
program's end, by pthread_cancel and by pthread_exit.

Each case runs in a child test host (this very executable) with a time-out:
the fault is a process that aborts, or one that hangs on a thread that ended
holding the GIL.
"""
import subprocess
import sys
import textwrap
import unittest

CHILD_TIMEOUT = 120
HOST_OPTIONS = ["--builtin", "vivireve_deredizi", "--builtin", "_vivireve_binding_testing",
                "--py-allocator", "malloc"]

# `{release}` drops, on a daemon thread, the last reference to an object
# whose release lets the GIL go again and again, and the program ends while
# it does. The main thread's own finalisation lets the GIL go a while (the
# finaliser of an object that only a module in sys.modules holds sleeps), so
# that CPython ends the daemon thread inside the release, as it does when it
# asks for the GIL there.
ENDED_AT_THE_PROGRAM_END = """
import sys, threading, time, types
import _vivireve_binding_testing as t

inside = threading.Event()

def lets_the_gil_go():
    inside.set()
    while True:
        time.sleep(0.005)

class LetsTheGilGo:
    def __del__(self):
        lets_the_gil_go()

class Lingering:
    def __del__(self, sleep=time.sleep):  # the module's globals may be gone by then
        sleep(0.5)

def release():
    {release}

threading.Thread(target=release, daemon=True).start()
assert inside.wait(60)
sys.modules["lingering"] = types.ModuleType("lingering")
sys.modules["lingering"].lingering = Lingering()
raise SystemExit(7)
"""

RELEASES = {
    "dropped by an operation": "t.drop_made(LetsTheGilGo, False)",
    "kept until the entry's end": "t.drop_made(LetsTheGilGo, True)",
    "held by a native value": "p = t.Probe('p'); p.call_on_release(lets_the_gil_go); del p",
}

# `{end}` ends the daemon thread while `{entry}` runs: the thread alone ends,
# and the process imports and ends as usual.
ENDED_INSIDE_AN_ENTRY = """
import ctypes, os, threading, time
import _vivireve_binding_testing as t

libc = ctypes.CDLL(None)
libc.pthread_cancel.argtypes = [ctypes.c_ulong]
inside = threading.Event()

def waits():
    inside.set()
    time.sleep(600)

def ends():
    libc.pthread_exit(None)

def in_entry():
    {entry}

worker = threading.Thread(target=in_entry, daemon=True)
worker.start()
{end}
while os.path.exists(f"/proc/self/task/{{worker.native_id}}"):
    time.sleep(0.01)
import colorsys
print("ended alone")
"""

CANCELLED = "assert inside.wait(60)\nlibc.pthread_cancel(worker.ident)"


def run_host(code):
    command = [sys.executable, *HOST_OPTIONS, "--run-command", textwrap.dedent(code)]
    try:
        return subprocess.run(command, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the run did not end within {CHILD_TIMEOUT} s")


class ThreadEndings(unittest.TestCase):
    def assert_ends(self, run, status, stdout=""):
        self.assertEqual((run.returncode, run.stdout), (status, stdout), run.stderr[-3000:])

    def test_a_release_in_a_thread_ended_at_the_program_end(self):
        # The program ends with its own status, however the release came.
        for name, release in RELEASES.items():
            with self.subTest(name):
                self.assert_ends(run_host(ENDED_AT_THE_PROGRAM_END.format(release=release)), 7)

    def test_a_thread_ended_inside_an_entry(self):
        cases = {
            "cancelled in a callback": ("t.Probe('p').call(waits)", CANCELLED),
            "cancelled in a release": (
                "p = t.Probe('p'); p.call_on_release(waits); del p", CANCELLED),
            # A native thread that took the GIL through our scopes, ended by
            # pthread_exit after letting the GIL go: it gives nothing back.
            "by pthread_exit": ("t.call_on_native_thread(ends)", ""),
        }
        for name, (entry, end) in cases.items():
            with self.subTest(name):
                run = run_host(ENDED_INSIDE_AN_ENTRY.format(entry=entry, end=end))
                self.assert_ends(run, 0, "ended alone\n")


if __name__ == "__main__":
    unittest.main()
