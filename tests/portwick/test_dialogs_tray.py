"""The dialogs and the tray icon, driven on the application's own loop; the tray in a real tray host."""

import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest
import wx
import wx.adv
from conftest import REPO_ROOT, usb_entry
from product_session import TITLE, WindowSession, wait_until
from gui_session import (
    choose_menu,
    click,
    find_button,
    open_dialog,
    open_menu_shortcuts,
    pick_from_popup,
    real_click,
    refreshed,
    run_scenario,
    screenshot,
    select,
    settle,
    start_tray_host,
    tray_icons,
    until,
    write_config,
)
from test_main_window import FTDI

from portwick import aio, app, autostart, dialogs, main_window, udev, win_usb_inspect
from portwick.win_usb_inspect.winusbclasses import USBDEVICEINFO


def dialog_titled(title):
    return next((w for w in wx.GetTopLevelWindows() if isinstance(w, wx.Dialog) and w.IsShown() and w.GetTitle() == title), None)


def stored(env):
    return json.loads(env.config.read_text())


@pytest.mark.parametrize(
    "choice, profile",
    [
        ("Device", [None, "USB Serial Device (COM3)", FTDI, True]),
        ("Port", ["2-1", None, None, True]),
        ("Both", ["2-1", "USB Serial Device (COM3)", FTDI, True]),
        ("close box", None),
    ],
)
def test_auto_attach_dialog_stores_the_chosen_profile(wx_app, gui_env, choice, profile):
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI)])

    async def scenario(window):
        await refreshed(window)
        select(window.usb_list, 0)
        click(window.buttons["Auto-Attach"])
        dialog = await until(lambda: dialog_titled("New Auto-Attach Profile"))
        if choice == "Both":
            await screenshot(dialog, "auto_attach_dialog")
        if choice == "close box":
            dialog.Close()
        else:
            click(find_button(dialog, choice))
        await until(lambda: not dialog_titled("New Auto-Attach Profile"))
        await until(lambda: 3 in gui_env.refreshes)

    run_scenario(wx_app, scenario)
    profiles = stored(gui_env)["pinned_profiles"] if gui_env.config.exists() else []
    assert profiles == ([] if profile is None else [profile])


def test_rename_keeps_the_label_in_the_settings_and_reset_removes_it(wx_app, gui_env, monkeypatch):
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI)])
    details = {FTDI: USBDEVICEINFO(Manufacturer="FTDI", Product="FT232R & co")}
    monkeypatch.setattr(win_usb_inspect, "InspectUsbDevices", lambda: (details, []))
    write_config(gui_env.config, pinned_profiles=[[None, None, FTDI, False], ["9-9", None, None, True]])

    async def rename(window, action):
        select(window.usb_list, 0)
        click(window.buttons["Rename"])
        dialog = await until(lambda: open_dialog(dialogs.RenameDialog))
        await action(dialog)
        await until(lambda: not open_dialog(dialogs.RenameDialog))
        await refreshed(window)

    async def scenario(window):
        await refreshed(window)

        async def take_details(dialog):
            # The refresh named the generic device after its own strings; the driver's name is one click away.
            assert dialog.field.GetValue() == "FTDI FT232R & co"
            click(find_button(dialog, "USB Serial Device (COM3)"))
            await until(lambda: dialog.field.GetValue() == "USB Serial Device (COM3)")
            click(find_button(dialog, "FTDI FT232R & co"))
            await until(lambda: dialog.field.GetValue() == "FTDI FT232R & co")
            dialog.field.SetValue(" Bench & Sensor")
            await screenshot(dialog, "rename_dialog")
            click(dialog.FindWindow(wx.ID_OK))

        await rename(window, take_details)
        assert [d.Description for d in window.usb_list.devices] == [" Bench & Sensor"]
        assert stored(gui_env)["name_mapping"] == {FTDI: " Bench & Sensor"}  # as typed

        async def reset(dialog):
            assert dialog.field.GetValue() == " Bench & Sensor"  # the label, as stored
            click(find_button(dialog, "Reset"))

        await rename(window, reset)
        assert [d.Description for d in window.usb_list.devices] == ["FTDI FT232R & co"]

    run_scenario(wx_app, scenario)
    settings = stored(gui_env)
    assert settings["name_mapping"] == {}
    # The profile of that device took the label (enabled or not) and keeps it after the reset.
    assert settings["pinned_profiles"] == [[None, " Bench & Sensor", FTDI, False], ["9-9", None, None, True]]


