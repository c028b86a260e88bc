"""The main window on its own event loop with the usbipd, elevation and wsl stand-ins.

Buttons and menu entries are driven by posted events; check-box cells and
right clicks by real X input. Message boxes are recorded, not shown.
"""

import dataclasses
import json

import pytest
import wx
from conftest import usb_entry
from gui_session import (
    cell_centre,
    choose_menu,
    click,
    open_dialog,
    pick_from_popup,
    real_click,
    refreshed,
    run_scenario,
    screenshot,
    select,
    settle,
    until,
    write_config,
)

from portwick import app, dialogs, widgets
from portwick.records import Profile

FTDI = "USB\\VID_0403&PID_6001\\A12345"
KEYBOARD = "USB\\VID_046D&PID_C31C\\6&2C8F&0&3"
OTHER = "USB\\VID_1111&PID_2222\\S1"


def shown_rows(list_ctrl):
    """Each row as its cells show it: texts, then True/False per check box."""
    rows = []
    for row in range(list_ctrl.GetItemCount()):
        cells = [list_ctrl.GetItem(row, 0).GetText(), list_ctrl.GetItem(row, 1).GetText()]
        cells += [list_ctrl.IsItemChecked(row, column) for column in range(2, len(list_ctrl.columns))]
        rows.append(tuple(cells))
    return rows


def texts(window):
    """The static texts under `window`, in creation order."""
    found = []
    for child in window.GetChildren():
        if isinstance(child, wx.StaticText):
            found.append(child.GetLabel())
        found += texts(child)
    return found


def device(env, bus_id):
    return next(d for d in env.usbipd.state()["devices"] if d["BusId"] == bus_id)


def usbipd_commands(env):
    """The commands run, but listings; a command run through the elevation helper shows as ("pkexec", ...)."""
    calls = [c for c in env.usbipd.calls() if c[0] != "usbipd#" and c[1:] != ("state",)]
    return [c[1:] if c[0] == "usbipd" else c for c in calls]


def test_refresh_fills_the_three_lists_and_the_window_is_drawn(wx_app, gui_env):
    gui_env.usbipd.configure(
        devices=[
            usb_entry("2-1", FTDI, guid="g1"),
            usb_entry("2-2", KEYBOARD, "Keyboard", guid="g2", client="172.20.0.2"),
            usb_entry("3-1", OTHER, "Sensor", forced=True, guid="g3"),
        ]
    )
    write_config(gui_env.config, pinned_profiles=[["4-4", None, None, True], [None, None, KEYBOARD, False]])

    async def scenario(window):
        assert [window.GetTitle(), window.GetSize()] == [app.WINDOW_TITLE, window.FromDIP(wx.Size(600, 800))]
        # Before the first refresh: the profiles alone, the animation still on its first frame.
        await until(lambda: window.profile_list.GetItemCount() == 2)  # shown at the loop's next turn
        assert shown_rows(window.profile_list) == [("4-4", "None", True), ("---", f"[{KEYBOARD}]", False)]
        assert window.busy_animation is not None and window.busy_animation.IsShown()
        click(window.buttons["Refresh"])
        await until(lambda: window.usb_list.GetItemCount() == 2, lambda: window.usb_list.devices)
        assert shown_rows(window.usb_list) == [
            ("2-1", "USB Serial Device (COM3)", True, False),
            ("3-1", "Sensor", True, True),
        ]
        assert shown_rows(window.forwarded_list) == [("2-2", "Keyboard", False)]
        await until(lambda: not window.refreshing)
        assert not window.busy_animation.IsShown()
        window.update_pinned_listbox()  # the keyboard is present now: its profile shows its name
        await until(lambda: shown_rows(window.profile_list)[1] == ("---", "Keyboard", False))
        assert texts(window) == ["Windows USB Devices", "Forwarded Devices", "Auto-Attach Profiles"]
        await screenshot(window, "main_window")
        choose_menu(window, window.menu_items["Mi&nimise"])
        await until(lambda: not window.IsShown())

    run_scenario(wx_app, scenario)


