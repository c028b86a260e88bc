"""The application's version text, fixed when this module is first imported."""

import importlib.metadata


def _read_version():
    try:
        return importlib.metadata.version("portwick")
    except Exception:  # any failure: no metadata, a broken distribution, ...
        pass
    try:
        import __version__ as stamped  # written by a version-stamping build step
    except ImportError:
        return ""
    return getattr(stamped, "version_py_short", "")


__version__ = _read_version()
