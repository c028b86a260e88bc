"""Start-up: the command line, the single-instance rule with its hand-over, and the order of the first steps."""

import argparse
import asyncio
import contextlib
import hashlib
import os
import sys

import wx

from . import aio, app, end_requests, instance, notices, usbipd
from .files import folder_problem
from .logger import APP_DIR, log
from .main_window import Portwick
from .version import __version__
from .wsl_udev import check_wsl_udev

install = app.optional_module("install")
usb_monitor = app.optional_module("usb_monitor")

DEFAULT_EXPECTED_USBIPD = (4, 0, 0)


def single_instance_name():
    resolved = os.path.realpath(APP_DIR)
    # The bytes of the path, as the file system has them: a name that is not
    # valid in the locale's encoding still has them, and they are the same
    # whichever way this process decodes file names.
    return "portwick_" + wx.GetUserId() + "_" + hashlib.md5(os.fsencode(resolved)).hexdigest()


class _ArgumentParser(argparse.ArgumentParser):
    """Prints help and usage errors only where there is a stream to print to.

    A GUI process may have neither standard output nor standard error; the
    exit request must still come through as such.
    """

    def _print_message(self, message, file=None):
        file = file or sys.stderr
        if file is not None:
            super()._print_message(message, file)


def parse_args(argv):
    parser = _ArgumentParser()
    parser.add_argument("--minimised", action="store_true", help="Start app minimised to tray")
    return parser.parse_args(argv)


def hand_over(places):
    """Ask the running instance to show itself, at the socket paths `places()` gives; warn when it cannot be found."""
    if handed_over(places, instance.TIMEOUT):
        return
    log.warning("Another instance is running, but could not find window with title: %s", app.WINDOW_TITLE)
    app.message_box(
        "Another instance of the app is already running,\ncould not bring it to front.",
        "Already running",
        wx.OK | wx.ICON_WARNING,
    )


def activation_token():
    """The token this start was given to bring a window to the front: Wayland's, else X11's startup id; or None."""
    return os.environ.get("XDG_ACTIVATION_TOKEN") or os.environ.get("DESKTOP_STARTUP_ID") or None


def handed_over(places, patience=0):
    """Whether an instance listening at one of the socket paths `places()` gives showed its window of this title.

    The instance gets this start's activation token: a desktop lets a window
    come to the front only for the start that the user asked for. An
    instance that holds the lock may not listen yet: it gets `patience`
    seconds.
    """
    handle = instance.request_show(places, app.WINDOW_TITLE, patience, activation_token())
    if handle is None:
        return False
    log.info("Found existing instance (HWND: %d), sent WM_SHOW_EXISTING message.", handle)
    return True


def _window_titled(title):
    window = app.gui
    return window if window and window.GetTitle() == title else None


async def _show_request(title, activation_token=None):
    """A second start asks for the window titled `title`: its handle once shown, or None."""
    window = _window_titled(title)
    if window is None:
        return None
    app.windows_events_callback("show", activation_token)
    handle = await window.shown_handle()
    return 0 if handle is None else handle


def _show_request_now(title, activation_token=None):
    """As `_show_request`, while a modal box holds the loop: the handle is not waited for."""
    window = _window_titled(title)
    if window is None:
        return None
    app.windows_events_callback("show", activation_token)
    return window.drawn_handle() or 0


_HANDED_OVER = object()  # a claim that ended in a hand-over


def claim_single_instance(name):
    """Make this the one instance of its data folder: (lock, socket path, listening socket), or None after a hand-over.

    The lock lies in the data folder (or, where that cannot hold it, in the
    first runtime folder that can), the socket in the first folder that can
    hold it, and the lock file tells later starts where that is. Where no
    lock can be held the parts are None: the instance still runs, and the
    window tells the user that another start may run beside it. A failure
    is logged, never shown in a box: a modal box here would stop the event
    loop before the window exists.
    """
    lock, lock_file = _hold_lock(name)
    if lock is _HANDED_OVER:
        return None
    # One of an earlier kind may run without this lock, listening in a runtime
    # folder; any other socket there is left from a dead instance.
    if handed_over(lambda: _sockets(name)):
        if lock is not None:
            os.close(lock)
        return None
    if lock is None:
        log.error("No folder can hold the single-instance lock: later starts may run beside this instance")
        notices.tell(notices.NOT_SINGLE_INSTANCE, "  No single-instance lock could be held: another start may run beside this one")
        return None, None, None
    socket_path, listener = _listen(name)
    try:
        instance.record_holder(lock, socket_path)
    except OSError as error:
        log.warning("Could not record the hand-over socket in %s: %s", lock_file, error)
    return lock, socket_path, listener


def _hold_lock(name):
    """(descriptor, path) of the lock now held, (`_HANDED_OVER`, path) after a hand-over, or (None, None).

    The data folder's lock first: every start of this data folder meets
    there. Where it cannot be made, the first runtime folder's that can.
    """
    for lock_file in _lock_files(name):
        try:
            return instance.take_lock(lock_file), lock_file
        except instance.LockHeld:
            hand_over(lambda: _sockets(name, lock_file))
            return _HANDED_OVER, lock_file
        except OSError as error:
            log.warning("Could not make the single-instance lock %s: %s", lock_file, error)
    return None, None


