"""The main window."""

import asyncio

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
        self._handle = None
        self.Bind(wx.EVT_PAINT, self._on_paint)
        self.Show()
        self.SetSize(self.FromDIP(wx.Size(600, 800)))
        self.update_pinned_listbox()

    def _on_paint(self, event):
        event.Skip()
        if self._handle is None:
            wx.CallAfter(self._take_handle)

    def _take_handle(self):
        # wxGTK's handle is the client area made a native window; made so
        # before the window was first drawn, that area stays black for good.
        # So the handle is taken only once the window has been drawn.
        if self and self._handle is None:
            self._handle = self.GetHandle()
            self.Unbind(wx.EVT_PAINT, handler=self._on_paint)

    async def shown_handle(self, timeout=2.0):
        """The window's handle once it has been drawn (show it first); None if it is not drawn in time."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while self._handle is None and loop.time() < deadline:
            await asyncio.sleep(0.01)
        return self._handle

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
