"""The settings file and the autostart entry."""

import json
import logging
import os
import stat
import subprocess
import sys
import time

import pytest
from conftest import REPO_ROOT

from portwick import autostart, gui, settings
from portwick.records import Profile

FTDI = "USB\\VID_0403&PID_6001\\A12345"


class State:
    """Holds the settings the way the main window does."""

    def __init__(self):
        settings.apply_defaults(self)


@pytest.fixture
def config(tmp_path):
    return tmp_path / "data" / "config.json"


def loaded(path):
    state = State()
    complete = settings.load_config(state, str(path))
    return state, complete


def test_saved_file_is_exact_and_loads_back(config):
    state = State()
    state.pinned_profiles = [Profile("2-1"), Profile(None, "re:USB.*Storage", None, False), Profile(None, None, FTDI)]
    state.name_mapping = {FTDI: "Caf\u00e9 sensor"}
    state.hidden_devices = ["USB\\VID_1111&PID_2222\\X", "USB\\VID_1111&PID_2222\\Y"]
    state.informed_about_tray = True
    state.first_run = True  # whatever it was, the file gets this version
    settings.save_config(state, str(config))

    expected = (
        "{\n"
        '    "auto_start_at_boot": false,\n'
        '    "close_to_tray": true,\n'
        f'    "first_run": "{gui.__version__}",\n'
        '    "hidden_devices": [\n'
        '        "USB\\\\VID_1111&PID_2222\\\\X",\n'
        '        "USB\\\\VID_1111&PID_2222\\\\Y"\n'
        "    ],\n"
        '    "informed_about_tray": true,\n'
        '    "name_mapping": {\n'
        '        "USB\\\\VID_0403&PID_6001\\\\A12345": "Caf\\u00e9 sensor"\n'
        "    },\n"
        '    "pinned_profiles": [\n'
        "        [\n"
        '            "2-1",\n'
        "            null,\n"
        "            null,\n"
        "            true\n"
        "        ],\n"
        "        [\n"
        "            null,\n"
        '            "re:USB.*Storage",\n'
        "            null,\n"
        "            false\n"
        "        ],\n"
        "        [\n"
        "            null,\n"
        "            null,\n"
        '            "USB\\\\VID_0403&PID_6001\\\\A12345",\n'
        "            true\n"
        "        ]\n"
        "    ]\n"
        "}"
    )
    assert config.read_bytes() == expected.encode("ascii")
    assert [p.name for p in config.parent.iterdir()] == ["config.json"]  # no temporary left behind

    back, complete = loaded(config)
    assert complete
    for name in settings.DEFAULTS:
        expected_value = gui.__version__ if name == "first_run" else getattr(state, name)
        assert getattr(back, name) == expected_value, name


@pytest.mark.parametrize(
    "content, profiles, others, complete",
    [
        # The older form: profiles only, three or four values each, "None" meaning null.
        (
            '[["2-1", null, null], ["None", "None", "USB\\\\X", "None"], [null, "re:Key", null, false]]',
            [Profile("2-1"), Profile(InstanceId="USB\\X"), Profile(Description="re:Key", enabled=False)],
            {},
            True,
        ),
        # Without the labels: incomplete, but every other setting is still taken.
        (
            '{"pinned_profiles": [["2-1", null, null, false]], "hidden_devices": ["X"], "close_to_tray": false}',
            [Profile("2-1", enabled=False)],
            {"hidden_devices": ["X"], "close_to_tray": False},
            False,
        ),
        # Bad entries and settings are dropped one by one; the good ones around them stay.
        (
            '{"pinned_profiles": [["2-1", null, null, true], [1, null, null], "x", ["3-1", null, null, "yes"],'
            ' [null, "re:Key", null]], "name_mapping": {"A": "b", "B": 7}, "hidden_devices": ["X", null],'
            ' "close_to_tray": "no", "auto_start_at_boot": true, "first_run": 3}',
            [Profile("2-1"), Profile(Description="re:Key")],
            {"name_mapping": {"A": "b"}, "hidden_devices": ["X"], "auto_start_at_boot": True},
            False,
        ),
        ('{"pinned_profiles": {"2-1": true}, "name_mapping": [], "hidden_devices": "X"}', [], {}, False),
        # Optional keys missing: their defaults; a setting of the wrong kind keeps its default.
        (
            '{"pinned_profiles": [], "name_mapping": {"A": "b"}, "hidden_devices": ["X"], "informed_about_tray": "yes"}',
            [],
            {"name_mapping": {"A": "b"}, "hidden_devices": ["X"]},
            False,
        ),
        ('{"pinned_profiles": [["1", null, null, true, 5]], "name_mapping": {}}', [], {}, False),
        ('{"pinned_profiles": [[1, null, null]], "name_mapping": {}}', [], {}, False),
        ("not json", [], {}, False),
        ("", [], {}, False),
    ],
)
def test_load_takes_what_it_can_and_defaults_the_rest(config, content, profiles, others, complete):
    config.parent.mkdir()
    config.write_text(content)
    state, was_complete = loaded(config)
    assert state.pinned_profiles == profiles
    defaults = {name: value for name, value in settings.DEFAULTS.items() if name != "pinned_profiles"}
    assert {name: getattr(state, name) for name in defaults} == {**defaults, **others}
    assert was_complete == complete


