"""Interpreters created after the main one import from the blob too.

    test_subinterpreters.py BLOB DYNLOAD_FOLDER

Each case starts the test host (this very executable) in a child process with
a time-out, since a new interpreter without an importer used to end the whole
process: the standard library from the blob, mapped or read into memory, and
from files with the importer installed.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

BLOB, DYNLOAD = sys.argv[1:3]
del sys.argv[1:3]

# Runs in a sub-interpreter: reports which finder serves json and from where.
IN_SUBINTERPRETER = """
import json, sys
assert json.loads("[1, 2]") == [1, 2]
print(type(sys.meta_path[0]).__name__, type(json.__loader__).__name__,
      hasattr(json, "__file__"), flush=True)
"""

# Runs in the child host: a sub-interpreter, then the main one, import json.
CHILD = f"""
import _xxsubinterpreters as interpreters
interp = interpreters.create()
interpreters.run_string(interp, {IN_SUBINTERPRETER!r})
interpreters.destroy(interp)
import json
print("main", type(json.__loader__).__name__, flush=True)
"""

MEMORY_ONLY = ["--no-stdlib", "--search-path", DYNLOAD]


def run_child(*options):
    return subprocess.run([sys.executable, "--importer", *options, "--run-command", CHILD],
                          capture_output=True, text=True, timeout=120)


class SubInterpreters(unittest.TestCase):
    def test_a_new_interpreter_imports_json(self):
        in_memory = "RavevavoFinder RavevavoFinder False"
        cases = [
            (MEMORY_ONLY + ["--resources", BLOB], in_memory, "main RavevavoFinder"),
            (MEMORY_ONLY + ["--resources-in-memory", BLOB], in_memory, "main RavevavoFinder"),
            # Nothing indexed but CPython's tables: json comes from its file.
            ([], "RavevavoFinder SourceFileLoader True", "main SourceFileLoader"),
        ]
        for options, in_subinterpreter, in_main in cases:
            with self.subTest(options=options):
                result = run_child(*options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines(), [in_subinterpreter, in_main])

    def test_creation_fails_with_an_exception_when_the_resources_are_gone(self):
        # The blob is read again for each new interpreter; once it cannot be,
        # creation raises instead of stopping the process.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        copy = os.path.join(folder, "stdlib.blob")
        shutil.copy(BLOB, copy)
        code = f"""
            import os
            os.unlink({copy!r})
            import _xxsubinterpreters as interpreters
            try:
                interpreters.create()
            except Exception as error:
                print("raised", type(error).__name__, flush=True)
        """
        result = subprocess.run([sys.executable, "--importer", *MEMORY_ONLY, "--resources", copy,
                                 "--run-command", textwrap.dedent(code)],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split()[0], "raised", result.stdout)

    def test_many_interpreters_keep_their_objects_to_themselves(self):
        # Each interpreter imports from the blob, raises an internal failure
        # and, at its end, drops a reference without the GIL; then the main
        # one ends. The
        # shared classes are the main interpreter's (its collector lists
        # them), and a reference dropped in an interpreter is released there.
        code = f"""
            import gc, _xxsubinterpreters as interpreters
            each = {IN_EACH_OF_MANY!r}
            for _ in range(200):
                interp = interpreters.create()
                interpreters.run_string(interp, each)
                interpreters.destroy(interp)
            import json, _vivireve_binding_testing as t
            listed = {{id(o) for o in gc.get_objects()}}
            print("main", id(t.Probe) in listed, id(t.failure_type()) in listed, flush=True)
            """
        result = subprocess.run([sys.executable, "--importer", *MEMORY_ONLY, "--resources", BLOB,
                                 "--builtin", "_vivireve_binding_testing",
                                 "--py-allocator", "malloc",  # objects an address sanitizer sees
                                 "--run-command", textwrap.dedent(code)],
                                capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr[-3000:])
        lines = result.stdout.splitlines()
        self.assertEqual(lines[-1], "main True True")
        self.assertEqual(lines[:-1], ["same"] * 200)


# Runs in each of many sub-interpreters.
IN_EACH_OF_MANY = """
import json, os, vivireve_deredizi, _vivireve_binding_testing as t
assert json.loads("[1]") == [1] and type(json.__loader__).__name__ == "RavevavoFinder"
vivireve_deredizi.RavevavoResource()
try:
    t.new_probe("x").fail("broken")
except t.failure_type():
    pass

class Dropped:
    home = t.interpreter_id()

    def __del__(self, write=os.write, current=t.interpreter_id):
        write(1, b"same\\n" if current() == self.home else b"other\\n")

class DropsLate:
    # Dropped when the interpreter's end clears the builtins, the last of
    # all: nothing of ours runs in this interpreter afterwards.
    def __del__(self, drop=t.drop_without_gil, payload=[Dropped()]):
        drop(payload.pop())

import builtins
builtins.drops_late = DropsLate()
"""


if __name__ == "__main__":
    unittest.main()
