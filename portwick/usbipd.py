"""The usbipd command layer: the command and its version, the device list, bind, unbind, attach and detach."""

import asyncio
import json
import os
import re
import shutil

import wx

from . import aio, app
from .logger import escape_controls, log
from .process import run
from .records import Device

USBIPD_DEFAULT_PATH = r"C:\Program Files\usbipd-win\usbipd.exe"
USBIPD = USBIPD_DEFAULT_PATH if os.path.isfile(USBIPD_DEFAULT_PATH) else "usbipd"
USBIPD_VERSION = (0, 0, 0)

# Re-runs a command with administrator rights, waits for it and passes on its
# output and exit status.
ELEVATION_HELPER = "pkexec"
# Seconds an elevated run may take: its prompt waits for a person.
ELEVATED_TIMEOUT = 600.0

# Seconds to let usbipd settle after binding a device before attaching it.
BIND_SETTLE_SECONDS = 3.0

ELEVATION_NOTICE = (
    "The first time attaching a device to WSL requires elevated privileges; "
    "subsequent attaches use standard user privileges."
)
CLIENT_NOT_INSTALLED = "Client not correctly installed, installing dependencies..."
DEVICE_IN_USE = "Error: device in use; stop the software using it, or force bind the device."


# ---------------------------------------------------------------------------
# usbipd: version and device list

_VERSION_PATTERN = re.compile(r"(\d+)\.(\d+)\.(\d+)(?:[-+](\d+))?")


async def check_usbipd_version():
    """Read usbipd's version into `USBIPD_VERSION`; on failure ask for the installer.

    Returns whether the version was read.
    """
    global USBIPD_VERSION
    try:
        result = await run([USBIPD, "--version"])
        match = _VERSION_PATTERN.search(result.stdout)
        if match is None:
            raise ValueError(f"no version number in {result.stdout!r}")
        USBIPD_VERSION = tuple(int(part) for part in match.groups() if part is not None)
    except Exception as error:
        log.error("Could not read usbipd version: %s", error)
        app.install_deps()
        return False
    return True


class _JsonNumber:
    """A number of the state document, kept as the text it is written as.

    A bus id is the text form of its JSON value, so a numeric one is read
    as written; and no number, however long, is ever converted.
    """

    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text


def _field(entry, key, *types):
    value = entry[key]  # a missing key fails the whole parse
    if not isinstance(value, types):
        kinds = "/".join("number" if t is _JsonNumber else t.__name__ for t in types)
        found = "number" if isinstance(value, _JsonNumber) else type(value).__name__
        raise ValueError(f"usbipd state: {key} is {found}, not {kinds}")
    return value


def parse_state(text, name_mapping=None):
    """The devices of a `usbipd state` document (text or raw JSON bytes), in order.

    The document comes from outside: any value of an unexpected JSON type fails
    the parse here, the same way malformed JSON does. `name_mapping` (the
    user's labels by InstanceId) defaults to the main window's.
    """
    return list(_devices(text, name_mapping))


def _devices(text, name_mapping=None):
    """The devices of a state document one by one, as `parse_state` lists them."""
    if name_mapping is None:
        name_mapping = getattr(app.gui, "name_mapping", None) or {}
    document = json.loads(text, parse_int=_JsonNumber, parse_float=_JsonNumber, parse_constant=_JsonNumber)
    if not isinstance(document, dict):
        raise ValueError("usbipd state: the document is not an object")
    for entry in _field(document, "Devices", list):
        if not isinstance(entry, dict):
            raise ValueError("usbipd state: a device entry is not an object")
        bus_id = _field(entry, "BusId", str, _JsonNumber, type(None))
        if isinstance(bus_id, _JsonNumber):
            bus_id = bus_id.text
        if not bus_id:
            continue  # bound but not plugged in
        instance_id = _field(entry, "InstanceId", str)
        description = _field(entry, "Description", str)
        guid = _field(entry, "PersistedGuid", str, type(None))
        forced = _field(entry, "IsForced", bool, type(None))
        attached = _field(entry, "ClientIPAddress", str, type(None))
        yield Device(
            BusId=bus_id,
            Description=name_mapping.get(instance_id, description),
            bound=bool(guid),
            forced=forced is True,
            InstanceId=instance_id,
            Attached=attached,
            OrigDescription=description,
        )


