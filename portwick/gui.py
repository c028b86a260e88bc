"""The application: start-up, the usbipd command layer and the main window.

Loading this module reads the version, loads the installer, makes the process
DPI aware and chooses the usbipd command, in that order; `main` then runs the
application on its one event loop.
"""

import argparse
import asyncio
import contextlib
import ctypes
import dataclasses
import hashlib
import importlib
import json
import os
import re
import shutil
import subprocess
import sys

import wx

from . import aio, autostart, instance, settings, udev, win_usb_inspect
from .logger import APP_DIR, log
from .records import Device, ProcResult, Profile, create_profile  # noqa: F401 (part of this module's interface)
from .version import __version__


def _optional_module(name):
    """Import a sibling module that this platform or build may not have."""
    full_name = f"{__package__}.{name}"
    try:
        return importlib.import_module(full_name)
    except ModuleNotFoundError as error:
        if error.name != full_name:
            raise  # the module exists but something it needs is missing
        return None


install = _optional_module("install")
usb_monitor = _optional_module("usb_monitor")


def set_dpi_awareness():
    """Ask Windows for system DPI awareness; elsewhere, or when refused, do nothing."""
    try:
        ctypes.windll.shcore.SetProcessDpiAwareness(1)
    except (AttributeError, OSError):
        pass


set_dpi_awareness()

WINDOW_TITLE = "Portwick Manager " + __version__
WM_SHOW_EXISTING = 0x0400 + 100

USBIPD_DEFAULT_PATH = r"C:\Program Files\usbipd-win\usbipd.exe"
USBIPD = USBIPD_DEFAULT_PATH if os.path.isfile(USBIPD_DEFAULT_PATH) else "usbipd"
USBIPD_VERSION = (0, 0, 0)
DEFAULT_EXPECTED_USBIPD = (4, 0, 0)

# Re-runs a command with administrator rights, waits for it and passes on its
# output and exit status.
ELEVATION_HELPER = "pkexec"

# Seconds to let usbipd settle after binding a device before attaching it.
BIND_SETTLE_SECONDS = 3.0

ELEVATION_NOTICE = (
    "The first time attaching a device to WSL requires elevated privileges; "
    "subsequent attaches use standard user privileges."
)
CLIENT_NOT_INSTALLED = "Client not correctly installed, installing dependencies..."
DEVICE_IN_USE = "Error: device in use; stop the software using it, or force bind the device."

gui = None  # the main window once it exists
INSTALLED_DEPS = False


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


def get_icon(name="usb.ico"):
    """The window icon from `name`, or None when there is no usable icon file."""
    path = get_resource(name)
    if path is None or not os.path.isfile(path):
        return None
    with wx.LogNull():  # a broken file must not pop up wx's error log
        icon = wx.Icon(path, wx.BITMAP_TYPE_ICO)
    return icon if icon.IsOk() else None


def message_box(message, caption, style, parent=None):
    """A modal message box; the calling handler waits until it is closed."""
    return wx.MessageBox(message, caption, style, parent)


# ---------------------------------------------------------------------------
# Child processes

# Windows would otherwise flash a console window for every usbipd call.
_CHILD_FLAGS = {"creationflags": 0x08000000} if sys.platform == "win32" else {}


async def run(args, decode=True):
    """Run an outside program and wait for it; no time-out.

    A list is an argument vector, run without a shell; a single text is a
    shell command line. Output is decoded as strict UTF-8 unless `decode` is
    false. If the caller is cancelled, the child is killed and reaped.
    """
    pipes = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **_CHILD_FLAGS}
    if isinstance(args, str):
        process = await asyncio.create_subprocess_shell(args, **pipes)
    else:
        process = await asyncio.create_subprocess_exec(*args, **pipes)
    try:
        stdout, stderr = await process.communicate()
    finally:
        if process.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                process.kill()
            await process.wait()
    if decode:
        stdout, stderr = stdout.decode("utf-8"), stderr.decode("utf-8")
    return ProcResult(stdout, stderr, process.returncode)


# ---------------------------------------------------------------------------
# usbipd: version and device list

_VERSION_PATTERN = re.compile(r"(\d+)\.(\d+)\.(\d+)(?:[-+](\d+))?")


