"""Failures the user meets in the main window: each reaches the log and the user is told; the action still completes."""

import logging
import sys
import traceback

import pytest
import wx
from conftest import usb_entry
from gui_session import (
    cell_centre,
    choose_menu,
    click,
    find_button,
    open_dialog,
    real_click,
    refreshed,
    run_scenario,
    select,
    settle,
    until,
)
from test_main_window import FTDI, KEYBOARD, right_click_and_pick
from test_window_keyboard import press

from portwick import actions, app, dialogs, usbipd


@pytest.fixture
def errors_reported(monkeypatch):
    """Errors that escape handlers and tasks go where the running application sends them."""
    monkeypatch.setattr(sys, "excepthook", sys.excepthook)
    app.report_unexpected_errors()
    assert sys.excepthook is app.report_unexpected


def unexpected(caplog):
    return [r for r in caplog.records if r.getMessage() == "Unexpected error" and r.levelno == logging.ERROR]


@pytest.mark.parametrize(
    "opens, status",
    [
        (True, ""),
        (False, f"  Could not open {actions.HOME_PAGE} in a web browser"),
        (RuntimeError("no browser\nat all"), "  Unexpected error (RuntimeError: no browser\\nat all); details in the log"),
    ],
)
def test_about_opens_the_home_page_and_its_failures_are_told(wx_app, gui_env, errors_reported, monkeypatch, opens, status):
    opened = []

    def launch(url, flags=0):
        opened.append((url, flags))
        if isinstance(opens, Exception):
            raise opens
        return opens

    monkeypatch.setattr(wx, "LaunchDefaultBrowser", launch)

    async def scenario(window):
        choose_menu(window, window.menu_items["&About"])
        await until(lambda: opened)
        await settle(0.1)
        return app.status_text()

    assert run_scenario(wx_app, scenario) == status
    assert opened == [(actions.HOME_PAGE, 1)]  # a new browser window
    records = unexpected(gui_env.caplog)
    if isinstance(opens, Exception):
        assert len(records) == 1 and records[0].exc_info[1] is opens
    else:
        assert records == []


def test_an_error_that_ends_an_action_task_reaches_the_log_and_the_status_bar(wx_app, gui_env, errors_reported, monkeypatch):
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI)])

    async def attach(device):
        raise OSError(5, "Input/output error")

    monkeypatch.setattr(usbipd, "attach_usbip", attach)

    async def scenario(window):
        await refreshed(window)
        select(window.usb_list, 0)
        click(window.buttons["Attach ↓"])
        await until(lambda: unexpected(gui_env.caplog))
        return app.status_text()

    status = run_scenario(wx_app, scenario)
    assert status == "  Unexpected error (OSError: [Errno 5] Input/output error); details in the log"
    record = unexpected(gui_env.caplog)[0]
    assert [frame.name for frame in traceback.extract_tb(record.exc_info[2])][-2:] == ["attach", "attach"]


BROKEN_SETTINGS_FILES = [
    "a folder where the file should be",
    "a file where the folder should be",
    "a folder put where the file was, after it was read",  # the temporary file fails to take its place
]


