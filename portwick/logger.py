"""The per-user data folder and the process-wide log.

`APP_DIR` is only computed here; nothing touches the file system until
`setup_logging` runs, which the main module does before anything else.

The data folder (mode 0700) and the log (0600) are the user's alone: the log
holds paths, device names and usbipd's and udev's messages. The folder is
used only when it is this user's and nobody else may write to it, and the
log and its rotated files only as regular files of this user's, never
through a link (`files.open_own_file`). A data folder that cannot be used
(read-only, a file in its place, another user's) does not stop the
application: it runs without a log file, logging to standard error, and the
user is told once that its settings will not be kept; the log file is opened
at the first record after the folder has become usable. A log file that
cannot be written (the disk is full, a FIFO in its place) is told once, and
written again once it can be. A log file that was removed or replaced while
the application runs (the data folder deleted, say) is opened anew before
the next record, so records never go to a file nobody can find.

Log messages carry outside data: bus ids, device names, usbipd's and wsl's
output, paths. Both handlers write them with their control characters
escaped ("\\n", "\\x1b", ...), so one record is always one line and outside
data can never forge a record of its own; and each outside text is cut to
its start and its length, so a program that prints megabytes (a usbipd
killed mid-answer) cannot flood the log.
"""

import errno
import logging
import logging.handlers
import os
import re
import sys
from collections.abc import Mapping

import appdirs

from . import notices
from .files import PRIVATE_FILE, folder_problem, make_folders, narrow_mode, open_own_file


def user_data_folder():
    """The per-user data folder, as `appdirs` computes it.

    No author level: the folder is "<local app data>/portwick", not
    ".../portwick/portwick". Where XDG_DATA_HOME applies, a value that is
    not an absolute path is invalid by the base directory rules and is
    ignored, as for the autostart entry: it would depend on the folder the
    application was started from.
    """
    if appdirs.system not in ("win32", "darwin") and not os.path.isabs(os.environ.get("XDG_DATA_HOME", "")):
        return os.path.join(os.path.expanduser("~"), ".local", "share", "portwick")
    return appdirs.user_data_dir("portwick", appauthor=False)


APP_DIR = user_data_folder()
LOG_FILE = os.path.join(APP_DIR, "log.txt")
LOG_FORMAT = "%(asctime)s - %(levelname)s - %(message)s"
LOG_MAX_BYTES = 1024 * 1024
LOG_BACKUPS = 5

log = logging.getLogger()

# C0 and C1 controls, DEL, and the Unicode line and paragraph separators.
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f\u2028\u2029]")
_NAMED_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def escape_controls(text):
    """`text` with every control character written as an escape, on one line."""
    return _CONTROL.sub(_escape, text)


def _escape(match):
    character = match.group()
    named = _NAMED_ESCAPES.get(character)
    if named is not None:
        return named
    code = ord(character)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


# Characters of one outside text that a record shows; the rest is only counted.
SHOWN_CHARACTERS = 4000


def shown_text(text):
    """`text` as the log shows it: on one line, its control characters escaped, and cut to its start and length."""
    if len(text) <= SHOWN_CHARACTERS:
        return escape_controls(text)
    return f"{escape_controls(text[:SHOWN_CHARACTERS])}... ({len(text)} characters)"


