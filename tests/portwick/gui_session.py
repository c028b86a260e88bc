"""Driving the main window on its own event loop: scenarios, posted events, real X input, screenshots."""

import asyncio
import collections
import contextlib
import ctypes
import json
import os
import pathlib
import shutil
import subprocess
import time

import wx
from product_session import TRAYER, tray_icon_rects

from portwick import aio, app, main_window

SCREENSHOTS = pathlib.Path(__file__).resolve().parents[2] / "build" / "screenshots"


def run_scenario(wx_app, scenario):
    """Run `scenario(window)` with a new main window while the app's main loop pumps wx.

    The window is destroyed afterwards (unless the scenario ended it) and the
    main loop must end with it.
    """

    async def main():
        wx_app.Bind(wx.EVT_MENU_OPEN, _count_menu)
        window = main_window.Portwick()
        _hand_input_to(window)  # before its tray icon is docked: the loop has not turned yet
        wx_app.SetTopWindow(window)
        app.gui = window
        main_loop = asyncio.ensure_future(wx_app.MainLoop())
        try:
            return await scenario(window)
        finally:
            await _actions_done(main_loop)
            if window:
                window.tray.remove()
                window.Destroy()
            await asyncio.wait_for(main_loop, 10)
            app.gui = None
            await _gone()
            await _no_task_left()
            wx_app.Unbind(wx.EVT_MENU_OPEN, handler=_count_menu)

    return aio.run(main())


def _hand_input_to(window):
    """Put the pointer at the middle of `window` and have the keyboard follow the pointer.

    The test display has no window manager: the keyboard goes to the window
    under the pointer, and the dialogs, centred on the main window, open over
    that middle. An earlier test may have left the focus on nothing (a window
    it closed) or the pointer anywhere: one that clicked the tray icon left it
    where the next test's icon comes up, and hovered that way, the icon's
    window (a child of the tray host's) went with the tray host at the test's
    end, and GTK ended the process on the X error it met (BadWindow in
    TranslateCoords).
    """
    xlib, display = _xlib()
    xlib.XSetInputFocus(display, _POINTER_ROOT, _REVERT_TO_POINTER_ROOT, _CURRENT_TIME)
    xlib.XFlush(display)
    wx.UIActionSimulator().MouseMove(window.GetScreenRect().GetPosition() + window.GetSize() / 2)


_POINTER_ROOT = _REVERT_TO_POINTER_ROOT = 1
_CURRENT_TIME = 0


def _xlib():
    """Xlib and the display connection GTK draws on."""
    gdk, xlib = ctypes.CDLL("libgdk-3.so.0"), ctypes.CDLL("libX11.so.6")
    gdk.gdk_x11_get_default_xdisplay.restype = ctypes.c_void_p
    xlib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    return xlib, gdk.gdk_x11_get_default_xdisplay()


@contextlib.contextmanager
def another_x_client(display=None):
    """(Xlib, a connection of its own to `display`, default $DISPLAY) for the block; what it asked for is done on leaving."""
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = xlib.XOpenDisplay(display.encode() if display else None)
    try:
        yield xlib, connection
        xlib.XSync(connection, 0)
    finally:
        xlib.XCloseDisplay(connection)


async def _actions_done(main_loop, timeout=10.0):
    """Wait for what the scenario started (an action, a refresh) to end before the window goes.

    Destroying the window cancels its tasks, and a task cancelled while
    asyncio is still starting a child process can wait for that child
    forever (Python 3.11 reports the exit only once the child's pipes are
    connected, which a cancelled start never does).
    """
    deadline = time.monotonic() + timeout
    others = [None]
    while others and time.monotonic() < deadline:
        others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task() and t is not main_loop]
        await asyncio.sleep(0.02)


async def _no_task_left():
    """Cancel what the scenario left running; each must end at once (a child process killed and reaped)."""
    pending = await aio.end_tasks(10)
    if pending:
        raise AssertionError(f"tasks that ignore cancellation: {[task.get_stack() for task in pending]} {pending}")


async def _gone():
    """Let wx delete the destroyed windows now; it does so at idle time, which a stopped loop never reaches.

    A frame left over would share its title with the next test's application.
    """
    pump = wx.GUIEventLoop()
    with wx.EventLoopActivator(pump):
        for _ in range(100):
            pump.ProcessIdle()
            while pump.Pending():
                pump.Dispatch()
            if not wx.GetTopLevelWindows():
                return
            await asyncio.sleep(0.01)
    raise AssertionError(f"windows left over: {[w.GetTitle() for w in wx.GetTopLevelWindows()]}")


def write_config(path, **settings):
    document = {"pinned_profiles": [], "name_mapping": {}, "hidden_devices": [], **settings}
    path.write_text(json.dumps(document))


async def refreshed(window):
    """A refresh of the window's lists, run now and to its end, after any that the application asked for."""

    def idle():
        return not window.refreshing and not window.refreshing_delay

    await until(idle, "a refresh never ended")
    await window.refresh_task(0)
    await asyncio.sleep(0.05)  # refreshes the application asked for meanwhile start now
    await until(idle, "a refresh never ended")


async def until(condition, explain="", timeout=15.0):
    """The first true value of `condition()`, polled while the loop runs."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"condition not met in time {explain() if callable(explain) else explain}")
        await asyncio.sleep(0.02)


async def settle(seconds=0.2):
    await asyncio.sleep(seconds)


def click(button):
    """A button press as the button sends it."""
    event = wx.CommandEvent(wx.wxEVT_BUTTON, button.GetId())
    event.SetEventObject(button)
    wx.PostEvent(button, event)


def choose_menu(window, item):
    event = wx.CommandEvent(wx.wxEVT_MENU, item.GetId())
    event.SetEventObject(window)
    wx.PostEvent(window, event)


def select(list_ctrl, row):
    list_ctrl.Select(row)
    list_ctrl.SetItemState(row, wx.LIST_STATE_FOCUSED | wx.LIST_STATE_SELECTED, wx.LIST_STATE_SELECTED)


def cell_centre(list_ctrl, row, column, checkbox=False):
    """Screen point of a cell: its check box for a check-box cell, else the cell's middle."""
    window = list_ctrl.rows_window
    line_height = window.GetLineHeight()
    left = sum(list_ctrl.GetColumnWidth(c) for c in range(column))
    x = left + (window.GetCheckboxImageSize()[0] // 2 if checkbox else list_ctrl.GetColumnWidth(column) // 2)
    y = window.GetLineY(row) + line_height // 2
    x, y = window.CalcScrolledPosition(x, y)
    return window.ClientToScreen(wx.Point(x, y))


async def real_click(point, button=wx.MOUSE_BTN_LEFT):
    """A click by real X input (XTest) at a screen point."""
    simulator = wx.UIActionSimulator()
    simulator.MouseMove(point)
    await settle(0.1)
    simulator.MouseDown(button)
    await settle(0.05)
    simulator.MouseUp(button)
    await settle(0.1)


def press_later(milliseconds, *keys):
    """Type `keys` by real X input once `milliseconds` have passed, also inside a menu's own loop."""

    def press():
        simulator = wx.UIActionSimulator()
        for key in keys:
            simulator.Char(key)
            wx.MilliSleep(30)

    wx.CallLater(milliseconds, press)


_menus_opened = [0]  # menus shown so far, counted from the application's menu-open events


def _count_menu(event):
    event.Skip()
    _menus_opened[0] += 1


def pick_from_popup(position, settle_ms=300, patience_ms=10000, look=None):
    """Choose the entry at `position` (0 is the first) of the menu about to open; -1 dismisses it.

    The keys are typed once the menu has opened (a loaded machine may take a
    while), so that they reach the menu and its loop ends. `look()`, when
    given, is called while the menu is open, before the keys.
    """
    keys = [wx.WXK_ESCAPE] if position < 0 else [*([wx.WXK_DOWN] * (position + 1)), wx.WXK_RETURN]
    opened = _menus_opened[0]

    def when_open(waited):
        if _menus_opened[0] == opened and waited < patience_ms:
            wx.CallLater(50, when_open, waited + 50)
            return
        if look is not None:
            wx.CallLater(settle_ms, look)  # drawn by then
        press_later(2 * settle_ms if look is not None else settle_ms, *keys)

    wx.CallLater(50, when_open, 0)


def open_dialog(kind):
    """The open top-level window of class `kind`, or None.

    Open means mapped by GTK: a window hidden in the turn it was shown is
    flagged shown again by wxGTK when the map of that show is reported late,
    though GTK keeps it hidden (a busy machine makes those turns meet).
    """
    return next((w for w in wx.GetTopLevelWindows() if isinstance(w, kind) and w.IsShown() and _mapped(w)), None)


def _mapped(window):
    gtk, _ = _gtk()
    return bool(gtk.gtk_widget_get_mapped(int(window.GetGtkWidget())))


def find_button(parent, label):
    return next(
        (c for c in parent.GetChildren() if isinstance(c, wx.Button) and c.GetLabelText() == label),
        None,
    )


async def screenshot(window, name, rect=None):
    """Save what the display shows of `window` (of `rect` on the screen, when given) under the build folder;
    fails when that is blank.

    Read from the X server by ImageMagick's import: what a person would see,
    not what the toolkit believes it drew.
    """
    window.Raise()
    window.Refresh()
    await settle(0.3)  # drawn, and what changed just now drawn too
    rect = rect or window.GetScreenRect()
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    path = SCREENSHOTS / f"{name}.png"
    path.unlink(missing_ok=True)
    crop = f"{rect.width}x{rect.height}+{rect.x}+{rect.y}"
    grab = await asyncio.create_subprocess_exec("import", "-window", "root", "-crop", crop, "+repage", str(path))
    assert await asyncio.wait_for(grab.wait(), 30) == 0
    assert_not_blank(wx.Image(str(path)), path)
    return path


def assert_not_blank(image, path):
    """A black or empty window is one colour, or nearly: demand some variety of colours."""
    data = bytes(image.GetData())
    pixels = collections.Counter(data[i : i + 3] for i in range(0, len(data), 3))
    total = image.GetWidth() * image.GetHeight()
    most_common = pixels.most_common(1)[0][1] if pixels else total
    assert len(pixels) >= 8 and most_common < 0.98 * total, (
        f"{path} looks blank: {len(pixels)} colours, the commonest on {most_common} of {total} pixels"
    )


# --- a real tray host ---------------------------------------------------------------


def start_tray_host():
    """trayer on the test display, or None when it is not installed."""
    if shutil.which("trayer") is None:
        return None
    return subprocess.Popen(TRAYER, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tray_icons():
    """Screen rectangles of the icons embedded in trayer's panel."""
    return [wx.Rect(*rect) for rect in tray_icon_rects(os.environ["DISPLAY"])]


# --- what GTK shows in an open menu -----------------------------------------------


_GList = aio._GList  # GLib's list, as the loop reads GTK's windows from it


def _gtk():
    gtk, gobject = ctypes.CDLL("libgtk-3.so.0"), ctypes.CDLL("libgobject-2.0.so.0")
    for name in ("gtk_window_list_toplevels", "gtk_container_get_children"):
        getattr(gtk, name).restype = ctypes.POINTER(_GList)
    gtk.gtk_container_get_children.argtypes = [ctypes.c_void_p]
    gtk.gtk_bin_get_child.restype = ctypes.c_void_p
    gtk.gtk_bin_get_child.argtypes = [ctypes.c_void_p]
    gtk.gtk_widget_get_mapped.argtypes = [ctypes.c_void_p]
    gtk.gtk_menu_get_type.restype = gtk.gtk_accel_label_get_type.restype = ctypes.c_size_t
    gtk.gtk_label_get_text.restype = ctypes.c_char_p
    gtk.gtk_label_get_text.argtypes = [ctypes.c_void_p]
    gtk.gtk_accel_label_get_accel_width.argtypes = [ctypes.c_void_p]
    gtk.gtk_message_dialog_get_type.restype = ctypes.c_size_t
    gtk.gtk_dialog_response.argtypes = [ctypes.c_void_p, ctypes.c_int]
    gobject.g_type_check_instance_is_a.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    gobject.g_list_free.argtypes = [ctypes.POINTER(_GList)]
    return gtk, gobject


def _each(glist):
    node = glist
    while node:
        yield node.contents.data
        node = node.contents.next


GTK_RESPONSE_OK = -5


def answer_message_box(response=GTK_RESPONSE_OK):
    """Answer the message boxes open now as their button would (OK by default).

    Not by a key press: with no window manager a key reaches the box only
    while the pointer is over it.
    """
    gtk, gobject = _gtk()
    toplevels = gtk.gtk_window_list_toplevels()
    boxes = [w for w in _each(toplevels) if gobject.g_type_check_instance_is_a(w, gtk.gtk_message_dialog_get_type())]
    gobject.g_list_free(toplevels)
    for box in boxes:
        gtk.gtk_dialog_response(box, response)


def open_menu_shortcuts():
    """{entry label: width of the shortcut text GTK shows beside it} of every menu open now."""
    gtk, gobject = _gtk()
    shown = {}
    toplevels = gtk.gtk_window_list_toplevels()
    for toplevel in _each(toplevels):
        menu = gtk.gtk_bin_get_child(toplevel) if gtk.gtk_widget_get_mapped(toplevel) else None
        if not menu or not gobject.g_type_check_instance_is_a(menu, gtk.gtk_menu_get_type()):
            continue
        entries = gtk.gtk_container_get_children(menu)
        for entry in _each(entries):
            label = gtk.gtk_bin_get_child(entry)
            if label and gobject.g_type_check_instance_is_a(label, gtk.gtk_accel_label_get_type()):
                shown[gtk.gtk_label_get_text(label).decode()] = gtk.gtk_accel_label_get_accel_width(label)
        gobject.g_list_free(entries)
    gobject.g_list_free(toplevels)
    return shown


def open_menu_origins():
    """Screen positions (x, y) of the top-left corners of the menus open now."""
    gtk, gobject = _gtk()
    gdk = ctypes.CDLL("libgdk-3.so.0")
    gtk.gtk_widget_get_window.restype = ctypes.c_void_p
    gtk.gtk_widget_get_window.argtypes = [ctypes.c_void_p]
    gdk.gdk_window_get_origin.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    origins = []
    toplevels = gtk.gtk_window_list_toplevels()
    for toplevel in _each(toplevels):
        menu = gtk.gtk_bin_get_child(toplevel) if gtk.gtk_widget_get_mapped(toplevel) else None
        window = gtk.gtk_widget_get_window(toplevel)
        if menu and window and gobject.g_type_check_instance_is_a(menu, gtk.gtk_menu_get_type()):
            x, y = ctypes.c_int(), ctypes.c_int()
            gdk.gdk_window_get_origin(window, ctypes.byref(x), ctypes.byref(y))
            origins.append((x.value, y.value))
    gobject.g_list_free(toplevels)
    return origins
