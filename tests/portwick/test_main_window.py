"""The main window on its own event loop with the usbipd, elevation and wsl stand-ins.

Buttons and menu entries are driven by posted events; check-box cells and
right clicks by real X input. Message boxes are recorded, not shown.
"""

import asyncio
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

from portwick import aio, app, dialogs, widgets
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
        assert window.GetTitle() == app.WINDOW_TITLE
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

    run_scenario(wx_app, scenario)


def test_the_window_starts_with_every_heading_and_button_whole(wx_app, gui_env):
    async def scenario(window):
        await window.shown_handle()
        assert window.GetSize().height == window.FromDIP(800) and window.GetSize().width >= window.FromDIP(600)
        parts = [part for list_ctrl in window.lists() for part in list_ctrl.GetParent().GetChildren()]
        return [
            (part.GetLabel(), part.GetSize().width, part.GetBestSize().width)
            for part in parts
            if isinstance(part, (wx.StaticText, wx.Button)) and part.GetSize().width < part.GetBestSize().width
        ]

    assert run_scenario(wx_app, scenario) == []


def test_the_busy_animation_runs_only_while_the_window_can_be_seen(wx_app, gui_env):
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI)], hang={"state": 60})

    async def scenario(window):
        animation = window.busy_animation
        frames = []  # each turn of the animation's timer
        animation.Bind(wx.EVT_TIMER, lambda event: (frames.append(event), event.Skip()))
        refresh = aio.start_coroutine(window.refresh_task(0), window)
        await until(lambda: ("usbipd", "state") in gui_env.usbipd.calls())  # waiting for usbipd
        await until(lambda: len(frames) >= 3, "the animation never played while shown")
        window.Hide()  # to the tray
        assert not animation.IsPlaying()
        hidden_at = len(frames)
        await settle(0.5)
        assert len(frames) == hidden_at
        window.Show()
        await until(lambda: len(frames) > hidden_at, "the animation did not play again once shown")
        refresh.cancel()  # usbipd hangs on: the refresh ends with the child killed
        await asyncio.wait([refresh])
        assert not animation.IsPlaying() and not animation.IsShown()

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
        click(dialog.FindWindow(wx.ID_OK))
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
        click(dialog.FindWindow(wx.ID_OK))
        await until(lambda: gui_env.boxes)
        caption, text = gui_env.boxes.pop()
        assert caption == "Invalid Regex"
        assert text.startswith("Invalid regex pattern in Description:\n([\n\nError: ")
        await settle()
        assert dialog.IsShown()
        await screenshot(dialog, "custom_profile_dialog")
        fill(dialog, "", "re:USB.*Storage", "")
        click(dialog.FindWindow(wx.ID_OK))
        await until(lambda: len(stored()) == 3)
        assert stored()[2] == [None, "re:USB.*Storage", None, True]

        click(window.buttons["Custom Profile"])
        dialog = await custom_profile_dialog()
        fill(dialog, "  ", "", " ")
        click(dialog.FindWindow(wx.ID_OK))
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


