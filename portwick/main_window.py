"""The main window."""

import wx

from .app import WINDOW_TITLE, get_icon
from .device_manager import DeviceManager
from .logger import log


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
