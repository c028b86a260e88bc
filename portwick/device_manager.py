"""Device refresh, auto-attach and the stored profiles: the main window's state without its widgets."""

import asyncio
import contextlib
import dataclasses
import re

from . import aio, app, autostart, notices, settings, usbipd, win_usb_inspect
from .logger import escape_controls, log
from .records import create_profile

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


_no_usb_bus_told = False  # whether the log has been told that this machine has no USB bus


def inspect_usb_devices():
    """Instance id -> the device's own strings; empty when the inspection fails or there is no USB bus."""
    global _no_usb_bus_told
    try:
        parsed_devices, _tree = win_usb_inspect.InspectUsbDevices()
        return parsed_devices
    except FileNotFoundError as error:
        if error.filename != win_usb_inspect.SYSFS_USB_DEVICES:
            log.exception("Failures in InspectUsbDevices")
        elif not _no_usb_bus_told:
            # A machine without a USB bus (a container, say): nothing to inspect, at every refresh.
            log.info("No USB devices to inspect: %s does not exist", error.filename)
            _no_usb_bus_told = True
        return {}
    except Exception:
        log.exception("Failures in InspectUsbDevices")
        return {}


class RowList:
    """The rows of one of the window's lists: the objects shown, in order.

    Appending an object equal to one already listed adds nothing; the rows'
    positions are kept by row, so that check costs the same for the
    thousandth row as for the first. The widget that draws the rows follows
    `devices`; `highlighted` and `shaded` say which rows are painted yellow
    or grey. Change the rows only through `append` and `clear`.
    """

    def __init__(self):
        self.devices = []
        self.highlighted = []
        self.shaded = []
        self._positions = {}  # row -> its index in `devices`, for hashable rows

    def append(self, row, highlight=False, shade=False):
        position = self.position(row)
        if position is not None:
            return position
        position = len(self.devices)
        self.devices.append(row)
        try:
            self._positions[row] = position
        except TypeError:
            pass  # an unhashable row (a profile) is found by `position`'s search
        if highlight:
            self.highlighted.append(row)
        elif shade:
            self.shaded.append(row)
        return position

    def position(self, row):
        """The index of the row equal to `row`, or None."""
        try:
            return self._positions.get(row)
        except TypeError:
            # Profiles are unhashable and few: search them one by one.
            return next((index for index, listed in enumerate(self.devices) if listed == row), None)

    def clear(self):
        self.devices.clear()
        self.highlighted.clear()
        self.shaded.clear()
        self._positions.clear()

    def batch(self):
        """A context in which changes are made that are to be shown together (the window's lists)."""
        return contextlib.nullcontext()


