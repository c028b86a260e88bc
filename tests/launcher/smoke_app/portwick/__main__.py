"""The smoke application's commands, one per process, printed as JSON:

    portwick facts    where modules come from, the version, sys attributes
    portwick queue [METHOD]   two children sharing a Queue and a Lock, started
                      by METHOD (the default: spawn)
    portwick traceback    the traceback of an error raised in portwick.worker,
                      called from this module
    portwick raise        that error, uncaught
    portwick descriptors REPORT   the standard descriptors, written to REPORT
    portwick first-line   ends at once: the start-up benchmark's mark
Anything else prints the arguments and ends with status 3.
"""
import sys

if sys.argv[1:] == ["first-line"]:
    raise SystemExit(0)

import json  # noqa: E402
import os  # noqa: E402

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
        "python_version": "%d.%d" % sys.version_info[:2],
        "libpython": mapped_libpython(),
    }


def mapped_libpython():
    """The shared CPython libraries mapped into this process."""
    with open("/proc/self/maps", "rb") as maps:
        return sorted({os.fsdecode(line.split(maxsplit=5)[-1].strip()) for line in maps if b"/libpython" in line})


def descriptors(report):
    """Writes to the file `report` where descriptors 0-2 lead, the number a newly opened file
    gets, and what a child gets as its standard input."""
    import subprocess

    child = subprocess.run(["readlink", "/proc/self/fd/0"], capture_output=True, text=True, timeout=60)
    with open(report, "w") as output:
        json.dump({"own": [os.readlink(f"/proc/self/fd/{fd}") for fd in range(3)],
                   "opened": output.fileno(), "child_stdin": child.stdout.strip()}, output)


def queue(method):
    import multiprocessing
    from multiprocessing import resource_tracker

    context = multiprocessing.get_context(method)
    queue, lock = context.Queue(), context.Lock()
    children = [context.Process(target=worker.square, args=(queue, lock, n)) for n in (2, 3)]
    for child in children:
        child.start()
    results = sorted(tuple(queue.get(timeout=120)) for _ in children)
    for child in children:
        child.join(120)
    tracker = resource_tracker._resource_tracker._pid
    with open(f"/proc/{tracker}/cmdline", "rb") as cmdline:
        tracker_arguments = [os.fsdecode(a) for a in cmdline.read().split(b"\0")[:-1]]
    return {
        "start_method": context.get_start_method(),
        "results": results,
        "exit_codes": [child.exitcode for child in children],
        "tracker_running": os.waitpid(tracker, os.WNOHANG) == (0, 0),
        "tracker_arguments": tracker_arguments,
    }


def traceback_of_failure():
    import traceback

    try:
        worker.fail()  # the main module's line a traceback quotes
    except ValueError:
        return traceback.format_exc()


def main():
    command = sys.argv[1:2]
    if command == ["facts"]:
        print(json.dumps(facts()))
    elif command == ["queue"]:
        print(json.dumps(queue(sys.argv[2] if len(sys.argv) > 2 else None)))
    elif command == ["traceback"]:
        print(traceback_of_failure())
    elif command == ["raise"]:
        worker.fail()
    elif command == ["descriptors"]:
        descriptors(sys.argv[2])
    else:
        print(json.dumps(sys.argv[1:]))
        sys.exit(3)


if __name__ == "__main__":
    main()