def test_attach_and_detach_buttons_and_the_selection_rules(wx_app, gui_env):
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI), usb_entry("2-2", KEYBOARD, "Keyboard", guid="g")])
    write_config(gui_env.config, pinned_profiles=[[None, None, FTDI, True]])

    async def scenario(window):
        await refreshed(window)
        # The profile attached the FTDI device; the keyboard has none.
        await until(lambda: [d.BusId for d in window.forwarded_list.devices] == ["2-1"])
        assert [d.BusId for d in window.usb_list.devices] == ["2-2"]

        select(window.usb_list, 0)
        click(window.buttons["↑ Detach"])  # a top-list selection is no detach
        await until(lambda: "no selection to detach" in gui_env.caplog.messages)
        assert device(gui_env, "2-1")["ClientIPAddress"]

        click(window.buttons["Attach ↓"])
        await until(lambda: device(gui_env, "2-2")["ClientIPAddress"])
        await until(lambda: "Attach 2-2: Success" in gui_env.caplog.messages)
        assert 3 in gui_env.refreshes

        select(window.forwarded_list, 0)
        assert window.usb_list.GetFirstSelected() == -1  # one list has the selection
        click(window.buttons["↑ Detach"])
        await until(lambda: device(gui_env, "2-1")["ClientIPAddress"] is None)
        # The detach disabled the profile that would attach the device again.
        assert window.pinned_profiles == [Profile(None, None, FTDI, False)]
        assert "Detach 2-1 USB Serial Device (COM3)" in gui_env.caplog.messages

    run_scenario(wx_app, scenario)


def test_check_box_cells_bind_and_unbind_through_elevation(wx_app, gui_env):
    gui_env.usbipd.configure(
        devices=[
            usb_entry("2-1", FTDI),
            usb_entry("3-1", OTHER, "Sensor", guid="g", forced=True),
            usb_entry("4-1", KEYBOARD, "Keyboard", guid="g", forced=True, client="172.20.0.2"),
        ],
        admin_only=["bind", "unbind"],
    )

    async def scenario(window):
        await refreshed(window)
        assert [d.BusId for d in window.usb_list.devices] == ["2-1", "3-1"]

        await real_click(cell_centre(window.usb_list, 0, 2, checkbox=True))  # "bound" on
        await until(lambda: device(gui_env, "2-1")["PersistedGuid"])
        await refreshed(window)
        assert shown_rows(window.usb_list)[0][2:] == (True, False)

        await real_click(cell_centre(window.usb_list, 1, 3, checkbox=True))  # "forced" off, "bound" stays
        await until(lambda: device(gui_env, "3-1")["PersistedGuid"] is None)
        await refreshed(window)

        await real_click(cell_centre(window.usb_list, 0, 3, checkbox=True))  # "forced" on
        await until(lambda: device(gui_env, "2-1")["IsForced"])

        # The forwarded list has only "forced": clearing it unbinds the attached device.
        assert shown_rows(window.forwarded_list) == [("4-1", "Keyboard", True)]
        await real_click(cell_centre(window.forwarded_list, 0, 2, checkbox=True))
        await until(lambda: device(gui_env, "4-1")["PersistedGuid"] is None)

    run_scenario(wx_app, scenario)
    assert usbipd_commands(gui_env) == [
        ("bind", "--busid=2-1"),
        ("pkexec", "usbipd", "bind", "--busid=2-1"),
        ("unbind", "--busid=3-1"),
        ("pkexec", "usbipd", "unbind", "--busid=3-1"),
        ("bind", "--busid=2-1", "--force"),
        ("pkexec", "usbipd", "bind", "--busid=2-1", "--force"),
        ("unbind", "--busid=4-1"),
        ("pkexec", "usbipd", "unbind", "--busid=4-1"),
    ]


async def right_click_and_pick(list_ctrl, point, position):
    """Right-click at `point` by real X input and pick entry `position` of the menu that opens (-1: none)."""
    pick_from_popup(position)
    await real_click(point, wx.MOUSE_BTN_RIGHT)
    await settle(0.2)