async def check_usbipd_version():
    """Read usbipd's version into `USBIPD_VERSION`; on failure ask for the installer."""
    global USBIPD_VERSION
    try:
        result = await run([USBIPD, "--version"])
        match = _VERSION_PATTERN.search(result.stdout)
        if match is None:
            raise ValueError(f"no version number in {result.stdout!r}")
        USBIPD_VERSION = tuple(int(part) for part in match.groups() if part is not None)
    except Exception as error:
        log.error("Could not read usbipd version: %s", error)
        install_deps()


def _field(entry, key, *types):
    value = entry[key]  # a missing key fails the whole parse
    if not isinstance(value, types):
        raise ValueError(f"usbipd state: {key} is {type(value).__name__}, not {'/'.join(t.__name__ for t in types)}")
    return value


def parse_state(text, name_mapping=None):
    """The devices of a `usbipd state` document (text or raw JSON bytes), in order.

    The document comes from outside: any value of an unexpected JSON type fails
    the parse here, the same way malformed JSON does. `name_mapping` (the
    user's labels by InstanceId) defaults to the main window's.
    """
    if name_mapping is None:
        name_mapping = getattr(gui, "name_mapping", None) or {}
    document = json.loads(text)
    if not isinstance(document, dict):
        raise ValueError("usbipd state: the document is not an object")
    devices = []
    for entry in _field(document, "Devices", list):
        if not isinstance(entry, dict):
            raise ValueError("usbipd state: a device entry is not an object")
        bus_id = _field(entry, "BusId", str, type(None))
        if not bus_id:
            continue  # bound but not plugged in
        instance_id = _field(entry, "InstanceId", str)
        description = _field(entry, "Description", str)
        guid = _field(entry, "PersistedGuid", str, type(None))
        forced = _field(entry, "IsForced", bool, type(None))
        attached = _field(entry, "ClientIPAddress", str, type(None))
        devices.append(
            Device(
                BusId=bus_id,
                Description=name_mapping.get(instance_id, description),
                bound=bool(guid),
                forced=forced is True,
                InstanceId=instance_id,
                Attached=attached,
                OrigDescription=description,
            )
        )
    return devices


async def list_usbip():
    """The current devices; an empty list when usbipd is missing or answers nonsense."""
    try:
        result = await run([USBIPD, "state"], decode=False)
        return parse_state(result.stdout)
    except FileNotFoundError:
        log.warning("Failed to run usbipd state, install deps")
        install_deps()
    except Exception:
        log.exception("list_usbip")
    return []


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
    result = await run(command)
    if _needs_elevation(result.stderr):
        if msg:
            message_box(msg, "Administrator Privileges", wx.OK | wx.ICON_INFORMATION, gui)
        result = await run(elevated_command(command))
    return result


def _log_output(result):
    if result.stdout:
        log.info(result.stdout)
    if result.stderr:
        log.error(result.stderr)


def _outcome(result):
    return "Success" if result.returncode == 0 else "Failed"


async def bind_bus_id(bus_id, forced, msg=None):
    command = [USBIPD, "bind", "--busid=" + bus_id]
    if forced:
        command.append("--force")
    result = await usbipd_run_admin_if_needed(command, msg)
    _log_output(result)
    log.info("Bind %s: %s", bus_id, _outcome(result))
    refresh(1.0)
    return result


async def unbind_bus_id(bus_id):
    result = await usbipd_run_admin_if_needed([USBIPD, "unbind", "--busid=" + bus_id])
    _log_output(result)
    log.info("Unbind %s: %s", bus_id, _outcome(result))
    refresh(1.0)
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
        set_status_text("  " + status)
    return result


def attach_status(device, result):
    """The status-bar text for an attach, or None when the device was already attached."""
    status = ("Attached: " if result.returncode == 0 else "Attach failed: ") + device.Description
    if result.stdout:
        log.info(result.stdout)
        status = result.stdout
    if not result.stderr:
        return status
    log.error(result.stderr)
    for line in result.stderr.strip().split("\n"):
        lowered = line.lower()
        if "usbipd: info:" in lowered and "error" not in lowered:
            continue
        if "client not correctly installed" in lowered:
            status = CLIENT_NOT_INSTALLED
            log.warning(status)
            install_deps()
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
        result = await run([USBIPD, "wsl", "detach", "--busid=" + bus_id])
    if result is None or result.returncode != 0:
        result = await run([USBIPD, "detach", "--busid=" + bus_id])
    _log_output(result)