class _Shown:
    """An argument of a log record whose text comes out as `shown_text` makes it, however it is formatted."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __str__(self):
        return shown_text(str(self.value))

    def __repr__(self):
        return shown_text(repr(self.value))

    def __format__(self, spec):
        return shown_text(format(self.value, spec))


def _shown_argument(value):
    # Numbers stay numbers for %d, %x and %f; they hold no control character.
    return value if isinstance(value, (int, float)) else _Shown(value)


class EscapingFormatter(logging.Formatter):
    """A formatter that shows a record's outside data escaped and bounded (`shown_text`).

    That is every argument of the record; a record without arguments is a
    text passed as it came (usbipd's output, say), so all of it is outside
    data. The format texts of the application's own calls stay as they are.
    """

    def format(self, record):
        escaped = logging.makeLogRecord(record.__dict__)
        if isinstance(record.args, Mapping):
            escaped.args = {key: _shown_argument(value) for key, value in record.args.items()}
        elif record.args:
            escaped.args = tuple(_shown_argument(value) for value in record.args)
        else:
            escaped.msg = shown_text(str(record.msg))
        return super().format(escaped)


class _QuietStreamHandler(logging.StreamHandler):
    """Writes to standard error when there is one, and says nothing when there is not.

    A GUI process may have no standard error at all; a failed write must not
    turn into logging's own traceback on that same missing stream.
    """

    def emit(self, record):
        if self.stream is None:
            return
        try:
            super().emit(record)
        except (OSError, ValueError):
            pass

    def handleError(self, record):
        pass


class _LogFile(logging.handlers.RotatingFileHandler):
    """The log file: private to the user, rotated by size, and whole lines only.

    A record that cannot be written (the disk is full, the file cannot be
    opened) is dropped, and so is what of it did reach the file, so a line
    is never left half written. The first failure is told on standard error
    and in the window's status; the records after it are only counted. The
    file is opened again for the next record, so writing goes on as soon as
    there is room, and that is logged with the number of records lost.
    `failure`, when given, is a failure told already (an unusable data folder).

    Each open first makes sure of the data folder (made again when it was
    removed, and used only when it can be), and a file that is no longer the
    one open (removed, or something else in its place) is opened again
    before the next record is written.
    """

    def __init__(self, path, failure=None):
        super().__init__(path, maxBytes=LOG_MAX_BYTES, backupCount=LOG_BACKUPS, encoding="utf-8", delay=True)
        self.failure = failure  # why records are not written, while they are not
        self.lost = 0  # records dropped since then
        self._telling = False

    def _open(self):
        unusable = _data_folder_error(os.path.dirname(self.baseFilename))
        if unusable is not None:
            raise unusable
        fd = open_own_file(self.baseFilename, os.O_WRONLY | os.O_APPEND | os.O_CREAT, PRIVATE_FILE)
        try:
            narrow_mode(fd, PRIVATE_FILE)  # a log an earlier version made readable by others
            return open(fd, "ab", buffering=0)
        except BaseException:
            os.close(fd)
            raise

    def emit(self, record):
        try:
            line = (self.format(record) + self.terminator).encode("utf-8", "backslashreplace")
        except Exception:
            self.handleError(record)  # a fault of the record itself, not of the file
            return
        try:
            self._write(line)
        except OSError as error:
            self._drop_stream()
            self._failed(error)
        else:
            self._written()

    def _drop_stream(self):
        stream, self.stream = self.stream, None
        if stream is not None:
            try:
                stream.close()
            except OSError:
                pass  # unbuffered: nothing of a record is lost here

    def _is_still_the_file(self):
        """Whether the open stream is still the file at the log's path (as `WatchedFileHandler` checks)."""
        try:
            there = os.lstat(self.baseFilename)
        except OSError:
            return False
        opened = os.fstat(self.stream.fileno())
        return (there.st_dev, there.st_ino) == (opened.st_dev, opened.st_ino)

    def _write(self, line):
        if self.stream is not None and not self._is_still_the_file():
            self._drop_stream()
        if self.stream is None:
            self.stream = self._open()
        size = self.stream.seek(0, os.SEEK_END)
        if size and size + len(line) >= self.maxBytes:
            self.doRollover()
            self.stream = self._open()
        fd = self.stream.fileno()
        start = self.stream.tell()  # the end, where O_APPEND writes
        try:
            view = memoryview(line)
            while view:
                view = view[os.write(fd, view) :]
        except OSError:
            try:
                os.ftruncate(fd, start)  # no half line is left behind
            except OSError:
                pass  # the write's error is the one to tell
            raise

    def _failed(self, error):
        if self._telling:
            return  # the failure being told does not reach this file either
        self.lost += 1
        if self.failure is not None:
            return
        self.failure = f"{error.strerror or error}: {error.filename or self.baseFilename}"
        self._tell(logging.ERROR, "The log could not be written (%s)", self.failure)
        notices.tell(notices.LOG_NOT_WRITTEN, f"  The log could not be written ({escape_controls(self.failure)})")

    def _written(self):
        if self.failure is None:
            return
        lost, self.failure, self.lost = self.lost, None, 0
        notices.withdraw(notices.LOG_NOT_WRITTEN)
        self._tell(logging.WARNING, "The log is written to %s again; %d records could not be written", self.baseFilename, lost)

    def _tell(self, level, message, *args):
        self._telling = True
        try:
            log.log(level, message, *args)
        finally:
            self._telling = False


def _data_folder_error(folder=None):
    """None when the data folder (`APP_DIR` unless `folder` is given) can be used; else the OSError why not.

    It is made (private) when missing; one of this user's that others could
    enter is narrowed to 0700, as earlier versions left it readable. It can
    be used when it is this user's, nobody else may write to it, and this
    user may.
    """
    folder = APP_DIR if folder is None else folder
    try:
        make_folders(folder)
    except FileExistsError:
        return OSError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), folder)  # a file in its place
    except OSError as error:
        return error
    problem = folder_problem(folder, private=True)
    if problem is not None:
        return problem
    if os.access(folder, os.W_OK | os.X_OK):
        return None
    try:
        read_only = os.statvfs(folder).f_flag & os.ST_RDONLY
    except OSError:
        read_only = False
    code = errno.EROFS if read_only else errno.EACCES
    return OSError(code, os.strerror(code), folder)


def _data_folder_problem():
    """None when the data folder can be used (`_data_folder_error`); else why not, in words."""
    error = _data_folder_error()
    return None if error is None else error.strerror or str(error)


def setup_logging():
    """Attach the standard error handler and the log file's.

    A data folder that cannot be used is told on standard error and, once
    the window is there, in its status; the application runs on without a
    log file and without keeping its settings, until the folder can be used.
    """
    if any(isinstance(h, _QuietStreamHandler) for h in log.handlers):
        return  # already set up in this process
    formatter = EscapingFormatter(LOG_FORMAT)
    problem = _data_folder_problem()
    if problem is None:
        for number in range(1, LOG_BACKUPS + 1):
            narrow_mode(f"{LOG_FILE}.{number}", PRIVATE_FILE)
    told = None if problem is None else f"{problem}: {APP_DIR}"
    for handler in (_QuietStreamHandler(sys.stderr), _LogFile(LOG_FILE, failure=told)):
        handler.setFormatter(formatter)
        handler.setLevel(logging.INFO)
        log.addHandler(handler)
    log.setLevel(logging.INFO)
    if problem is not None:
        log.error("The data folder %s cannot be used (%s): settings will not be kept, and there is no log file", APP_DIR, problem)
        notices.tell(notices.SETTINGS_NOT_KEPT, f"  Settings and the log will not be kept ({escape_controls(told)})")
