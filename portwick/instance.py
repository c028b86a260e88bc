"""The single-instance lock and the hand-over from a second start to the instance that is already running.

Both live together in the first of the user's runtime folders
(`runtime_folders`) that can hold them: $XDG_RUNTIME_DIR, or else a private
folder of this user in the temporary folder; never the data folder, which may
be read-only or so deep that a socket path there would be too long. The
lock is an `flock` on a file of this user's (`take_lock`): the kernel
releases it when its process ends, however it ends, so a dead instance never
blocks a start, not even when its process id has since been given to
another program. The file also holds the holder's process id, for
earlier versions that look there. The running instance listens on a Unix
socket (mode 0600) and only talks to peers of its own user id, checked
through SO_PEERCRED; a second start sends the window title it is looking
for, one line of UTF-8, and gets back either "shown <window handle>" or
"other" (a window of another title, for example another version, is running).
"""

import asyncio
import fcntl
import inspect
import os
import socket
import stat
import struct
import tempfile
import time

TIMEOUT = 5.0  # seconds a peer may take to send or answer one line
# Seconds a request is answered in while a modal box holds the event loop: the
# box does not answer the user meanwhile, so a slow peer loses its request.
STALLED_TIMEOUT = 0.5
STALLED_REQUESTS = 8  # requests answered at most per call of `answer_waiting`
MAX_LINE = 4096
_UCRED = struct.Struct("3i")  # pid, uid, gid
# The most bytes of a socket path, without its terminating NUL (sun_path holds 108).
MAX_SOCKET_PATH = 107


def socket_path(folder, name):
    return os.path.join(folder, name + ".sock")


def runtime_folders(name):
    """The folders that may hold the lock and the socket named after `name`, best first, each as (folder, problem).

    $XDG_RUNTIME_DIR, then "portwick-<uid>" in the temporary folder, then in
    /tmp; a folder whose socket path would be too long is left out. The
    folder of our own is made (mode 0700) when it is reached and missing.
    Each must be a real folder of this user that nobody else may enter (a
    shared or inherited $XDG_RUNTIME_DIR would let another user take the
    names first); the problem is None for one that is, else the OSError
    that tells why it is not. Every start goes through them in the same
    order, so that a second one meets the first where it took the lock.
    """
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    private = f"portwick-{os.getuid()}"
    candidates = [(os.path.join(tempfile.gettempdir(), private), True), (os.path.join("/tmp", private), True)]
    if runtime:
        candidates.insert(0, (runtime, False))
    tried = set()
    for folder, ours in candidates:
        if folder in tried or not _fits(folder, name):
            continue
        tried.add(folder)
        yield folder, _check_private_folder(folder, ours)


def _fits(folder, name):
    return len(os.fsencode(socket_path(folder, name))) <= MAX_SOCKET_PATH


def _check_private_folder(folder, ours):
    """None when `folder` is a private folder of this user (made so, when `ours` and missing); else the OSError why not."""
    if not os.path.isabs(folder):
        return OSError(f"{folder} is not an absolute path")
    try:
        if ours:
            try:
                os.mkdir(folder, 0o700)
            except FileExistsError:
                pass
        info = os.lstat(folder)
    except OSError as error:
        return error
    if not stat.S_ISDIR(info.st_mode):
        return OSError(f"{folder} is not a folder")
    if info.st_uid != os.getuid():
        return OSError(f"{folder} belongs to another user")
    if info.st_mode & 0o077:
        return OSError(f"{folder} may be entered by others (mode {stat.S_IMODE(info.st_mode):04o})")
    return None


class LockHeld(Exception):
    """Another process holds the single-instance lock."""


def take_lock(path):
    """Hold the single-instance lock at `path`; returns its open file descriptor (keep it open).

    Raises LockHeld when another process holds it, and OSError when there is
    no lock to take (a folder or another user's file in its place, say).
    """
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_uid != os.getuid():
            raise OSError(f"{path} is not a file of this user")
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise LockHeld(path) from None
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
    except BaseException:
        os.close(fd)
        raise
    return fd


def peer_uid(sock):
    return _UCRED.unpack(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _UCRED.size))[1]


