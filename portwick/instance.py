"""Hand-over from a second start to the instance that is already running.

The running instance listens on a per-user Unix socket (mode 0600) and only
talks to peers of its own user id, checked through SO_PEERCRED; a second
start sends the window title it is looking for, one line of UTF-8, and gets
back either "shown <window handle>" or "other" (a window of another title,
for example another version, is running).
"""

import asyncio
import os
import socket
import stat
import struct

TIMEOUT = 5.0  # seconds a peer may take to send or answer one line
MAX_LINE = 4096
_UCRED = struct.Struct("3i")  # pid, uid, gid


def socket_path(folder, name):
    """Where the socket named `name` lives: the user's runtime folder, else `folder`."""
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime and os.path.isdir(runtime):
        folder = runtime
    return os.path.join(folder, name + ".sock")


def peer_uid(sock):
    return _UCRED.unpack(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _UCRED.size))[1]


def listen(path):
    """Bind and listen on `path`, readable and writable by this user only.

    Call only while holding the single-instance lock: a socket found at
    `path` then belongs to an instance that died without cleaning up.
    """
    _remove_stale_socket(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        previous = os.umask(0o177)  # no window in which others could connect
        try:
            sock.bind(path)
        finally:
            os.umask(previous)
        os.chmod(path, 0o600)
        sock.listen(8)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


def _remove_stale_socket(path):
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISSOCK(info.st_mode) and info.st_uid == os.getuid():
        os.unlink(path)


async def serve(sock, find_window):
    """Answer hand-over requests on the listening `sock`.

    `find_window(title)` returns the handle of this instance's window of that
    exact title, after asking it to show itself, or None.
    """

    async def on_client(reader, writer):
        try:
            if peer_uid(writer.get_extra_info("socket")) != os.getuid():
                return
            line = await asyncio.wait_for(reader.readline(), TIMEOUT)
            if not line.endswith(b"\n"):
                return  # the peer went away mid-request
            handle = find_window(line[:-1].decode("utf-8", "replace"))
            writer.write(b"other\n" if handle is None else f"shown {int(handle)}\n".encode())
            await asyncio.wait_for(writer.drain(), TIMEOUT)
        except (asyncio.TimeoutError, ConnectionError, ValueError):
            pass  # a broken or slow peer only loses its own request
        finally:
            writer.close()

    return await asyncio.start_unix_server(on_client, sock=sock, limit=MAX_LINE)


def request_show(path, title):
    """Ask the running instance to show its window titled `title`.

    Returns that window's handle, or None when no instance of this user
    answered with such a window.
    """
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(TIMEOUT)
            sock.connect(path)
            if peer_uid(sock) != os.getuid():
                return None
            sock.sendall(title.encode("utf-8") + b"\n")
            reply = _read_line(sock)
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
