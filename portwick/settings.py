"""The settings file, config.json in the data folder.

One JSON object of seven keys, written whole on every save: indented by four
blanks, keys sorted, pure ASCII, no line break at the end. An older form held
only the profile list as a top-level array; it still loads.

Loading takes what it can: it applies the keys one by one and stops silently
at the first that cannot be used, leaving the rest at their defaults. A file
that stopped the load that way is moved aside to "config.json.bad" before the
next save replaces it, so no profile or label is lost without a trace. Saves
go through a temporary file renamed over the old one, so a failed write never
leaves half a file behind.
"""

import json
import os

from .files import replace_file
from .logger import APP_DIR, log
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


class SettingsError(ValueError):
    """A value in the settings file that the application cannot use."""


def apply_defaults(state):
    for name, value in DEFAULTS.items():
        setattr(state, name, value.copy() if isinstance(value, (list, dict)) else value)
    state.config_unreadable = False


def load_config(state, path=CONFIG_FILE):
    """Apply the settings file at `path` to `state`, as far as it can be read.

    Returns True when the file was missing or read completely. Otherwise the
    failure is logged, what was taken before it stays, and `state` is marked
    so that the next `save_config` sets the file aside first.
    """
    log.info("Loading config from: %s", path)
    state.config_unreadable = False
    try:
        with open(path, "rb") as file:
            document = json.loads(file.read())
        _apply(state, document)
    except FileNotFoundError:
        return True
    except Exception as error:  # not JSON, a missing key, a value of the wrong kind, unreadable file
        log.warning("Settings in %s could not be read completely: %s", path, error)
        state.config_unreadable = True
        return False
    return True


def _apply(state, document):
    if isinstance(document, list):  # the older form: profiles only
        state.pinned_profiles = _profiles(document)
        return
    if not isinstance(document, dict):
        raise SettingsError("the settings are neither an object nor a list")
    state.pinned_profiles = _profiles(document["pinned_profiles"])
    state.name_mapping = _labels(document["name_mapping"])
    state.hidden_devices = _texts(document.get("hidden_devices", []), "hidden_devices")
    state.informed_about_tray = _flag(document, "informed_about_tray")
    first_run = document.get("first_run", True)
    if not isinstance(first_run, (str, bool)):
        raise SettingsError("first_run is neither a text nor a flag")
    state.first_run = first_run
    state.auto_start_at_boot = _flag(document, "auto_start_at_boot")
    state.close_to_tray = _flag(document, "close_to_tray")


def _profiles(entries):
    if not isinstance(entries, list):
        raise SettingsError("pinned_profiles is not a list")
    profiles = []
    for entry in entries:
        if not isinstance(entry, list) or not 3 <= len(entry) <= 4:
            raise SettingsError(f"a profile is not a list of three or four values: {entry!r}")
        if not all(value is None or isinstance(value, str) for value in entry[:3]):
            raise SettingsError(f"a profile field is not a text: {entry!r}")
        if len(entry) == 4 and not (entry[3] is None or entry[3] == "None" or isinstance(entry[3], bool)):
            raise SettingsError(f"a profile's enabled flag is not a flag: {entry!r}")
        profiles.append(create_profile(*entry))
    return profiles


def _labels(mapping):
    if not isinstance(mapping, dict) or not all(isinstance(v, str) for v in mapping.values()):
        raise SettingsError("name_mapping is not a map of texts")
    return dict(mapping)


def _texts(values, name):
    if not isinstance(values, list) or not all(isinstance(v, str) for v in values):
        raise SettingsError(f"{name} is not a list of texts")
    return list(values)


def _flag(document, name):
    value = document.get(name, DEFAULTS[name])
    if not isinstance(value, bool):
        raise SettingsError(f"{name} is not a flag")
    return value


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

    Raises OSError when the file cannot be written; the old file then stays
    as it was.
    """
    data = config_text(state).encode("ascii")
    if getattr(state, "config_unreadable", False):
        _set_aside(path)
        state.config_unreadable = False
    replace_file(path, data)


def _set_aside(path):
    """Keep a settings file that could not be read completely beside the new one."""
    kept = path + SET_ASIDE_SUFFIX
    try:
        os.replace(path, kept)
    except FileNotFoundError:
        return  # gone meanwhile: nothing left to lose
    log.warning("Settings that could not be read were kept as %s", kept)
