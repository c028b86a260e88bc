"""The application's version text, fixed when this module is first imported.

The installed distribution's metadata names it; a version-stamping build may
provide a module `__version__` instead. Run from a source tree there is
neither, and the version is this tree's own, `SOURCE_VERSION`: the title and
the settings file always carry a real version, never an empty one.
"""

import importlib
import importlib.metadata

# The version of this source tree; a packaged build's metadata says the same.
SOURCE_VERSION = "5.8.0"


def _read_version():
    try:
        version = importlib.metadata.version("portwick")
        if isinstance(version, str) and version:
            return version
    except Exception:  # any failure: no metadata, a broken distribution, ...
        pass
    try:
        stamped = importlib.import_module("__version__")  # written by a version-stamping build step
    except Exception:  # not there, or broken: the tree's own version still holds
        stamped = None
    version = getattr(stamped, "version_py_short", None)
    if isinstance(version, str) and version:
        return version
    return SOURCE_VERSION


__version__ = _read_version()