def listen(path):
    """Bind and listen on `path`, readable and writable by this user only.

    Call only while holding the single-instance lock: a socket found at
    `path` then belongs to an instance that died without cleaning up.
    """
    remove_stale_socket(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        bind_private(sock, path)
        # As deep a queue as the system allows: starts that all come at once
        # wait in it, where a full queue would turn them away.
        sock.listen(socket.SOMAXCONN)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


def bind_private(sock, path):
    """Bind the Unix socket `sock` to `path`, readable and writable by this user only."""
    previous = os.umask(0o177)  # no window in which others could connect
    try:
        sock.bind(path)
    finally:
        os.umask(previous)
    os.chmod(path, 0o600)


def remove_stale_socket(path):
    """Remove a socket of this user's at `path`; anything else there stays."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISSOCK(info.st_mode) and info.st_uid == os.getuid():
        os.unlink(path)


def _requested_title(line):
    """The window title a hand-over request line asks for, or None for a line cut short."""
    return line[:-1].decode("utf-8", "replace") if line.endswith(b"\n") else None


def _reply_for(handle):
    """The answer to a hand-over request: the shown window's handle, or "other"."""
    return b"other\n" if handle is None else f"shown {int(handle)}\n".encode()


async def serve(sock, find_window):
    """Answer hand-over requests on the listening `sock`.

    `find_window(title)` returns (or, as a coroutine, comes back with) the
    handle of this instance's window of that exact title, after asking it to
    show itself, or None.
    """

    async def on_client(reader, writer):
        try:
            if peer_uid(writer.get_extra_info("socket")) != os.getuid():
                return
            title = _requested_title(await asyncio.wait_for(reader.readline(), TIMEOUT))
            if title is None:
                return  # the peer went away mid-request
            handle = find_window(title)
            if inspect.isawaitable(handle):
                handle = await asyncio.wait_for(handle, TIMEOUT / 2)
            writer.write(_reply_for(handle))
            await asyncio.wait_for(writer.drain(), TIMEOUT)
        except (asyncio.TimeoutError, ConnectionError, ValueError):
            pass  # a broken or slow peer only loses its own request
        finally:
            writer.close()

    return await asyncio.start_unix_server(on_client, sock=sock, limit=MAX_LINE)


def answers(path):
    """Whether an instance listens on `path` (a socket file there may be left from a dead one)."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(TIMEOUT)
            sock.connect(path)
            return True
    except OSError:
        return False


def answer_waiting(sock, find_window):
    """Answer the hand-over requests waiting on the listening `sock` now, without the event loop.

    For the time a nested wx loop (a modal box) holds the loop that `serve`
    runs on. `find_window(title)` returns the handle of this instance's
    window of that title, after asking it to show itself, or None.
    """
    for _ in range(STALLED_REQUESTS):
        try:
            connection, _ = sock.accept()
        except OSError:
            return  # none waiting (BlockingIOError), or the socket is gone
        with connection:
            try:
                connection.settimeout(STALLED_TIMEOUT)
                if peer_uid(connection) != os.getuid():
                    continue
                title = _requested_title(_read_line(connection))
                if title is not None:
                    connection.sendall(_reply_for(find_window(title)))
            except (OSError, ValueError):
                pass  # a broken or slow peer only loses its own request


def request_show(path, title, patience=TIMEOUT):
    """Ask the running instance to show its window titled `title`.

    Returns that window's handle, or None when no instance of this user
    answered with such a window. An instance that has taken the lock but is
    not listening yet gets `patience` seconds to start; one whose queue of
    waiting starts is full (many starts at once) gets them to work through it.
    """
    deadline = time.monotonic() + patience
    while True:
        try:
            return _request_show(path, title)
        except (FileNotFoundError, ConnectionRefusedError, BlockingIOError):
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.05)


def _request_show(path, title):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(TIMEOUT)
            sock.connect(path)
            if peer_uid(sock) != os.getuid():
                return None
            sock.sendall(title.encode("utf-8") + b"\n")
            reply = _read_line(sock)
    except (FileNotFoundError, ConnectionRefusedError, BlockingIOError):
        raise  # nobody listening yet, or a full queue of waiting starts
    except OSError:
        return None
    words = reply.split()
    if len(words) == 2 and words[0] == b"shown" and words[1].isdigit():
        return int(words[1])
    return None


def _read_line(sock):
    data = b""
    while not data.endswith(b"\n") and len(data) < MAX_LINE:
        chunk = sock.recv(MAX_LINE)
        if not chunk:
            break
        data += chunk
    return data
