"""The per-user data folder and the process-wide log.

`APP_DIR` is only computed here; nothing touches the file system until
`setup_logging` runs, which the main module does before anything else.
"""

import logging
import logging.handlers
import os
import sys

import appdirs

# No author level: the folder is "<local app data>/portwick", not ".../portwick/portwick".
APP_DIR = appdirs.user_data_dir("portwick", appauthor=False)
LOG_FILE = os.path.join(APP_DIR, "log.txt")
LOG_FORMAT = "%(asctime)s - %(levelname)s - %(message)s"
LOG_MAX_BYTES = 1024 * 1024
LOG_BACKUPS = 5

log = logging.getLogger()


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
    formatter = logging.Formatter(LOG_FORMAT)
    file_handler = logging.handlers.RotatingFileHandler(
        LOG_FILE, mode="a", maxBytes=LOG_MAX_BYTES, backupCount=LOG_BACKUPS, encoding="utf-8"
    )
    stderr_handler = _QuietStreamHandler(sys.stderr)
    for handler in (file_handler, stderr_handler):
        handler.setFormatter(formatter)
        handler.setLevel(logging.INFO)
        log.addHandler(handler)
    log.setLevel(logging.INFO)
