"""The single-instance lock and the hand-over from a second start to the instance that is already running.

The lock guards the settings, so it lives with them: "instance.lock" in the
data folder (`lock_path`). Two starts that share a data folder meet there
whatever their environments, where a lock in a runtime folder would let a
start without $XDG_RUNTIME_DIR (after su, from cron) run beside one with it
and each save erase the other's changes. Only where the data folder cannot
hold a lock (read-only with no lock file yet, something else in its place)
is it taken in the first runtime folder that can hold it, as every start
tries them in the same order. The lock is an `flock` on a file of this
user's (`take_lock`): the kernel releases it when its process ends, however
it ends, so a dead instance never blocks a start, not even when its process
id has since been given to another program.

The running instance listens on a Unix socket (mode 0600) in the first of
the user's runtime folders (`runtime_folders`) that can hold it, or else in
the data folder when the path is short enough, and writes that socket's
path into the lock file after its process id (`record_holder`). A second
start that finds the lock held reads it there (`recorded_socket`), and also
tries every place it would itself have listened in, so it reaches the
running instance even when the record could not be written (a full disk).
The instance only talks to peers of its own user id, checked through
SO_PEERCRED; a second start sends the window title it is looking for and,
after a tab, the activation token it was started with, if any (the desktop
hands it over so that the window it asks for may come to the front), as one
line of UTF-8; earlier versions send the title alone. It gets back either
"shown <window handle>" or "other" (a window of another title, for example
another version, is running).
"""

import asyncio
import errno
import fcntl
import inspect
import os
import socket
import stat
import struct
import tempfile
import time

from .files import folder_problem, open_own_file

TIMEOUT = 5.0  # seconds a peer may take to send or answer one line
# Seconds a request is answered in while a modal box holds the event loop: the
# box does not answer the user meanwhile, so a slow peer loses its request.
STALLED_TIMEOUT = 0.5
STALLED_REQUESTS = 8  # requests answered at most per call of `answer_waiting`
MAX_LINE = 4096
MAX_TOKEN = 1024  # characters of an activation token
_UCRED = struct.Struct("3i")  # pid, uid, gid
# The most bytes of a socket path, without its terminating NUL (sun_path holds 108).
MAX_SOCKET_PATH = 107
LOCK_NAME = "instance.lock"
# The most bytes of a lock file read back: a process id and a socket path.
MAX_RECORD = 32 + MAX_SOCKET_PATH


def lock_path(data_folder):
    return os.path.join(data_folder, LOCK_NAME)


def socket_path(folder, name):
    return os.path.join(folder, name + ".sock")


def runtime_folders(name, make=True):
    """The runtime folders that may hold the socket (or the lock) named after `name`, best first, each as (folder, problem).

    $XDG_RUNTIME_DIR, then "portwick-<uid>" in the temporary folder; a
    folder whose socket path would be too long is left out. The folder of
    our own is made (mode 0700) when it is reached and missing, if `make`.
    Each must be a real folder of this user that nobody else may enter (a
    shared or inherited $XDG_RUNTIME_DIR would let another user take the
    names first); the problem is None for one that is, else the OSError
    that tells why it is not.
    """
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    candidates = [(os.path.join(tempfile.gettempdir(), f"portwick-{os.getuid()}"), make)]
    if runtime:
        candidates.insert(0, (runtime, False))
    tried = set()
    for folder, ours in candidates:
        if folder in tried or not _fits(folder, name):
            continue
        tried.add(folder)
        yield folder, _check_private_folder(folder, ours)


