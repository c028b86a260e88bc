"""The one way this application runs an outside program.

Every program gets a time-out: one that hangs (usbipd waiting on a stuck
service, wsl starting a distribution that never comes up) is killed and
reaped, and the caller gets a `ProgramTimeout`, an error like any other
failure to run it. The limits are generous, far above what a healthy program
takes.

A program's end is its exit. Whatever it started may keep its output pipes
open (an installer's helper, a daemon it forked), so end of file on them
says nothing about the program: once it has exited, what it wrote is read
for at most `OUTPUT_GRACE` seconds more. Each program leads a process group
of its own, and that group is killed whole when `run` is done with it,
however that ends (exit, time-out, cancellation), so nothing it started
outlives it. Groups still running when the interpreter ends (a loop left
before its tasks ended) are killed then.
"""

import asyncio
import atexit
import contextlib
import os
import signal
import subprocess
import sys

from .records import ProcResult

# Seconds an outside program may run before it is killed.
DEFAULT_TIMEOUT = 120.0

# Seconds the output pipes get to reach their end once the program has exited.
OUTPUT_GRACE = 1.0

# Windows would otherwise flash a console window for every usbipd call.
_CHILD_FLAGS = {"creationflags": 0x08000000} if sys.platform == "win32" else {}

# Where process groups exist, every program leads one of its own.
_OWN_GROUP = hasattr(os, "killpg")

# Process group ids of the programs started and not yet ended whole.
_live_groups = set()


class ProgramTimeout(TimeoutError):
    """An outside program that did not end in time; it has been killed."""


async def run(args, decode=True, timeout=None):
    """Run an outside program and wait for it to exit, at most `timeout` seconds (`DEFAULT_TIMEOUT` when None).

    A list is an argument vector, run without a shell; a single text is a
    shell command line. Output is decoded as strict UTF-8 unless `decode` is
    false. When the time is up, or the caller is cancelled, the program is
    killed and reaped; the time-out raises `ProgramTimeout`. Either way, and
    after a normal exit too, everything the program started is killed.
    """
    timeout = DEFAULT_TIMEOUT if timeout is None else timeout
    transport, program = await _start(args)
    try:
        # Not `wait_for`: before Python 3.12 it returns the result of a future
        # that is done as its caller is cancelled, and the cancellation is lost.
        await asyncio.wait([program.exited], timeout=timeout)
        if not program.exited.done():
            raise ProgramTimeout(f"{_program_name(args)} did not end within {timeout:g} s")
        await asyncio.wait([program.pipes_closed], timeout=OUTPUT_GRACE)
    finally:
        await _end(transport, program)
    stdout, stderr = bytes(program.output[1]), bytes(program.output[2])
    if decode:
        stdout, stderr = stdout.decode("utf-8"), stderr.decode("utf-8")
    return ProcResult(stdout, stderr, transport.get_returncode())


class _Program(asyncio.SubprocessProtocol):
    """What a program wrote to its standard output (1) and error (2), and when it exited and its pipes closed."""

    def __init__(self, loop):
        self.exited = loop.create_future()
        self.pipes_closed = loop.create_future()
        self.output = {1: bytearray(), 2: bytearray()}
        self._open = {1, 2}

    def pipe_data_received(self, fd, data):
        self.output[fd] += data

    def pipe_connection_lost(self, fd, exc):
        self._open.discard(fd)
        if not self._open and not self.pipes_closed.done():
            self.pipes_closed.set_result(None)

    def process_exited(self):
        if not self.exited.done():
            self.exited.set_result(None)


async def _start(args):
    loop = asyncio.get_running_loop()
    options = {"stdin": None, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **_CHILD_FLAGS}
    if _OWN_GROUP:
        options["start_new_session"] = True  # set by the child itself between fork and exec, no Python code
    if isinstance(args, str):
        transport, program = await loop.subprocess_shell(lambda: _Program(loop), args, **options)
    else:
        transport, program = await loop.subprocess_exec(lambda: _Program(loop), *args, **options)
    if _OWN_GROUP:
        _live_groups.add(transport.get_pid())
    return transport, program


async def _end(transport, program):
    """Kill the program's group, the program too if it still runs, and wait for the program to be reaped.

    The wait goes on through further cancellations: a caller cancelled twice
    (by its window, then by the loop's end) would otherwise stop waiting and
    leave the child unreaped. The cancellation is passed on once it is gone.

    After a normal exit the program has been reaped already; its group keeps
    its id while a member lives, so the kill still reaches what it started.
    """
    pid = transport.get_pid()
    if _OWN_GROUP:
        _kill_group(pid)
    elif transport.get_returncode() is None:
        with contextlib.suppress(ProcessLookupError):
            transport.kill()
    cancelled = False
    while not program.exited.done():
        try:
            await asyncio.shield(program.exited)
        except asyncio.CancelledError:
            cancelled = True
    _live_groups.discard(pid)
    transport.close()
    if cancelled:
        raise asyncio.CancelledError


def _kill_group(pgid):
    # Gone already, or only members that became another user's (an elevated helper) left.
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(pgid, signal.SIGKILL)


@atexit.register
def _end_live_groups():
    """Kill the groups of programs that a loop left running when it ended."""
    for pgid in list(_live_groups):
        _kill_group(pgid)
    _live_groups.clear()


def _program_name(args):
    if isinstance(args, str):
        return repr(args)
    return " ".join(repr(a) if not a or any(c.isspace() for c in a) else a for a in args[:2])