@pytest.mark.parametrize("broken", BROKEN_SETTINGS_FILES)
def test_settings_that_cannot_be_saved_stay_in_force_and_the_user_is_told_once(wx_app, gui_env, tmp_path, monkeypatch, broken):
    from portwick import main_window

    config = gui_env.config
    if broken == "a folder where the file should be":
        config.mkdir()
    elif broken == "a file where the folder should be":
        (tmp_path / "data").write_text("not a folder")
        config = tmp_path / "data" / "config.json"
        monkeypatch.setattr(main_window.Portwick, "config_file", str(config))
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI), usb_entry("2-2", KEYBOARD, "Keyboard")])

    async def scenario(window):
        await refreshed(window)
        if broken == "a folder put where the file was, after it was read":
            config.mkdir()
        # Hide, from the row's own menu: the list is refreshed without the device.
        await right_click_and_pick(window.usb_list, cell_centre(window.usb_list, 0, 1), 5)
        assert window.context_menu[5] == "Hide"
        await until(lambda: [d.BusId for d in window.usb_list.devices] == ["2-2"], lambda: window.usb_list.devices)
        assert "  Settings could not be saved (" in app.status_text(app.NOTICE_FIELD)  # after why they were not read, if they were not

        # The first close: the notice (no tray here: the window is minimised).
        window.Close()
        assert window.informed_about_tray

        # Settings: Close takes the change and ends the dialog; Escape ends it too.
        window.bg_af(window.show_settings())
        dialog = await until(lambda: open_dialog(dialogs.SettingsWindow))
        dialog.close_to_tray.SetValue(False)
        close = find_button(dialog.GetChildren()[0], "Close")
        await real_click(close.ClientToScreen(wx.Point(close.GetSize().width // 2, close.GetSize().height // 2)))
        await until(lambda: not open_dialog(dialogs.SettingsWindow))
        await until(window.IsEnabled)
        assert window.close_to_tray is False

        window.bg_af(window.show_settings())
        dialog = await until(lambda: open_dialog(dialogs.SettingsWindow))
        await settle(0.3)
        await press(wx.WXK_ESCAPE)
        await until(lambda: not open_dialog(dialogs.SettingsWindow))
        await until(window.IsEnabled)
        return app.status_text(app.NOTICE_FIELD)

    status = run_scenario(wx_app, scenario)
    assert gui_env.boxes == [
        ("Minimising to task bar", "This will stay running in background, minimised.\nCan be restored from the task bar and exited from the File menu.")
    ]
    failures = [r for r in gui_env.caplog.records if r.getMessage().startswith("Settings could not be saved to ")]
    assert len(failures) == 1 and failures[0].levelno == logging.ERROR  # the reason, logged once
    assert str(config) in failures[0].getMessage() and ".tmp" not in failures[0].getMessage()
    assert "  Settings could not be saved (" in status
    assert not config.is_file()


def status_fields(window):
    bar = window.GetStatusBar()
    return [bar.GetStatusText(field) for field in range(bar.GetFieldsCount())]


def test_a_failed_save_stays_in_the_status_bar_until_a_save_works(wx_app, gui_env):
    gui_env.config.mkdir()  # a folder where the file should be
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI)])

    async def scenario(window):
        await refreshed(window)
        window.save_config()
        failed = status_fields(window)
        select(window.usb_list, 0)
        click(window.buttons["Attach ↓"])  # a passing message of its own
        await until(lambda: status_fields(window)[0].startswith("  Attached: "), lambda: status_fields(window))
        after_attach = status_fields(window)
        gui_env.config.rmdir()
        window.save_config()
        return failed, after_attach, status_fields(window)

    failed, after_attach, saved = run_scenario(wx_app, scenario)
    not_read = f"  Settings could not be read (Not a regular file of this user: {gui_env.config})"
    told = f"  Settings could not be saved (Is a directory: {gui_env.config})"
    assert failed[1] == after_attach[1] == f"{not_read}; {told}"
    assert saved == [after_attach[0]]  # the notice went with the save that worked, the passing message stays


def test_without_usbipd_the_status_bar_says_why_the_lists_are_empty_until_it_is_there(wx_app, gui_env, monkeypatch, tmp_path):
    gui_env.usbipd.configure(devices=[usb_entry("2-1", FTDI)])
    monkeypatch.setattr(usbipd, "USBIPD", str(tmp_path / "no-usbipd"))

    async def scenario(window):
        await refreshed(window)
        missing = app.status_text(), window.usb_list.GetItemCount()
        monkeypatch.setattr(usbipd, "USBIPD", "usbipd")  # installed meanwhile
        await refreshed(window)
        return missing, (app.status_text(), window.usb_list.GetItemCount())

    assert run_scenario(wx_app, scenario) == (("  " + usbipd.USBIPD_MISSING, 0), ("", 1))
