"""udev rules written inside WSL, through the `wsl` stand-in with the real sh and sed."""

import asyncio
import logging
import os
import stat

import pytest

from portwick import aio, app, gui, udev, wsl_udev
from portwick.records import Device

FTDI = "USB\\VID_0403&PID_6001\\A12345"
FTDI_MATCH = 'ATTRS{idVendor}=="0403",ATTRS{idProduct}=="6001",ENV{ID_SERIAL_SHORT}=="A12345"'
OTHER_LINE = 'SUBSYSTEM=="tty",ATTRS{idVendor}=="1a86",ATTRS{idProduct}=="7523",ENV{ID_SERIAL_SHORT}=="X1",MODE="0666"'


@pytest.fixture
def boxes(monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    shown = []
    monkeypatch.setattr(app, "gui", None)
    monkeypatch.setattr(wsl_udev, "WSL", "wsl")
    monkeypatch.setattr(app, "message_box", lambda text, caption, style, parent=None: shown.append((caption, text)))
    return shown


def device(description="Lab Sensor (COM3)", instance_id=FTDI):
    return Device("2-1", description, True, False, instance_id, "172.20.0.2", "USB Serial Device (COM3)")


def run(coro):
    """Run `coro` on a fresh loop and let callbacks it queued run too."""

    async def and_settle():
        result = await coro
        await asyncio.sleep(0)
        return result

    return aio.run(and_settle())


def test_granting_twice_leaves_one_pair_of_lines_and_keeps_the_rest(fake_wsl, boxes):
    fake_wsl.rules_file.parent.mkdir(parents=True)
    # Edited by hand: no line break after the last line.
    fake_wsl.rules_file.write_text("\n".join([*udev.ALLOW_ALL_RULES, OTHER_LINE]))

    run(gui.udev_permissive(device()))
    run(gui.udev_permissive(device()))

    assert fake_wsl.rules() == [
        *udev.ALLOW_ALL_RULES,
        OTHER_LINE,
        f'SUBSYSTEM=="usb|hidraw",{FTDI_MATCH},MODE="0666",SYMLINK+="usb/Lab_Sensor_(COM3)"',
        f'SUBSYSTEM=="tty",{FTDI_MATCH},MODE="0666",SYMLINK+="tty/Lab_Sensor_(COM3)"',
    ]
    assert fake_wsl.calls("udevadm") == [["udevadm", "control", "--reload-rules"], ["udevadm", "trigger"]] * 2
    assert boxes == [("WSL: Grant User Permissions", "WSL udev user permissions rule added for VID:0403 PID:6001.")] * 2


def test_allow_all_appends_its_two_lines_on_each_use_to_a_missing_file(fake_wsl, boxes, caplog):
    run(gui.udev_permissive_all())
    run(gui.udev_permissive_all())
    assert fake_wsl.rules() == list(udev.ALLOW_ALL_RULES) * 2
    assert boxes[-1] == ("WSL: Grant User Permissions", "WSL udev user permissions rule added for all usb devices")
    assert "udev all rule added: " + "\n".join(udev.ALLOW_ALL_RULES) in caplog.messages


def test_hostile_label_is_neutralised_and_unusable_labels_refused(fake_wsl, boxes):
    label = "x\" RUN+=\"/bin/sh -c 'touch /pwned'\" $(id) ../..\\\n"
    run(gui.udev_permissive(device(label)))
    link = "x__RUN+___bin_sh_-c__touch__pwned____(id)_.._..__"
    assert fake_wsl.rules() == [
        f'SUBSYSTEM=="usb|hidraw",{FTDI_MATCH},MODE="0666",SYMLINK+="usb/{link}"',
        f'SUBSYSTEM=="tty",{FTDI_MATCH},MODE="0666",SYMLINK+="tty/{link}"',
    ]

    for unusable in ("..", ".hidden", ""):
        before = len(fake_wsl.calls("wsl"))
        run(gui.udev_permissive(device(unusable)))
        assert len(fake_wsl.calls("wsl")) == before  # nothing was run
        caption, text = boxes[-1]
        assert caption == "WSL: Grant User Permissions" and text.startswith("ERROR: Failed to add udev rule.\n\nThe device's label ")


def test_on_connect_command_arrives_as_written_or_is_refused(fake_wsl, boxes, caplog):
    command = "/usr/local/bin/hook --dev '$env{DEVNAME}' %k; `id` & echo $HOME"
    assert run(gui.save_udev_rule_or_report(device(), command, False))
    assert fake_wsl.rules() == [
        f'SUBSYSTEM=="usb|hidraw",{FTDI_MATCH},RUN+="{command}"',
        f'SUBSYSTEM=="tty",{FTDI_MATCH},RUN+="{command}"',
    ]
    assert boxes == [("Success", "Udev rule updated for VID:0403 PID:6001")]

    for hostile in ('hook" RUN+="/bin/evil', "hook\\", "hook\nSUBSYSTEM==\"usb\",RUN+=\"/bin/evil\"", "hook\x1b"):
        calls = len(fake_wsl.calls("wsl"))
        assert not run(gui.save_udev_rule_or_report(device(), hostile, True))
        assert len(fake_wsl.calls("wsl")) == calls
        assert boxes[-1][0] == "Error" and boxes[-1][1].startswith("ERROR: Failed to save udev rule.\n\nThe command may not hold ")
        assert caplog.messages[-1].startswith("Could not save udev rule: ")


def test_saving_neither_permissions_nor_command_removes_the_device_lines(fake_wsl, boxes, caplog):
    run(gui.save_udev_rule(device(), "", False))  # no file yet: nothing to edit, nothing created
    assert not fake_wsl.rules_file.exists()

    run(gui.udev_permissive(device()))
    fake_wsl.rules_file.write_text(fake_wsl.rules_file.read_text() + OTHER_LINE + "\n")
    run(gui.save_udev_rule(device(), "", False))
    assert fake_wsl.rules() == [OTHER_LINE]
    assert "udev rules removed for device VID:0403 PID:6001" in caplog.messages


@pytest.mark.parametrize(
    "operation",
    [
        lambda: gui.udev_permissive_all(),  # appends
        lambda: gui.udev_permissive(device()),  # deletes, then appends
        lambda: gui.save_udev_rule(device(), "", False),  # deletes only
    ],
    ids=["allow all", "grant", "remove"],
)
def test_the_rules_file_is_left_0644_in_a_0755_folder_whatever_the_umask(fake_wsl, boxes, operation):
    before = os.umask(0)
    try:
        run(gui.udev_permissive_all())  # the folder made, and a file written, under umask 000
        fake_wsl.rules_file.chmod(0o666)  # as an earlier version left it
        run(operation())
    finally:
        os.umask(before)
    made = [fake_wsl.root / "etc", fake_wsl.root / "etc" / "udev", fake_wsl.rules_file.parent, fake_wsl.rules_file]
    assert [stat.S_IMODE(path.stat().st_mode) for path in made] == [0o755, 0o755, 0o755, 0o644]


@pytest.mark.parametrize(
    "setup, expected",
    [
        ("command", (True, "/usr/local/bin/hook")),
        ("grant", (True, None)),
        ("tty command only", (False, "/usr/local/bin/hook")),
        ("other device", (False, None)),
        ("missing", (False, None)),
        ("unreadable", (None, None)),
    ],
)
def test_reading_back_the_device_settings(setup, expected, fake_wsl, boxes):
    if setup == "command":
        run(gui.save_udev_rule(device(), "/usr/local/bin/hook", True))
    elif setup == "grant":
        run(gui.udev_permissive(device()))
    elif setup in ("tty command only", "other device"):
        fake_wsl.rules_file.parent.mkdir(parents=True)
        line = f'SUBSYSTEM=="tty",{FTDI_MATCH},RUN+="/usr/local/bin/hook"'
        fake_wsl.rules_file.write_text((OTHER_LINE if setup == "other device" else line) + "\n")
    elif setup == "unreadable":
        fake_wsl.rules_file.mkdir(parents=True)
    assert run(gui.get_existing_udev_rules("0403", "6001", "A12345")) == expected


@pytest.mark.parametrize(
    "other_line",
    [
        b"# a NUL \0 here\n",  # once read as UTF-16 for it
        b"# odd\0\n",
        b'SUBSYSTEM=="usb",ATTRS{product}=="\xff\xfe bytes that are not UTF-8"\n',
    ],
)
def test_read_back_reads_the_rules_file_as_utf8_whatever_else_it_holds(fake_wsl, boxes, other_line):
    fake_wsl.rules_file.parent.mkdir(parents=True)
    line = f'SUBSYSTEM=="tty",{FTDI_MATCH},MODE="0666",RUN+="/usr/local/bin/h\u00e9"\n'.encode()
    fake_wsl.rules_file.write_bytes(other_line + line + other_line)
    assert run(gui.get_existing_udev_rules("0403", "6001", "A12345")) == (True, "/usr/local/bin/h\u00e9")


@pytest.mark.parametrize("data", ["a  b", "$(echo pwned)", "'; echo pwned; '", "`id`", "*", "x\ny", '"', "\\"])
def test_script_and_its_data_reach_sh_without_a_second_parse(fake_wsl, data):
    result = run(gui.run_as_root_in_wsl('printf "%s|" "$0" "$@"', data, "second"))
    assert (result.stdout, result.returncode) == (f"{udev.SCRIPT_NAME}|{data}|second|", 0)


def test_wsl_stand_in_without_exec_parses_the_joined_words_again(fake_wsl):
    joined = aio.run(gui.run(["wsl", "--user", "root", "printf", "%s,", "a  b", "$HOME"]))
    assert joined.stdout == f"a,b,{os.environ['HOME']},"


@pytest.mark.parametrize(
    "label, link",
    [
        ("Capteur \u00e9lan", "Capteur_\u00e9lan"),
        ("\u0414\u0430\u0442\u0447\u0438\u043a 1", "\u0414\u0430\u0442\u0447\u0438\u043a_1"),
        ("\u6e29\u5ea6\u8ba1 (COM3)", "\u6e29\u5ea6\u8ba1_(COM3)"),
        ("e\u0301lan \u0915\u093f", "e\u0301lan_\u0915\u093f"),  # combining marks stay with their letters
        ("a/b\u200bc\u00a0d", "a_b_c_d"),  # a path separator, a format character, a no-break space
        ("x\ud800y\U0001f642\u00bd", "x_y__"),  # not valid Unicode, a symbol, a fraction
        pytest.param("\u00e9" * 200, "\u00e9" * 127, id="cut to the 255 bytes a file name holds"),
    ],
)
def test_link_names_keep_letters_and_digits_of_any_script(label, link):
    assert udev.link_name(label) == link


def test_a_non_ascii_label_reaches_the_rules_file_whole(fake_wsl, boxes):
    run(gui.udev_permissive(device("Capteur \u00e9lan")))
    assert fake_wsl.rules()[1] == f'SUBSYSTEM=="tty",{FTDI_MATCH},MODE="0666",SYMLINK+="tty/Capteur_\u00e9lan"'


def test_a_failed_write_is_reported_as_a_failure(fake_wsl, boxes, caplog):
    fake_wsl.rules_file.mkdir(parents=True)  # a folder where the file should be: sed and printf fail
    run(gui.udev_permissive(device()))
    run(gui.udev_permissive_all())
    assert boxes == [("WSL: Grant User Permissions", "ERROR: Failed to add udev rule.")] * 2
    assert fake_wsl.calls("udevadm") == []
    assert not run(gui.save_udev_rule_or_report(device(), "/bin/hook", True))
    assert boxes[-1] == ("Error", "ERROR: Failed to save udev rule.")


def test_without_wsl_the_operations_log_and_show_no_success(tmp_path, boxes, caplog):
    wsl_udev.WSL = str(tmp_path / "no-wsl")
    run(gui.check_wsl_udev())  # the start-up check goes on
    assert caplog.messages[-1].startswith("Could not check the udev service in WSL: ")
    assert run(gui.get_existing_udev_rules("0403", "6001", "A12345")) == (None, None)
    assert caplog.messages[-1].startswith("Could not read existing udev rules: ")
    with pytest.raises(FileNotFoundError):
        run(gui.udev_permissive(device()))
    assert boxes == []


def test_udev_service_is_started_only_when_not_running(fake_wsl, boxes, caplog):
    run(gui.check_wsl_udev())
    run(gui.check_wsl_udev())
    assert [c[0] for c in fake_wsl.calls() if c[0] != "wsl"] == ["pgrep", "service", "pgrep"]
    udev_lines = [m for m in caplog.messages if m.startswith("udev: ")]
    assert udev_lines == [
        "udev: starting udev,  * Stopping hotplug events dispatcher systemd-udevd,"
        "  * Starting hotplug events dispatcher systemd-udevd",
        "udev: 97",
    ]


def test_wsl_stand_in_answers_the_installers_commands(fake_wsl):
    fake_wsl.configure(distributions=[["Ubuntu-22.04", "Stopped", "1"], ["Debian", "Running", "2"]])

    def wsl(*args):
        result = aio.run(gui.run(["wsl", *args], decode=False))
        return udev.wsl_text(result.stdout).splitlines(), result.returncode

    raw = aio.run(gui.run(["wsl", "--list", "-v"], decode=False)).stdout
    assert b"\0" in raw  # UTF-16LE, as wsl.exe writes it
    assert wsl("--list", "-v") == (
        ["  NAME            STATE           VERSION", "* Ubuntu-22.04    Stopped         1", "  Debian          Running         2"],
        0,
    )
    assert wsl("--set-version", "Ubuntu-22.04", "2")[1] == 0
    assert wsl("--list", "-v")[0][1].endswith(" 2")
    assert wsl("--set-version", "Nope", "2")[1] == 1
    assert wsl("--", "/bin/uname", "-r") == (["5.15.167.4-microsoft-standard-WSL2"], 0)
    assert wsl("--shutdown")[1] == 0 and wsl("--update")[1] == 0
    assert [c[1] for c in fake_wsl.calls("wsl")] == ["--list", "--list", "--set-version", "--list", "--set-version", "--", "--shutdown", "--update"]


@pytest.mark.parametrize(
    "raw, text",
    [
        ("Debian\r\n".encode("utf-16-le"), "Debian\r\n"),
        ("\ufeffDebian".encode("utf-16-le"), "Debian"),
        ("caf\u00e9\n".encode("utf-8"), "caf\u00e9\n"),
    ],
)
def test_wsl_text_decodes_utf16_when_nul_bytes_show_it(raw, text):
    assert udev.wsl_text(raw) == text


@pytest.mark.parametrize(
    "label, reason",
    [
        ("", "The device's label is empty, and its links in /dev are named after it. Rename the device first."),
        (None, "The device's label is empty, and its links in /dev are named after it. Rename the device first."),
        (".hidden", 'The device\'s label ".hidden" begins with ".", which would hide its links in /dev. Rename the device first.'),
        ("..", 'The device\'s label ".." begins with ".", which would hide its links in /dev. Rename the device first.'),
    ],
)
def test_a_label_that_cannot_name_the_links_says_why(fake_wsl, boxes, label, reason):
    run(gui.udev_permissive(device(label)))
    assert not run(gui.save_udev_rule_or_report(device(label), "", True))
    assert boxes == [
        ("WSL: Grant User Permissions", f"ERROR: Failed to add udev rule.\n\n{reason}"),
        ("Error", f"ERROR: Failed to save udev rule.\n\n{reason}"),
    ]
    assert not fake_wsl.rules_file.exists()  # nothing was run