_IDENT_PATTERN = re.compile(r"\\VID_([0-9A-Fa-f]+)&PID_([0-9A-Fa-f]+)\\([&0-9A-Za-z]+)$")


def device_ident(device):
    """(vid, pid, serial) from the device's InstanceId, as written there."""
    match = _IDENT_PATTERN.search(device.InstanceId)
    if match is None:
        raise ValueError(f"no VID, PID and serial number in {device.InstanceId!r}")
    return match.groups()


# ---------------------------------------------------------------------------
# Requests queued on the event loop


def set_status_text(text):
    if gui:
        gui.SetStatusText(text)


def install_deps():
    """Offer the prerequisite installer, once per process, at the loop's next turn."""
    global INSTALLED_DEPS
    if INSTALLED_DEPS:
        return
    INSTALLED_DEPS = True
    asyncio.get_running_loop().call_soon_threadsafe(_install_deps)


def _install_deps():
    """The installer's question and run; they come with the installer module."""


def refresh(delay=0.0):
    """Queue a refresh of the device lists after `delay` seconds; returns at once."""
    if not gui:
        return

    def start():
        if gui:
            aio.start_coroutine(gui.refresh_task(delay), gui)

    asyncio.get_running_loop().call_soon_threadsafe(start)


def windows_events_callback(event):
    """React to a device arrival or removal, or to a request to show the window."""
    delay = 1.0
    if event == "attach":
        log.info("USB device attached")
    elif event == "detach":
        log.info("USB device detached")
        delay = 0
    elif event == "show":
        if gui:
            gui.raise_window()
    else:
        log.info("unknown windows event")
    if gui:
        refresh(delay)


# ---------------------------------------------------------------------------
# udev rules inside WSL

WSL = "wsl"
GRANT_CAPTION = "WSL: Grant User Permissions"
ADD_FAILED = "ERROR: Failed to add udev rule."
SAVE_FAILED = "ERROR: Failed to save udev rule."


async def run_as_root_in_wsl(script, *params):
    """Run a shell script as root in the default WSL distribution; params become $1, $2, ...

    wsl's own messages come as UTF-16LE, the script's output as UTF-8; both
    are decoded strictly.
    """
    command = [WSL, "--user", "root", "sh", "-c", script]
    if params:
        command += [udev.SCRIPT_NAME, *params]
    result = await run(command, decode=False)
    return ProcResult(udev.wsl_text(result.stdout), udev.wsl_text(result.stderr), result.returncode)


async def check_wsl_udev():
    """Start the udev service inside WSL unless it runs; without WSL, log and go on."""
    try:
        result = await run_as_root_in_wsl(udev.START_UDEV_SCRIPT)
        log.info("udev: %s", result.stdout.strip().replace("\n", ", "))
    except Exception as error:
        log.error("Could not check the udev service in WSL: %s", error)


class UdevError(RuntimeError):
    """A udev script that ran but could not change the rules file."""


async def _edit_rules(script, *params):
    result = await run_as_root_in_wsl(script, *params)
    if result.returncode != 0:
        raise UdevError(f"the udev script failed with status {result.returncode}: {result.stderr.strip()}")
    if result.stderr.strip():
        log.warning("udev: %s", result.stderr.strip())  # e.g. a reload that failed after the write


def _udev_identity(device):
    vid, pid, serial = device_ident(device)
    return vid.lower(), pid.lower(), serial


async def udev_permissive_all():
    """Append the two allow-all rules (again, on every use)."""
    try:
        await _edit_rules(udev.APPEND_SCRIPT, *udev.ALLOW_ALL_RULES)
    except UdevError as error:
        log.error("Could not add udev rule: %s", error)
        message_box(ADD_FAILED, GRANT_CAPTION, wx.OK | wx.ICON_WARNING, gui)
        return
    log.info("udev all rule added: %s", "\n".join(udev.ALLOW_ALL_RULES))
    message_box("WSL udev user permissions rule added for all usb devices", GRANT_CAPTION, wx.OK | wx.ICON_INFORMATION, gui)


