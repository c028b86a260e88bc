"""What the main window's buttons, menu entries and check boxes do.

Each action is a coroutine method of the window: a button starts it as a
task, a menu entry queues it (`Portwick.bg`). An action without the
selection it needs logs why and does nothing else. "Refresh after N s" asks
for a refresh N seconds later (`app.refresh`), which folds into one with
any other asked for meanwhile.
"""

import wx

from . import aio, app, dialogs, usbipd, wsl_udev
from .logger import APP_DIR, log
from .records import Profile

HOME_PAGE = "https://portwick.example.org/"
# wxPython 4.2.0 does not export wxBROWSER_NEW_WINDOW; its value is 1.
BROWSER_NEW_WINDOW = getattr(wx, "BROWSER_NEW_WINDOW", 1)


def _outcome(result):
    return "Success" if result is not None and result.returncode == 0 else "Failed"


class WindowActions:
    """The window's actions; mixed into the main window, whose lists and selection they use."""

    # --- the device lists ---

    async def on_refresh(self):
        app.refresh(0)

    async def attach(self):
        device = self.get_selected_device(available=True)
        if device is None:
            return
        result = await usbipd.attach_usbip(device)
        log.info("Attach %s: %s", device.BusId, _outcome(result))
        app.refresh(3)

    async def detach(self):
        device = self.get_selection(attached=True)
        if device is None:
            log.error("no selection to detach")
            return
        log.info("Detach %s %s", device.BusId, device.Description)
        self.disable_matching_profiles(device)
        await usbipd.detach_usbip(device.BusId)
        app.refresh(2)

    async def bind(self):
        device = self.get_selected_device(available=True)
        if device is not None:
            await usbipd.bind_bus_id(device.BusId, False)
            app.refresh(3)

    async def force_bind(self):
        device = self.get_selected_device(available=True)
        if device is not None:
            result = await usbipd.bind_bus_id(device.BusId, True)
            log.info("Bind (forced) %s: %s", device.BusId, _outcome(result))
            app.refresh(3)

    async def unbind(self):
        device = self.get_selected_device(available=True)
        if device is not None:
            await usbipd.unbind_bus_id(device.BusId)
            app.refresh(3)

    async def bind_state_changed(self, device, bound, forced):
        """A row's "bound" or "forced" box changed: the first rule that applies runs.

        `bound` is None for the list without a "bound" column.
        """
        if device.forced and not forced:
            await usbipd.unbind_bus_id(device.BusId)
        elif forced and not device.forced:
            await usbipd.bind_bus_id(device.BusId, True)
        elif bound is not None and device.bound and not bound:
            await usbipd.unbind_bus_id(device.BusId)
        elif bound and not device.bound:
            await usbipd.bind_bus_id(device.BusId, False)

    async def rename(self):
        device = self.get_selected_device()
        if device is not None:
            await dialogs.popup_rename(self, device)

    async def hide(self):
        device = self.get_selected_device(available=True)
        if device is not None:
            self.hidden_devices.append(device.InstanceId)
            self.save_config()
            app.refresh(0)

    async def unhide(self):
        device = self.get_selected_device(available=True)
        if device is not None:
            if device.InstanceId in self.hidden_devices:
                self.hidden_devices.remove(device.InstanceId)
            self.save_config()
            app.refresh(0)

    async def show_hidden_devices(self):
        self.show_hidden = True
        app.refresh(0)

    async def mask_hidden(self):
        self.show_hidden = False
        app.refresh(0)

    async def grant_permissions(self):
        await wsl_udev.udev_permissive(self.get_selected_device())

    async def set_on_connect_command(self):
        device = self.get_selected_device()
        if device is not None:
            await dialogs.popup_on_connect_command(self, device)

    # --- profiles ---

    async def auto_attach(self):
        device = self.get_selection()
        if device is None:
            log.error("no selection to create profile for")
            return
        await dialogs.popup_auto_attach(self, device.BusId, device.Description, device.InstanceId, self.icon)
        app.refresh(3)

    async def create_custom_profile(self):
        device = self.get_selection()
        if device is None:
            log.error("no selection to create profile for")
            return
        await self.store_custom_profile("Add", (device.BusId, device.Description, device.InstanceId))
        app.refresh(3)

    async def custom_profile(self):
        await self.store_custom_profile("Add", (None, None, None))

    async def edit_profile(self):
        stored = self.stored_profile(self.selected_profile_row())
        if stored is None:
            log.error("no selection to edit")
            return
        # The stored values, not the row's: the row may show a looked-up description.
        await self.store_custom_profile("Edit", (stored.BusId, stored.Description, stored.InstanceId), stored)

    async def delete_profile(self):
        stored = self.stored_profile(self.selected_profile_row())
        if stored is None:
            log.error("no selection to delete")
            return
        self.remove_stored_profile(stored)
        self.update_pinned_listbox()

    async def store_custom_profile(self, prefix, values, replaced=None):
        """Open the custom profile dialog; on OK store its profile (in place of `replaced`, when given)."""
        dialog = dialogs.CustomProfileDialog(self, prefix, *values)
        try:
            if await aio.show_modal(dialog) != wx.ID_OK:
                return
            values = dialog.get_values()
            if all(value is None for value in values):
                app.message_box(dialogs.EMPTY_PROFILE, "Invalid Input", wx.OK | wx.ICON_ERROR, self)
                return
            if replaced is not None:
                self.remove_stored_profile(replaced)
            self.auto_attach_wsl_choice(Profile(*values, enabled=True))
        finally:
            if dialog:  # gone already when the window was destroyed meanwhile
                dialog.Destroy()

    def enabled_changed(self, row, enabled):
        """A profile row's "enabled" box changed: the stored profile it shows takes the new state."""
        stored = self.stored_profile(row)
        if stored is None or stored.enabled == enabled:
            return
        stored.enabled = enabled
        self.profile_list.devices[row].enabled = enabled
        self.save_config()
        app.refresh(1.0)

    # --- the File menu ---

    async def show_settings(self):
        await dialogs.show_settings(self)

    async def udev_allow_all(self):
        await wsl_udev.udev_permissive_all()

    def on_about(self, event):
        with wx.LogNull():  # no wx error box: the failure is logged and shown below
            opened = wx.LaunchDefaultBrowser(HOME_PAGE, BROWSER_NEW_WINDOW)
        if not opened:
            log.warning("Could not open %s in a web browser", HOME_PAGE)
            app.set_status_text(f"  Could not open {HOME_PAGE} in a web browser")

    def on_logs(self, event):
        wx.LaunchDefaultApplication(APP_DIR)
