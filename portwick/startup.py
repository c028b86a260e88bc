"""Start-up: the command line, the single-instance rule with its hand-over, and the order of the first steps."""

import argparse
import asyncio
import contextlib
import hashlib
import os
import sys

import wx

from . import aio, app, instance, usbipd
from .logger import APP_DIR, log
from .main_window import Portwick
from .version import __version__
from .wsl_udev import check_wsl_udev

install = app.optional_module("install")
usb_monitor = app.optional_module("usb_monitor")

DEFAULT_EXPECTED_USBIPD = (4, 0, 0)


def single_instance_name():
    resolved = os.path.realpath(APP_DIR)
    return "portwick_" + wx.GetUserId() + "_" + hashlib.md5(resolved.encode("utf-8")).hexdigest()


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
    handle = instance.request_show(socket_path, app.WINDOW_TITLE)
    if handle is not None:
        log.info("Found existing instance (HWND: %d), sent WM_SHOW_EXISTING message.", handle)
        return
    log.warning("Another instance is running, but could not find window with title: %s", app.WINDOW_TITLE)
    app.message_box(
        "Another instance of the app is already running,\ncould not bring it to front.",
        "Already running",
        wx.OK | wx.ICON_WARNING,
    )


def _show_request(title):
    """A second start asks for the window titled `title`: its handle, or None."""
    if not app.gui or app.gui.GetTitle() != title:
        return None
    asyncio.get_running_loop().call_soon(app.windows_events_callback, "show")
    return app.gui.GetHandle()


def _listen_for_hand_over(path):
    try:
        return instance.listen(path)
    except OSError:
        # Still the only instance; later starts just cannot bring this one forward.
        log.exception("Could not listen for other instances on %s", path)
        return None


def expected_usbipd_version():
    package_version = getattr(install, "MSI_VERS", (0, 0, 0))
    return package_version if package_version > (0, 0, 0) else DEFAULT_EXPECTED_USBIPD


def register_device_notifications(window):
    if usb_monitor is None:
        return None
    return usb_monitor.registerDeviceNotification(window.GetHandle(), app.windows_events_callback)


def unregister_device_notifications(handle):
    if usb_monitor is None or handle is None:
        return
    with contextlib.suppress(Exception):
        usb_monitor.unregisterDeviceNotification(handle)


async def amain():
    if sys.argv[0] is None:
        sys.argv[0] = sys.executable
    args = parse_args(sys.argv[1:])
    wx_app = aio.WxAsyncApp(False)

    name = single_instance_name()
    checker = wx.SingleInstanceChecker(name, APP_DIR)
    socket_path = instance.socket_path(APP_DIR, name)
    if checker.IsAnotherRunning():
        hand_over(socket_path)
        return
    listener = _listen_for_hand_over(socket_path)

    window = Portwick()
    if args.minimised:
        window.Hide()
    wx_app.SetTopWindow(window)
    app.gui = window
    server = await instance.serve(listener, _show_request) if listener else None

    await usbipd.check_usbipd_version()
    if window.first_run != __version__ and usbipd.USBIPD_VERSION < expected_usbipd_version():
        log.warning("version upgrade detected, install deps")
        app.install_deps()
        await usbipd.check_usbipd_version()
    app.refresh(0.5)
    notification = register_device_notifications(window)
    await check_wsl_udev()

    try:
        await wx_app.MainLoop()
    finally:
        unregister_device_notifications(notification)
        if server is not None:
            server.close()
            with contextlib.suppress(OSError):
                os.unlink(socket_path)
        del checker  # hold the single-instance lock to the very end


def main():
    aio.run(amain())