async def get_existing_udev_rules(vid, pid, serial):
    """(permissions enabled, run command) from the device's rules; (None, None) when unknown."""
    try:
        result = await run_as_root_in_wsl(udev.READ_SCRIPT)
        if result.returncode != 0:
            return None, None
        return udev.existing_settings(result.stdout, vid, pid, serial)
    except Exception as error:
        log.error("Could not read existing udev rules: %s", error)
        return None, None


async def udev_permissive(device):
    """Give everyone access to `device` and links named after its label: its two lines replace any it had."""
    if device is None:
        return
    try:
        vid, pid, serial = _udev_identity(device)
    except ValueError as error:
        log.error("Could not get device information for udev: %s", error)
        message_box(ADD_FAILED, GRANT_CAPTION, wx.OK | wx.ICON_WARNING, gui)
        return
    try:
        rules = udev.device_rules(vid, pid, serial, device.Description, permissions=True)
        await _edit_rules(udev.REPLACE_SCRIPT, udev.delete_expression(vid, pid, serial), *rules)
    except (ValueError, UdevError) as error:
        log.error("Could not add udev rule: %s", error)
        message_box(ADD_FAILED, GRANT_CAPTION, wx.OK | wx.ICON_WARNING, gui)
        return
    log.info("udev rule added: %s", "\n".join(rules))
    message_box(f"WSL udev user permissions rule added for VID:{vid} PID:{pid}.", GRANT_CAPTION, wx.OK | wx.ICON_INFORMATION, gui)


async def save_udev_rule(device, command, permissions_enabled):
    """Replace the device's lines by the chosen ones (none when neither is chosen).

    Raises ValueError for a device without identity, an unusable label or a
    command that udev could misread, and UdevError when the file was not changed.
    """
    vid, pid, serial = _udev_identity(device)
    rules = udev.device_rules(vid, pid, serial, device.Description, permissions_enabled, command)
    await _edit_rules(udev.REPLACE_SCRIPT, udev.delete_expression(vid, pid, serial), *rules)
    if rules:
        log.info("udev rule saved: %s", "\n".join(rules))
    else:
        log.info("udev rules removed for device VID:%s PID:%s", vid, pid)
    text = f"Udev rule updated for VID:{vid} PID:{pid}"
    asyncio.get_running_loop().call_soon(message_box, text, "Success", wx.OK | wx.ICON_INFORMATION, gui)


async def save_udev_rule_or_report(device, command, permissions_enabled):
    """`save_udev_rule` for the On-Connect dialog: True when saved, else reported and False."""
    try:
        await save_udev_rule(device, command, permissions_enabled)
    except Exception as error:
        log.error("Could not save udev rule: %s", error)
        message_box(SAVE_FAILED, "Error", wx.OK | wx.ICON_ERROR, gui)
        return False
    return True


# ---------------------------------------------------------------------------
# Device refresh, auto-attach and the stored profiles

# Seconds: a refresh that finds another one working asks again after this.
REFRESH_BUSY_DELAY = 5.0
# Auto-attach: attempts per device, and the pause after each failed one.
ATTACH_ATTEMPTS = 3
ATTACH_RETRY_PAUSE = 0.5
# Seconds to yield to the loop after each serial port, so the window stays responsive.
SERIAL_PORT_YIELD = 0.01

# usbipd names a serial device after its port: COMn on Windows, ttyUSBn,
# ttyACMn and the like on Linux.
_PORT_NAME = r"(?:COM\d+|tty[A-Za-z]+\d+)"
_GENERIC_SERIAL_NAME = re.compile(r"USB Serial Device \(" + _PORT_NAME + r"\)")
_PORT_SUFFIX = re.compile(r" ?\(" + _PORT_NAME + r"\) ?")


def generic_device_name(name):
    """True for the driver's generic names, which say nothing about the device."""
    return name == "USB Input Device" or _GENERIC_SERIAL_NAME.match(name) is not None


