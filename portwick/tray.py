"""The tray icon: a left click restores the main window; its menu offers Restore and Exit.

The icon needs an icon file and a tray host (an XEmbed system tray) on the
display. Where either is missing, the window is minimised to the task bar
instead of hidden (`in_tray`), so that it can always be brought back; a tray
host that starts later embeds the icon, and from then on the window hides
to it.
"""

import wx
import wx.adv


class TaskBarIcon(wx.adv.TaskBarIcon):
    RESTORE = wx.NewIdRef()
    # Not the standard Exit id: GTK labels a menu entry of that id with its
    # stock shortcut, Ctrl+Q, which does nothing in the tray's menu.
    EXIT = wx.NewIdRef()

    def __init__(self, window, icon):
        super().__init__()
        self.window = window
        self.removed = False
        self.has_icon = icon is not None
        if self.has_icon:
            self.SetIcon(icon, "")
        self.Bind(wx.adv.EVT_TASKBAR_LEFT_DOWN, lambda event: self.restore())
        self.Bind(wx.EVT_MENU, lambda event: self.restore(), id=self.RESTORE)
        self.Bind(wx.EVT_MENU, lambda event: self.exit(), id=self.EXIT)

    def CreatePopupMenu(self):
        menu = wx.Menu()
        menu.Append(self.RESTORE, "Restore")
        menu.Append(self.EXIT, "Exit")
        return menu

    def in_tray(self):
        """Whether the icon shows in a tray: there is an icon, and a tray host on the display now.

        Asked each time the window is to go out of sight, never polled: it
        costs one round trip to the display.
        """
        return self.has_icon and not self.removed and wx.adv.TaskBarIcon.IsAvailable()

    def restore(self):
        if self.window:
            self.window.bring_back()

    def exit(self):
        """End the application: a forced close of the main window, which destroys it, and the icon goes.

        Both happen once the current event has been handled: chosen from the
        icon's own menu, the icon must outlive the menu.
        """
        if self.window:
            wx.CallAfter(self._force_close, self.window)
        wx.CallAfter(self.remove)

    @staticmethod
    def _force_close(window):
        if window:
            window.Close(force=True)

    def remove(self):
        if not self.removed:
            self.removed = True
            self.RemoveIcon()
            self.Destroy()
