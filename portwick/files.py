"""Writing the application's files so that a failure never leaves half a file."""

import os
import re
import tempfile
import time

# When this process started, by the file system's clock: a temporary file
# older than that was left by an earlier run.
_STARTED = time.time()


def replace_file(path, data, mode=None, folder_mode=0o777):
    """Replace `path` with the bytes `data`, atomically.

    The folder is created (with its parents) when missing, with
    `folder_mode` (less the umask). The bytes go to a
    temporary file beside `path`, reach the disk, and the temporary file is
    then renamed over `path`. On any failure the temporary
    file is removed and the old file stays as it was. `mode`, when given, is
    set on the new file (a temporary file starts private). Temporary files
    of `path` that an earlier run left behind (it was killed while saving)
    are removed first.
    """
    try:
        _replace_file(path, data, mode, folder_mode)
    except OSError as error:
        if error.filename is not None and _is_temporary_of(path, error.filename):
            # A failure is told about the file being replaced: the temporary
            # file's random name would make every failure look like a new one.
            error.filename = path
        raise


def _replace_file(path, data, mode, folder_mode):
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, mode=folder_mode, exist_ok=True)
    remove_stale_temporaries(path)
    handle, temporary = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        if mode is not None:
            os.chmod(temporary, mode)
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


# The modes of the application's own files and folders: the user's alone.
PRIVATE_FILE = 0o600
PRIVATE_FOLDER = 0o700


def narrow_mode(path, widest):
    """Take from `path` (a path or an open descriptor) every permission bit beyond `widest`.

    Only a file of this user's is changed; one that cannot be changed (a
    read-only file system) stays as it is.
    """
    try:
        info = os.stat(path)
        if info.st_uid == os.getuid() and info.st_mode & 0o7777 & ~widest:
            os.chmod(path, info.st_mode & widest)
    except OSError:
        pass


def kept_mode(path, widest):
    """The mode for a new version of `path`: the present one's permission bits, none beyond `widest`; `widest` for a new file."""
    try:
        return os.stat(path).st_mode & widest
    except OSError:
        return widest