async def serial_port_map():
    """(VID, PID, serial number) -> port name of the serial ports that carry all three.

    VID and PID are 4-digit upper-case hexadecimal, the serial number upper-cased.
    """
    import serial.tools.list_ports

    ports = {}
    try:
        found = serial.tools.list_ports.comports()
    except Exception:
        log.exception("Could not list the serial ports")
        return ports
    for port in found:
        if port.vid and port.pid and port.serial_number:
            ports[(f"{port.vid:04X}", f"{port.pid:04X}", port.serial_number.upper())] = port.name
        await asyncio.sleep(SERIAL_PORT_YIELD)
    return ports


def inspect_usb_devices():
    """Instance id -> the device's own strings; empty when the inspection fails."""
    try:
        parsed_devices, _tree = win_usb_inspect.InspectUsbDevices()
        return parsed_devices
    except Exception:
        log.exception("Failures in InspectUsbDevices")
        return {}


class RowList:
    """The rows of one of the window's lists: the objects shown, in order.

    Appending an object equal to one already listed adds nothing. The widget
    that draws the rows follows `devices`; `highlighted` and `shaded` say
    which rows are painted yellow or grey.
    """

    def __init__(self):
        self.devices = []
        self.highlighted = []
        self.shaded = []

    def append(self, row, highlight=False, shade=False):
        if row in self.devices:
            return self.devices.index(row)
        self.devices.append(row)
        if highlight:
            self.highlighted.append(row)
        elif shade:
            self.shaded.append(row)
        return len(self.devices) - 1

    def clear(self):
        self.devices.clear()
        self.highlighted.clear()
        self.shaded.clear()


