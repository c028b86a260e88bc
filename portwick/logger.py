"""The per-user data folder and the process-wide log.

`APP_DIR` is only computed here; nothing touches the file system until
`setup_logging` runs, which the main module does before anything else.

Log messages carry outside data: bus ids, device names, usbipd's and wsl's
output, paths. Both handlers write them with their control characters
escaped ("\\n", "\\x1b", ...), so one record is always one line and outside
data can never forge a record of its own.
"""

import logging
import logging.handlers
import os
import re
import sys
from collections.abc import Mapping

import appdirs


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


class _Escaped:
    """An argument of a log record whose text comes out escaped, however it is formatted."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __str__(self):
        return escape_controls(str(self.value))

    def __repr__(self):
        return escape_controls(repr(self.value))

    def __format__(self, spec):
        return escape_controls(format(self.value, spec))


def _escaped_argument(value):
    # Numbers stay numbers for %d, %x and %f; they hold no control character.
    return value if isinstance(value, (int, float)) else _Escaped(value)


class EscapingFormatter(logging.Formatter):
    """A formatter that escapes control characters in a record's outside data.

    That is every argument of the record; a record without arguments is a
    text passed as it came (usbipd's output, say), so all of it is escaped.
    The format texts of the application's own calls stay as they are.
    """

    def format(self, record):
        escaped = logging.makeLogRecord(record.__dict__)
        if isinstance(record.args, Mapping):
            escaped.args = {key: _escaped_argument(value) for key, value in record.args.items()}
        elif record.args:
            escaped.args = tuple(_escaped_argument(value) for value in record.args)
        else:
            escaped.msg = escape_controls(str(record.msg))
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


def setup_logging():
    """Create the data folder (parents included) and attach the file and stderr handlers.

    Failures propagate: without a data folder and a log the application cannot run.
    """
    os.makedirs(APP_DIR, exist_ok=True)
    if any(isinstance(h, _QuietStreamHandler) for h in log.handlers):
        return  # already set up in this process
    formatter = EscapingFormatter(LOG_FORMAT)
    file_handler = logging.handlers.RotatingFileHandler(
        LOG_FILE, mode="a", maxBytes=LOG_MAX_BYTES, backupCount=LOG_BACKUPS, encoding="utf-8"
    )
    stderr_handler = _QuietStreamHandler(sys.stderr)
    for handler in (file_handler, stderr_handler):
        handler.setFormatter(formatter)
        handler.setLevel(logging.INFO)
        log.addHandler(handler)
    log.setLevel(logging.INFO)