def test_missing_file_gives_defaults_and_is_no_failure(config, caplog):
    caplog.set_level(logging.INFO)
    state, complete = loaded(config)
    assert complete and not state.config_unreadable
    assert caplog.messages == [f"Loading config from: {config}"]


def test_a_file_not_read_completely_is_kept_aside_before_the_next_save(config, caplog):
    config.parent.mkdir()
    original = b'{"pinned_profiles": [["2-1", null, null, true]], "hidden_devices": ["X"]}'
    config.write_bytes(original)
    state, _ = loaded(config)
    state.hidden_devices.append("Y")
    settings.save_config(state, str(config))

    kept = config.with_name("config.json.bad")
    assert kept.read_bytes() == original
    assert json.loads(config.read_text())["pinned_profiles"] == [["2-1", None, None, True]]
    assert any("kept as" in m and str(kept) in m for m in caplog.messages)

    # Once set aside, later saves leave the kept file alone.
    settings.save_config(state, str(config))
    assert kept.read_bytes() == original

    # A later unreadable file is kept under a name of its own.
    config.write_bytes(b"not json")
    state, _ = loaded(config)
    settings.save_config(state, str(config))
    assert kept.read_bytes() == original
    assert config.with_name("config.json.bad.1").read_bytes() == b"not json"


def test_each_dropped_item_is_logged_and_the_count_of_log_lines_is_bounded(config, caplog):
    config.parent.mkdir()
    bad_profiles = [[n, None, None, "no"] for n in range(100)]
    config.write_text(json.dumps({"pinned_profiles": [["1-1", None, None], *bad_profiles], "name_mapping": {}}))
    state, complete = loaded(config)
    assert not complete and state.pinned_profiles == [Profile("1-1")]
    dropped = [m for m in caplog.messages if "dropped" in m]
    assert dropped[0] == f"Settings in {config}: dropped a profile: [0, None, None, 'no']"
    assert len(dropped) == 21 and dropped[-1] == f"Settings in {config}: dropped 80 further items"