class DeviceManager:
    """The main window's state and the operations on it that need no widget.

    The window class supplies the busy animation, focus and attention hooks.
    """

    config_file = settings.CONFIG_FILE

    def init_device_state(self):
        self.usb_devices = []
        self.show_hidden = False
        self.refreshing = False
        self.refreshing_delay = False
        self.regex_cache = {}
        settings.apply_defaults(self)  # profiles, labels, hidden devices and the other settings
        self.usb_list = RowList()  # devices Windows sees
        self.forwarded_list = RowList()  # devices attached to WSL
        self.profile_list = RowList()  # the auto-attach profiles
        self.busy = False

    # --- hooks of the window ---

    def start_busy(self):
        self.busy = True

    def stop_busy(self):
        self.busy = False

    def window_is_focussed(self):
        return True

    def request_attention(self):
        pass

    # --- settings ---

    def load_config(self):
        settings.load_config(self, self.config_file)

    def save_config(self):
        settings.save_config(self, self.config_file)

    def apply_auto_start_at_boot(self, enabled):
        """Take the new setting and apply it at once; on failure the old setting stays and the error is raised."""
        previous = self.auto_start_at_boot
        self.auto_start_at_boot = enabled
        try:
            autostart.update_auto_start_at_boot(enabled)
        except BaseException:
            self.auto_start_at_boot = previous
            raise

    # --- refresh ---

    async def refresh_task(self, delay=0):
        """One refresh after `delay` seconds, folded together with concurrent requests."""
        if self.refreshing_delay:
            return  # another request is already waiting
        if delay:
            self.refreshing_delay = True
            try:
                await asyncio.sleep(delay)
            finally:
                self.refreshing_delay = False
        if self.refreshing:
            refresh(REFRESH_BUSY_DELAY)
            return
        self.refreshing = True
        try:
            self.start_busy()
            log.info("Refresh USB")
            await self._refresh_devices()
        finally:
            self.stop_busy()
            self.refreshing = False

    async def _refresh_devices(self):
        listing = asyncio.ensure_future(list_usbip())
        try:
            ports = await serial_port_map()
            inspected = inspect_usb_devices()
            devices = await listing
        finally:
            listing.cancel()  # only matters when we leave early
        previous = self.usb_devices
        new = [d for d in devices if d not in previous] if previous else []
        self.usb_devices = devices
        self.forwarded_list.clear()
        self.usb_list.clear()
        if not devices:
            return
        attaching = []
        # The auto-attaches belong to this refresh: whichever way it ends,
        # including an error after some of them started, none outlives it.
        try:
            for device in sorted(devices, key=lambda d: d.BusId):
                is_new = device in new
                if device.InstanceId in self.hidden_devices:
                    if self.show_hidden:
                        self.usb_list.append(device, shade=True)
                    continue
                self._name_generic_device(device, inspected)
                self._name_serial_port(device, ports)
                if device.Attached:
                    self.forwarded_list.append(device, highlight=is_new)
                else:
                    attaching.append(asyncio.ensure_future(self.attach_if_pinned(device, is_new)))
            if new and not self.window_is_focussed():
                self.request_attention()
            await asyncio.gather(*attaching)
        finally:
            for task in attaching:
                task.cancel()

    def _name_generic_device(self, device, inspected):
        if not generic_device_name(device.Description) or device.InstanceId in self.name_mapping:
            return
        record = inspected.get(device.InstanceId)
        if record is None:
            return
        manufacturer, product = record.Manufacturer.strip(), record.Product.strip()
        if manufacturer and product:
            device.OrigDescription = device.Description
            device.Description = manufacturer + " " + product

    def _name_serial_port(self, device, ports):
        try:
            vid, pid, serial_number = device_ident(device)
        except ValueError:
            return
        port = ports.get((vid.upper(), pid.upper(), serial_number.upper()))
        # Compared with its parentheses, so that COM1 still replaces a stale COM12.
        if port is None or f"({port})" in device.Description:
            return
        device.Description = _PORT_SUFFIX.sub("", device.Description) + f" ({port})"

    # --- profile matching ---

    def compare_profile_value(self, profile_value, device_value):
        """Exact equality, or a case-insensitive search for a "re:" pattern; both texts trimmed."""
        wanted, actual = profile_value.strip(), (device_value or "").strip()
        if not wanted.startswith("re:"):
            return wanted == actual
        pattern = wanted[3:]
        expression = self.regex_cache.get(pattern)
        if expression is None:
            try:
                expression = re.compile(pattern, re.IGNORECASE)
            except (re.error, OverflowError, RecursionError):
                log.error("Invalid regex pattern: %s", pattern)
                return False
            self.regex_cache[pattern] = expression
        return expression.search(actual) is not None

    def profile_matches(self, profile, device, for_detach=False):
        """Whether every set field of `profile` matches `device`.

        The description counts only for a profile without port and instance
        id; for an attach also when it is a "re:" pattern.
        """
        description_counts = not profile.BusId and not profile.InstanceId
        if not for_detach and str(profile.Description).startswith("re:"):
            description_counts = True
        fields = [(profile.BusId, device.BusId), (profile.InstanceId, device.InstanceId)]
        if description_counts:
            fields.append((profile.Description, device.Description))
        return all(self.compare_profile_value(wanted, actual) for wanted, actual in fields if wanted)

    async def attach_if_pinned(self, device, highlight):
        """Attach `device` by the first enabled profile that matches it, with up to three attempts."""
        for profile in [p for p in self.pinned_profiles if p.enabled]:
            if not self.profile_matches(profile, device):
                continue
            for _attempt in range(ATTACH_ATTEMPTS):
                try:
                    result = await attach_usbip(device)
                except Exception:
                    log.exception("Auto-attach of %s", device.BusId)
                    result = None
                if result is not None and result.returncode == 0:
                    self.forwarded_list.append(device, highlight=highlight)
                    return
                await asyncio.sleep(ATTACH_RETRY_PAUSE)
            break  # the first matching profile decides
        self.usb_list.append(device, highlight=highlight)

    def disable_matching_profiles(self, device):
        """Before a user's detach: disable every enabled profile that would attach `device` again."""
        disabled = False
        for profile in self.pinned_profiles:
            if profile.enabled and self.profile_matches(profile, device, for_detach=True):
                profile.enabled = False
                disabled = True
                log.info(
                    "Disabled matching profile: BusId=%s, Description=%s, InstanceId=%s",
                    profile.BusId,
                    profile.Description,
                    profile.InstanceId,
                )
        if disabled:
            self.save_config()
            self.update_pinned_listbox()
        return disabled

    # --- the stored profiles ---

    def auto_attach_wsl_choice(self, profile):
        self.pinned_profiles.append(profile)
        self.save_config()
        self.update_pinned_listbox(profile)

    def update_pinned_profile(self, instance_id, new_description):
        for profile in self.pinned_profiles:
            if profile.InstanceId and profile.InstanceId == instance_id:
                profile.Description = new_description
                self.save_config()

    def remove_pinned_profile(self, bus_id, description, instance_id):
        wanted = create_profile(bus_id, description, instance_id)
        for profile in list(self.pinned_profiles):
            same_port = profile.BusId and profile.BusId == wanted.BusId
            same_device = profile.InstanceId and profile.InstanceId == wanted.InstanceId
            if same_port or same_device:
                self.pinned_profiles.remove(profile)
                self.save_config()

    def lookup_description(self, instance_id):
        if not instance_id or instance_id == "None":
            return None
        return next((d.Description for d in self.usb_devices if d.InstanceId == instance_id), None)

    def update_pinned_listbox(self, highlight=None):
        """Refill the profile list; a profile without description shows its device's."""
        self.profile_list.clear()
        for profile in self.pinned_profiles:
            shown = dataclasses.replace(profile)
            if not profile.Description:
                shown.Description = self.lookup_description(profile.InstanceId)
                if shown.Description is None and profile.InstanceId:
                    shown.Description = f"[{profile.InstanceId}]"
            self.profile_list.append(shown, highlight=highlight is not None and profile == highlight)


