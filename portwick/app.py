"""Process-wide application state and the requests other parts queue on the event loop.

`gui` is the main window once it exists; the usbipd layer, the udev operations,
the refresh and the installer reach the window through it. Message boxes go
through `message_box`, so that tests can replace that one function.
"""

import asyncio
import collections
import ctypes
import importlib
import io
import os
import sys
import threading

import wx

from . import aio, notices
from .logger import escape_controls, log
from .version import __version__

WINDOW_TITLE = "Portwick Manager " + __version__
WM_SHOW_EXISTING = 0x0400 + 100

gui = None  # the main window once it exists
INSTALLED_DEPS = False
UNEXPECTED_SUMMARY_LENGTH = 160  # characters of an unexpected error that the status bar shows


def optional_module(name):
    """Import a sibling module that this platform or build may not have."""
    full_name = f"{__package__}.{name}"
    try:
        return importlib.import_module(full_name)
    except ModuleNotFoundError as error:
        if error.name != full_name:
            raise  # the module exists but something it needs is missing
        return None


def set_dpi_awareness():
    """Ask Windows for system DPI awareness; elsewhere, or when refused, do nothing."""
    try:
        ctypes.windll.shcore.SetProcessDpiAwareness(1)
    except (AttributeError, OSError):
        pass


# ---------------------------------------------------------------------------
# Resources beside the executable


def get_resource(name):
    """Path of the file `name` beside the executable, else beside this module (unchecked)."""
    beside_executable = os.path.join(os.path.dirname(sys.executable or ""), name)
    if os.path.exists(beside_executable):
        return beside_executable
    module_file = globals().get("__file__")
    if module_file:
        return os.path.join(os.path.dirname(module_file), name)
    return None  # run from memory: there is no module folder


def read_resource(name):
    """The bytes of the file `name` beside the executable, or None when there is no such file.

    Python reads the file, not wx: wx cannot open a path whose folder name is
    not UTF-8, and the executable's folder may have one."""
    path = get_resource(name)
    if path is None or not os.path.isfile(path):
        return None
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        return None


def get_icon(name="usb.ico"):
    """The window icon from `name`, or None when there is no usable icon file."""
    data = read_resource(name)
    if data is None:
        return None
    with wx.LogNull():  # a broken file must not pop up wx's error log
        image = wx.Image(io.BytesIO(data), wx.BITMAP_TYPE_ICO)
        icon = wx.Icon(wx.Bitmap(image)) if image.IsOk() else None
    return icon if icon is not None and icon.IsOk() else None


def message_box(message, caption, style, parent=None):
    """A modal message box; the calling handler waits until it is closed."""
    return wx.MessageBox(message, caption, style, parent)


# ---------------------------------------------------------------------------
# Requests queued on the event loop


# Characters of a text that the status bar shows: its label lays out the
# whole of a text, which for a description usbipd made a megabyte long
# would hold the window for a second.
STATUS_CHARS = 1000


def set_status_text(text):
    """Show a prefix of `text` in the status bar."""
    if gui:
        gui.SetStatusText(text[:STATUS_CHARS])


# The status bar's fields: passing messages, and the problems in force (`notices`),
# which the passing ones never overwrite. The second shows only while there are
# problems; the bar's own tooltip shows all of a text that the field cuts short.
NOTICE_FIELD = 1
_FIELD_WIDTHS = [-1, -2]


def show_notices(window=None):
    """Show the problems in force in the status bar of `window` (default: the main window)."""
    if threading.current_thread() is not threading.main_thread():
        wx.CallAfter(show_notices, window)
        return
    window = window or gui
    bar = window.GetStatusBar() if window and hasattr(window, "GetStatusBar") else None
    if not bar:
        return
    text = "; ".join(notices.in_force())[:STATUS_CHARS]
    if not text:
        bar.SetFieldsCount(1)
        return
    if bar.GetFieldsCount() != len(_FIELD_WIDTHS):
        bar.SetFieldsCount(len(_FIELD_WIDTHS), _FIELD_WIDTHS)
    bar.SetStatusText(text, NOTICE_FIELD)


notices.watch(show_notices)


def shows_status(text):
    """Whether the status bar shows what `set_status_text(text)` put there."""
    return status_text() == text[:STATUS_CHARS]


