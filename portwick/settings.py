"""The settings file, config.json in the data folder.

One JSON object of seven keys, written whole on every save: indented by four
blanks, keys sorted, pure ASCII, no line break at the end. An older form held
only the profile list as a top-level array; it still loads.

Loading takes every setting and every entry that can be used: a bad profile,
label or hidden device is dropped alone, a setting of the wrong kind keeps its
default, and each drop is logged. A file from which anything was dropped is
kept aside as "config.json.bad" (or ".bad.1", ".bad.2", ... when that name is
taken: an earlier set-aside is never overwritten) before the next save
replaces it, so nothing is lost without a trace. A file that cannot be read
at all (another user's, a link or a FIFO in its place, not JSON) is told in
the window from the start until a save has set it aside. Saves go through a
temporary file renamed over the old one, so a failed write never leaves half
a file behind; they go only into a folder of this user's that nobody else
may write to.

Every save writes the whole state this instance holds, so it would erase
what another writer put in the file meanwhile (an instance on a second
machine that shares the home folder). A save therefore first checks that the
file still holds what this instance last read or wrote there, and refuses
(`ChangedElsewhere`) when it does not; the user is told as for any save that
failed.
"""

import errno
import hashlib
import json
import os

from . import notices
from .files import PRIVATE_FILE, kept_mode, narrow_mode, own_folder, read_own_file, replace_file
from .logger import APP_DIR, escape_controls, log
from .records import create_profile
from .version import __version__

CONFIG_FILE = os.path.join(APP_DIR, "config.json")
SET_ASIDE_SUFFIX = ".bad"

# Defaults of every setting the file holds, as the main window starts with them.
DEFAULTS = {
    "pinned_profiles": [],
    "name_mapping": {},
    "hidden_devices": [],
    "informed_about_tray": False,
    "first_run": True,
    "auto_start_at_boot": False,
    "close_to_tray": True,
}


# What `state.config_seen` holds when the settings file was missing.
MISSING = "missing"


class ChangedElsewhere(OSError):
    """The settings file no longer holds what this instance last read or wrote there."""

    def __init__(self, path):
        super().__init__(0, "changed by another instance since this one read it", path)

    def __str__(self):
        return f"{self.strerror}: {self.filename}"


def apply_defaults(state):
    for name, value in DEFAULTS.items():
        setattr(state, name, value.copy() if isinstance(value, (list, dict)) else value)
    state.config_unreadable = False
    state.config_seen = None  # nothing read: a save has nothing to compare the file with


def _fingerprint(data):
    return hashlib.sha256(data).hexdigest()


def load_config(state, path=CONFIG_FILE):
    """Apply the settings file at `path` to `state`, every usable part of it.

    Returns True when the file was missing or read completely. Otherwise what
    was dropped is logged, everything else is taken, and `state` is marked so
    that the next `save_config` sets the file aside first. A file that could
    not be read at all is also told in the window.
    """
    log.info("Loading config from: %s", path)
    state.config_unreadable = False
    state.config_seen = None
    try:
        data = read_own_file(path)
        state.config_seen = _fingerprint(data)
        document = json.loads(data)
    except (FileNotFoundError, NotADirectoryError):
        state.config_seen = MISSING
        return True  # no file, or no data folder (a file in its place)
    except Exception as error:  # not JSON, not UTF-8, an unreadable file, not a file of this user's
        log.warning("Settings in %s could not be read: %s", path, error)
        reason = error.strerror if isinstance(error, OSError) and error.strerror else "Not JSON"
        notices.tell(notices.SETTINGS_NOT_READ, f"  Settings could not be read ({escape_controls(f'{reason}: {path}')})")
        state.config_unreadable = True
        return False
    dropped = _Dropped(path)
    _apply(state, document, dropped)
    state.config_unreadable = dropped.count > 0
    dropped.log_rest()
    return not state.config_unreadable


class _Dropped:
    """Logs what a load leaves out: the first few items each, then how many more."""

    LOGGED = 20
    SHOWN_CHARACTERS = 200

    def __init__(self, path):
        self.path = path
        self.count = 0

    def __call__(self, what, value=None):
        self.count += 1
        if self.count > self.LOGGED:
            return
        shown = "" if value is None else ": " + _shortened(repr(value), self.SHOWN_CHARACTERS)
        log.warning("Settings in %s: dropped %s%s", self.path, what, shown)

    def missing(self, name):
        self.count += 1
        if self.count <= self.LOGGED:
            log.warning("Settings in %s: %s is missing", self.path, name)

    def log_rest(self):
        if self.count > self.LOGGED:
            log.warning("Settings in %s: dropped %d further items", self.path, self.count - self.LOGGED)


def _shortened(text, limit):
    return text if len(text) <= limit else text[:limit] + "..."


def _apply(state, document, dropped):
    if isinstance(document, list):  # the older form: profiles only
        state.pinned_profiles = _profiles(document, dropped)
        return
    if not isinstance(document, dict):
        dropped("the whole file: it is neither an object nor a list")
        return
    for required in ("pinned_profiles", "name_mapping"):
        if required not in document:
            dropped.missing(required)
    state.pinned_profiles = _profiles(document.get("pinned_profiles", []), dropped)
    state.name_mapping = _labels(document.get("name_mapping", {}), dropped)
    state.hidden_devices = _texts(document.get("hidden_devices", []), "hidden_devices", dropped)
    state.informed_about_tray = _setting(document, "informed_about_tray", (bool,), dropped)
    state.first_run = _setting(document, "first_run", (str, bool), dropped)
    state.auto_start_at_boot = _setting(document, "auto_start_at_boot", (bool,), dropped)
    state.close_to_tray = _setting(document, "close_to_tray", (bool,), dropped)


