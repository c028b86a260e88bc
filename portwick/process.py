"""The one way this application runs an outside program."""

import asyncio
import contextlib
import subprocess
import sys

from .records import ProcResult

# Windows would otherwise flash a console window for every usbipd call.
_CHILD_FLAGS = {"creationflags": 0x08000000} if sys.platform == "win32" else {}


async def run(args, decode=True):
    """Run an outside program and wait for it; no time-out.

    A list is an argument vector, run without a shell; a single text is a
    shell command line. Output is decoded as strict UTF-8 unless `decode` is
    false. If the caller is cancelled, the child is killed and reaped.
    """
    pipes = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **_CHILD_FLAGS}
    if isinstance(args, str):
        process = await asyncio.create_subprocess_shell(args, **pipes)
    else:
        process = await asyncio.create_subprocess_exec(*args, **pipes)
    try:
        stdout, stderr = await process.communicate()
    finally:
        if process.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                process.kill()
            await process.wait()
    if decode:
        stdout, stderr = stdout.decode("utf-8"), stderr.decode("utf-8")
    return ProcResult(stdout, stderr, process.returncode)