class DeviceManager:
    """The main window's state and the operations on it that need no widget.

    The window class supplies the busy animation, focus and attention hooks.
    """

    config_file = settings.CONFIG_FILE
    save_failure = None  # why the last save failed, while saves fail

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
        self.linked_profiles = []  # the stored profile each profile row shows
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
        """Save the settings; True when they were written.

        A failure (a read-only data folder, a folder where the file should be)
        leaves the settings in force in memory, so the action that saved goes
        on. The user is told in the status bar until a save works again, and
        the reason is logged once until then.
        """
        try:
            settings.save_config(self, self.config_file)
        except OSError as error:
            reason = f"{error.strerror or error}: {error.filename or self.config_file}"
            if reason != self.save_failure:
                log.error("Settings could not be saved to %s: %s", self.config_file, error)
            self.save_failure = reason
            notices.tell(notices.SETTINGS_NOT_KEPT, "  " + escape_controls(f"Settings could not be saved ({reason})"))
            return False
        # Kept now, whatever kept them from it before. Logging that also opens
        # the log file, when it is the data folder that has become usable.
        mended = notices.withdraw(notices.SETTINGS_NOT_KEPT)
        if self.save_failure is not None or mended:
            self.save_failure = None
            log.info("Settings saved to %s again", self.config_file)
        return True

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
            app.refresh(REFRESH_BUSY_DELAY)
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
        listing = asyncio.ensure_future(usbipd.list_usbip())
        try:
            ports = await serial_port_map()
            inspected = inspect_usb_devices()
            devices = await listing
        finally:
            listing.cancel()  # only matters when we leave early
        previous = set(self.usb_devices)
        new = {d for d in devices if d not in previous} if previous else set()
        hidden = set(self.hidden_devices)
        # Long lists are worked through in stretches that leave the loop free
        # in between; the window's lists show the new rows only once all
        # are in, so they never show half a listing.
        top, forwarded, pinned = [], [], []
        pace = aio.Pace()
        for device in sorted(devices, key=lambda d: d.BusId):
            await pace.step()
            is_new = device in new
            if device.InstanceId in hidden:
                if self.show_hidden:
                    top.append((device, False, True))
                continue
            self._name_generic_device(device, inspected)
            self._name_serial_port(device, ports)
            if device.Attached:
                forwarded.append((device, is_new, False))
                continue
            profile = self.matching_profile(device)
            if profile is None:
                top.append((device, is_new, False))
            else:
                pinned.append((device, profile, is_new))
        with self.forwarded_list.batch(), self.usb_list.batch():
            self.usb_devices = devices
            for rows, shown in ((self.forwarded_list, forwarded), (self.usb_list, top)):
                rows.clear()
                for device, highlight, shade in shown:
                    rows.append(device, highlight=highlight, shade=shade)
                    await pace.step()
        if not devices:
            return
        # The auto-attaches belong to this refresh: whichever way it ends,
        # including an error after some of them started, none outlives it.
        attaching = [asyncio.ensure_future(self.attach_by_profile(d, p, is_new)) for d, p, is_new in pinned]
        try:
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
            vid, pid, serial_number = usbipd.device_ident(device)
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

    def matching_profile(self, device):
        """The first enabled stored profile that matches `device`, or None."""
        return next((p for p in self.pinned_profiles if p.enabled and self.profile_matches(p, device)), None)

    async def attach_if_pinned(self, device, highlight):
        """Attach `device` by the first enabled profile that matches it, with up to three attempts."""
        await self.attach_by_profile(device, self.matching_profile(device), highlight)

    async def attach_by_profile(self, device, profile, highlight):
        """Attach `device` as `profile` (None: no profile) asks; it ends in the forwarded or the top list."""
        if profile is not None:
            for _attempt in range(ATTACH_ATTEMPTS):
                try:
                    result = await usbipd.attach_usbip(device)
                except Exception:
                    log.exception("Auto-attach of %s", device.BusId)
                    result = None
                if result is not None and result.returncode == 0:
                    self.forwarded_list.append(device, highlight=highlight)
                    return
                await asyncio.sleep(ATTACH_RETRY_PAUSE)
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

    def remove_stored_profile(self, profile):
        """Remove exactly `profile`, the stored object itself (not its equals); True when it was stored."""
        for position, stored in enumerate(self.pinned_profiles):
            if stored is profile:
                del self.pinned_profiles[position]
                self.save_config()
                return True
        return False

    def stored_profile(self, row):
        """The stored profile that profile-list row `row` shows, or None."""
        return self.linked_profiles[row] if 0 <= row < len(self.linked_profiles) else None

    def lookup_description(self, instance_id):
        if not instance_id or instance_id == "None":
            return None
        return next((d.Description for d in self.usb_devices if d.InstanceId == instance_id), None)

    def update_pinned_listbox(self, highlight=None):
        """Refill the profile list; a profile without description shows its device's."""
        self.profile_list.clear()
        self.linked_profiles = []  # row -> the stored profile it shows
        for profile in self.pinned_profiles:
            shown = dataclasses.replace(profile)
            if not profile.Description:
                shown.Description = self.lookup_description(profile.InstanceId)
                if shown.Description is None and profile.InstanceId:
                    shown.Description = f"[{profile.InstanceId}]"
            row = self.profile_list.append(shown, highlight=highlight is not None and profile == highlight)
            if row == len(self.linked_profiles):  # a new row, not an equal one listed already
                self.linked_profiles.append(profile)