def test_context_menus_open_by_right_click_on_the_row_under_the_pointer(wx_app, gui_env):
    many = [usb_entry(f"5-{n:02}", f"USB\\VID_1234&PID_{n:04}\\N{n}", f"Gadget {n}") for n in range(30)]
    forwarded = usb_entry("2-2", FTDI, guid="g", client="172.20.0.2")
    gui_env.usbipd.configure(devices=[forwarded, *many])

    async def scenario(window):
        await refreshed(window)
        usb_list = window.usb_list
        assert len(usb_list.devices) == 30

        # The last row, scrolled into view: right-clicking selects it, and the
        # menu is the device's, found by the list's hit test on the scrolled rows.
        usb_list.scroll_into_view(29)
        await settle()
        last = cell_centre(usb_list, 29, 1)
        await right_click_and_pick(usb_list, last, 5)  # "Hide"
        assert window.context_menu == [
            "Attach to WSL",
            "Auto-Attach Device",
            "Rename Device",
            "Bind",
            "Force Bind",
            "Hide",
            "Create Custom Auto Attach Profile",
        ]
        hidden = "USB\\VID_1234&PID_0029\\N29"
        await until(lambda: window.hidden_devices == [hidden])
        assert json.loads(gui_env.config.read_text())["hidden_devices"] == [hidden]
        await until(lambda: len(usb_list.devices) == 29)

        # Below the last row (the list scrolled back to the top, with few rows): the background menu.
        gui_env.usbipd.configure(devices=[forwarded, many[0], many[29]])
        await refreshed(window)
        below = cell_centre(usb_list, 0, 1) + wx.Point(0, 80)
        await right_click_and_pick(usb_list, below, 0)
        assert window.context_menu == ["Show hidden devices"]
        await until(lambda: len(usb_list.devices) == 2)
        # In bus id order, the hidden device shaded.
        assert [d.BusId for d in usb_list.devices] == ["5-00", "5-29"]
        assert usb_list.GetItemBackgroundColour(1) == widgets.SHADE_COLOUR != usb_list.GetItemBackgroundColour(0)

        await until(lambda: usb_list.GetItemCount() == 2)
        await right_click_and_pick(usb_list, cell_centre(usb_list, 1, 1), 5)
        assert window.context_menu[5] == "Unhide"
        await until(lambda: window.hidden_devices == [])

        await right_click_and_pick(usb_list, below, 0)
        assert window.context_menu == ["Mask hidden devices"]
        await until(lambda: not window.show_hidden)

        # The forwarded device's menu: grant user permissions through udev in WSL.
        await right_click_and_pick(window.forwarded_list, cell_centre(window.forwarded_list, 0, 1), 3)
        assert window.context_menu == [
            "Detach Device",
            "Auto-Attach Device",
            "Rename Device",
            "WSL: Grant User Permissions",
            "WSL: Set On-Connect Command",
        ]
        grant = ("WSL: Grant User Permissions", "WSL udev user permissions rule added for VID:0403 PID:6001.")
        await until(lambda: grant in gui_env.boxes)
        choose_menu(window, window.menu_items["Udev: allow all"])
        allow_all = ("WSL: Grant User Permissions", "WSL udev user permissions rule added for all usb devices")
        await until(lambda: allow_all in gui_env.boxes)
        assert window.usb_list.GetFirstSelected() == -1  # the selection moved to the middle list

    run_scenario(wx_app, scenario)
    assert any('MODE="0666"' in line for line in gui_env.wsl.rules())


async def custom_profile_dialog():
    return await until(lambda: open_dialog(dialogs.CustomProfileDialog), "no custom profile dialog")


def fill(dialog, *values):
    for field, value in zip(dialog.fields, values):
        field.SetValue(value)


