"""Start-up: the command line, the single-instance rule with its hand-over, and the order of the first steps."""

import argparse
import asyncio
import contextlib
import hashlib
import os
import sys

import wx

from . import aio, app, end_requests, instance, usbipd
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


def hand_over(socket_path):
    """Ask the running instance to show itself; warn when it cannot be found."""
    if handed_over(socket_path, instance.TIMEOUT):
        return
    log.warning("Another instance is running, but could not find window with title: %s", app.WINDOW_TITLE)
    app.message_box(
        "Another instance of the app is already running,\ncould not bring it to front.",
        "Already running",
        wx.OK | wx.ICON_WARNING,
    )


def handed_over(socket_path, patience=0):
    """Whether an instance listening on `socket_path` showed its window of this title.

    An instance that holds the lock may not listen yet: it gets `patience` seconds.
    """
    handle = instance.request_show(socket_path, app.WINDOW_TITLE, patience) if socket_path else None
    if handle is None:
        return False
    log.info("Found existing instance (HWND: %d), sent WM_SHOW_EXISTING message.", handle)
    return True


def _window_titled(title):
    window = app.gui
    return window if window and window.GetTitle() == title else None


async def _show_request(title):
    """A second start asks for the window titled `title`: its handle once shown, or None."""
    window = _window_titled(title)
    if window is None:
        return None
    app.windows_events_callback("show")
    handle = await window.shown_handle()
    return 0 if handle is None else handle


def _show_request_now(title):
    """As `_show_request`, while a modal box holds the loop: the handle is not waited for."""
    window = _window_titled(title)
    if window is None:
        return None
    app.windows_events_callback("show")
    return window.drawn_handle() or 0


_HANDED_OVER = object()  # a claim that ended in a hand-over


def claim_single_instance(name):
    """Make this the one instance: (lock, socket path, listening socket), or None after a hand-over.

    The lock and the socket lie together in the first runtime folder that
    can hold both; one that cannot (read-only, full, not private) is left
    for the next, and since every start tries them in the same order, a
    second start meets the first where it holds the lock and hands over to
    it. Where no folder can hold them, the parts are None: the instance
    still runs, later starts just cannot find it. A failure is logged,
    never shown in a box: a modal box here would stop the event loop before
    the window exists.
    """
    for folder, problem in instance.runtime_folders(name):
        if problem is not None:
            log.warning("The runtime folder %s cannot be used: %s", folder, problem)
            continue
        claim = _claim_in(folder, name)
        if claim is _HANDED_OVER:
            return None
        if claim is not None:
            return claim
    log.error("No runtime folder can hold the single-instance lock: later starts will not find this instance")
    return None, None, None


def _claim_in(folder, name):
    """The claim made in `folder`, `_HANDED_OVER` after a hand-over, or None when the folder cannot hold the lock and the socket."""
    lock_path, socket_path = os.path.join(folder, name), instance.socket_path(folder, name)
    try:
        lock = instance.take_lock(lock_path)
    except instance.LockHeld:
        hand_over(socket_path)
        return _HANDED_OVER
    except OSError as error:
        log.warning("Could not make the single-instance lock %s: %s", lock_path, error)
        return None
    # One of an earlier kind may run here without the lock; any other socket
    # here is left from a dead instance.
    if handed_over(socket_path):
        os.close(lock)
        return _HANDED_OVER
    try:
        return lock, socket_path, instance.listen(socket_path)
    except OSError as error:
        os.close(lock)  # the next folder holds both, for this start and every later one
        log.warning("Could not listen for other instances on %s: %s", socket_path, error)
        return None


async def serve_hand_over(listener):
    """Answer later starts on `listener`, from the event loop and, while a modal box holds it, from wx's.

    Returns the server and the timer of the latter; both end with `stop_serving`.
    """
    server = await instance.serve(listener, _show_request)
    timer = aio.while_stalled(lambda: instance.answer_waiting(listener, _show_request_now))
    return server, timer


def stop_serving(server, timer):
    timer.Stop()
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
    window = app.gui
    if window:
        window.tray.exit()
    else:
        wx.GetApp().ExitMainLoop()


async def amain():
    if sys.argv[0] is None:
        sys.argv[0] = sys.executable
    args = parse_args(sys.argv[1:])
    wx_app = aio.WxAsyncApp(False)
    app.report_unexpected_errors()
    if end_requests.end_signal() is not None:
        return  # asked for while the toolkit started: nothing to undo yet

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
        if serving is not None:
            stop_serving(*serving)
            with contextlib.suppress(OSError):
                os.unlink(socket_path)
        if lock is not None:
            os.close(lock)  # held to the very end


def main():
    aio.run(amain())
