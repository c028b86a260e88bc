"""The keyboard in the main window and its dialogs, by real X key presses; and the window's smallest size."""

import json

import pytest
import wx
from conftest import usb_entry
from gui_session import (
    click,
    cell_centre,
    find_button,
    open_dialog,
    open_menu_origins,
    pick_from_popup,
    refreshed,
    run_scenario,
    screenshot,
    select,
    settle,
    until,
    write_config,
)
from test_main_window import FTDI, KEYBOARD, device

from portwick import aio, dialogs


async def press(*keys, modifiers=wx.MOD_NONE):
    """Type `keys` by real X input into the window that has the keyboard."""
    simulator = wx.UIActionSimulator()
    for key in keys:
        simulator.Char(key, modifiers)
        await settle(0.1)


def focus_name(window):
    """What has the keyboard in `window`: a button's label, a list's heading, or the kind of control."""
    focus = wx.Window.FindFocus()
    for list_ctrl, heading in zip(window.lists(), ("top list", "middle list", "bottom list")):
        if focus is not None and (focus is list_ctrl or focus.GetParent() is list_ctrl):
            return heading
    if isinstance(focus, wx.Button):
        return focus.GetLabelText()
    return type(focus).__name__ if focus is not None else None


def test_the_keyboard_starts_in_the_first_list_and_tab_visits_every_list_and_button(wx_app, gui_env):
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI)])

    async def scenario(window):
        await refreshed(window)
        assert focus_name(window) == "top list"
        window.Raise()  # the test display has no window manager to give it the keyboard
        await settle(0.2)
        await screenshot(window, "main_window_focus")
        visited = []
        for _ in range(11):
            await press(wx.WXK_TAB)
            visited.append(focus_name(window))
        await press(wx.WXK_TAB, modifiers=wx.MOD_SHIFT)
        return visited, focus_name(window)

    visited, back = run_scenario(wx_app, scenario)
    assert visited == [
        "Refresh",
        "middle list",
        "Attach ↓",
        "↑ Detach",
        "Auto-Attach",
        "Rename",
        "bottom list",
        "Custom Profile",
        "Edit Profile",
        "Delete Profile",
        "top list",
    ]
    assert back == "Delete Profile"


async def _open_auto_attach(window):
    select(window.usb_list, 0)
    click(window.buttons["Auto-Attach"])


async def _open_rename(window):
    select(window.usb_list, 0)
    click(window.buttons["Rename"])


async def _open_on_connect(window):
    select(window.forwarded_list, 0)
    aio.start_coroutine(window.set_on_connect_command(), window)


async def _open_custom_profile(window):
    click(window.buttons["Custom Profile"])


async def _open_settings(window):
    window.bg_af(window.show_settings())


def _first_field(dialog):
    return next(c for c in dialog.GetChildren() if isinstance(c, wx.TextCtrl))


@pytest.mark.parametrize(
    "name, title, open_it, focus",
    [
        ("auto_attach", "New Auto-Attach Profile", _open_auto_attach, lambda d: find_button(d, "Device")),
        ("rename", "Rename Device", _open_rename, lambda d: d.field),
        ("on_connect", dialogs.ON_CONNECT_CAPTION, _open_on_connect, lambda d: d.field),
        ("custom_profile", "Add Custom Profile", _open_custom_profile, _first_field),
        ("settings", "Settings", _open_settings, lambda d: d.close_to_tray),
    ],
)
def test_each_dialog_starts_with_a_sensible_focus_and_escape_cancels_it(wx_app, gui_env, name, title, open_it, focus):
    gui_env.usbipd.configure(
        devices=[usb_entry("2-1", FTDI), usb_entry("2-2", "USB\\VID_1111&PID_2222\\S1", "Sensor", guid="g", client="172.20.0.2")]
    )
    write_config(gui_env.config, name_mapping={FTDI: "Bench"})
    before = gui_env.config.read_text()

    async def scenario(window):
        await refreshed(window)
        await open_it(window)
        dialog = await until(lambda: next((w for w in wx.GetTopLevelWindows() if isinstance(w, wx.Dialog) and w.IsShown()), None))
        assert dialog.GetTitle() == title
        await settle(0.3)
        assert wx.Window.FindFocus() is focus(dialog)
        assert not window.IsEnabled()
        await press(wx.WXK_SHIFT)  # a key press makes GTK draw the focus
        await screenshot(dialog, f"{name}_dialog_focus")
        await press(wx.WXK_ESCAPE)
        await until(lambda: not dialog or not dialog.IsShown(), f"Escape left {title} open")
        await until(window.IsEnabled)
        await settle(0.2)

    run_scenario(wx_app, scenario)
    assert gui_env.config.read_text() == before  # cancelled: nothing stored
    if name == "on_connect":
        assert not gui_env.wsl.rules_file.exists()


def test_rename_types_into_the_label_and_enter_is_ok(wx_app, gui_env):
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI)])
    write_config(gui_env.config, name_mapping={FTDI: "Bench"})

    async def rename(window, *keys, text=None):
        await _open_rename(window)
        dialog = await until(lambda: open_dialog(dialogs.RenameDialog))
        await settle(0.3)
        if text is not None:
            wx.UIActionSimulator().Text(text.encode())  # replaces the label, which starts selected
            await until(lambda: dialog.field.GetValue() == text)
        await press(*keys)
        await until(lambda: not open_dialog(dialogs.RenameDialog))
        await refreshed(window)
        return json.loads(gui_env.config.read_text())["name_mapping"]

    async def scenario(window):
        await refreshed(window)
        # Enter at once keeps the label; the driver's description does not replace it.
        assert await rename(window, wx.WXK_RETURN) == {FTDI: "Bench"}
        assert await rename(window, wx.WXK_RETURN, text="Lab 7") == {FTDI: "Lab 7"}
        return [d.Description for d in window.usb_list.devices]

    assert run_scenario(wx_app, scenario) == ["Lab 7"]


def test_the_window_cannot_be_made_so_small_that_buttons_are_lost(wx_app, gui_env):
    async def scenario(window):
        window.SetSize(wx.Size(250, 200))
        await settle(0.5)
        assert window.GetSize().width > 250 and window.GetSize().height > 200
        for label, button in window.buttons.items():
            panel = button.GetParent().GetScreenRect()
            rect = button.GetScreenRect()
            assert rect.width >= button.GetBestSize().width - 4 and panel.Contains(rect), label
        for list_ctrl in window.lists():
            assert list_ctrl.GetScreenRect().height > list_ctrl.rows_window.GetLineHeight(), "a list is squeezed shut"
        await screenshot(window, "main_window_smallest")

    run_scenario(wx_app, scenario)


# Key pressed in the top list with no row selected and no cursor -> the row it selects.
KEYS_FROM_NOTHING = [
    (wx.WXK_DOWN, 0),
    (wx.WXK_UP, 0),
    (wx.WXK_HOME, 0),
    (wx.WXK_END, 29),
    (wx.WXK_PAGEUP, 0),
    (wx.WXK_PAGEDOWN, 0),
    (wx.WXK_SPACE, 0),
]


def test_the_navigation_keys_select_a_row_from_nothing_selected_and_after_the_list_emptied(wx_app, gui_env):
    entries = [usb_entry(f"1-{n:02}", f"USB\\VID_1111&PID_2222\\N{n}", f"Gadget {n}") for n in range(30)]

    def selected(window):
        return [d.BusId for d in window.usb_list.selected_rows()]

    async def scenario(window):
        window.Raise()  # the test display has no window manager to give it the keyboard
        usb_list = window.usb_list
        chosen = []
        for key, _row in KEYS_FROM_NOTHING:
            # Emptied, then filled again: no row is selected and the list has no cursor.
            gui_env.usbipd.configure(devices=[])
            await refreshed(window)
            await until(lambda: usb_list.GetItemCount() == 0)
            usb_list.rows_window.SetFocus()
            await press(wx.WXK_END, wx.WXK_DOWN)  # nothing to select, and no harm
            gui_env.usbipd.configure(devices=entries)
            await refreshed(window)
            await until(lambda: usb_list.GetItemCount() == 30)
            assert focus_name(window) == "top list" and selected(window) == []
            await press(key)
            await until(lambda: selected(window), f"key {key} selected nothing")
            chosen.append(selected(window))
        await press(wx.WXK_HOME, wx.WXK_DOWN, wx.WXK_DOWN)  # and on from there, as before
        chosen.append(selected(window))
        return chosen

    chosen = run_scenario(wx_app, scenario)
    assert chosen == [[f"1-{row:02}"] for _key, row in KEYS_FROM_NOTHING] + [["1-02"]]


def test_every_button_and_column_heading_shows_its_whole_label(wx_app, gui_env):
    async def scenario(window):
        await refreshed(window)
        await screenshot(window, "main_window_labels")
        # A button's label has the button's inner padding on both sides.
        cut = [label for label, button in window.buttons.items() if button.GetSize().width < button.GetTextExtent(label).width + 12]
        for list_ctrl in window.lists():
            header = list_ctrl._headerWin
            for position, column in enumerate(list_ctrl.columns):
                # The heading is drawn 4 pixels in from the column's edge, and cut at its far edge.
                if list_ctrl.GetColumnWidth(position) < header.GetTextExtent(column).width + 8:
                    cut.append(column)
        return cut

    assert run_scenario(wx_app, scenario) == []


