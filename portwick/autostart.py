"""Start at login: a per-user autostart entry for the desktop session.

The entry is the file portwick.desktop in the "autostart" folder of the
user's configuration folder ($XDG_CONFIG_HOME, else ~/.config). Its Exec
line starts the executable, quoted, with "--minimised". Turning the setting
off removes the file; a file that is not there is no error.
"""

import os
import re
import sys

from .files import replace_file
from .logger import log

ENTRY_NAME = "portwick.desktop"
START_OPTION = "--minimised"


def autostart_file():
    # A relative XDG_CONFIG_HOME is invalid by the base directory rules and is ignored.
    base = os.environ.get("XDG_CONFIG_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "autostart", ENTRY_NAME)


def exec_argument(argument):
    """One argument of an Exec line, quoted.

    Inside the quotes '"', '`', '$' and '\\' are escaped with a backslash; the
    file's own string escaping then doubles every backslash, and '%' is
    doubled because it starts a field code.
    """
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in argument):
        raise ValueError(f"a control character cannot stand in an Exec line: {argument!r}")
    quoted = '"' + re.sub(r'(["`$\\])', r"\\\1", argument) + '"'
    return quoted.replace("\\", "\\\\").replace("%", "%%")


def desktop_entry(executable):
    return (
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Portwick Manager\n"
        f"Exec={exec_argument(executable)} {START_OPTION}\n"
        "Terminal=false\n"
    )


def update_auto_start_at_boot(enabled, executable=None):
    """Write or remove the autostart entry; raises OSError or ValueError on failure.

    Does nothing when running from an interpreter (an executable whose name
    begins with "py"): the entry would start the interpreter, not the application.
    """
    executable = sys.executable if executable is None else executable
    if os.path.basename(executable).lower().startswith("py"):
        log.warning("Ignore auto-start, running from source")
        return
    path = autostart_file()
    if not enabled:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        return
    text = desktop_entry(os.path.abspath(executable))
    replace_file(path, text.encode("utf-8"), mode=0o644)