# ---------------------------------------------------------------------------
# The main window (its lists, menus and dialogs are built elsewhere)


class Portwick(wx.Frame, DeviceManager):
    def __init__(self):
        super().__init__(None, title=WINDOW_TITLE)
        self.init_device_state()
        self.load_config()
        icon = get_icon()
        if icon is not None:
            self.SetIcon(icon)
        self.CreateStatusBar(1)
        self.Show()
        self.SetSize(self.FromDIP(wx.Size(600, 800)))
        self.update_pinned_listbox()

    def window_is_focussed(self):
        return any(window.IsActive() for window in wx.GetTopLevelWindows())

    def request_attention(self):
        # wxGTK yields to the active event loop first and crashes without one,
        # as before the main loop starts (a refresh can finish that early).
        if wx.EventLoopBase.GetActive() is not None:
            self.RequestUserAttention()

    def raise_window(self):
        if self.IsIconized():
            self.Iconize(False)
        if not self.IsShown():
            self.Show(True)
        self.Restore()
        self.Raise()
        log.info("Received WM_SHOW_EXISTING message, brought window to front.")


# ---------------------------------------------------------------------------
# Start-up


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
    handle = instance.request_show(socket_path, WINDOW_TITLE)
    if handle is not None:
        log.info("Found existing instance (HWND: %d), sent WM_SHOW_EXISTING message.", handle)
        return
    log.warning("Another instance is running, but could not find window with title: %s", WINDOW_TITLE)
    message_box(
        "Another instance of the app is already running,\ncould not bring it to front.",
        "Already running",
        wx.OK | wx.ICON_WARNING,
    )


def _show_request(title):
    """A second start asks for the window titled `title`: its handle, or None."""
    if not gui or gui.GetTitle() != title:
        return None
    asyncio.get_running_loop().call_soon(windows_events_callback, "show")
    return gui.GetHandle()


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
    return usb_monitor.registerDeviceNotification(window.GetHandle(), windows_events_callback)


def unregister_device_notifications(handle):
    if usb_monitor is None or handle is None:
        return
    with contextlib.suppress(Exception):
        usb_monitor.unregisterDeviceNotification(handle)


async def amain():
    global gui
    if sys.argv[0] is None:
        sys.argv[0] = sys.executable
    args = parse_args(sys.argv[1:])
    app = aio.WxAsyncApp(False)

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
    app.SetTopWindow(window)
    gui = window
    server = await instance.serve(listener, _show_request) if listener else None

    await check_usbipd_version()
    if window.first_run != __version__ and USBIPD_VERSION < expected_usbipd_version():
        log.warning("version upgrade detected, install deps")
        install_deps()
        await check_usbipd_version()
    refresh(0.5)
    notification = register_device_notifications(window)
    await check_wsl_udev()

    try:
        await app.MainLoop()
    finally:
        unregister_device_notifications(notification)
        if server is not None:
            server.close()
            with contextlib.suppress(OSError):
                os.unlink(socket_path)
        del checker  # hold the single-instance lock to the very end


def main():
    aio.run(amain())