def _profiles(entries, dropped):
    if not isinstance(entries, list):
        dropped("pinned_profiles, which is not a list", entries)
        return []
    profiles = []
    for entry in entries:
        if _profile_entry_is_usable(entry):
            profiles.append(create_profile(*entry))
        else:
            dropped("a profile", entry)
    return profiles


def _profile_entry_is_usable(entry):
    """Three or four values: three texts or nulls, then an optional enabled flag."""
    if not isinstance(entry, list) or not 3 <= len(entry) <= 4:
        return False
    if not all(value is None or isinstance(value, str) for value in entry[:3]):
        return False
    return len(entry) == 3 or entry[3] is None or entry[3] == "None" or isinstance(entry[3], bool)


def _labels(mapping, dropped):
    if not isinstance(mapping, dict):
        dropped("name_mapping, which is not an object", mapping)
        return {}
    labels = {}
    for instance_id, label in mapping.items():
        if isinstance(label, str):
            labels[instance_id] = label
        else:
            dropped(f"the label of {instance_id!r}", label)
    return labels


def _texts(values, name, dropped):
    if not isinstance(values, list):
        dropped(f"{name}, which is not a list", values)
        return []
    texts = []
    for value in values:
        if isinstance(value, str):
            texts.append(value)
        else:
            dropped(f"an entry of {name}", value)
    return texts


def _setting(document, name, types, dropped):
    """A single setting; its default when missing or of the wrong kind."""
    value = document.get(name, DEFAULTS[name])
    if isinstance(value, types):
        return value
    dropped(name, value)
    return DEFAULTS[name]


def config_text(state):
    """The whole settings file for `state`, as written."""
    document = {
        "auto_start_at_boot": state.auto_start_at_boot,
        "close_to_tray": state.close_to_tray,
        "first_run": __version__,
        "hidden_devices": list(state.hidden_devices),
        "informed_about_tray": state.informed_about_tray,
        "name_mapping": dict(state.name_mapping),
        "pinned_profiles": [[p.BusId, p.Description, p.InstanceId, p.enabled] for p in state.pinned_profiles],
    }
    return json.dumps(document, indent=4, sort_keys=True, ensure_ascii=True)


def save_config(state, path=CONFIG_FILE):
    """Replace the settings file at `path` with `state`'s settings.

    The file keeps its mode, but is never readable by others: a new one is
    the user's alone, as is a data folder made for it. Raises OSError when
    the file cannot be written, or its folder is not this user's alone, and
    ChangedElsewhere when another writer changed it since `state` last read
    or wrote it; the old file then stays as it was.
    """
    data = config_text(state).encode("ascii")
    own_folder(os.path.dirname(path) or ".", private=True)  # before anything, a set-aside included, is written there
    _check_unchanged(state, path)
    if getattr(state, "config_unreadable", False):
        _set_aside(path)
        state.config_unreadable = False
    replace_file(path, data, mode=kept_mode(path, PRIVATE_FILE), private_folder=True)
    state.config_seen = _fingerprint(data)
    notices.withdraw(notices.SETTINGS_NOT_READ)  # set aside, if it was there at all


def _check_unchanged(state, path):
    """Raise ChangedElsewhere when the file at `path` holds other than what `state` last read or wrote there.

    A file removed meanwhile holds nothing a save could erase; one that can
    no longer be read as this user's own file has been changed.
    """
    seen = getattr(state, "config_seen", None)
    if seen is None:
        return
    try:
        now = _fingerprint(read_own_file(path))
    except (FileNotFoundError, NotADirectoryError):
        return
    except OSError:
        raise ChangedElsewhere(path) from None
    if now != seen:
        raise ChangedElsewhere(path)


# How many set-aside files may pile up beside the settings file.
SET_ASIDE_LIMIT = 100


def _set_aside_names(path):
    kept = path + SET_ASIDE_SUFFIX
    yield kept
    for number in range(1, SET_ASIDE_LIMIT):
        yield f"{kept}.{number}"


def _set_aside(path):
    """Keep a settings file that could not be read completely beside the new one.

    The first free name is taken atomically (a hard link, or an exclusive
    create where the file system has no links), so an earlier set-aside is
    never overwritten, not even by a second instance doing the same. A file
    that is not this user's to read (another user's, a FIFO) moves to that
    name whole.
    """
    for kept in _set_aside_names(path):
        try:
            _keep_as(path, kept)
        except FileExistsError:
            continue
        except FileNotFoundError:
            return  # gone meanwhile: nothing left to lose
        log.warning("Settings that could not be read were kept as %s", kept)
        return
    log.warning("Settings that could not be read were not kept: %d earlier ones already lie beside %s", SET_ASIDE_LIMIT, path)


def _keep_as(path, kept):
    try:
        os.link(path, kept)
        narrow_mode(kept, PRIVATE_FILE)
        return
    except (FileExistsError, FileNotFoundError):
        raise
    except OSError:
        pass  # no hard links here, or none to another user's file: copy or move instead
    try:
        data = read_own_file(path)
    except FileNotFoundError:
        raise
    except OSError:
        if os.path.isdir(path) and not os.path.islink(path):  # a folder stays where it is
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path) from None
        data = None  # not this user's to read: the file itself moves aside
    with open(os.open(kept, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, PRIVATE_FILE), "wb") as copy:
        try:
            if data is None:
                os.rename(path, kept)  # over the name just taken
            else:
                copy.write(data)
        except BaseException:
            os.unlink(kept)
            raise