def test_on_connect_dialog_shows_the_rules_read_back_and_saves_a_command(wx_app, gui_env):
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI, guid="g", client="172.20.0.2"), usb_entry("2-2", "ROOT\\HUB", "Hub", guid="g", client="172.20.0.2")])

    async def open_for(window, row):
        select(window.forwarded_list, row)
        aio.start_coroutine(window.set_on_connect_command(), window)

    async def scenario(window):
        await refreshed(window)
        select(window.forwarded_list, 0)  # rows in bus id order
        await window.grant_permissions()  # writes the device's permission rule
        assert ("WSL: Grant User Permissions", "WSL udev user permissions rule added for VID:0403 PID:6001.") in gui_env.boxes

        await open_for(window, 0)
        dialog = await until(lambda: open_dialog(dialogs.OnConnectDialog))
        await until(lambda: dialog.permissions.GetValue())  # read back while the dialog is open
        assert dialog.field.GetValue() == ""
        await screenshot(dialog, "on_connect_dialog")
        dialog.field.SetValue("  /usr/local/bin/plugged  ")
        click(dialog.ok)
        await until(lambda: not open_dialog(dialogs.OnConnectDialog))
        await until(lambda: ("Success", "Udev rule updated for VID:0403 PID:6001") in gui_env.boxes)

        await open_for(window, 1)  # the hub has no VID, PID and serial number
        await until(lambda: ("WSL: Set On-Connect Command", "ERROR: Failed to add udev rule.") in gui_env.boxes)
        assert not open_dialog(dialogs.OnConnectDialog)

    run_scenario(wx_app, scenario)
    rules = gui_env.wsl.rules()
    assert any('RUN+="/usr/local/bin/plugged"' in line for line in rules)
    assert any('MODE="0666"' in line for line in rules)


# A command written into the rules by hand, in Latin-1: its bytes are not UTF-8.
HAND_WRITTEN_COMMAND = b"/opt/h\xe9llo --tag \xff"


@pytest.mark.parametrize("permissions", [True, False], ids=["unedited", "permissions_cleared"])
def test_on_connect_dialog_writes_back_a_command_that_is_not_utf8_byte_for_byte(wx_app, gui_env, permissions):
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI, guid="g", client="172.20.0.2")])
    command = HAND_WRITTEN_COMMAND.decode("utf-8", "surrogateescape")

    def rules(permissions):
        lines = udev.device_rules("0403", "6001", "A12345", "USB Serial Device (COM3)", permissions, command)
        return "".join(line + "\n" for line in lines).encode("utf-8", "surrogateescape")

    gui_env.wsl.rules_file.parent.mkdir(parents=True)
    gui_env.wsl.rules_file.write_bytes(rules(True))

    async def scenario(window):
        await refreshed(window)
        select(window.forwarded_list, 0)
        aio.start_coroutine(window.set_on_connect_command(), window)
        dialog = await until(lambda: open_dialog(dialogs.OnConnectDialog))
        await until(lambda: dialog.field.GetValue(), "the rules were not read back")
        assert dialog.field.GetValue() == "/opt/h\ufffdllo --tag \ufffd" and dialog.permissions.GetValue()
        dialog.permissions.SetValue(permissions)
        click(dialog.ok)
        await until(lambda: ("Success", "Udev rule updated for VID:0403 PID:6001") in gui_env.boxes)

    run_scenario(wx_app, scenario)
    written = gui_env.wsl.rules_file.read_bytes()
    assert written == rules(permissions) and written.count(HAND_WRITTEN_COMMAND) == 2


def test_settings_toggle_start_at_login_and_the_close_box_discards(wx_app, gui_env, monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "executable", "/opt/portwick/portwick")  # as the product runs
    entry = pathlib.Path(autostart.autostart_file())
    config_home = os.environ["XDG_CONFIG_HOME"]

    async def settings_dialog(window):
        choose_menu(window, window.menu_items["&Settings"])
        return await until(lambda: open_dialog(dialogs.SettingsWindow))

    async def scenario(window):
        dialog = await settings_dialog(window)
        assert (dialog.close_to_tray.GetValue(), dialog.auto_start.GetValue()) == (True, False)
        dialog.auto_start.SetValue(True)
        await screenshot(dialog, "settings_dialog")
        click(find_button(dialog.GetChildren()[0], "Close"))
        await until(lambda: not open_dialog(dialogs.SettingsWindow))
        assert 'Exec="/opt/portwick/portwick" --minimised' in entry.read_text()
        assert stored(gui_env)["auto_start_at_boot"] is True

        dialog = await settings_dialog(window)
        dialog.close_to_tray.SetValue(False)
        dialog.Close()  # the title bar's close box: nothing changes
        await until(lambda: not open_dialog(dialogs.SettingsWindow))
        assert window.close_to_tray is True

        # The entry cannot be written: the dialog stays open and nothing is saved.
        monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "blocked"))
        (tmp_path / "blocked").write_text("a file where a folder should be")
        dialog = await settings_dialog(window)
        dialog.auto_start.SetValue(False)
        dialog.close_to_tray.SetValue(False)
        click(find_button(dialog.GetChildren()[0], "Close"))
        await settle(0.3)
        assert open_dialog(dialogs.SettingsWindow) is dialog
        assert window.auto_start_at_boot is True and stored(gui_env)["close_to_tray"] is True
        dialog.Close()

        dialog = await settings_dialog(window)
        dialog.auto_start.SetValue(False)
        monkeypatch.setenv("XDG_CONFIG_HOME", config_home)
        click(find_button(dialog.GetChildren()[0], "Close"))
        await until(lambda: not open_dialog(dialogs.SettingsWindow))

    run_scenario(wx_app, scenario)
    assert not entry.exists()
    assert stored(gui_env)["auto_start_at_boot"] is False


