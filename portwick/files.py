"""The one way the application opens, makes and replaces its own files and folders.

Its files (the settings, the log and its rotated files) lie in folders that
other users or programs may have reached first: a link put in a file's place,
a FIFO that would block an open for ever, a file or folder of another user.
So a file is opened only as what it must be (`open_own_file`): never through
a link, never waiting, and kept only when it is a regular file of this user's.
A folder is written to only when it is this user's (`folder_problem`), and
the folders made for the user are private whatever the umask (`make_folders`).
A replacement is written beside its file and renamed over it, so a failure
never leaves half a file.
"""

import errno
import os
import re
import stat
import tempfile
import time

# When this process started, by the file system's clock: a temporary file
# older than that was left by an earlier run.
_STARTED = time.time()

# The modes of the application's own files and folders: the user's alone.
PRIVATE_FILE = 0o600
PRIVATE_FOLDER = 0o700

# What may write to a folder besides its owner.
_WRITABLE_BY_OTHERS = stat.S_IWGRP | stat.S_IWOTH


class NotOwnFile(OSError):
    """A path that is a link, or not a regular file of this user's: it is not opened."""

    def __init__(self, path):
        super().__init__(errno.EPERM, "Not a regular file of this user", path)


def open_own_file(path, flags, mode=PRIVATE_FILE):
    """Open `path` with `flags` (and `mode`, when it is made) as a regular file of this user's; returns the descriptor.

    A link in the file's place is not followed and a FIFO or device is never
    waited on: either raises NotOwnFile, as does a file of another user.
    `flags` must not hold O_TRUNC, which would act before the check.
    """
    assert not flags & os.O_TRUNC
    try:
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC, mode)
    except OSError as error:
        # ELOOP: a link in the file's place; ENXIO: a FIFO nobody reads, a socket.
        if error.errno in (errno.ELOOP, errno.ENXIO):
            raise NotOwnFile(path) from None
        raise
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_uid != os.getuid():
            raise NotOwnFile(path)
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


def read_own_file(path):
    """The bytes of `path`, read only when it is a regular file of this user's (`open_own_file`)."""
    with open(open_own_file(path, os.O_RDONLY), "rb") as file:
        return file.read()


def make_folders(folder):
    """Make `folder` and its missing parents, each private (0700: no umask widens it).

    A folder is made only inside a folder of this user's or of the system's
    (root's), never inside another user's.
    """
    if os.path.isdir(folder):
        return
    parent = os.path.dirname(folder) or "."
    if parent != folder:
        make_folders(parent)
    if os.stat(parent).st_uid not in (os.getuid(), 0):
        raise OSError(errno.EPERM, "Inside a folder of another user", folder)
    try:
        os.mkdir(folder, PRIVATE_FOLDER)
    except FileExistsError:
        if not os.path.isdir(folder):
            raise  # a file in its place
        # made meanwhile by another process


def folder_problem(folder, private=False):
    """None when `folder` is a folder of this user's; else an OSError that says why it is not.

    A `private` folder must also be one that nobody else may write to: one
    of this user's that others may enter is narrowed to 0700 first, where
    its file system lets it be changed.
    """
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        return error
    try:
        info = os.fstat(fd)
        if info.st_uid != os.getuid():
            return OSError(errno.EPERM, "Belongs to another user", folder)
        if private and info.st_mode & 0o077:
            _narrow(fd, info, PRIVATE_FOLDER)
            info = os.fstat(fd)
        if private and info.st_mode & _WRITABLE_BY_OTHERS:
            return OSError(errno.EPERM, "Others may write to it", folder)
        return None
    except OSError as error:
        return error
    finally:
        os.close(fd)


def replace_file(path, data, mode=PRIVATE_FILE, private_folder=False):
    """Replace `path` with the bytes `data`, atomically; the new file gets exactly `mode`.

    The folder is made (with its parents, `make_folders`) when missing, and
    must be this user's (`folder_problem`, `private_folder` as given) or
    nothing is written. The bytes go to a temporary file beside `path`,
    reach the disk, and the temporary file is then renamed over `path`: a
    link there is replaced, never written through. On any failure the
    temporary file is removed and the old file stays as it was. Temporary
    files of `path` that an earlier run left behind (it was killed while
    saving) are removed first.
    """
    try:
        _replace_file(path, data, mode, private_folder)
    except OSError as error:
        if error.filename is not None and _is_temporary_of(path, error.filename):
            # A failure is told about the file being replaced: the temporary
            # file's random name would make every failure look like a new one.
            error.filename = path
        raise


def own_folder(folder, private=False):
    """Make `folder` when missing (`make_folders`) and raise the OSError of its `folder_problem`, if any."""
    make_folders(folder)
    problem = folder_problem(folder, private)
    if problem is not None:
        raise problem


def _replace_file(path, data, mode, private_folder):
    folder = os.path.dirname(path) or "."
    own_folder(folder, private_folder)
    remove_stale_temporaries(path)
    handle, temporary = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(data)
            file.flush()
            os.fchmod(file.fileno(), mode)
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass  # the rename may already have consumed it
        raise


def remove_stale_temporaries(path):
    """Remove the temporary files of `path` (as `replace_file` names them) last written before this run began.

    One written since may belong to a save in progress elsewhere and stays.
    Only plain files go; a file that cannot be removed stays too.
    """
    folder = os.path.dirname(path) or "."
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for entry in entries:
        if not _is_temporary_of(path, entry.name):
            continue
        try:
            if entry.is_file(follow_symlinks=False) and entry.stat(follow_symlinks=False).st_mtime < _STARTED:
                os.unlink(entry.path)
        except OSError:
            pass  # gone meanwhile, or not ours to remove: it stays


def _is_temporary_of(path, name):
    """Whether the file `name` (a path, or a name in the folder of `path`) is a temporary file of `path`."""
    # mkstemp's names: the prefix, eight letters, digits or underscores, the suffix.
    pattern = re.escape(os.path.basename(path)) + r"\.[a-z0-9_]{8}\.tmp"
    return re.fullmatch(pattern, os.path.basename(os.fsdecode(name))) is not None


def narrow_mode(file, widest):
    """Take from `file` (an open descriptor, or a path opened by `open_own_file`) every permission bit beyond `widest`.

    Only a regular file of this user's is changed, never one reached through
    a link; one that cannot be changed (a read-only file system) stays as it is.
    """
    if isinstance(file, int):
        _narrow(file, os.fstat(file), widest)
        return
    try:
        fd = open_own_file(file, os.O_RDONLY)
    except OSError:
        return
    try:
        _narrow(fd, os.fstat(fd), widest)
    finally:
        os.close(fd)


def _narrow(fd, info, widest):
    if info.st_uid == os.getuid() and info.st_mode & 0o7777 & ~widest:
        try:
            os.fchmod(fd, info.st_mode & widest)
        except OSError:
            pass


def kept_mode(path, widest):
    """The mode for a new version of `path`: the present file's permission bits, none beyond `widest`; `widest` for a new file.

    Only a regular file's mode is kept, never that of a link's target.
    """
    try:
        info = os.lstat(path)
    except OSError:
        return widest
    return info.st_mode & widest if stat.S_ISREG(info.st_mode) else widest