USB_ROW_MENU = ["Attach to WSL", "Auto-Attach Device", "Rename Device", "Bind", "Force Bind", "Hide", "Create Custom Auto Attach Profile"]
FORWARDED_ROW_MENU = ["Detach Device", "Auto-Attach Device", "Rename Device", "WSL: Grant User Permissions", "WSL: Set On-Connect Command"]


async def menu_key_and_pick(list_ctrl, key, modifiers, position):
    """Give `list_ctrl` the keyboard, press the context-menu `key` and pick entry `position` of the menu by keys.

    Returns where the menu opened: its top left, relative to the middle of the selected row's first cell (to the
    list's top left without a selected row).
    """
    list_ctrl.rows_window.SetFocus()
    await settle(0.1)
    row = list_ctrl.GetFirstSelected() if list_ctrl.GetSelectedItemCount() else -1
    anchor = cell_centre(list_ctrl, row, 0) if row != -1 else list_ctrl.rows_window.GetScreenPosition()
    origins = []
    pick_from_popup(position, look=lambda: origins.extend(open_menu_origins()))
    await press(key, modifiers=modifiers)
    await settle(0.2)
    await until(lambda: origins, "no menu opened")
    return origins[0][0] - anchor.x, origins[0][1] - anchor.y


@pytest.mark.parametrize("key, modifiers", [(wx.WXK_MENU, wx.MOD_NONE), (wx.WXK_F10, wx.MOD_SHIFT)], ids=["menu", "shift_f10"])
def test_the_menu_keys_open_the_selected_rows_menu_in_every_list(wx_app, gui_env, key, modifiers):
    forwarded = usb_entry("2-2", FTDI, guid="g", client="172.20.0.2")
    gadget = "USB\\VID_1234&PID_0001\\N1"
    gui_env.usbipd.configure(devices=[forwarded, usb_entry("5-01", gadget, "Gadget")])
    write_config(gui_env.config, pinned_profiles=[["9-1", None, None, False], ["9-2", None, None, False]])
    stored = lambda: json.loads(gui_env.config.read_text())  # noqa: E731
    grant = ("WSL: Grant User Permissions", "WSL udev user permissions rule added for VID:0403 PID:6001.")

    async def scenario(window):
        await refreshed(window)
        window.Raise()  # the test display has no window manager to give it the keyboard
        opened = []

        async def open_and_pick(list_ctrl, position):
            where = await menu_key_and_pick(list_ctrl, key, modifiers, position)
            opened.append((window.context_menu, where))

        select(window.forwarded_list, 0)
        await open_and_pick(window.forwarded_list, 3)  # "WSL: Grant User Permissions"
        await until(lambda: grant in gui_env.boxes)

        select(window.profile_list, 1)
        await open_and_pick(window.profile_list, 0)  # "Delete Profile"
        await until(lambda: stored()["pinned_profiles"] == [["9-1", None, None, False]])

        select(window.usb_list, 0)
        await open_and_pick(window.usb_list, 5)  # "Hide"
        await until(lambda: stored()["hidden_devices"] == [gadget])
        await refreshed(window)

        # Every device hidden, no row to select: the list's own menu.
        assert window.usb_list.GetItemCount() == 0
        await open_and_pick(window.usb_list, 0)  # "Show hidden devices"
        await until(lambda: window.show_hidden)
        return opened, window.usb_list.GetColumnWidth(0), window.usb_list.rows_window.GetLineHeight()

    opened, column_width, line_height = run_scenario(wx_app, scenario)
    # The menus a right click on those rows opens ...
    assert [menu for menu, _ in opened] == [FORWARDED_ROW_MENU, ["Delete Profile", "Edit Profile"], USB_ROW_MENU, ["Show hidden devices"]]
    # ... below the row, at the list's left edge; without a row at the list's top left.
    for _, (dx, dy) in opened[:3]:
        assert -column_width <= dx <= 0 and 0 < dy <= line_height, opened
    assert opened[3][1] == (0, 0)


def test_space_toggles_the_selected_rows_first_check_box(wx_app, gui_env):
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI), usb_entry("4-1", KEYBOARD, "Keyboard", guid="g", forced=True, client="172.20.0.2")])
    write_config(gui_env.config, pinned_profiles=[["9-1", None, None, True]])

    async def scenario(window):
        await refreshed(window)
        window.Raise()  # the test display has no window manager to give it the keyboard
        for list_ctrl, row in ((window.usb_list, 0), (window.forwarded_list, 0), (window.profile_list, 0)):
            select(list_ctrl, row)
            list_ctrl.rows_window.SetFocus()
            await settle(0.1)
            await press(wx.WXK_SPACE)
        await until(lambda: json.loads(gui_env.config.read_text())["pinned_profiles"] == [["9-1", None, None, False]])
        await until(lambda: device(gui_env, "4-1")["PersistedGuid"] is None)
        await until(lambda: device(gui_env, "2-1")["PersistedGuid"])

    run_scenario(wx_app, scenario)
