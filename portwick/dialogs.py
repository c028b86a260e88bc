"""The main window's dialogs: auto-attach choice, rename, on-connect command, custom profile and settings.

Every dialog is shown modally with `aio.show_modal`, so the event loop keeps
running while it is open: the on-connect dialog's reading and saving are
coroutines that must run then. The function that opens a dialog destroys it.
"""

import re

import wx

from . import aio, app, device_manager, udev, usbipd, wsl_udev
from .logger import log
from .records import Profile

# The least a button or a field gets, in device-independent pixels; a label
# or text that needs more (a larger font) gets more.
BUTTON_SIZE = (60, 24)
FIELD_HEIGHT = 26
FIELD_FRAME = 10  # device-independent pixels of a field's border and padding around its line of text
FIELD_WIDTH = 400
BORDER = 12

EMPTY_PROFILE = "Please provide at least one field: Bus ID, Description, or Instance ID."
ON_CONNECT_CAPTION = "WSL: Set On-Connect Command"


def _text(parent, text):
    """A static text showing `text` as it is: an "&" in a device's name is no mnemonic marker."""
    return wx.StaticText(parent, label=wx.Control.EscapeMnemonics(text))


def _bold(control):
    font = control.GetFont()
    font.SetWeight(wx.FONTWEIGHT_BOLD)
    control.SetFont(font)
    return control


def _small_button(parent, label, ident=wx.ID_ANY):
    """A button of BUTTON_SIZE, or larger where its label needs more (a larger font)."""
    button = wx.Button(parent, ident, label)
    least, best = parent.FromDIP(wx.Size(*BUTTON_SIZE)), button.GetBestSize()
    button.SetInitialSize(wx.Size(max(least.width, best.width), max(least.height, best.height)))
    return button


def _field(parent, width=-1, value=""):
    """A one-line text field `width` pixels wide (-1: its own), FIELD_HEIGHT high or as high as its font needs.

    The height is worked out from the font: GTK tells a field's best
    height only once the field is shown, too late for the dialog's layout.
    """
    field = wx.TextCtrl(parent, value=value)
    needed = field.GetCharHeight() + parent.FromDIP(FIELD_FRAME)
    field.SetInitialSize(wx.Size(width, max(parent.FromDIP(FIELD_HEIGHT), needed)))
    return field


async def _run(dialog):
    """Show `dialog` modally, then destroy it; returns its return code."""
    try:
        return await aio.show_modal(dialog)
    finally:
        _destroy(dialog)


def _destroy(dialog):
    if dialog:  # the main window's end destroys its dialogs with it
        dialog.Destroy()


# ---------------------------------------------------------------------------
# New Auto-Attach Profile


def auto_attach_choices(bus_id, description, instance_id):
    """(button, text, profile stored) of the auto-attach dialog's three rows."""
    return (
        ("Device", "USB Device: " + str(description), Profile(None, description, instance_id, True)),
        ("Port", "USB Port: " + str(bus_id), Profile(bus_id, None, None, True)),
        ("Both", "This device only when plugged into same port.", Profile(bus_id, description, instance_id, True)),
    )


async def popup_auto_attach(window, bus_id, description, instance_id, icon):
    """Offer the three kinds of profile for a device; the chosen one is stored at once."""
    dialog = wx.Dialog(window, title="New Auto-Attach Profile")
    if icon is not None:
        dialog.SetIcon(icon)
    grid = wx.FlexGridSizer(3, 2, 2, 2)
    for label, text, profile in auto_attach_choices(bus_id, description, instance_id):
        button = _small_button(dialog, label)
        button.Bind(wx.EVT_BUTTON, lambda event, chosen=profile: _choose(window, dialog, chosen))
        grid.Add(button, 0, wx.ALL, 4)
        grid.Add(_text(dialog, text), 0, wx.ALL | wx.ALIGN_CENTER_VERTICAL, 8)
    sizer = wx.BoxSizer(wx.VERTICAL)
    sizer.Add(_text(dialog, "Create Auto-Attach profile for:"), 0, wx.TOP | wx.LEFT, BORDER)
    sizer.Add(grid, 0, wx.ALL, 8)
    dialog.SetSizerAndFit(sizer)
    await _run(dialog)