def _lock_files(name):
    """Where the lock may lie, best first: the data folder when it is the user's alone, then each usable runtime folder."""
    for folder in _usable([(APP_DIR, folder_problem(APP_DIR, private=True))]):
        yield instance.lock_path(folder)
    for folder in _usable(instance.runtime_folders(name)):
        yield os.path.join(folder, name)


def _usable(folders):
    """The folders of (folder, problem) pairs that can be used, each one that cannot logged."""
    for folder, problem in folders:
        if problem is None:
            yield folder
        else:
            log.warning("The folder %s cannot be used: %s", folder, problem)


def _sockets(name, lock_file=None):
    """The socket paths a running instance may listen on: the one its lock file records, then one in each folder it may have used."""
    recorded = instance.recorded_socket(lock_file, name) if lock_file else None
    folders = [folder for folder, problem in instance.socket_folders(name, APP_DIR, make=False) if problem is None]
    return ([recorded] if recorded else []) + [instance.socket_path(folder, name) for folder in folders]


def _listen(name):
    """(socket path, listening socket) in the first folder that can hold it, or (None, None)."""
    for folder in _usable(instance.socket_folders(name, APP_DIR)):
        socket_path = instance.socket_path(folder, name)
        try:
            return socket_path, instance.listen(socket_path)
        except OSError as error:
            log.warning("Could not listen for other instances on %s: %s", socket_path, error)
    log.error("No folder can hold the hand-over socket: later starts will not find this instance")
    return None, None


async def serve_hand_over(listener):
    """Answer later starts on `listener`, from the event loop and, while a modal box holds it, from the box's loop.

    Returns the server and the watch of the latter; both end with `stop_serving`.
    """
    server = await instance.serve(listener, _show_request)
    watch = aio.while_held(listener.fileno(), lambda: instance.answer_waiting(listener, _show_request_now))
    return server, watch


def stop_serving(server, watch):
    watch.Stop()
    server.close()


def expected_usbipd_version():
    package_version = getattr(install, "MSI_VERS", (0, 0, 0))
    return package_version if package_version > (0, 0, 0) else DEFAULT_EXPECTED_USBIPD


def register_device_notifications(window):
    if usb_monitor is None:
        return None
    # The notifications come from the kernel, not through the window; and
    # wxGTK's window handle, taken before the window is first drawn, would
    # leave it black for good (a minimised start has not drawn it yet).
    return usb_monitor.registerDeviceNotification(None, app.windows_events_callback)


def unregister_device_notifications(handle):
    if usb_monitor is None or handle is None:
        return
    with contextlib.suppress(Exception):
        usb_monitor.unregisterDeviceNotification(handle)


async def start_up_checks(window, registered):
    """The start-up steps after the window, in their order; `registered` gets the notification handle.

    The first listing is asked for before the version checks and does not
    wait for them: a usbipd that hangs on "--version" must not keep the
    lists empty until its time-out.
    """
    app.refresh(0.5)
    read = await usbipd.check_usbipd_version()
    if window.first_run != __version__ and usbipd.USBIPD_VERSION < expected_usbipd_version():
        log.warning("version upgrade detected, install deps")
        app.install_deps()
        # Read again only after a read that worked: nothing has changed since
        # one that failed (the installer runs later), and a hanging usbipd
        # would cost its time-out a second time.
        if read:
            await usbipd.check_usbipd_version()
    registered.append(register_device_notifications(window))
    await check_wsl_udev()


def _end_on_signal(signum):
    """A request to end (`end_requests`) ends the application as File > Exit does."""
    app.end_application()


async def amain():
    if sys.argv[0] is None:
        sys.argv[0] = sys.executable
    args = parse_args(sys.argv[1:])
    wx_app = aio.WxAsyncApp(False)
    app.report_unexpected_errors()
    if end_requests.end_signal() is not None:
        return  # asked for while the toolkit started: nothing to undo yet

    # The claim may show a box ("Already running"): a request to end takes it
    # down, as it does any box once the main loop runs. A request that comes
    # meanwhile to the start that goes on is handled as the loop starts.
    with aio.signals_handled(lambda signum: None):
        claim = claim_single_instance(single_instance_name())
    if claim is None:
        return
    lock, socket_path, listener = claim

    window = Portwick()
    if args.minimised:
        window.to_background()
    wx_app.SetTopWindow(window)
    app.gui = window
    serving = await serve_hand_over(listener) if listener else None

    # The checks run beside the main loop: the window is drawn and answers
    # while an outside program is slow. One that fails ends the application,
    # as it would have before the loop started.
    registered = []
    checks = aio.start_coroutine(start_up_checks(window, registered), window, report_errors=False)
    checks.add_done_callback(lambda task: task.cancelled() or task.exception() is None or wx_app.ExitMainLoop())
    try:
        with aio.signals_handled(_end_on_signal):
            await wx_app.MainLoop()
        if checks.done() and not checks.cancelled() and checks.exception() is not None:
            raise checks.exception()
    finally:
        checks.cancel()
        for notification in registered:
            unregister_device_notifications(notification)
        app.end_event_burst()
        if serving is not None:
            stop_serving(*serving)
            with contextlib.suppress(OSError):
                os.unlink(socket_path)
        if lock is not None:
            os.close(lock)  # held to the very end


def main():
    aio.run(amain())
