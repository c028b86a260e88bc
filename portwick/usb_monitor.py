"""Device-change notifications: USB devices plugged in or removed, read from the kernel on the event loop.

The kernel announces every device change as one datagram on the uevent
netlink socket (NETLINK_KOBJECT_UEVENT, multicast group 1): a header
"ACTION@DEVPATH", then KEY=VALUE fields, each ended by a NUL. A USB device
(SUBSYSTEM=usb, DEVTYPE=usb_device) that is added becomes "attach", one that
is removed "detach"; the interfaces, serial ports, disks and volumes that come
with the same device, and every other action, are ignored, so one device
gives one event. Only the kernel's own datagrams count: one from a user-space
process (only root may send on that group) or one that does not have the
uevent form is dropped. Nothing polls: the socket is read when the event loop
finds it readable, a bounded number of datagrams per turn.

The events go to the callback given at registration (start-up gives
`app.windows_events_callback`, which queues the refresh); the third event,
"show", comes from the hand-over of a second instance (`startup`).

$PORTWICK_UEVENT_SOCKET names a Unix datagram socket to read instead of the
kernel's (mode 0600, made at registration): tests write uevent datagrams to
it, and the same parser and filter run on them.
"""

import asyncio
import errno
import os
import socket

from . import instance
from .logger import log

NETLINK_KOBJECT_UEVENT = 15
UEVENT_KERNEL_GROUP = 1
TEST_SOCKET_VARIABLE = "PORTWICK_UEVENT_SOCKET"

# The kernel's uevent datagrams are at most 2048 bytes; a longer one is not one of them.
MAX_DATAGRAM = 8192
# Datagrams read per turn of the loop; the rest wait for the next turn.
MAX_DATAGRAMS_PER_TURN = 64
# Bytes the socket may queue while the loop is busy (a modal box is open, say).
RECEIVE_BUFFER = 1024 * 1024

_EVENTS = {b"add": "attach", b"remove": "detach"}
# Handed to the callback when the receive queue overflowed and notifications
# were lost: an unknown event, for which the callback refreshes.
LOST_EVENT = "lost"

_registrations = set()


def uevent_event(datagram):
    """"attach" or "detach" for a uevent datagram of a USB device, else None.

    A datagram that is not a well-formed uevent (no "ACTION@DEVPATH" header,
    a field without "=", no final NUL, header and fields that disagree) gives
    None too.
    """
    if not datagram.endswith(b"\0"):
        return None
    header, *fields = datagram[:-1].split(b"\0")
    action, at, devpath = header.partition(b"@")
    if not at or not action or not devpath.startswith(b"/"):
        return None  # udev's own messages begin "libudev"
    values = {}
    for field in fields:
        key, equals, value = field.partition(b"=")
        if not equals or not key:
            return None
        values[key] = value
    if values.get(b"ACTION") != action or values.get(b"DEVPATH") != devpath:
        return None
    if values.get(b"SUBSYSTEM") != b"usb" or values.get(b"DEVTYPE") != b"usb_device":
        return None
    return _EVENTS.get(action)


class Registration:
    """One reader of device notifications on the running event loop: its socket and callback."""

    def __init__(self, sock, test_path, callback):
        self.sock = sock
        self.test_path = test_path  # the test socket's file, removed at the end
        self.callback = callback
        self.loop = asyncio.get_running_loop()
        self.loop.add_reader(sock.fileno(), self._on_readable)

    def __repr__(self):
        source = self.test_path or "kernel uevents"
        return f"<device notifications from {source}, fd {self.sock.fileno()}>"

    def _on_readable(self):
        for _ in range(MAX_DATAGRAMS_PER_TURN):
            try:
                datagram, _ancillary, flags, sender = self.sock.recvmsg(MAX_DATAGRAM)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as error:
                if error.errno != errno.ENOBUFS:
                    log.exception("Device notifications stopped: reading %r failed", self)
                    self.stop_reading()
                    return
                log.warning("Device notifications were lost: the receive queue overflowed")
                self._deliver(LOST_EVENT)
                continue
            if flags & socket.MSG_TRUNC or not self._from_kernel(sender):
                continue
            event = uevent_event(datagram)
            if event is not None:
                self._deliver(event)

    def _from_kernel(self, sender):
        # A netlink sender is (port id, groups); the kernel's port id is 0.
        return self.test_path is not None or (isinstance(sender, tuple) and sender[0] == 0)

    def _deliver(self, event):
        try:
            self.callback(event)
        except Exception:  # the callback's failure must not stop the notifications
            log.exception("Device event %r could not be handled", event)

    def stop_reading(self):
        if not self.loop.is_closed():
            self.loop.remove_reader(self.sock.fileno())

    def close(self):
        if self.sock.fileno() >= 0:
            self.stop_reading()
        self.sock.close()
        if self.test_path is not None:
            instance.remove_stale_socket(self.test_path)


def registerDeviceNotification(window_handle, callback):
    """Start reading device notifications on the running loop; `callback(event)` gets each event.

    Returns the registration, the handle that `unregisterDeviceNotification`
    takes, or None when no notifications can be had (the failure is logged:
    the lists then refresh only on request). The window handle is not needed
    here: the events go to `callback`, not through a window.
    """
    test_path = os.environ.get(TEST_SOCKET_VARIABLE) or None
    try:
        sock = _test_socket(test_path) if test_path else _kernel_socket()
    except OSError:
        log.exception("Could not register for device notifications")
        return None
    try:
        registration = Registration(sock, test_path, callback)
    except BaseException:
        sock.close()
        raise
    _registrations.add(registration)
    return registration


def unregisterDeviceNotification(handle):
    """Stop the notifications of `handle` and close its socket."""
    if handle not in _registrations:
        raise OSError("Unable to unregister device notification messages")
    _registrations.discard(handle)
    handle.close()


def _kernel_socket():
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT)
    try:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        except OSError:
            pass  # the default queue still works, it only overflows sooner
        sock.bind((0, UEVENT_KERNEL_GROUP))  # port id 0: the kernel picks one
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


def _test_socket(path):
    instance.remove_stale_socket(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
    try:
        instance.bind_private(sock, path)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock
