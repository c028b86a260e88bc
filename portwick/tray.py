"""The tray icon: a left click restores the main window; its menu offers Restore and Exit.

Without an icon file nothing is put in the tray; the window then comes back
when the application is started again (the running instance shows it).
"""

import wx
import wx.adv


class TaskBarIcon(wx.adv.TaskBarIcon):
    RESTORE = wx.NewIdRef()

    def __init__(self, window, icon):
        super().__init__()
        self.window = window
        self.removed = False
        if icon is not None:
            self.SetIcon(icon, "")
        self.Bind(wx.adv.EVT_TASKBAR_LEFT_DOWN, lambda event: self.restore())
        self.Bind(wx.EVT_MENU, lambda event: self.restore(), id=self.RESTORE)
        self.Bind(wx.EVT_MENU, lambda event: self.exit(), id=wx.ID_EXIT)

    def CreatePopupMenu(self):
        menu = wx.Menu()
        menu.Append(self.RESTORE, "Restore")
        menu.Append(wx.ID_EXIT, "Exit")
        return menu

    def restore(self):
        window = self.window
        if not window:
            return
        window.Show()
        if window.IsIconized():
            window.Iconize(False)
        window.Raise()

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
