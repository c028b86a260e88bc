"""Writing the application's files so that a failure never leaves half a file."""

import os
import tempfile


def replace_file(path, data, mode=None):
    """Replace `path` with the bytes `data`, atomically.

    The folder is created (with its parents) when missing. The bytes go to a
    temporary file beside `path`, reach the disk, and the temporary file is
    then renamed over `path`. On any failure the temporary
    file is removed and the old file stays as it was. `mode`, when given, is
    set on the new file (a temporary file starts private).
    """
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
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