def report_unexpected(error_type, error, traceback):
    """`sys.excepthook` of the running application: an error that escaped an event handler or a task.

    wxPython hands an exception raised in an event handler to the hook, and
    so does `aio` for a task's; the log gets the traceback and the status
    bar says that something failed. An exit request or Ctrl+C keeps Python's
    own handling.
    """
    if not issubclass(error_type, Exception):
        sys.__excepthook__(error_type, error, traceback)
        return
    log.error("Unexpected error", exc_info=(error_type, error, traceback))
    summary = escape_controls(f"{error_type.__name__}: {error}")[:UNEXPECTED_SUMMARY_LENGTH]
    set_status_text(f"  Unexpected error ({summary}); details in the log")


def report_unexpected_errors():
    """From now on errors that escape event handlers and tasks reach the log and the status bar."""
    sys.excepthook = report_unexpected


def status_text(field=0):
    """What the status bar shows now in `field`; None without a window that has one (or such a field)."""
    if not gui:
        return None
    bar = gui.GetStatusBar() if hasattr(gui, "GetStatusBar") else gui  # a frame reads through its bar
    read = getattr(bar, "GetStatusText", None) if bar else None
    if read is None:
        return None
    if field == 0:
        return read()
    return read(field) if field < bar.GetFieldsCount() else None


def end_application():
    """End the application as File > Exit does: the main window is closed for good, and the main loop ends with it."""
    if gui:
        gui.tray.exit()
    else:
        wx.GetApp().ExitMainLoop()


def install_deps():
    """Offer the prerequisite installer, once per process, at the loop's next turn."""
    global INSTALLED_DEPS
    if INSTALLED_DEPS:
        return
    INSTALLED_DEPS = True
    asyncio.get_running_loop().call_soon_threadsafe(_install_deps)


def _install_deps():
    """Ask whether to install the prerequisites, and install them (the `install` module)."""
    installer = optional_module("install")
    if installer is not None:
        installer.offer()


def refresh(delay=0.0):
    """Queue a refresh of the device lists after `delay` seconds; returns at once."""
    if not gui:
        return

    def start():
        if gui:
            aio.start_coroutine(gui.refresh_task(delay), gui)

    asyncio.get_running_loop().call_soon_threadsafe(start)


# Device events come in bursts: a hub or dock brings its devices at once, a
# flapping port hundreds of them. A burst ends after this many seconds
# without another event, or this long after it began, whichever comes first.
EVENT_BURST_QUIET = 1.0
EVENT_BURST_LONGEST = 60.0

_EVENT_LINES = {"attach": "USB device attached", "detach": "USB device detached"}
_UNKNOWN_EVENT_LINE = "unknown windows event"
_EVENT_KINDS = {"attach": "attached", "detach": "detached"}


class _EventBurst:
    """The device events of one burst: the first is logged as it comes, the rest counted and logged once at the end."""

    def __init__(self, loop):
        self.loop = loop
        self.began = loop.time()
        self.counts = collections.Counter()
        self.timer = None

    def add(self, event):
        self.counts[event] += 1
        if self.timer is not None:
            self.timer.cancel()
        ends = min(self.loop.time() + EVENT_BURST_QUIET, self.began + EVENT_BURST_LONGEST)
        self.timer = self.loop.call_at(ends, self.end)

    def end(self):
        global _burst
        if _burst is self:
            _burst = None
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        if sum(self.counts.values()) > 1:
            kinds = ", ".join(f"{count} {_EVENT_KINDS.get(event, 'unknown')}" for event, count in self.counts.items())
            log.info("USB device events in the last burst: %s", kinds)


_burst = None


def end_event_burst():
    """End the burst of device events under way now, logging its count: the application ends before its timer would."""
    if _burst is not None:
        _burst.end()


def _log_device_event(event):
    """Log a device event, or only count it when it belongs to a burst already logged."""
    global _burst
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        loop = None  # no loop to end a burst on: every event is logged
    if _burst is None or _burst.loop is not loop:
        log.info(_EVENT_LINES.get(event, _UNKNOWN_EVENT_LINE))
        _burst = _EventBurst(loop) if loop is not None else None
    if _burst is not None:
        _burst.add(event)


def windows_events_callback(event, activation_token=None):
    """React to a device arrival or removal, or to a request to show the window (with the asking start's token)."""
    delay = 0 if event == "detach" else 1.0
    if event == "show":
        if gui:
            gui.raise_window(activation_token)
    else:
        _log_device_event(event)
    if gui:
        refresh(delay)
