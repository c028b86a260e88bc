"""The main window: its three lists, their control rows, the File menu, the context menus and closing to the tray.

What each button and menu entry does lives in `actions`; this module lays
the window out and routes the events there.
"""

import asyncio
import ctypes
import io
import math
import time

import wx
import wx.adv
import wx.lib.agw.ultimatelistctrl as ULC

from . import aio, app, end_requests
from .actions import WindowActions
from .app import WINDOW_TITLE, get_icon
from .device_manager import DeviceManager
from .logger import log
from .tray import TaskBarIcon
from .widgets import ListCtrl, ProportionalSplitter

HEADING_POINTS = 16
BUTTON_MAX = (90, 30)  # device-independent pixels
WINDOW_SIZE = (600, 800)  # device-independent pixels
HEADING_MIN_WIDTH = 60  # device-independent pixels of a heading that the smallest window still shows
ROW_WIDTH_LIMIT = 1 << 14  # pixels: no control row needs more to show whole
BORDER = 6
SPLITTER_MIN_PANE = 6
SHOW_PATIENCE = 2.0  # seconds the display may take to show the window a second start asked for
SHOW_CHECK_MS = 20

TOP_COLUMNS = ("bus_id", "description", "bound", "forced")
MIDDLE_COLUMNS = ("bus_id", "description", "forced")
BOTTOM_COLUMNS = ("bus_id", "description", "enabled")

TRAY_NOTICE = "This will stay running in background.\nCan be restored/exited from system tray icon."
# Where no tray shows the icon, closing minimises the window instead.
TASK_BAR_NOTICE = "This will stay running in background, minimised.\nCan be restored from the task bar and exited from the File menu."


class _Toolkit:
    """The few GTK and GDK calls that wx does not offer: the native window, its display's kind, the startup id.

    GTK may run on X11 or on Wayland (DISPLAY and WAYLAND_DISPLAY both set,
    as on current desktops); each backend's calls work only on its own
    windows, so the kind is asked first.
    """

    def __init__(self):
        self.gtk, self.gdk = ctypes.CDLL("libgtk-3.so.0"), ctypes.CDLL("libgdk-3.so.0")
        self.gobject = ctypes.CDLL("libgobject-2.0.so.0")
        gtk, gdk = self.gtk, self.gdk
        gtk.gtk_widget_get_window.restype = ctypes.c_void_p
        gtk.gtk_widget_get_window.argtypes = [ctypes.c_void_p]
        gtk.gtk_widget_get_mapped.argtypes = [ctypes.c_void_p]
        gtk.gtk_window_set_startup_id.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        gdk.gdk_display_get_default.restype = ctypes.c_void_p
        self.gobject.g_type_check_instance_is_a.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self.x11_window = self._type("gdk_x11_window_get_type")
        self.wayland_window = self._type("gdk_wayland_window_get_type")
        self.wayland_display = self._type("gdk_wayland_display_get_type")
        if self.x11_window:
            gdk.gdk_x11_window_get_xid.restype = ctypes.c_ulong
            gdk.gdk_x11_window_get_xid.argtypes = [ctypes.c_void_p]
        if self.wayland_window:
            gdk.gdk_wayland_window_get_wl_surface.restype = ctypes.c_void_p
            gdk.gdk_wayland_window_get_wl_surface.argtypes = [ctypes.c_void_p]
            gdk.gdk_wayland_display_set_startup_notification_id.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
            self.wayland_client = ctypes.CDLL("libwayland-client.so.0")
            self.wayland_client.wl_proxy_get_id.restype = ctypes.c_uint32
            self.wayland_client.wl_proxy_get_id.argtypes = [ctypes.c_void_p]

    def _type(self, getter):
        """The GType that `getter` of GDK returns, or 0 where GDK was built without that backend."""
        function = getattr(self.gdk, getter, None)
        if function is None:
            return 0
        function.restype = ctypes.c_size_t
        return function()

    def _is_a(self, instance, gtype):
        return bool(gtype) and bool(instance) and bool(self.gobject.g_type_check_instance_is_a(instance, gtype))

    def on_wayland(self):
        return self._is_a(self.gdk.gdk_display_get_default(), self.wayland_display)

    def handle(self, widget):
        """The X window id, or on Wayland the surface's protocol id, of a realized top-level widget; else None."""
        window = self.gtk.gtk_widget_get_window(widget)
        if self._is_a(window, self.x11_window):
            return self.gdk.gdk_x11_window_get_xid(window) or None
        if self._is_a(window, self.wayland_window):
            surface = self.gdk.gdk_wayland_window_get_wl_surface(window)
            if surface:
                return self.wayland_client.wl_proxy_get_id(surface) or None
        return None

    def mapped(self, widget):
        return bool(self.gtk.gtk_widget_get_mapped(widget))

    def set_startup_id(self, widget, token):
        """Hand the desktop's activation token to GTK for the window's next presentation."""
        encoded = token.encode("utf-8")
        self.gtk.gtk_window_set_startup_id(widget, encoded)
        if self.on_wayland():
            # GTK asks the compositor for activation with the display's id.
            self.gdk.gdk_wayland_display_set_startup_notification_id(self.gdk.gdk_display_get_default(), encoded)


