"""Runs one of CPython's test modules with unittest and writes its outcome.

    run_suite.py MODULE RESULT_FILE

Run inside the test host (standard library from memory) or under python
(from files) by compare_suites.py. RESULT_FILE gets a JSON object: the counts,
the id of every test started, and the ids of the tests that failed, erred or
were skipped (with its report or the reason).
"""
import json
import sys
import unittest


def report(trace, limit=8000):
    """A failure's report, its end kept where it is long."""
    return trace if len(trace) <= limit else "..." + trace[-limit:]


class RecordingResult(unittest.TextTestResult):
    """Keeps the id of every test it sees, whatever its outcome."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.seen = []

    def startTest(self, test):
        self.seen.append(test.id())
        super().startTest(test)


def main(module, result_file):
    suite = unittest.defaultTestLoader.loadTestsFromName(f"test.{module}")
    runner = unittest.TextTestRunner(stream=sys.stderr, verbosity=0, resultclass=RecordingResult)
    result = runner.run(suite)
    bad = result.failures + result.errors
    outcome = {
        "run": result.testsRun,
        "tests": sorted(set(result.seen)),
        "failures": sorted(test.id() for test, _ in result.failures),
        "errors": sorted(test.id() for test, _ in result.errors),
        "skipped": {test.id(): reason for test, reason in result.skipped},
        "details": {test.id(): report(trace) for test, trace in bad},
    }
    with open(result_file, "w", encoding="utf-8") as out:
        json.dump(outcome, out)


if __name__ == "__main__":
    main(*sys.argv[1:3])
