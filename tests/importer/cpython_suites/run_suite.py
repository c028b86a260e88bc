"""Runs one of CPython's test modules with unittest and writes its outcome.

    run_suite.py MODULE RESULT_FILE

Run inside the test host (standard library from memory) or under python
(from files) by compare_suites.py. RESULT_FILE gets a JSON object: the counts
and the ids of the tests that failed, erred or were skipped.
"""
import json
import sys
import unittest


def last_line(trace):
    lines = [line for line in trace.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def main(module, result_file):
    suite = unittest.defaultTestLoader.loadTestsFromName(f"test.{module}")
    result = unittest.TextTestRunner(stream=sys.stderr, verbosity=0).run(suite)
    outcome = {
        "run": result.testsRun,
        "failures": sorted(test.id() for test, _ in result.failures),
        "errors": sorted(test.id() for test, _ in result.errors),
        "skipped": len(result.skipped),
        "details": {test.id(): last_line(trace) for test, trace in result.failures + result.errors},
    }
    with open(result_file, "w", encoding="utf-8") as out:
        json.dump(outcome, out)


if __name__ == "__main__":
    main(*sys.argv[1:3])