_toolkit = []  # the one _Toolkit, once asked for


def toolkit():
    """The GTK calls of `_Toolkit` under wxGTK, else None."""
    if "wxGTK" not in wx.PlatformInfo:
        return None
    if not _toolkit:
        _toolkit.append(_Toolkit())
    return _toolkit[0]


def window_handle(frame):
    """The frame's native handle: on wxGTK the X window id of its top-level window, or on Wayland its surface's id.

    wxGTK's own `GetHandle` makes the client area a native window of its
    own; from then on GTK no longer repaints what a hidden child covered (a
    busy animation stays on screen after it is hidden), and made native before
    the first draw, the area stays black. The top-level window is native
    already, so its id is read from GTK instead. None before it is realized.
    """
    gtk = toolkit()
    return frame.GetHandle() if gtk is None else gtk.handle(int(frame.GetGtkWidget()))


class Portwick(wx.Frame, DeviceManager, WindowActions):
    def __init__(self):
        super().__init__(None, title=WINDOW_TITLE)
        self.init_device_state()
        self.load_config()
        self.icon = get_icon()
        if self.icon is not None:
            self.SetIcon(self.icon)
        self.CreateStatusBar(1)
        app.show_notices(self)
        self._handle = None
        self.Bind(wx.EVT_PAINT, self._on_paint)
        self._build_layout()
        self._build_menu()
        self._bind_lists()
        self.Bind(wx.EVT_CLOSE, self.on_close)
        self.Bind(wx.EVT_SHOW, self._on_shown_or_minimised)
        self.Bind(wx.EVT_ICONIZE, self._on_shown_or_minimised)
        self.tray = TaskBarIcon(self, self.icon)
        self._requested_shown = True  # what was asked for last: shown, or out of sight
        self._size_to_screen()
        self.Show()
        self.usb_list.SetFocus()  # the keyboard starts in the first list
        self.update_pinned_listbox()

    # --- layout ---

    def _build_layout(self):
        outer = ProportionalSplitter(self, 0.66)
        inner = ProportionalSplitter(outer, 0.33)
        top, self.usb_list = self._list_panel(inner, "Windows USB Devices", TOP_COLUMNS)
        middle, self.forwarded_list = self._list_panel(inner, "Forwarded Devices", MIDDLE_COLUMNS)
        bottom, self.profile_list = self._list_panel(outer, "Auto-Attach Profiles", BOTTOM_COLUMNS)

        self.busy_animation = self._busy_animation(top)
        if self.busy_animation is not None:
            top.row.Add(self.busy_animation, 0, wx.ALIGN_CENTER_VERTICAL)
        top.row.AddSpacer(BORDER)
        self.buttons = {}
        self._add_button(top, "Refresh", self.on_refresh)
        for label, handler in (
            ("Attach ↓", self.attach),
            ("↑ Detach", self.detach),
            ("Auto-Attach", self.auto_attach),
            ("Rename", self.rename),
        ):
            self._add_button(middle, label, handler)
        for label, handler in (
            ("Custom Profile", self.custom_profile),
            ("Edit Profile", self.edit_profile),
            ("Delete Profile", self.delete_profile),
        ):
            self._add_button(bottom, label, handler)

        inner.SetMinimumPaneSize(SPLITTER_MIN_PANE)
        outer.SetMinimumPaneSize(SPLITTER_MIN_PANE)
        inner.SplitHorizontally(top, middle)
        outer.SplitHorizontally(inner, bottom)
        self.splitters = (outer, inner)
        sizer = wx.BoxSizer(wx.VERTICAL)
        sizer.Add(outer, 1, wx.EXPAND)
        self.SetSizer(sizer)

    def _size_to_screen(self):
        """Give the window its first and its smallest size, before it shows; both fit the screen's work area.

        It starts 600 by 800 device-independent pixels, wider where a control
        row needs it to show its heading and buttons whole. On a small or
        scaled screen the lists give way: the menu and the status bar, where
        attach results and errors appear, stay on the screen even at the
        smallest size.

        Sized by its client area: given a size for the whole window, wx
        shrinks it by the window frame once the window manager reports that
        frame, as the window first shows, and GTK warns that it was handed
        less than it had asked for.
        """
        self._smallest_client = self._minimum_client_size()
        room = self._fit_to_screen()
        wanted = self.FromDIP(wx.Size(*WINDOW_SIZE)) - self._fitted_chrome
        width = max(wanted.width, self._width_showing_every_row())
        self.SetClientSize(wx.Size(min(width, room.width), min(wanted.height, room.height)))
        self.Bind(wx.EVT_SIZE, self._on_size)

    def _fit_to_screen(self):
        """Keep the smallest size within the work area, the window frame counted; returns the largest client size there."""
        index = wx.Display.GetFromWindow(self)
        area = wx.Display(index if index != wx.NOT_FOUND else 0).GetClientArea().GetSize()
        chrome = self.GetSize() - self.GetClientSize()  # menu bar, status bar, and the frame once it is known
        self._fitted_chrome = chrome
        # The frame's size reaches wx in whole logical pixels: on a scaled
        # screen up to one more of it may lie beyond them.
        slack = math.ceil(self.GetContentScaleFactor()) - 1
        self._room = wx.Size(max(area.width - chrome.width - slack, 1), max(area.height - chrome.height - slack, 1))
        smallest = self._smallest_client
        self.SetMinClientSize(wx.Size(min(smallest.width, self._room.width), min(smallest.height, self._room.height)))
        return self._room

    def _on_size(self, event):
        """Once the window manager has framed the window, fit its smallest size and the window to the work area again.

        Before the window first shows, its frame is not known, and wx does
        not count it in the smallest size afterwards. The window is shrunk
        after wx has taken the frame into its own sizes.
        """
        event.Skip()
        if self.GetSize() - self.GetClientSize() != self._fitted_chrome:
            self._fit_to_screen()
            wx.CallAfter(self._shrink_to_room)

    def _shrink_to_room(self):
        if not self:
            return
        client, room = self.GetClientSize(), self._room
        if client.width > room.width or client.height > room.height:
            self.SetClientSize(wx.Size(min(client.width, room.width), min(client.height, room.height)))

    def _width_showing_every_row(self):
        """The narrowest client width at which every heading and button of the control rows shows whole."""
        widths = []
        for list_ctrl in self.lists():
            panel = list_ctrl.GetParent()
            frame = panel.GetSize().width - panel.GetClientSize().width
            widths.append(_row_width_showing_all(panel.row) + 2 * BORDER + frame)
        return max(widths)

    def _minimum_client_size(self):
        """The smallest client area in which every button shows whole, above a list header and one row.

        A heading may be cut short, a button may not. The panes keep their
        proportions of the height, so the smallest share decides: the top
        pane gets 0.66 x 0.33 of it.
        """
        outer, inner = self.splitters
        shares = (outer.proportion * inner.proportion, outer.proportion * (1 - inner.proportion), 1 - outer.proportion)
        width, height = 0, 0
        for list_ctrl, share in zip(self.lists(), shares):
            row = list_ctrl.GetParent().row
            width = max(width, sum(item.CalcMin().width for item in row.GetChildren()) + 4 * BORDER)
            header = list_ctrl.GetHeaderHeight()  # the header's best size, despite the name
            header_height = header.height if isinstance(header, wx.Size) else max(header, 0)
            needed = row.GetMinSize().height + 4 * BORDER + header_height + list_ctrl.rows_window.GetLineHeight()
            height = max(height, math.ceil(needed / share))
        return wx.Size(width, height + SPLITTER_MIN_PANE)

    def _list_panel(self, parent, heading, columns):
        panel = wx.Panel(parent, style=wx.SUNKEN_BORDER)
        panel.row = wx.BoxSizer(wx.HORIZONTAL)
        label = wx.StaticText(panel, label=heading)
        label.SetFont(wx.Font(HEADING_POINTS, wx.FONTFAMILY_DECORATIVE, wx.FONTSTYLE_NORMAL, wx.FONTWEIGHT_BOLD))
        label.SetMinSize(wx.Size(self.FromDIP(HEADING_MIN_WIDTH), -1))  # a narrow window cuts the heading, not the buttons
        panel.row.Add(label, 2, wx.TOP | wx.LEFT, BORDER)
        panel.row.AddStretchSpacer(1)
        list_ctrl = ListCtrl(panel, columns)
        sizer = wx.BoxSizer(wx.VERTICAL)
        sizer.Add(panel.row, 0, wx.EXPAND | wx.ALL, BORDER)
        sizer.Add(list_ctrl, 1, wx.EXPAND | wx.ALL, BORDER)
        panel.SetSizer(sizer)
        return panel, list_ctrl

    def _add_button(self, panel, label, handler):
        button = wx.Button(panel, label=label)
        # No narrower than its label: a long label would lose its first letters.
        limit = self.FromDIP(wx.Size(*BUTTON_MAX))
        button.SetMaxSize(wx.Size(max(limit.width, button.GetBestSize().width), limit.height))
        panel.row.Add(button, 1, wx.TOP, BORDER)
        aio.bind(wx.EVT_BUTTON, lambda event: handler(), self, source=button)
        self.buttons[label] = button

    def _busy_animation(self, panel):
        """The busy animation, still on its first frame until the first refresh ends; None without the file."""
        data = app.read_resource("busy.gif")
        if data is None:
            return None
        animation = wx.adv.GenericAnimationCtrl.CreateCompatibleAnimation()
        with wx.LogNull():
            if not animation.Load(io.BytesIO(data)) or not animation.IsOk():
                return None
        return wx.adv.GenericAnimationCtrl(panel, anim=animation, size=animation.GetSize())

    # --- the File menu ---

    def _build_menu(self):
        menu = wx.Menu()
        entries = (
            (wx.ID_ANY, "&Settings", " Show Settings", self.bg(self.show_settings)),
            (wx.ID_ABOUT, "&About", " Information about this program", self.on_about),
            (wx.ID_ANY, "&Logs", " Open logs folder in explorer", self.on_logs),
            (wx.ID_ANY, "Mi&nimise", " Minimise to Tray", lambda event: self.to_background()),
            (wx.ID_ANY, "Udev: allow all", " Add user permissions for all devices udev rule", self.bg(self.udev_allow_all)),
            None,
            (wx.ID_EXIT, "E&xit", " Terminate the program", lambda event: self.tray.exit()),
        )
        self.menu_items = {}
        for entry in entries:
            if entry is None:
                menu.AppendSeparator()
                continue
            ident, text, help_text, handler = entry
            item = menu.Append(ident, text, help_text)
            self.Bind(wx.EVT_MENU, handler, item)
            self.menu_items[text] = item
        bar = wx.MenuBar()
        bar.Append(menu, "&File")
        self.SetMenuBar(bar)

    def bg(self, action, *args):
        """A menu handler that queues `action(*args)` on the event loop and returns at once."""

        def handler(event):
            self.bg_af(action(*args))

        return handler

    def bg_af(self, coroutine):
        """Run `coroutine` at a later turn of the loop, as a task of this window."""
        asyncio.get_running_loop().call_soon(aio.start_coroutine, coroutine, self)

    # --- lists: selection, check boxes, context menus ---

    def _bind_lists(self):
        for list_ctrl in self.lists():
            list_ctrl.Bind(wx.EVT_LIST_ITEM_SELECTED, self._on_selected)
            list_ctrl.Bind(ULC.EVT_LIST_ITEM_CHECKED, self._on_checked)
            list_ctrl.Bind(wx.EVT_CONTEXT_MENU, lambda event, list_ctrl=list_ctrl: self._on_menu_key(event, list_ctrl))
        # The top list's rows window passes its mouse events to the list first.
        self.usb_list.Bind(wx.EVT_RIGHT_UP, self._on_usb_right_up)
        self.forwarded_list.Bind(wx.EVT_LIST_ITEM_RIGHT_CLICK, self._on_forwarded_right_click)
        self.profile_list.Bind(wx.EVT_LIST_ITEM_RIGHT_CLICK, self._on_profile_right_click)

    def lists(self):
        return (self.usb_list, self.forwarded_list, self.profile_list)

    def _on_selected(self, event):
        """At most one list has a selection: selecting in one clears the other two."""
        event.Skip()
        chosen = event.GetEventObject()
        for list_ctrl in self.lists():
            if list_ctrl is not chosen:
                list_ctrl.deselect_all()

    def _on_checked(self, event):
        list_ctrl, row = event.GetEventObject(), event.GetIndex()
        shown = list_ctrl.shown(row)  # the row object whose box the user changed
        if shown is None:
            return
        if list_ctrl is self.profile_list:
            self.enabled_changed(list_ctrl.listed_position(row), list_ctrl.is_checked(row, "enabled"))
            return
        bound = list_ctrl.is_checked(row, "bound") if "bound" in list_ctrl.columns else None
        aio.start_coroutine(self.bind_state_changed(shown, bound, list_ctrl.is_checked(row, "forced")), self)

    def get_selection(self, available=False, attached=False):
        """The selected row object: of the named lists, else of the top list and then the middle one."""
        chosen = []
        if available or not attached:
            chosen.append(self.usb_list)
        if attached or not available:
            chosen.append(self.forwarded_list)
        for list_ctrl in chosen:
            rows = list_ctrl.selected_rows()
            if rows:
                return rows[0]
        return None

    def get_selected_device(self, available=False, attached=False, verbose=True):
        """The current device that the selected row shows, or None."""
        selected = self.get_selection(available, attached)
        if selected is None:
            if verbose:
                log.error("No device selected")
            return None
        # The row's own device when it is current; a device matched by its
        # texts alone could be another one that looks the same.
        if any(d is selected for d in self.usb_devices):
            return selected
        return next(
            (d for d in self.usb_devices if d.BusId == selected.BusId and d.Description == selected.Description),
            None,
        )

    def selected_profile_row(self):
        """The first selected row of the profile list, or -1."""
        return self.profile_list.listed_position(self.profile_list.GetFirstSelected())

    def _popup(self, entries, list_ctrl, at=None):
        """Open a menu of (label, coroutine function) at the pointer, or at the point `at` of the list's rows window;
        the chosen one is queued."""
        menu = wx.Menu()
        for label, action in entries:
            item = menu.Append(wx.ID_ANY, label)
            menu.Bind(wx.EVT_MENU, self.bg(action), item)
        self.context_menu = [label for label, _ in entries]  # what was offered, for the log and tests
        if at is None:
            list_ctrl.PopupMenu(menu)
        else:
            list_ctrl.rows_window.PopupMenu(menu, at)
        menu.Destroy()

    def _on_menu_key(self, event, list_ctrl):
        """The Menu key or Shift+F10 in a list: the menu that a right click on the selected row opens, below that row.

        A context menu asked for by the mouse comes with the pointer's
        position; the right-click handlers open that one.
        """
        if event.GetPosition() != wx.DefaultPosition:
            event.Skip()
            return
        row = list_ctrl.GetFirstSelected() if list_ctrl.GetSelectedItemCount() else -1
        if list_ctrl is self.usb_list:
            entries = self._usb_menu(on_selected_row=row != -1)
        elif row == -1:
            return  # the other lists have menus for their rows only
        elif list_ctrl is self.forwarded_list:
            entries = self._forwarded_menu()
        else:
            entries = self._profile_menu()
        self._popup(entries, list_ctrl, _below_row(list_ctrl, row))

    def _on_usb_right_up(self, event):
        event.Skip()
        selected = self.usb_list.GetFirstSelected()
        on_selected_row = selected != -1 and self.usb_list.row_at(event.GetPosition()) == selected
        self._popup(self._usb_menu(on_selected_row), self.usb_list)

    def _usb_menu(self, on_selected_row):
        """The top list's menu: the selected device's entries on its row, else showing or masking hidden devices."""
        device = self.get_selected_device(available=True, verbose=False) if on_selected_row else None
        if device is None:
            if self.show_hidden:
                return [("Mask hidden devices", self.mask_hidden)]
            return [("Show hidden devices", self.show_hidden_devices)]
        entries = [
            ("Attach to WSL", self.attach),
            ("Auto-Attach Device", self.auto_attach),
            ("Rename Device", self.rename),
        ]
        if device.bound:
            entries += [("Force Bind", self.force_bind), ("Unbind", self.unbind)]
        else:
            entries += [("Bind", self.bind), ("Force Bind", self.force_bind)]
        if device.InstanceId in self.hidden_devices:
            entries.append(("Unhide", self.unhide))
        else:
            entries.append(("Hide", self.hide))
        entries.append(("Create Custom Auto Attach Profile", self.create_custom_profile))
        return entries

    def _on_forwarded_right_click(self, event):
        if event.GetIndex() >= 0:
            self._popup(self._forwarded_menu(), self.forwarded_list)

    def _forwarded_menu(self):
        return [
            ("Detach Device", self.detach),
            ("Auto-Attach Device", self.auto_attach),
            ("Rename Device", self.rename),
            ("WSL: Grant User Permissions", self.grant_permissions),
            ("WSL: Set On-Connect Command", self.set_on_connect_command),
        ]

    def _on_profile_right_click(self, event):
        if event.GetIndex() >= 0:
            wx.CallAfter(self._popup, self._profile_menu(), self.profile_list)

    def _profile_menu(self):
        return [("Delete Profile", self.delete_profile), ("Edit Profile", self.edit_profile)]

    # --- busy animation ---

    def start_busy(self):
        super().start_busy()
        self._show_busy(True)

    def stop_busy(self):
        super().stop_busy()
        self._show_busy(False)

    def _show_busy(self, busy):
        animation = self.busy_animation
        if not animation:
            return
        self._animate_while_seen()
        animation.Show(busy)
        animation.GetParent().Layout()

    def _on_shown_or_minimised(self, event):
        event.Skip()
        self._animate_while_seen()

    def _animate_while_seen(self):
        """The busy animation plays while a refresh runs and the window can be seen.

        Hidden to the tray or minimised, it stops: its timer would wake the
        application many times a second while usbipd keeps a refresh waiting.
        """
        animation = self.busy_animation
        if not animation:
            return
        seen = self.busy and self.IsShown() and not self.IsIconized()
        if seen and not animation.IsPlaying():
            animation.Play()
        elif not seen and animation.IsPlaying():
            animation.Stop()

    # --- closing, showing ---

    def on_close(self, event):
        if not event.CanVeto():
            self.tray.remove()
            self.Destroy()
            return
        event.Veto()
        if not self.close_to_tray:
            wx.CallAfter(self.tray.exit)
            return
        self._requested_shown = False
        if not self.informed_about_tray:
            if self.tray.in_tray():
                answer = app.message_box(TRAY_NOTICE, "Minimising to tray", wx.OK | wx.ICON_INFORMATION, self)
            else:
                answer = app.message_box(TASK_BAR_NOTICE, "Minimising to task bar", wx.OK | wx.ICON_INFORMATION, self)
            # Read unless a request to end took the box down (the session
            # ends, Ctrl+C): the user never saw it, and it shows next time.
            if answer == wx.OK or end_requests.end_signal() is None:
                self.informed_about_tray = True
                self.save_config()
            if self._requested_shown:
                return  # shown again while the notice was open (a second start, the tray icon): that stands
        self.to_background()

    def to_background(self):
        """Out of sight: hidden to the tray where the tray shows the icon, else minimised to the task bar.

        Hidden with no icon to bring it back, the window would be lost to
        the user until the application was started again.
        """
        self._requested_shown = False
        if self.tray.in_tray():
            self.Hide()
        else:
            self.Iconize(True)

    def bring_back(self, restore=False, activation_token=None):
        """Shown, not minimised, on a monitor, and raised: asked for from the tray icon or by a second start.

        `restore` also takes a maximised window back to its normal size.
        `activation_token`, the asking start's, lets the desktop bring the
        window to the front for it.

        On Wayland a client is not told that its window was minimised, nor
        can it undo that: a window that is not the active one is mapped
        afresh, which no compositor keeps minimised. There the compositor
        places windows; elsewhere the window is moved onto a monitor that
        exists, should the one it was on have gone.
        """
        self._requested_shown = True
        gtk = toolkit()
        on_wayland = gtk is not None and gtk.on_wayland()
        if on_wayland and self.IsShown() and not self.IsActive():
            self.Hide()
        if self.IsIconized():
            self.Iconize(False)
        if not self.IsShown():
            self.Show(True)
        if restore:
            self.Restore()
        if not on_wayland:
            self._onto_a_monitor()
        if activation_token and gtk is not None:
            # Just before presenting: restoring the window drops a startup id given earlier.
            gtk.set_startup_id(int(self.GetGtkWidget()), activation_token)
        self.Raise()

    def _onto_a_monitor(self):
        """Move the window into the work area of the monitor it overlaps most (the first, when none), unless it
        lies in the work area of one already."""
        rect = self.GetRect()
        areas = [wx.Display(index).GetClientArea() for index in range(wx.Display.GetCount())]
        if not areas or any(area.Contains(rect) for area in areas):
            return
        area = max(areas, key=lambda area: _overlap(area, rect))  # the first of equals
        size = wx.Size(min(rect.width, area.width), min(rect.height, area.height))
        if size != rect.GetSize():
            self.SetSize(size)
        x = min(max(rect.x, area.x), area.x + area.width - size.width)
        y = min(max(rect.y, area.y), area.y + area.height - size.height)
        self.Move(wx.Point(x, y))

    def is_seen(self):
        """Whether the window is shown, not minimised, and mapped on the display."""
        if not self.IsShown() or self.IsIconized():
            return False
        gtk = toolkit()
        return gtk is None or gtk.mapped(int(self.GetGtkWidget()))

    def _on_paint(self, event):
        event.Skip()
        if self._handle is None:
            wx.CallAfter(self._take_handle)

    def _take_handle(self):
        # Taken only once the window has been drawn: a second start that is
        # given the handle may rely on a window it can see.
        if self and self._handle is None:
            self._handle = window_handle(self)
            self.Unbind(wx.EVT_PAINT, handler=self._on_paint)

    def drawn_handle(self):
        """The window's handle once it has been drawn, else None.

        Read afresh: on Wayland a window mapped again has a new surface.
        """
        if self._handle is None:
            return None
        return window_handle(self) or self._handle

    async def shown_handle(self, timeout=2.0):
        """The window's handle once it has been drawn (show it first); None if it is not drawn in time."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while self._handle is None and loop.time() < deadline:
            await asyncio.sleep(0.01)
        return self.drawn_handle()

    def window_is_focussed(self):
        return any(window.IsActive() for window in wx.GetTopLevelWindows())

    def request_attention(self):
        # wxGTK yields to the active event loop first and crashes without one,
        # as before the main loop starts (a refresh can finish that early).
        if wx.EventLoopBase.GetActive() is not None:
            self.RequestUserAttention()

    def raise_window(self, activation_token=None):
        """A second start asks for the window; the log tells whether it came, once the display shows it."""
        self.bring_back(restore=True, activation_token=activation_token)
        self._report_brought_back(time.monotonic() + SHOW_PATIENCE)

    def _report_brought_back(self, deadline):
        """Log that the window came to the front once the display shows it, or what became of it by `deadline`.

        Checked again from wx timers, which also fire while a message box
        holds the event loop.
        """
        if not self:
            return
        if self.is_seen():
            log.info("Received WM_SHOW_EXISTING message, brought window to front.")
        elif time.monotonic() < deadline:
            wx.CallLater(SHOW_CHECK_MS, self._report_brought_back, deadline)
        elif not self._requested_shown:
            log.info("Received WM_SHOW_EXISTING message; the window was sent out of sight again meanwhile.")
        else:
            state = "minimised" if self.IsIconized() else "shown" if self.IsShown() else "hidden"
            log.warning("Received WM_SHOW_EXISTING message, but the window did not come to the front: it stays %s.", state)


def _overlap(first, second):
    """The area two rectangles share."""
    shared = wx.Rect(first).Intersect(second)  # Intersect changes the rectangle it is called on
    return shared.width * shared.height if shared.width > 0 and shared.height > 0 else 0


def _below_row(list_ctrl, row):
    """The point of the list's rows window at the left end of the bottom of `row`, scrolled into view; the top left without a row."""
    if row < 0:
        return wx.Point(0, 0)
    list_ctrl.scroll_into_view(row)
    rows = list_ctrl.rows_window
    return rows.CalcScrolledPosition(wx.Point(0, rows.GetLineY(row) + rows.GetLineHeight()))


def _row_width_showing_all(row):
    """The narrowest width of a control row at which its heading and buttons show whole.

    The row shares its width out by proportion and within each item's
    largest size; rather than redo that sum, the row is laid out at trial
    widths (before the window shows, so nothing of it is seen).
    """
    parts = [item.GetWindow() for item in row.GetChildren() if item.IsWindow() and item.IsShown()]
    height = row.CalcMin().height

    def whole(width):
        row.SetDimension(wx.Point(0, 0), wx.Size(width, height))
        return all(part.GetSize().width >= part.GetBestSize().width for part in parts)

    low, high = row.CalcMin().width, max(row.CalcMin().width, 1)
    while not whole(high) and high < ROW_WIDTH_LIMIT:
        low, high = high, high * 2
    while low < high:
        middle = (low + high) // 2
        if whole(middle):
            high = middle
        else:
            low = middle + 1
    return high