@pytest.fixture
def tray_host():
    host = start_tray_host()
    if host is None:
        pytest.skip("no tray host (trayer) installed")
    yield host
    host.kill()
    host.wait()


TRAY_NOTICE = ("Minimising to tray", "This will stay running in background.\nCan be restored/exited from system tray icon.")
TASK_BAR_NOTICE = (
    "Minimising to task bar",
    "This will stay running in background, minimised.\nCan be restored from the task bar and exited from the File menu.",
)


def icon_centre(icon):
    return icon.GetPosition() + wx.Point(icon.width // 2, icon.height // 2)


def test_close_hides_to_the_tray_and_the_tray_restores_and_exits(wx_app, gui_env, tray_host):
    async def scenario(window):
        centre = icon_centre((await until(tray_icons, "no icon in the tray host"))[0])

        window.Close()
        assert gui_env.boxes == [TRAY_NOTICE] and not window.IsShown()
        assert stored(gui_env)["informed_about_tray"] is True
        await real_click(centre)  # left button: restore
        await until(window.IsShown)

        window.Close()  # the notice comes once
        assert gui_env.boxes == [TRAY_NOTICE] and not window.IsShown()
        shortcuts = []
        pick_from_popup(0, look=lambda: shortcuts.append(open_menu_shortcuts()))  # "Restore"
        await real_click(centre, wx.MOUSE_BTN_RIGHT)
        await until(window.IsShown)
        assert shortcuts == [{"Restore": 0, "Exit": 0}]  # no shortcut shown that the tray's menu does not have

        pick_from_popup(1)  # "Exit": a forced close ends the window and the main loop
        await real_click(centre, wx.MOUSE_BTN_RIGHT)
        await until(lambda: not window)
        return True

    assert run_scenario(wx_app, scenario)


@pytest.mark.parametrize("way", ["second start", "tray icon"])
def test_a_show_asked_for_while_the_notice_is_open_stands(wx_app, gui_env, tray_host, monkeypatch, way):
    def message_box(message, caption, style, parent=None):
        gui_env.boxes.append((caption, message))
        if way == "second start":
            app.windows_events_callback("show")  # what a second start runs while a box holds the loop
        else:
            app.gui.tray.restore()
        return wx.OK

    monkeypatch.setattr(app, "message_box", message_box)

    async def scenario(window):
        await until(tray_icons, "no icon in the tray host")
        window.Close()
        assert gui_env.boxes == [TRAY_NOTICE]
        assert window.IsShown()
        window.Close()  # asked for last, with no notice to wait for
        assert not window.IsShown()

    run_scenario(wx_app, scenario)


def iconize_requests(monkeypatch):
    """What the window asked the window manager for: True to minimise, False to restore (the test display has none)."""
    requests = []
    iconize = main_window.Portwick.Iconize
    monkeypatch.setattr(main_window.Portwick, "Iconize", lambda self, iconize_it=True: requests.append(iconize_it) or iconize(self, iconize_it))
    return requests


def test_without_an_icon_nothing_shows_in_the_tray_and_closing_minimises(wx_app, gui_env, tray_host, monkeypatch, tmp_path):
    monkeypatch.setattr(app, "get_resource", lambda name: str(tmp_path / name))  # no artwork at all
    requests = iconize_requests(monkeypatch)

    async def scenario(window):
        assert window.icon is None and window.busy_animation is None
        window.Close()
        assert gui_env.boxes == [TASK_BAR_NOTICE]
        assert window.IsShown() and requests == [True]  # minimised: nothing in the tray could bring it back
        await settle(0.5)
        return tray_icons()

    assert run_scenario(wx_app, scenario) == []


def test_without_a_tray_host_closing_minimises_until_a_tray_host_starts(wx_app, gui_env, monkeypatch):
    requests = iconize_requests(monkeypatch)

    async def scenario(window):
        assert not wx.adv.TaskBarIcon.IsAvailable()
        window.Close()
        assert gui_env.boxes == [TASK_BAR_NOTICE]
        choose_menu(window, window.menu_items["Mi&nimise"])
        await until(lambda: requests == [True, True])
        assert window.IsShown()
        host = start_tray_host()
        try:
            await until(tray_icons, "the icon never came to the tray host that started later")
            window.Close()
            assert not window.IsShown()  # hidden to the tray now
            await real_click(icon_centre(tray_icons()[0]))
            await until(window.IsShown)
            choose_menu(window, window.menu_items["Mi&nimise"])
            await until(lambda: not window.IsShown())
            assert requests == [True, True]
        finally:
            host.kill()
            host.wait()

    run_scenario(wx_app, scenario)


def test_without_close_to_tray_the_close_box_exits(wx_app, gui_env):
    write_config(gui_env.config, close_to_tray=False)

    async def scenario(window):
        window.Close()
        await until(lambda: not window)
        return True

    assert run_scenario(wx_app, scenario)
    assert gui_env.boxes == []


# Builds the dialogs with buttons and fields of a least size, and prints which
# of their controls got less than their label or text needs.
_MEASURE_DIALOGS = r"""
import asyncio, json, types, wx
from portwick import device_manager, dialogs
app = wx.App(False)
device_manager.inspect_usb_devices = lambda: {}
frame = wx.Frame(None)
frame.name_mapping = {}
device = types.SimpleNamespace(BusId="2-1", InstanceId="USB\\VID_0403&PID_6001\\A1", Description="Serial jqy",
                               OrigDescription="USB Serial Device")
built = []
async def keep(dialog):
    built.append(dialog)
dialogs._run = keep
asyncio.run(dialogs.popup_auto_attach(frame, "2-1", "Serial jqy", device.InstanceId, None))
built += [dialogs.RenameDialog(frame, device), dialogs.OnConnectDialog(frame, device, "0403", "6001")]
cut = []
for dialog in built:
    for control in dialog.GetChildren():
        size = control.GetSize()
        if isinstance(control, wx.Button):
            best = control.GetBestSize()
            if size.width < best.width or size.height < best.height:
                cut.append([dialog.GetTitle(), control.GetLabelText(), list(size), list(best)])
        elif isinstance(control, wx.TextCtrl) and size.height < control.GetCharHeight() + 8:  # a line and a frame
            cut.append([dialog.GetTitle(), "field", list(size), control.GetCharHeight()])
print(json.dumps({"cut": cut, "char_height": frame.GetCharHeight()}))
"""


def test_dialog_buttons_and_fields_grow_with_a_larger_text_size():
    """GNOME's Large Text scales the fonts (GDK_DPI_SCALE), not GDK_SCALE: the least sizes must give way to the labels."""
    measured = {}
    for scale in ("1", "1.5"):
        result = subprocess.run([sys.executable, "-c", _MEASURE_DIALOGS], cwd=REPO_ROOT, env=dict(os.environ, GDK_DPI_SCALE=scale),
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        measured[scale] = json.loads(result.stdout.splitlines()[-1])
    assert measured["1.5"]["char_height"] >= 1.3 * measured["1"]["char_height"]  # the larger text size took effect
    assert measured["1"]["cut"] == [] and measured["1.5"]["cut"] == []


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_the_close_notice_taken_down_by_a_signal_is_not_saved_as_read(signum):
    """The session ends (SIGTERM) or Ctrl+C (SIGINT) while the one-time notice is open: it was not read, it shows next time."""
    with WindowSession([sys.executable, "-m", "portwick"], cwd=REPO_ROOT, window_manager=True) as session:
        session.x("wmctrl", "-c", TITLE)  # the close box: no tray here, so the task bar notice
        wait_until(lambda: "Minimising to task bar" in session.managed_titles(), session.process, session.explain)
        session.process.send_signal(signum)
        assert session.process.wait(timeout=60) == 0, session.explain()
        config = pathlib.Path(session.env["XDG_DATA_HOME"], "portwick", "config.json")
        settings = json.loads(config.read_text()) if config.exists() else {}
    assert settings.get("informed_about_tray") is not True
