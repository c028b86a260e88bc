"""The smoke application's commands, one per process, printed as JSON:

    portwick facts    where modules come from, the version, sys attributes
    portwick queue    two spawned children sharing a Queue and a Lock
    portwick first-line   ends at once: the start-up benchmark's mark
Anything else prints the arguments and ends with status 3.
"""
import sys

if sys.argv[1:] == ["first-line"]:
    raise SystemExit(0)

import json  # noqa: E402

from . import worker  # noqa: E402

MODULES = ["json", "asyncio", "sqlite3", "email", "email.message", "portwick", "portwick.worker"]


def facts():
    import importlib
    import importlib.metadata

    modules = {}
    for name in MODULES:
        module = importlib.import_module(name)
        modules[name] = {"file": getattr(module, "__file__", None), "loader": type(module.__loader__).__name__}
    return {
        "modules": modules,
        "version": importlib.metadata.version("portwick"),
        "frozen": getattr(sys, "frozen", None),
        "meipass": getattr(sys, "_MEIPASS", None),
        "executable": sys.executable,
        "argv": sys.argv,
        "path": sys.path,
    }


def queue():
    import multiprocessing
    import os
    from multiprocessing import resource_tracker

    queue, lock = multiprocessing.Queue(), multiprocessing.Lock()
    children = [multiprocessing.Process(target=worker.square, args=(queue, lock, n)) for n in (2, 3)]
    for child in children:
        child.start()
    results = sorted(tuple(queue.get(timeout=120)) for _ in children)
    for child in children:
        child.join(120)
    tracker = resource_tracker._resource_tracker._pid
    with open(f"/proc/{tracker}/cmdline", "rb") as cmdline:
        tracker_arguments = [os.fsdecode(a) for a in cmdline.read().split(b"\0")[:-1]]
    return {
        "start_method": multiprocessing.get_start_method(),
        "results": results,
        "exit_codes": [child.exitcode for child in children],
        "tracker_running": os.waitpid(tracker, os.WNOHANG) == (0, 0),
        "tracker_arguments": tracker_arguments,
    }


def main():
    command = sys.argv[1:2]
    if command == ["facts"]:
        print(json.dumps(facts()))
    elif command == ["queue"]:
        print(json.dumps(queue()))
    else:
        print(json.dumps(sys.argv[1:]))
        sys.exit(3)


if __name__ == "__main__":
    main()