def button_centre(button):
    width, height = button.GetClientSize()
    return button.ClientToScreen(wx.Point(width // 2, height // 2))


SENSOR = "USB\\VID_1111&PID_2222\\S2"
# Each way a line break (and other control characters) reaches a row: the
# device's row and what it must show, and what sets it up.
HOSTILE_ROWS = {
    "usbipd bus id": ("1-2\nx", "Sensor", "1-2\\nx", "Sensor", {}),
    "usbipd description": ("1-2", "Sensor\nline two\x1b[2J", "1-2", "Sensor\\nline two\\x1b[2J", {}),
    "config.json label": ("1-2", "Sensor", "1-2", "Lab\\nsensor\\t2", {"name_mapping": {SENSOR: "Lab\nsensor\t2"}}),
    "device strings": ("1-2", "USB Input Device", "1-2", "Evil\\nCorp Gad\\rget", {"inspected": ("Evil\nCorp", "Gad\rget")}),
}


@pytest.mark.parametrize("source", HOSTILE_ROWS)
def test_every_device_has_one_row_on_one_line_and_actions_use_the_device_of_their_row(wx_app, gui_env, monkeypatch, source):
    from types import SimpleNamespace

    from portwick import win_usb_inspect

    bus_id, description, shown_bus_id, shown_description, setup = HOSTILE_ROWS[source]
    gui_env.usbipd.configure(
        devices=[usb_entry("1-1", FTDI, "First"), usb_entry(bus_id, SENSOR, description), usb_entry("1-3", OTHER, "Third")]
    )
    if "inspected" in setup:
        manufacturer, product = setup["inspected"]
        record = SimpleNamespace(Manufacturer=manufacturer, Product=product)
        monkeypatch.setattr(win_usb_inspect, "InspectUsbDevices", lambda: ({SENSOR: record}, []))
    # A profile's texts reach the profile list the same way.
    write_config(gui_env.config, name_mapping=setup.get("name_mapping", {}), pinned_profiles=[[None, "re:a\nb", None, False]])

    async def attach_row(window, row):
        await real_click(cell_centre(window.usb_list, row, 1))
        await until(lambda: window.usb_list.GetFirstSelected() == row)
        await real_click(button_centre(window.buttons["Attach ↓"]))

    async def scenario(window):
        await refreshed(window)
        usb_list = window.usb_list
        await until(lambda: usb_list.GetItemCount() == 3)
        assert shown_rows(usb_list) == [
            ("1-1", "First", False, False),
            (shown_bus_id, shown_description, False, False),
            ("1-3", "Third", False, False),
        ]
        assert shown_rows(window.profile_list) == [("---", "re:a\\nb", False)]

        await attach_row(window, 2)  # the row after the hostile one: its own device
        await until(lambda: device(gui_env, "1-3")["ClientIPAddress"])
        await refreshed(window)
        await until(lambda: [d.BusId for d in usb_list.devices] == ["1-1", bus_id] and usb_list.GetItemCount() == 2)
        await attach_row(window, 1)  # the hostile row: its device, bus id as usbipd wrote it
        await until(lambda: device(gui_env, bus_id)["ClientIPAddress"])
        await screenshot(window, "main_window_line_breaks")

    run_scenario(wx_app, scenario)
    assert usbipd_commands(gui_env) == [
        ("bind", "--busid=1-3"),
        ("attach", "--wsl", "--busid=1-3"),
        ("bind", f"--busid={bus_id}"),
        ("attach", "--wsl", f"--busid={bus_id}"),
    ]


def test_ten_thousand_devices_a_refresh_draws_only_the_rows_that_changed_and_the_selection_stays(wx_app, gui_env, monkeypatch):
    count = 10_000  # every odd one forwarded: 5,000 rows in each of the two lists
    entries = [
        usb_entry(f"{n // 100 + 1:03}-{n % 100 + 1:03}", f"USB\\VID_0403&PID_6001\\A{n:06}", f"Device {n}", client="172.20.0.2" if n % 2 else None)
        for n in range(count)
    ]
    gui_env.usbipd.configure(devices=entries)

    async def scenario(window):
        usb_list, forwarded_list = window.usb_list, window.forwarded_list
        await refreshed(window)
        await until(lambda: usb_list.GetItemCount() == forwarded_list.GetItemCount() == count // 2)
        assert [d.Description for d in usb_list.devices[:2]] == ["Device 0", "Device 2"]
        select(usb_list, 3)  # Device 6
        await screenshot(window, "main_window_10000_devices")

        drawn_again, counts_set = [], []
        with monkeypatch.context() as patch:
            for list_ctrl in (usb_list, forwarded_list):
                patch.setattr(list_ctrl, "RefreshItem", lambda row, name=list_ctrl.columns[-2]: drawn_again.append((name, row)))
                patch.setattr(list_ctrl, "SetItemCount", counts_set.append)
            entries[4]["Description"] = "Renamed"  # in view
            entries[5000]["Description"] = "Renamed too"  # far out of view
            gui_env.usbipd.configure(devices=entries)
            await refreshed(window)
            await until(lambda: usb_list.shown(2).Description == "Renamed")
        assert (drawn_again, counts_set) == ([("bound", 2)], [])
        assert [d.Description for d in usb_list.selected_rows()] == ["Device 6"]

        # A device before the selected one goes: the selection moves with its device.
        gui_env.usbipd.configure(devices=entries[1:])
        await refreshed(window)
        await until(lambda: usb_list.GetItemCount() == count // 2 - 1)
        assert usb_list.GetFirstSelected() == 2 and [d.Description for d in usb_list.selected_rows()] == ["Device 6"]
        # The selected device goes: nothing is selected.
        gui_env.usbipd.configure(devices=entries[7:])
        await refreshed(window)
        await until(lambda: usb_list.GetItemCount() == count // 2 - 4)
        assert usb_list.GetFirstSelected() == -1 and usb_list.selected_rows() == []

    run_scenario(wx_app, scenario)


def test_rows_out_of_view_are_brought_into_view_by_the_arrow_keys_and_when_new(wx_app, gui_env):
    entries = [usb_entry(f"1-{n:03}", f"USB\\VID_1111&PID_2222\\N{n}", f"Gadget {n}") for n in range(40)]
    gui_env.usbipd.configure(devices=entries)

    def in_view(list_ctrl, row):
        first, last = list_ctrl.rows_window.GetVisibleLinesRange()
        return first <= row <= last

    async def scenario(window):
        usb_list = window.usb_list
        await refreshed(window)
        await until(lambda: usb_list.GetItemCount() == 40)
        await real_click(cell_centre(usb_list, 0, 1))
        keys = wx.UIActionSimulator()
        for _ in range(15):
            keys.Char(wx.WXK_DOWN)
            await settle(0.05)
        await until(lambda: [d.BusId for d in usb_list.selected_rows()] == ["1-015"])
        await until(lambda: in_view(usb_list, 15) and not in_view(usb_list, 0))

        usb_list.scroll_into_view(0)
        gui_env.usbipd.configure(devices=[*entries, usb_entry("9-9", "USB\\VID_1111&PID_2222\\NEW", "New one")])
        await refreshed(window)
        await until(lambda: usb_list.GetItemCount() == 41)
        assert usb_list.GetItemBackgroundColour(40) == widgets.HIGHLIGHT_COLOUR
        await until(lambda: in_view(usb_list, 40))
        await screenshot(window, "main_window_new_device_in_view")

    run_scenario(wx_app, scenario)


async def press_keys(*keys):
    """Type `keys` by real X input into the window that has the keyboard."""
    simulator = wx.UIActionSimulator()
    for key in keys:
        simulator.Char(key)
        await settle(0.1)


def rows_on_screen(list_ctrl, first, last):
    """The screen rectangle of the rows `first` to `last` as the list draws them now."""
    window = list_ctrl.rows_window
    top = window.CalcScrolledPosition(0, window.GetLineY(first))[1]
    bottom = window.CalcScrolledPosition(0, window.GetLineY(last) + window.GetLineHeight())[1]
    origin = window.ClientToScreen(wx.Point(0, top))
    return wx.Rect(origin.x, origin.y, window.GetClientSize().width, bottom - top)


@pytest.mark.parametrize("before, after", [(60, 20), (60, 0), (10_000, 50), (30, 3)])
def test_a_list_that_shrinks_while_scrolled_shows_its_rows_and_acts_on_the_row_in_view(wx_app, gui_env, monkeypatch, before, after):
    entries = [usb_entry(f"1-{n:05}", f"USB\\VID_1111&PID_2222\\N{n}", f"Gadget {n}") for n in range(before)]
    errors = []
    monkeypatch.setattr("sys.excepthook", lambda *error: errors.append(error))

    async def scroll_to(usb_list, where):
        """Select a row as a user would, leaving the view at the top, the middle or the end."""
        usb_list.scroll_into_view(0)  # the refresh that filled the list brought its new devices into view
        await settle()
        await real_click(cell_centre(usb_list, 0, 1))
        await until(lambda: usb_list.selected_rows() == [usb_list.shown(0)], "the first row not selected")
        if where == "end":
            await press_keys(wx.WXK_END)
        elif where == "middle":
            usb_list.scroll_into_view(before // 2)
            await settle()
            await real_click(cell_centre(usb_list, before // 2, 1))
        await until(lambda: usb_list.selected_rows(), "nothing selected")

    async def shrink(window, where):
        usb_list = window.usb_list
        gui_env.usbipd.configure(devices=entries)
        await refreshed(window)
        await until(lambda: usb_list.GetItemCount() == before)
        await scroll_to(usb_list, where)
        gui_env.usbipd.configure(devices=entries[:after])
        await real_click(button_centre(window.buttons["Refresh"]))
        await until(lambda: usb_list.GetItemCount() == after and not window.refreshing)
        await settle()
        rows = usb_list.rows_window
        unit = rows.GetScrollPixelsPerUnit()[1] or 1
        end = max(0, after * rows.GetLineHeight() - rows.GetClientSize().height)
        assert rows.GetViewStart()[1] * unit <= end + rows.GetLineHeight(), (where, rows.GetViewStart())
        commands = len(usbipd_commands(gui_env))
        if after == 0:
            await real_click(rows.ClientToScreen(wx.Point(40, rows.GetLineHeight() // 2)))
            await real_click(button_centre(window.buttons["Attach ↓"]))
            await settle(0.3)
            assert usbipd_commands(gui_env)[commands:] == []
            return
        first, last = rows.GetVisibleLinesRange()
        rows_that_fit = rows.GetClientSize().height // rows.GetLineHeight()
        assert 0 <= first <= last <= after - 1, (where, first, last)
        assert last == after - 1 or last - first + 1 >= rows_that_fit, (where, first, last)
        picture = f"main_window_shrink_{before}_to_{after}_from_{where}"
        await screenshot(window, picture, rows_on_screen(usb_list, first, last))  # the rows in view are drawn
        # The top row in view, clicked, is the one that Attach acts on.
        seen = usb_list.shown(first)
        await real_click(cell_centre(usb_list, first, 1))
        await until(lambda: usb_list.selected_rows() == [seen], lambda: usb_list.selected_rows())
        await real_click(button_centre(window.buttons["Attach ↓"]))
        await until(lambda: device(gui_env, seen.BusId)["ClientIPAddress"])
        assert usbipd_commands(gui_env)[commands:] == [("bind", f"--busid={seen.BusId}"), ("attach", "--wsl", f"--busid={seen.BusId}")]

    async def scenario(window):
        for where in ("top", "middle", "end"):
            await shrink(window, where)
        await screenshot(window, f"main_window_shrink_{before}_to_{after}")

    run_scenario(wx_app, scenario)
    assert errors == []


def test_megabyte_texts_show_as_a_bounded_prefix_while_the_device_keeps_them_whole(wx_app, gui_env):
    long_text = "\tSensor\n" + "x" * (1 << 20)  # escaped, the control characters grow
    entries = [usb_entry(f"1-{n:02}", f"USB\\VID_1111&PID_2222\\N{n}", f"{n}{long_text}") for n in range(20)]
    long_bus_id = "9-" + "9" * 100_000
    entries.append(usb_entry(long_bus_id, OTHER, "Long bus id"))
    gui_env.usbipd.configure(devices=entries)

    async def scenario(window):
        usb_list = window.usb_list
        await refreshed(window)
        await until(lambda: usb_list.GetItemCount() == 21)
        for row, entry in enumerate(entries):
            bus_id, description = usb_list.GetItem(row, 0).GetText(), usb_list.GetItem(row, 1).GetText()
            assert len(bus_id) <= widgets.CELL_CHARS and len(description) <= widgets.CELL_CHARS
            assert entry["BusId"].startswith(bus_id)
            assert description.startswith(f"{row}\\tSensor\\nxxx" if row < 20 else "Long bus id")
        assert [d.Description for d in usb_list.devices] == [e["Description"] for e in entries]
        await screenshot(window, "main_window_1mb_descriptions")
        # Attach: the whole bus id reaches usbipd, a prefix of the description the status bar.
        await real_click(cell_centre(usb_list, 0, 1))
        await until(lambda: usb_list.selected_rows() == [usb_list.devices[0]])
        await real_click(button_centre(window.buttons["Attach ↓"]))
        await until(lambda: device(gui_env, "1-00")["ClientIPAddress"])
        await until(lambda: app.status_text().startswith("  Attached: 0\tSensor"), app.status_text)
        assert len(app.status_text()) <= app.STATUS_CHARS
        await refreshed(window)
        select(window.usb_list, 19)  # the last row, once the attached device has left the list
        await real_click(button_centre(window.buttons["Attach ↓"]))
        await until(lambda: device(gui_env, long_bus_id)["ClientIPAddress"])

    run_scenario(wx_app, scenario)


def test_a_refresh_of_new_devices_works_out_once_whether_the_list_is_seen(wx_app, gui_env, monkeypatch):
    count = 500
    entries = [usb_entry(f"1-{n:04}", f"USB\\VID_1111&PID_2222\\N{n}", f"Gadget {n}", client="172.20.0.2" if n % 2 else None) for n in range(count)]
    gui_env.usbipd.configure(devices=entries)
    looks = []
    is_visible = widgets.ListCtrl.is_visible
    monkeypatch.setattr(widgets.ListCtrl, "is_visible", lambda self: looks.append(self) or is_visible(self))
    # The refresh gives the loop a turn between any two rows, as a loaded machine makes it do.
    monkeypatch.setattr(aio.Pace, "STRETCH", 0)

    async def scenario(window):
        await refreshed(window)
        lists = window.usb_list, window.forwarded_list
        await until(lambda: [list_ctrl.GetItemCount() for list_ctrl in lists] == [count // 2] * 2)
        for entry in entries:
            entry["InstanceId"] += "-again"  # every device new
        gui_env.usbipd.configure(devices=entries)
        looks.clear()
        await refreshed(window)
        yellow = [sum(list_ctrl.GetItemBackgroundColour(row) == widgets.HIGHLIGHT_COLOUR for row in range(count // 2)) for list_ctrl in lists]
        await until(lambda: all(list_ctrl.GetItemBackgroundColour(row) != widgets.HIGHLIGHT_COLOUR for list_ctrl in lists for row in range(count // 2)))
        return yellow, len(looks)

    yellow, looks_taken = run_scenario(wx_app, scenario)
    assert yellow == [count // 2] * 2
    assert looks_taken <= 2  # once per list, however many rows are new