def _choose(window, dialog, profile):
    window.auto_attach_wsl_choice(profile)
    aio.end_modal(dialog, wx.ID_OK)


# ---------------------------------------------------------------------------
# Rename Device


class RenameDialog(wx.Dialog):
    def __init__(self, window, device):
        super().__init__(window, title="Rename Device")
        self.device = device
        sizer = wx.BoxSizer(wx.VERTICAL)
        heading = _bold(_text(self, "Enter new label for device on port: " + str(device.BusId)))
        sizer.Add(heading, 0, wx.TOP | wx.LEFT | wx.RIGHT, BORDER)
        for line in (
            "  Click buttons below to fill from defaults,",
            "  Type your own label,",
            "  Or leave blank to reset to default.",
        ):
            sizer.Add(_text(self, line), 0, wx.LEFT | wx.RIGHT, BORDER)
        self._add_default(sizer, "Driver Default:", str(device.OrigDescription))
        details = device_manager.inspect_usb_devices().get(device.InstanceId)
        if details is not None and details.Manufacturer and details.Product:
            self._add_default(sizer, "Device Details:", details.Manufacturer + " " + details.Product)
        sizer.Add(wx.StaticLine(self), 0, wx.EXPAND | wx.ALL, 8)
        sizer.Add(_text(self, "New Name:"), 0, wx.LEFT | wx.RIGHT, BORDER)
        current = window.name_mapping.get(device.InstanceId) or device.Description
        self.field = _field(self, value=str(current or ""))
        sizer.Add(self.field, 0, wx.EXPAND | wx.ALL, BORDER)
        buttons = wx.BoxSizer(wx.HORIZONTAL)
        ok = _small_button(self, "OK", wx.ID_OK)
        ok.SetDefault()
        reset = _small_button(self, "Reset")
        reset.Bind(wx.EVT_BUTTON, self._on_reset)
        for button in (ok, reset, _small_button(self, "Cancel", wx.ID_CANCEL)):
            buttons.Add(button, 0, wx.RIGHT, 4)
        sizer.Add(buttons, 0, wx.ALL, BORDER)
        self.SetSizerAndFit(sizer)
        # Typing goes to the label and Enter is OK; the default buttons would
        # otherwise come first and Enter would copy one over the label.
        self.field.SetFocus()
        self.field.SelectAll()

    def _add_default(self, sizer, heading, label):
        sizer.Add(_text(self, heading), 0, wx.LEFT | wx.RIGHT | wx.TOP, BORDER)
        button = wx.Button(self, label=wx.Control.EscapeMnemonics(label))
        button.Bind(wx.EVT_BUTTON, lambda event: self.field.SetValue(button.GetLabelText()))
        sizer.Add(button, 0, wx.EXPAND | wx.LEFT | wx.RIGHT, 20)

    def _on_reset(self, event):
        self.field.SetValue("")
        aio.end_modal(self, wx.ID_OK)


async def popup_rename(window, device):
    """Ask for the device's label; OK stores it (an empty one removes the label)."""
    dialog = RenameDialog(window, device)
    try:
        if await aio.show_modal(dialog) != wx.ID_OK:
            return
        apply_label(window, device, dialog.field.GetValue())
    finally:
        _destroy(dialog)


def apply_label(window, device, label):
    """Store `label` (as typed) for the device and its profiles; an empty label removes the device's own."""
    if label:
        window.update_pinned_profile(device.InstanceId, label)
        window.name_mapping[device.InstanceId] = label
    else:
        window.name_mapping.pop(device.InstanceId, None)
    window.save_config()
    app.refresh(0)


# ---------------------------------------------------------------------------
# Set On-Connect Command