async def _parse_state_paced(text):
    """`parse_state`, giving the loop a turn now and then on a long list."""
    devices, pace = [], aio.Pace()
    for device in _devices(text):
        devices.append(device)
        await pace.step()
    return devices


# The status-bar text of the last listing that failed, while it may still be shown.
_listing_failure_shown = None
USBIPD_MISSING = "usbipd was not found: install usbipd-win to list the USB devices"


async def list_usbip():
    """The current devices; an empty list when usbipd is missing, fails or answers nonsense.

    A failure is logged with usbipd's own message and exit code, and its
    reason shows in the status bar until a listing succeeds again.
    """
    try:
        result = await run([USBIPD, "state"], decode=False)
        if result.returncode != 0:
            message = _own_message(result)
            log.error("usbipd state failed with exit code %d: %s", result.returncode, message)
            _show_listing_failure(f"usbipd state failed (exit code {result.returncode}): {message}")
            return []
        devices = await _parse_state_paced(result.stdout)
    except FileNotFoundError:
        log.warning("Failed to run usbipd state, install deps")
        app.install_deps()
        _show_listing_failure(USBIPD_MISSING)
    except Exception as error:
        log.exception("list_usbip")
        _show_listing_failure(f"usbipd state could not be read: {error}")
    else:
        _clear_listing_failure()
        return devices
    return []


def _own_message(result):
    """usbipd's message of a failed command: its standard error, else its standard output."""
    for output in (result.stderr, result.stdout):
        text = output.decode("utf-8", "replace").strip() if isinstance(output, bytes) else output.strip()
        if text:
            return text
    return "no message"


# Characters of a failure reason that the status bar shows.
_STATUS_REASON_LENGTH = 200


def _show_listing_failure(reason):
    global _listing_failure_shown
    first_line = reason.strip().splitlines()[0] if reason.strip() else reason
    text = "  " + escape_controls(first_line)[:_STATUS_REASON_LENGTH]
    app.set_status_text(text)
    _listing_failure_shown = text


def _clear_listing_failure():
    global _listing_failure_shown
    if _listing_failure_shown is not None and app.shows_status(_listing_failure_shown):
        app.set_status_text("")
    _listing_failure_shown = None


# ---------------------------------------------------------------------------
# usbipd: bind, unbind, attach, detach


def _needs_elevation(stderr):
    lowered = stderr.lower()
    return "error:" in lowered and "administrator" in lowered


def elevated_command(command):
    """`command` as run by the elevation helper, which wants the program's full path."""
    program = shutil.which(command[0]) or command[0]
    return [ELEVATION_HELPER, program, *command[1:]]


async def usbipd_run_admin_if_needed(command, msg=None):
    """Run a usbipd argument vector; re-run it elevated when usbipd asks for that.

    The elevated run's own output and exit status replace the first ones; a
    declined prompt shows up as the helper's non-zero exit status and message.
    """
    result = await run_as_text(command)
    if _needs_elevation(result.stderr):
        if msg:
            app.message_box(msg, "Administrator Privileges", wx.OK | wx.ICON_INFORMATION, app.gui)
        result = await run_as_text(elevated_command(command), timeout=ELEVATED_TIMEOUT)
    return result


async def run_as_text(command, timeout=None):
    """Run a command; its outputs as text, any bytes that are not UTF-8 replaced.

    What usbipd prints is reported, never a reason to fail: a message in
    the console's own code page must not end an attach without its outcome.
    """
    result = await run(command, decode=False, timeout=timeout)
    return result._replace(stdout=result.stdout.decode("utf-8", "replace"), stderr=result.stderr.decode("utf-8", "replace"))