def test_profile_rows_act_on_exactly_the_stored_profile_they_show(wx_app, gui_env):
    gui_env.usbipd.configure(devices=[usb_entry("2-2", KEYBOARD, "Keyboard", guid="g", client="172.20.0.2")])
    by_device = [None, "FT232R", FTDI, True]
    both = ["2-1", "FT232R", FTDI, True]
    by_description = [None, "re:Sensor", None, True]
    keyboard = [None, None, KEYBOARD, True]
    write_config(gui_env.config, pinned_profiles=[by_device, both, by_description, keyboard])

    def stored():
        return json.loads(gui_env.config.read_text())["pinned_profiles"]

    async def scenario(window):
        await refreshed(window)
        window.update_pinned_listbox()
        profiles = window.profile_list
        assert [d.Description for d in profiles.devices] == ["FT232R", "FT232R", "re:Sensor", "Keyboard"]

        select(profiles, 0)  # the device profile: the "both" one on the same device stays
        click(window.buttons["Delete Profile"])
        await until(lambda: len(window.pinned_profiles) == 3)
        assert stored() == [both, by_description, keyboard]

        select(profiles, 1)  # a profile by description alone can be deleted too
        click(window.buttons["Delete Profile"])
        await until(lambda: len(window.pinned_profiles) == 2)
        assert stored() == [both, keyboard]

        # Edit starts from the stored values, not from the description the row looks up.
        select(profiles, 1)
        click(window.buttons["Edit Profile"])
        dialog = await custom_profile_dialog()
        assert [f.GetValue() for f in dialog.fields] == ["", "", KEYBOARD]
        assert dialog.GetTitle() == "Edit Custom Profile"
        fill(dialog, "3-3")
        click(dialog.FindWindowById(wx.ID_OK))
        await until(lambda: len(stored()) == 2 and stored()[1][0] == "3-3")
        assert stored() == [both, ["3-3", None, KEYBOARD, True]]
        assert profiles.GetItemBackgroundColour(1) == wx.Colour(255, 255, 0)  # the new one highlighted

        # The "enabled" box of a row: its stored profile takes the state, and keeps it.
        await real_click(cell_centre(profiles, 0, 2, checkbox=True))
        await until(lambda: stored()[0][3] is False)
        assert window.pinned_profiles[0].enabled is False

        # A custom profile: an invalid pattern keeps the dialog open; all fields empty stores nothing.
        click(window.buttons["Custom Profile"])
        dialog = await custom_profile_dialog()
        assert dialog.GetTitle() == "Add Custom Profile" and [f.GetValue() for f in dialog.fields] == ["", "", ""]
        fill(dialog, "", "re:([", "")
        click(dialog.FindWindowById(wx.ID_OK))
        await until(lambda: gui_env.boxes)
        caption, text = gui_env.boxes.pop()
        assert caption == "Invalid Regex"
        assert text.startswith("Invalid regex pattern in Description:\n([\n\nError: ")
        await settle()
        assert dialog.IsShown()
        await screenshot(dialog, "custom_profile_dialog")
        fill(dialog, "", "re:USB.*Storage", "")
        click(dialog.FindWindowById(wx.ID_OK))
        await until(lambda: len(stored()) == 3)
        assert stored()[2] == [None, "re:USB.*Storage", None, True]

        click(window.buttons["Custom Profile"])
        dialog = await custom_profile_dialog()
        fill(dialog, "  ", "", " ")
        click(dialog.FindWindowById(wx.ID_OK))
        await until(lambda: gui_env.boxes)
        assert gui_env.boxes == [("Invalid Input", dialogs.EMPTY_PROFILE)]
        assert len(stored()) == 3

    run_scenario(wx_app, scenario)


def test_list_rows_highlight_and_splitter_proportion(wx_app, gui_env, monkeypatch):
    monkeypatch.setattr(widgets, "HIGHLIGHT_MS", 300)
    monkeypatch.setattr(widgets, "VISIBLE_CHECK_MS", 100)
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI)])

    async def scenario(window):
        await refreshed(window)
        usb_list = window.usb_list
        device = usb_list.devices[0]
        plain = usb_list.GetItemBackgroundColour(0)
        # An equal device (same bus id and instance id) is not listed twice.
        twin = dataclasses.replace(device, Description="Other name")
        assert usb_list.append(twin, highlight=True) == 0 and usb_list.GetItemCount() == 1
        assert usb_list.GetItemBackgroundColour(0) == plain

        # Highlighted while the window is in the tray: yellow until shortly after it is seen again.
        window.Hide()
        usb_list.highlight(0)
        await settle(0.8)
        assert usb_list.GetItemBackgroundColour(0) == widgets.HIGHLIGHT_COLOUR
        window.Show()
        await until(lambda: usb_list.GetItemBackgroundColour(0) == plain)

        with pytest.raises(ValueError, match="proportion value for ProportionalSplitter must be between 0 and 1."):
            widgets.ProportionalSplitter(window, 1.0)
        outer, inner = window.splitters
        assert outer.GetSashPosition() == outer.expected_position()
        window.SetSize(window.FromDIP(wx.Size(600, 1000)))
        await settle()
        assert outer.GetSashPosition() == round(outer.GetParent().GetClientSize().height * 0.66)

    run_scenario(wx_app, scenario)