class OnConnectDialog(wx.Dialog):
    def __init__(self, window, device, vid, pid):
        super().__init__(window, title=ON_CONNECT_CAPTION)
        sizer = wx.BoxSizer(wx.VERTICAL)
        heading = f"Device: {device.Description} (VID:{vid} PID:{pid})"
        sizer.Add(_bold(_text(self, heading)), 0, wx.TOP | wx.LEFT | wx.RIGHT, BORDER)
        sizer.Add(_text(self, "Configure command to run when this device is connected:"), 0, wx.ALL, BORDER)
        sizer.Add(wx.StaticLine(self), 0, wx.EXPAND | wx.ALL, 8)
        sizer.Add(_text(self, "On-Connect Command:"), 0, wx.LEFT | wx.RIGHT, BORDER)
        self.field = _field(self, FIELD_WIDTH)
        sizer.Add(self.field, 0, wx.EXPAND | wx.ALL, BORDER)
        self.permissions = wx.CheckBox(self, label='Enable user permissions (MODE="0666")')
        sizer.Add(self.permissions, 0, wx.ALL, BORDER)
        buttons = wx.BoxSizer(wx.HORIZONTAL)
        # Not the standard OK id: OK ends the dialog only once the save has worked.
        self.ok = _small_button(self, "OK")
        self.ok.SetDefault()
        buttons.Add(self.ok, 0, wx.RIGHT, 4)
        buttons.Add(_small_button(self, "Cancel", wx.ID_CANCEL))
        sizer.Add(buttons, 0, wx.ALL, BORDER)
        self.SetSizerAndFit(sizer)
        self.field.SetFocus()
        self._read = None  # (the field's text, the command read from the rules), once shown

    def show_existing(self, permissions, command):
        if permissions is not None:
            self.permissions.SetValue(bool(permissions))
        if command is not None:
            self.field.SetValue(udev.shown_text(command))
            self._read = (self.field.GetValue(), command)

    def command(self):
        """The command to save: the one read from the rules, as it was, while the field shows it unedited;
        else the field's text, trimmed.

        The field shows a byte of the rules that is not UTF-8 as U+FFFD; saving
        what it shows would replace the byte though nothing was edited.
        """
        text = self.field.GetValue()
        if self._read is not None and text == self._read[0]:
            return self._read[1]
        return text.strip()


async def popup_on_connect_command(window, device):
    """Edit the command run when the device is connected and its user permissions, as udev rules in WSL."""
    try:
        vid, pid, serial = usbipd.device_ident(device)
    except ValueError as error:
        log.error("Could not get device information for udev: %s", error)
        app.message_box(wsl_udev.ADD_FAILED, ON_CONNECT_CAPTION, wx.OK | wx.ICON_WARNING, window)
        return
    vid, pid = vid.lower(), pid.lower()
    dialog = OnConnectDialog(window, device, vid, pid)

    async def load():
        try:
            permissions, command = await wsl_udev.get_existing_udev_rules(vid, pid, serial)
        except Exception as error:
            log.error("Could not load existing udev settings: %s", error)
            return
        if dialog:
            dialog.show_existing(permissions, command)

    async def save(command, permissions):
        if await wsl_udev.save_udev_rule_or_report(device, command, permissions) and dialog:
            aio.end_modal(dialog, wx.ID_OK)

    def on_ok(event):
        window.bg_af(save(dialog.command(), dialog.permissions.GetValue()))

    dialog.ok.Bind(wx.EVT_BUTTON, on_ok)
    window.bg_af(load())
    await _run(dialog)


# ---------------------------------------------------------------------------
# Add / Edit Custom Profile

REGEX_EXAMPLES = (
    "Exact match: '2-1.3' (Bus ID)",
    "Regex match: 're:USB.*Storage' (Description)",
    "Regex match: 're:VID_0403&PID_6001' (Instance ID)",
    "Regex match: 're:2-1\\.[0-9]+' (Bus ID pattern)",
)
FIELD_NAMES = ("Bus ID", "Description", "Instance ID")


def regex_error(values):
    """The message for the first "re:" value that does not compile, or None."""
    for name, value in zip(FIELD_NAMES, values):
        if value is None or not value.startswith("re:"):
            continue
        pattern = value[3:]
        try:
            re.compile(pattern)
        except (re.error, OverflowError, RecursionError) as error:
            return f"Invalid regex pattern in {name}:\n{pattern}\n\nError: {error}"
    return None