def socket_folders(name, data_folder, make=True):
    """The folders the hand-over socket may lie in, best first, each as (folder, problem): the runtime folders, then the data folder.

    The data folder comes last: it may be read-only or so deep that the
    socket's path would be too long (it is then left out).
    """
    yield from runtime_folders(name, make)
    if _fits(data_folder, name):
        yield data_folder, folder_problem(data_folder, private=True)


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
    The file is emptied of an earlier holder's record and given this
    process's id; that write is for the reader's information only, and its
    failure (a full disk) changes nothing about the lock.
    """
    fd = _open_lock(path)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise LockHeld(path) from None
    except BaseException:
        os.close(fd)
        raise
    try:
        record_holder(fd)
    except OSError:
        pass  # the lock is held all the same
    return fd


def _open_lock(path):
    """A descriptor of the lock file at `path`, made when missing.

    On a read-only file system (a data folder mounted so for a while) an
    existing lock file is opened for reading: `flock` needs no more, and a
    later start, once the folder can be written again, meets the lock there
    instead of running beside this one. Only a regular file of this user's
    (`open_own_file`): never through a link, and never waiting on a FIFO.
    """
    try:
        return open_own_file(path, os.O_RDWR | os.O_CREAT)
    except OSError as error:
        if error.errno != errno.EROFS:
            raise
    return open_own_file(path, os.O_RDONLY)


def record_holder(fd, socket_path=None):
    """Write this process's id and, when given, its hand-over socket's path into the held lock file `fd`.

    Raises OSError when the file cannot be written; what it held before is
    gone either way, so a second start never follows an earlier holder's
    socket.
    """
    record = f"{os.getpid()}\n".encode() + (os.fsencode(socket_path) + b"\n" if socket_path else b"")
    os.ftruncate(fd, 0)
    os.pwrite(fd, record, 0)


def recorded_socket(path, name):
    """The hand-over socket the holder of the lock at `path` recorded, or None when there is none to trust.

    Only a path of a socket named after `name` counts, so a record of
    another kind can never lead a second start to another data folder's
    instance.
    """
    try:
        fd = open_own_file(path, os.O_RDONLY)
    except OSError:
        return None
    try:
        record = os.pread(fd, MAX_RECORD, 0)
    except OSError:
        return None
    finally:
        os.close(fd)
    lines = record.split(b"\n")
    if len(lines) < 3:
        return None  # no socket recorded, or a record cut short
    socket_file = os.fsdecode(lines[1])
    if not os.path.isabs(socket_file) or os.path.basename(socket_file) != name + ".sock":
        return None
    return socket_file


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


def _request_line(title, activation_token):
    """A hand-over request: the title, and the activation token after a tab when there is a usable one."""
    token = usable_token(activation_token)
    return (title if token is None else title + "\t" + token).encode("utf-8") + b"\n"


def _parse_request(line):
    """(window title, activation token or None) of a hand-over request line, or None for a line cut short."""
    if not line.endswith(b"\n"):
        return None
    title, _, token = line[:-1].decode("utf-8", "replace").partition("\t")
    return title, usable_token(token)


def usable_token(token):
    """`token` when it can travel in a request line and be handed to the toolkit, else None.

    Tokens are short printable texts; one with control characters (a tab or
    a line break would end the request early) or of a size no desktop makes
    is not one.
    """
    if not token or len(token) > MAX_TOKEN or not token.isprintable():
        return None
    return token


def _reply_for(handle):
    """The answer to a hand-over request: the shown window's handle, or "other"."""
    return b"other\n" if handle is None else f"shown {int(handle)}\n".encode()


async def serve(sock, find_window):
    """Answer hand-over requests on the listening `sock`.

    `find_window(title, activation_token)` returns (or, as a coroutine,
    comes back with) the handle of this instance's window of that exact
    title, after asking it to show itself with the token, or None.
    """

    async def on_client(reader, writer):
        try:
            if peer_uid(writer.get_extra_info("socket")) != os.getuid():
                return
            request = _parse_request(await asyncio.wait_for(reader.readline(), TIMEOUT))
            if request is None:
                return  # the peer went away mid-request
            handle = find_window(*request)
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
    runs on. `find_window(title, activation_token)` returns the handle of
    this instance's window of that title, after asking it to show itself, or
    None.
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
                request = _parse_request(_read_line(connection))
                if request is not None:
                    connection.sendall(_reply_for(find_window(*request)))
            except (OSError, ValueError):
                pass  # a broken or slow peer only loses its own request


def request_show(places, title, patience=TIMEOUT, activation_token=None):
    """Ask the running instance to show its window titled `title`, handing over `activation_token`, at the first of
    the socket paths `places()` gives that answers.

    Returns that window's handle, or None when no instance of this user
    answered with such a window. `places` is asked again on every round: an
    instance that has taken the lock but is not listening yet (or has not
    recorded where) gets `patience` seconds to start; one whose queue of
    waiting starts is full (many starts at once) gets them to work through it.
    """
    deadline = time.monotonic() + patience
    request = _request_line(title, activation_token)
    while True:
        for path in dict.fromkeys(places()):
            try:
                return _request_show(path, request)
            except (FileNotFoundError, ConnectionRefusedError, BlockingIOError):
                continue  # nobody listening there (yet), or a full queue
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.05)


def _request_show(path, request):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(TIMEOUT)
            sock.connect(path)
            if peer_uid(sock) != os.getuid():
                return None
            sock.sendall(request)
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