def test_a_failed_save_leaves_the_old_file_whole(config, monkeypatch):
    state = State()
    settings.save_config(state, str(config))
    before = config.read_bytes()

    def broken_fsync(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", broken_fsync)
    state.hidden_devices = ["X"]
    with pytest.raises(OSError):
        settings.save_config(state, str(config))
    assert config.read_bytes() == before
    assert [p.name for p in config.parent.iterdir()] == ["config.json"]


@pytest.mark.parametrize("existing", [False, True], ids=["no file at first", "a file at first"])
def test_a_save_never_overwrites_what_another_writer_saved_since_this_one_read(config, existing):
    if existing:
        settings.save_config(State(), str(config))
    first, _ = loaded(config)
    second, _ = loaded(config)
    first.name_mapping = {FTDI: "Bench sensor"}
    settings.save_config(first, str(config))
    second.name_mapping = {"USB\\VID_1111&PID_2222\\X": "Other"}
    for _ in range(2):  # every later save too: its state still lacks the other's change
        with pytest.raises(settings.ChangedElsewhere) as refused:
            settings.save_config(second, str(config))
    assert str(refused.value) == f"changed by another instance since this one read it: {config}"
    assert json.loads(config.read_text())["name_mapping"] == {FTDI: "Bench sensor"}

    first.hidden_devices = ["X"]  # what this instance wrote itself it may replace
    settings.save_config(first, str(config))
    assert json.loads(config.read_text())["hidden_devices"] == ["X"]
    config.unlink()  # a file removed meanwhile holds nothing a save could erase
    settings.save_config(second, str(config))
    assert json.loads(config.read_text())["name_mapping"] == second.name_mapping


@pytest.mark.parametrize("before, after", [(None, 0o600), (0o644, 0o600), (0o640, 0o600), (0o600, 0o600), (0o400, 0o400)])
def test_a_save_keeps_the_files_mode_but_never_lets_others_read_it(config, before, after):
    if before is not None:
        config.parent.mkdir()
        config.write_text("{}")
        config.chmod(before)
    umask = os.umask(0o022)
    try:
        settings.save_config(State(), str(config))
    finally:
        os.umask(umask)
    assert stat.S_IMODE(config.stat().st_mode) == after
    if before is None:  # the data folder made for it
        assert stat.S_IMODE(config.parent.stat().st_mode) == 0o700


SAVE_SCRIPT = """
import os, signal, sys
from portwick import settings
class State:
    def __init__(self):
        settings.apply_defaults(self)
if sys.argv[2] == "killed":  # killed once the new settings are written, before they replace the old
    os.fsync = lambda fd: os.kill(os.getpid(), signal.SIGKILL)
settings.save_config(State(), sys.argv[1])
"""


def test_temporary_files_of_an_earlier_run_killed_while_saving_go_at_the_next_save(config, tmp_path):
    def run(kind):
        command = [sys.executable, "-c", SAVE_SCRIPT, str(config), kind]
        env = dict(os.environ, PYTHONPATH=str(REPO_ROOT))
        return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60).returncode

    assert run("whole") == 0
    assert run("killed") == -9
    first_left = {p.name for p in config.parent.iterdir()} - {"config.json"}
    assert len(first_left) == 1 and first_left.pop().endswith(".tmp")
    assert run("killed") == -9  # the next save removes the earlier one's, and leaves its own
    assert len({p.name for p in config.parent.iterdir()} - {"config.json"}) == 1
    # Files of this run, or not of that kind, stay: a temporary file written since the run began, other names, a link.
    current = config.parent / "config.json.abcd_123.tmp"
    current.write_text("{}")
    os.utime(current, (time.time() + 60, time.time() + 60))
    others = ["config.json.bad", "config.json.x.tmp", "config.json.ABCDEFGH.tmp", "other.json.abcdefgh.tmp"]
    for name in others:
        (config.parent / name).write_text("")
        os.utime(config.parent / name, (0, 0))
    (config.parent / "config.json.linklink.tmp").symlink_to(tmp_path / "elsewhere")
    os.utime(config.parent / "config.json.linklink.tmp", (0, 0), follow_symlinks=False)

    assert run("whole") == 0
    remaining = {p.name for p in config.parent.iterdir()}
    assert remaining == {"config.json", current.name, "config.json.linklink.tmp", *others}
    assert json.loads(config.read_text())["pinned_profiles"] == []


# --- start at login ------------------------------------------------------------


@pytest.fixture
def xdg_config(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "cfg"))
    return tmp_path / "cfg" / "autostart" / "portwick.desktop"


@pytest.mark.parametrize(
    "executable, exec_line",
    [
        ("/opt/Port Wick/portwick", 'Exec="/opt/Port Wick/portwick" --minimised'),
        ('/opt/a"b$c\\d%e`/portwick', 'Exec="/opt/a\\\\"b\\\\$c\\\\\\\\d%%e\\\\`/portwick" --minimised'),
    ],
)
def test_autostart_entry_is_written_and_removed(xdg_config, executable, exec_line):
    autostart.update_auto_start_at_boot(True, executable)
    lines = xdg_config.read_text().splitlines()
    assert lines[0] == "[Desktop Entry]" and "Type=Application" in lines
    assert [line for line in lines if line.startswith("Exec=")] == [exec_line]

    autostart.update_auto_start_at_boot(False, executable)
    assert not xdg_config.exists()
    autostart.update_auto_start_at_boot(False, executable)  # never written: no error


@pytest.mark.parametrize("executable", ["/usr/bin/python3.11", "/opt/tools/PYTHON3"])
def test_autostart_is_ignored_when_running_from_an_interpreter(xdg_config, executable, caplog):
    autostart.update_auto_start_at_boot(True, executable)
    assert not xdg_config.parent.exists()
    assert "Ignore auto-start, running from source" in caplog.messages


def test_failed_autostart_change_keeps_the_old_setting(xdg_config, monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "executable", "/opt/portwick/portwick")
    xdg_config.parent.parent.mkdir()
    xdg_config.parent.write_text("a file where the folder should be")

    window = gui.DeviceManager()
    window.init_device_state()
    window.config_file = str(tmp_path / "config.json")
    with pytest.raises(OSError):
        window.apply_auto_start_at_boot(True)
    assert window.auto_start_at_boot is False
    window.save_config()
    assert json.loads((tmp_path / "config.json").read_text())["auto_start_at_boot"] is False

    xdg_config.parent.unlink()
    window.apply_auto_start_at_boot(True)
    assert window.auto_start_at_boot is True and xdg_config.exists()
