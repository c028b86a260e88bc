"""udev rules inside WSL: starting the service, reading, granting and saving a device's rules.

The rule texts and the scripts that edit the file are in `udev`; this module
runs them as root in the default WSL distribution and tells the user the outcome.
"""

import asyncio

import wx

from . import app, udev
from .logger import escape_controls, log
from .process import run
from .records import ProcResult
from .usbipd import device_ident

WSL = "wsl"
GRANT_CAPTION = "WSL: Grant User Permissions"
ADD_FAILED = "ERROR: Failed to add udev rule."
SAVE_FAILED = "ERROR: Failed to save udev rule."


async def run_as_root_in_wsl(script, *params):
    """Run a shell script as root in the default WSL distribution; params become $1, $2, ...

    --exec hands sh the script and each parameter as they are, without the
    default shell parsing them again. When the script ran (status 0) its
    output is the distribution's UTF-8 text; a failure may also be wsl's own
    message, which comes as UTF-16LE.
    """
    command = [WSL, "--user", "root", "--exec", "sh", "-c", script, udev.SCRIPT_NAME, *params]
    result = await run(command, decode=False)
    decode = udev.distribution_text if result.returncode == 0 else udev.wsl_text
    return ProcResult(decode(result.stdout), decode(result.stderr), result.returncode)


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


def _with_reason(message, error):
    """The failure box's text, with the reason when it lies in what the user chose (label, command)."""
    return f"{message}\n\n{escape_controls(str(error))}" if isinstance(error, udev.RuleRefused) else message


def _udev_identity(device):
    vid, pid, serial = device_ident(device)
    return vid.lower(), pid.lower(), serial


async def udev_permissive_all():
    """Append the two allow-all rules (again, on every use)."""
    try:
        await _edit_rules(udev.APPEND_SCRIPT, *udev.ALLOW_ALL_RULES)
    except UdevError as error:
        log.error("Could not add udev rule: %s", error)
        app.message_box(ADD_FAILED, GRANT_CAPTION, wx.OK | wx.ICON_WARNING, app.gui)
        return
    log.info("udev all rule added: %s", "\n".join(udev.ALLOW_ALL_RULES))
    app.message_box("WSL udev user permissions rule added for all usb devices", GRANT_CAPTION, wx.OK | wx.ICON_INFORMATION, app.gui)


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
        app.message_box(ADD_FAILED, GRANT_CAPTION, wx.OK | wx.ICON_WARNING, app.gui)
        return
    try:
        rules = udev.device_rules(vid, pid, serial, device.Description, permissions=True)
        await _edit_rules(udev.REPLACE_SCRIPT, udev.delete_expression(vid, pid, serial), *rules)
    except (ValueError, UdevError) as error:
        log.error("Could not add udev rule: %s", error)
        app.message_box(_with_reason(ADD_FAILED, error), GRANT_CAPTION, wx.OK | wx.ICON_WARNING, app.gui)
        return
    log.info("udev rule added: %s", "\n".join(rules))
    app.message_box(f"WSL udev user permissions rule added for VID:{vid} PID:{pid}.", GRANT_CAPTION, wx.OK | wx.ICON_INFORMATION, app.gui)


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
    asyncio.get_running_loop().call_soon(app.message_box, text, "Success", wx.OK | wx.ICON_INFORMATION, app.gui)


async def save_udev_rule_or_report(device, command, permissions_enabled):
    """`save_udev_rule` for the On-Connect dialog: True when saved, else reported and False."""
    try:
        await save_udev_rule(device, command, permissions_enabled)
    except Exception as error:
        log.error("Could not save udev rule: %s", error)
        app.message_box(_with_reason(SAVE_FAILED, error), "Error", wx.OK | wx.ICON_ERROR, app.gui)
        return False
    return True