def _is_info(line):
    lowered = line.lower()
    return "usbipd: info:" in lowered and "error" not in lowered


def _log_output(result):
    if result.stdout:
        log.info(result.stdout)
    _log_errors(result.stderr)


def _log_errors(stderr):
    """Log usbipd's standard error: its information lines at INFO, the rest at ERROR (each kind as one message)."""
    if not stderr:
        return
    lines = stderr.strip().split("\n")
    info = [line for line in lines if _is_info(line)]
    if len(info) < len(lines):
        log.error("\n".join(line for line in lines if not _is_info(line)))
    if info:
        log.info("\n".join(info))


def _outcome(result):
    return "Success" if result.returncode == 0 else "Failed"


async def bind_bus_id(bus_id, forced, msg=None):
    command = [USBIPD, "bind", "--busid=" + bus_id]
    if forced:
        command.append("--force")
    result = await usbipd_run_admin_if_needed(command, msg)
    _log_output(result)
    log.info("Bind %s: %s", bus_id, _outcome(result))
    app.refresh(1.0)
    return result


async def unbind_bus_id(bus_id):
    result = await usbipd_run_admin_if_needed([USBIPD, "unbind", "--busid=" + bus_id])
    _log_output(result)
    log.info("Unbind %s: %s", bus_id, _outcome(result))
    app.refresh(1.0)
    return result


async def attach_usbip(device):
    """Attach `device` to WSL (binding it first when needed); returns the last command's result."""
    msg = ELEVATION_NOTICE
    if not device.bound:
        await bind_bus_id(device.BusId, False, msg)
        await asyncio.sleep(BIND_SETTLE_SECONDS)
        msg = None  # the elevation notice goes with the bind only
    result = None
    if USBIPD_VERSION < (4, 0, 0):
        result = await usbipd_run_admin_if_needed([USBIPD, "wsl", "attach", "--busid=" + device.BusId], msg)
    if result is None or result.returncode != 0:
        result = await usbipd_run_admin_if_needed([USBIPD, "attach", "--wsl", "--busid=" + device.BusId], msg)
    status = attach_status(device, result)
    if status is not None:
        app.set_status_text("  " + status)
    return result


def attach_status(device, result):
    """The status-bar text for an attach, or None when the device was already attached."""
    status = ("Attached: " if result.returncode == 0 else "Attach failed: ") + device.Description
    if result.stdout:
        log.info(result.stdout)
        status = result.stdout
    if not result.stderr:
        return status
    _log_errors(result.stderr)
    for line in result.stderr.strip().split("\n"):
        lowered = line.lower()
        if _is_info(line):
            continue
        if "client not correctly installed" in lowered:
            status = CLIENT_NOT_INSTALLED
            log.warning(status)
            app.install_deps()
        elif "is already attached to a client." in lowered:
            return None  # attaching an attached device is no error
        elif "device busy (exported)" in lowered or "the device appears to be used by windows" in lowered:
            status = DEVICE_IN_USE
            break
        else:
            status = line
    return status


async def detach_usbip(bus_id):
    result = None
    if USBIPD_VERSION < (4, 0, 0):
        result = await run_as_text([USBIPD, "wsl", "detach", "--busid=" + bus_id])
    if result is None or result.returncode != 0:
        result = await run_as_text([USBIPD, "detach", "--busid=" + bus_id])
    _log_output(result)


_IDENT_PATTERN = re.compile(r"\\VID_([0-9A-Fa-f]+)&PID_([0-9A-Fa-f]+)\\([&0-9A-Za-z]+)$")


def device_ident(device):
    """(vid, pid, serial) from the device's InstanceId, as written there."""
    match = _IDENT_PATTERN.search(device.InstanceId)
    if match is None:
        raise ValueError(f"no VID, PID and serial number in {device.InstanceId!r}")
    return match.groups()
