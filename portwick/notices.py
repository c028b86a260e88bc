"""Problems the user is told about for as long as they last.

A data folder that cannot be used, settings that could not be read or
saved, a log that cannot be written, a single-instance lock that could not
be held: each is told once, when it arises, and stays in force until it is
mended (a later save works, the disk has room again). The main window shows
those in force in a status-bar field of their own, which the passing
messages (an attach, a listing that failed) never overwrite.

Nothing here needs the GUI toolkit: the log reports its problems before the
window exists, and the window shows them once it does.
"""

# The kinds of problem. A data folder that cannot be used and a save that
# failed are one kind: either way the settings are not kept, until a save works.
SETTINGS_NOT_KEPT = "settings"
# Settings found at start that could not be read, until a save sets them aside.
SETTINGS_NOT_READ = "unread settings"
LOG_NOT_WRITTEN = "log"
# No single-instance lock could be held: a second start may run beside this one.
NOT_SINGLE_INSTANCE = "instance"

_in_force = {}  # kind -> text, in the order they arose
_watchers = []


def tell(kind, text):
    """Put the problem `kind` in force with `text` (replacing an earlier text of that kind)."""
    if _in_force.get(kind) == text:
        return
    _in_force[kind] = text
    _changed()


def withdraw(kind):
    """The problem `kind` is mended; returns whether it was in force."""
    if _in_force.pop(kind, None) is None:
        return False
    _changed()
    return True


def in_force():
    """The texts of the problems in force, oldest first."""
    return list(_in_force.values())


def watch(callback):
    """Call `callback()` whenever the problems in force change."""
    _watchers.append(callback)


def _changed():
    for callback in _watchers:
        callback()
