"""The one way this application runs an outside program.

Every program gets a time-out: one that hangs (usbipd waiting on a stuck
service, wsl starting a distribution that never comes up) is killed and
reaped, and the caller gets a `ProgramTimeout`, an error like any other
failure to run it. The limits are generous, far above what a healthy program
takes.
"""

import asyncio
import contextlib
import subprocess
import sys

from .records import ProcResult

# Seconds an outside program may run before it is killed.
DEFAULT_TIMEOUT = 120.0

# Windows would otherwise flash a console window for every usbipd call.
_CHILD_FLAGS = {"creationflags": 0x08000000} if sys.platform == "win32" else {}


class ProgramTimeout(TimeoutError):
    """An outside program that did not end in time; it has been killed."""


async def run(args, decode=True, timeout=None):
    """Run an outside program and wait for it, at most `timeout` seconds (`DEFAULT_TIMEOUT` when None).

    A list is an argument vector, run without a shell; a single text is a
    shell command line. Output is decoded as strict UTF-8 unless `decode` is
    false. When the time is up, or the caller is cancelled, the child is
    killed and reaped; the time-out raises `ProgramTimeout`.
    """
    timeout = DEFAULT_TIMEOUT if timeout is None else timeout
    pipes = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **_CHILD_FLAGS}
    if isinstance(args, str):
        process = await asyncio.create_subprocess_shell(args, **pipes)
    else:
        process = await asyncio.create_subprocess_exec(*args, **pipes)
    try:
        stdout, stderr = await asyncio.wait_for(process.communicate(), timeout)
    except asyncio.TimeoutError:
        raise ProgramTimeout(f"{_program_name(args)} did not end within {timeout:g} s") from None
    finally:
        if process.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                process.kill()
            await _reap(process)
    if decode:
        stdout, stderr = stdout.decode("utf-8"), stderr.decode("utf-8")
    return ProcResult(stdout, stderr, process.returncode)


async def _reap(process):
    """Wait for a killed child to be reaped, even through further cancellations.

    A caller cancelled twice (by its window, then by the loop's end) would
    otherwise stop waiting and leave the child unreaped; the cancellation is
    passed on once the child is gone.
    """
    reaped = asyncio.ensure_future(process.wait())
    cancelled = False
    while not reaped.done():
        try:
            await asyncio.shield(reaped)
        except asyncio.CancelledError:
            cancelled = True
    if cancelled:
        raise asyncio.CancelledError


def _program_name(args):
    if isinstance(args, str):
        return repr(args)
    return " ".join(repr(a) if not a or any(c.isspace() for c in a) else a for a in args[:2])
