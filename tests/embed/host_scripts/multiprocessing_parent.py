"""Starts a spawned multiprocessing child of the host and checks its result."""
import multiprocessing
import os
import sys
from multiprocessing import resource_tracker, spawn


def square_and_report(value, queue):
    queue.put((value * value, os.getpid(), sys.executable, getattr(sys, "frozen", False)))


def start_resource_tracker(python):
    # The tracker is started as "<executable> -c <code>", a command line an
    # embedding executable does not serve; a plain interpreter runs it here,
    # while the child itself is started from the host.
    spawn.set_executable(python)
    resource_tracker.ensure_running()
    spawn.set_executable(sys.executable)


def main():
    start_resource_tracker(sys.argv[1])
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    child = context.Process(target=square_and_report, args=(12, queue))
    child.start()
    squared, child_pid, child_executable, child_frozen = queue.get(timeout=60)
    child.join(60)
    assert squared == 144, squared
    assert child_pid != os.getpid()
    assert child_executable == sys.executable, (child_executable, sys.executable)
    assert child_frozen is True
    assert child.exitcode == 0, child.exitcode
    print("child result", squared)


if __name__ == "__main__":
    main()