class CustomProfileDialog(wx.Dialog):
    def __init__(self, window, prefix, bus_id, description, instance_id):
        super().__init__(window, title=prefix + " Custom Profile", style=wx.DEFAULT_DIALOG_STYLE | wx.RESIZE_BORDER)
        sizer = wx.BoxSizer(wx.VERTICAL)
        sizer.Add(_text(self, prefix + " custom auto-attach profile:"), 0, wx.ALL, 8)
        tip = _text(self, "Tip: Use 're:' prefix for regex patterns (e.g., 're:USB.*Storage')")
        font = tip.GetFont()
        font.SetStyle(wx.FONTSTYLE_ITALIC)
        tip.SetFont(font)
        tip.SetForegroundColour(wx.Colour(100, 100, 100))
        sizer.Add(tip, 0, wx.LEFT | wx.RIGHT | wx.BOTTOM, 8)
        grid = wx.FlexGridSizer(3, 2, 8, 8)
        grid.AddGrowableCol(1)
        self.fields = []
        for name, value in zip(FIELD_NAMES, (bus_id, description, instance_id)):
            grid.Add(_text(self, name + ":"), 0, wx.ALIGN_CENTER_VERTICAL)
            field = wx.TextCtrl(self, value="" if value is None else str(value), size=wx.Size(FIELD_WIDTH, -1))
            grid.Add(field, 1, wx.EXPAND)
            self.fields.append(field)
        sizer.Add(grid, 0, wx.EXPAND | wx.ALL, 8)
        examples = wx.StaticBoxSizer(wx.VERTICAL, self, "Examples")
        for line in REGEX_EXAMPLES:
            text = _text(examples.GetStaticBox(), line)
            text.SetFont(text.GetFont().Scaled(0.9))
            examples.Add(text, 0, wx.ALL, 2)
        sizer.Add(examples, 0, wx.EXPAND | wx.ALL, 8)
        sizer.Add(self.CreateStdDialogButtonSizer(wx.OK | wx.CANCEL), 0, wx.ALIGN_CENTER | wx.ALL, 8)
        self.SetSizerAndFit(sizer)
        self.SetMinSize(wx.Size(600, self.GetSize().height))
        self.SetSize(wx.Size(max(600, self.GetSize().width), self.GetSize().height))
        self.fields[0].SetFocus()

    def get_values(self):
        """(bus id, description, instance id), each trimmed; an empty one is None."""
        return tuple(field.GetValue().strip() or None for field in self.fields)

    def Validate(self):
        """OK ends the dialog only when every "re:" value compiles; else the error is shown and it stays open."""
        message = regex_error(self.get_values())
        if message is None:
            return super().Validate()
        app.message_box(message, "Invalid Regex", wx.OK | wx.ICON_ERROR, self)
        return False


# ---------------------------------------------------------------------------
# Settings


class SettingsWindow(wx.Dialog):
    def __init__(self, window):
        super().__init__(window, title="Settings")
        self.window = window
        panel = wx.Panel(self)
        inner = wx.BoxSizer(wx.VERTICAL)
        self.close_to_tray = wx.CheckBox(panel, label="Close to tray (run in background)")
        self.close_to_tray.SetValue(window.close_to_tray)
        self.auto_start = wx.CheckBox(panel, label="Auto-start with Windows")
        self.auto_start.SetValue(window.auto_start_at_boot)
        inner.Add(self.close_to_tray, 0, wx.ALIGN_LEFT | wx.ALL, 8)
        inner.Add(self.auto_start, 0, wx.ALIGN_LEFT | wx.ALL, 8)
        inner.AddSpacer(8)
        close = wx.Button(panel, label="Close")
        close.Bind(wx.EVT_BUTTON, self.on_close_button)
        inner.Add(close, 0, wx.ALIGN_CENTER | wx.ALL, 8)
        panel.SetSizer(inner)
        sizer = wx.BoxSizer(wx.VERTICAL)
        sizer.Add(panel, 1, wx.EXPAND | wx.ALL, 8)
        self.SetSizerAndFit(sizer)

    def on_close_button(self, event):
        if self.apply():
            aio.end_modal(self, wx.ID_OK)

    def apply(self):
        """Take the changed settings and save them; False when the auto-start entry could not be applied."""
        window, changed = self.window, False
        if self.close_to_tray.GetValue() != window.close_to_tray:
            window.close_to_tray = self.close_to_tray.GetValue()
            changed = True
        if self.auto_start.GetValue() != window.auto_start_at_boot:
            try:
                window.apply_auto_start_at_boot(self.auto_start.GetValue())
            except (OSError, ValueError):
                log.exception("Could not change the auto-start setting")
                return False
            changed = True
        if changed:
            window.save_config()
        return True


async def show_settings(window):
    await _run(SettingsWindow(window))
