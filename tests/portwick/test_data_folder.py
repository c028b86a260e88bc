"""The data folder and the application's files in it: whose they are, what they are, and a log that never goes missing.

Each case runs the application's start (log set up, a record, the settings
loaded) and a save in a process of its own, with a time-out: a FIFO that is
opened as a file blocks it for ever. Another user is uid 65534; the tests run
as root, which may read and write every file, so where the fault needs an
ordinary user the process runs as that uid.
"""

import contextlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest
from conftest import REPO_ROOT, read_only

OTHER_USER = 65534
PLANTED_SETTINGS = json.dumps({"pinned_profiles": [["1-3", None, None, True]], "name_mapping": {}})

# Start, a save, and what the user was told after each.
START_AND_SAVE = """
import json, os, sys
from portwick import device_manager, logger, notices
logger.setup_logging()
logger.log.info("a record")
manager = device_manager.DeviceManager()
manager.init_device_state()
manager.load_config()
print(json.dumps([notices.in_force(), len(manager.pinned_profiles)]), flush=True)
manager.save_config()
print(json.dumps(notices.in_force()), flush=True)
"""


def run_python(script, data_home, *args, home=None, user=None, umask=-1):
    """Run `script` with the data folder in `data_home` (None: the default one in `home`); returns its printed JSON lines."""
    env = dict(os.environ, PYTHONPATH=str(REPO_ROOT), PYTHONDONTWRITEBYTECODE="1")
    env.pop("XDG_DATA_HOME")
    env.pop("XDG_CONFIG_HOME")
    if data_home is not None:
        env["XDG_DATA_HOME"] = str(data_home)
    if home is not None:
        env["HOME"] = str(home)
    result = subprocess.run(
        [sys.executable, "-c", script, *map(str, args)],
        env=env,
        cwd="/",
        user=user,
        group=user,
        umask=umask,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr and "Logging error" not in result.stderr, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


def snapshot(*paths):
    """What each path and everything below it is, without following links: kind, mode, owner, bytes or target."""
    seen = {}
    for top in paths:
        for folder, folders, files in os.walk(top):
            for path in [folder, *(os.path.join(folder, name) for name in folders + files)]:
                info = os.lstat(path)
                if stat.S_ISREG(info.st_mode):
                    content = open(path, "rb").read()
                elif stat.S_ISLNK(info.st_mode):
                    content = os.readlink(path)
                else:
                    content = None
                seen[path] = (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid, content)
    return seen


def is_own_regular_file(path):
    info = os.lstat(path)
    return stat.S_ISREG(info.st_mode) and info.st_uid == os.getuid()


def not_read(path):
    return f"  Settings could not be read (Not a regular file of this user: {path})"


def not_written(path):
    return f"  The log could not be written (Not a regular file of this user: {path})"


@pytest.mark.parametrize("name", ["config.json", "log.txt", "log.txt.1"])
@pytest.mark.parametrize("kind", ["a FIFO", "a link to a file elsewhere", "a file of another user"])
def test_what_is_not_a_regular_file_of_this_user_is_never_opened_waited_on_or_changed(tmp_path, name, kind):
    data = tmp_path / "data" / "portwick"
    data.mkdir(parents=True, mode=0o700)
    outside = tmp_path / "outside"
    outside.mkdir()
    victim = outside / "victim.txt"
    victim.write_text(PLANTED_SETTINGS)
    victim.chmod(0o644)
    path = data / name
    if kind == "a FIFO":
        os.mkfifo(path, 0o600)
    elif kind == "a link to a file elsewhere":
        path.symlink_to(victim)
    else:
        path.write_text(PLANTED_SETTINGS)
        path.chmod(0o666)
        os.chown(path, OTHER_USER, OTHER_USER)
    before = snapshot(outside)
    planted = os.lstat(path)

    (at_start, profiles), after_save = run_python(START_AND_SAVE, data.parent)

    assert snapshot(outside) == before
    assert profiles == 0  # nothing planted was taken
    log_file = data / "log.txt"
    if name == "config.json":
        assert at_start == [not_read(path)]
        assert after_save == []  # the file was set aside: it is kept, not read, not overwritten
        kept = os.lstat(data / "config.json.bad")
        assert (kept.st_dev, kept.st_ino, kept.st_mode, kept.st_uid) == (planted.st_dev, planted.st_ino, planted.st_mode, planted.st_uid)
        assert is_own_regular_file(path)
    elif name == "log.txt":
        assert at_start == after_save == [not_written(log_file)]
        assert os.lstat(path) == planted
    else:
        assert at_start == after_save == []  # nothing is written there before the log rotates
        assert os.lstat(path) == planted
        assert " - INFO - a record" in log_file.read_text()
    if kind == "a file of another user":
        assert open(path if name != "config.json" else data / "config.json.bad").read() == PLANTED_SETTINGS


def their_folder(tmp_path, with_data_folder=True):
    """A folder of another user that anybody may write to, holding (or not) a data folder of theirs with their log and their settings."""
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    if with_data_folder:
        (theirs / "portwick").mkdir()
        (theirs / "portwick" / "log.txt").write_text("their log\n")
        (theirs / "portwick" / "config.json").write_text(PLANTED_SETTINGS)
    for path in [theirs, *theirs.rglob("*")]:
        os.chown(path, OTHER_USER, OTHER_USER)
        path.chmod(0o777 if path.is_dir() else 0o666)
    return theirs


@pytest.mark.parametrize(
    "reached, told",
    [
        ("through their link", "Belongs to another user"),
        ("as a shared folder", "Belongs to another user"),
        ("as a shared folder without a data folder", "Inside a folder of another user"),
    ],
)
def test_another_users_data_folder_gets_no_byte_and_steers_nothing(tmp_path, reached, told):
    theirs = their_folder(tmp_path, with_data_folder="without" not in reached)
    data_home = theirs
    if reached == "through their link":
        data_home = tmp_path / "link"
        data_home.symlink_to(theirs)
        os.chown(data_home, OTHER_USER, OTHER_USER, follow_symlinks=False)
    before = snapshot(theirs)

    (at_start, profiles), after_save = run_python(START_AND_SAVE, data_home)

    assert snapshot(theirs) == before
    assert profiles == 0
    folder = data_home / "portwick"
    assert at_start[0] == f"  Settings and the log will not be kept ({told}: {folder})"
    assert after_save[0] == f"  Settings could not be saved ({told}: {folder})"


def test_under_umask_000_made_folders_are_private_and_files_get_their_own_modes(tmp_path):
    home = tmp_path / "home"
    home.mkdir(mode=0o750)
    script = START_AND_SAVE + "from portwick import autostart\nautostart.update_auto_start_at_boot(True, '/opt/portwick/portwick')\n"

    run_python(script, None, home=home, umask=0)

    made = [".local", ".local/share", ".local/share/portwick", ".config", ".config/autostart"]
    assert {name: stat.S_IMODE((home / name).stat().st_mode) for name in made} == dict.fromkeys(made, 0o700)
    files = {".local/share/portwick/log.txt": 0o600, ".local/share/portwick/config.json": 0o600, ".config/autostart/portwick.desktop": 0o644}
    assert {name: stat.S_IMODE((home / name).stat().st_mode) for name in files} == files
    assert stat.S_IMODE(home.stat().st_mode) == 0o750  # what was there keeps its mode


LOG_FILE_GOES = """
import json, os, shutil, sys
from portwick import logger, notices
logger.setup_logging()
logger.log.info("before")
if sys.argv[1] == "the data folder removed":
    shutil.rmtree(logger.APP_DIR)
else:
    os.unlink(logger.LOG_FILE)
    if sys.argv[1] == "a FIFO put in its place":
        os.mkfifo(logger.LOG_FILE)
logger.log.info("after")
print(json.dumps(notices.in_force()))
"""


@pytest.mark.parametrize("goes", ["the file removed", "the data folder removed", "a FIFO put in its place"])
def test_a_log_file_removed_or_replaced_while_running_is_opened_again_before_the_next_record(tmp_path, goes):
    log_file = tmp_path / "data" / "portwick" / "log.txt"

    [told] = run_python(LOG_FILE_GOES, tmp_path / "data", goes)

    if goes == "a FIFO put in its place":
        assert told == [not_written(log_file)]
        assert stat.S_ISFIFO(os.lstat(log_file).st_mode)
    else:
        assert told == []
        lines = log_file.read_text().splitlines()
        assert len(lines) == 1 and lines[0].endswith(" - INFO - after"), lines
        assert is_own_regular_file(log_file) and stat.S_IMODE(log_file.stat().st_mode) == 0o600


MENDED_WHILE_RUNNING = """
import json, os, subprocess, sys
from portwick import device_manager, logger, notices
logger.setup_logging()
logger.log.info("while the folder cannot be used")
print(json.dumps(notices.in_force()), flush=True)
if sys.argv[2] == "read-only":
    subprocess.run(["mount", "-o", "remount,bind,rw", logger.APP_DIR], check=True, timeout=60)
else:
    os.chown(logger.APP_DIR, os.getuid(), os.getgid())
if sys.argv[1] == "the next save":
    manager = device_manager.DeviceManager()
    manager.init_device_state()
    manager.save_config()
else:
    logger.log.info("the next record")
print(json.dumps(notices.in_force()), flush=True)
"""


@pytest.mark.parametrize("unusable, reason", [("read-only", "Read-only file system"), ("another user's", "Belongs to another user")])
@pytest.mark.parametrize("at", ["the next record", "the next save"])
def test_a_data_folder_mended_while_running_gets_its_log_file_at_the_next_record_or_save(tmp_path, at, unusable, reason):
    data = tmp_path / "data" / "portwick"
    data.mkdir(parents=True, mode=0o700)
    if unusable == "another user's":
        os.chown(data, OTHER_USER, OTHER_USER)

    with read_only(data) if unusable == "read-only" else contextlib.nullcontext():
        before, after = run_python(MENDED_WHILE_RUNNING, data.parent, at, unusable)

    assert before == [f"  Settings and the log will not be kept ({reason}: {data})"]
    lines = (data / "log.txt").read_text().splitlines()
    assert lines[-1].endswith(f" - WARNING - The log is written to {data / 'log.txt'} again; 2 records could not be written"), lines
    if at == "the next save":
        assert after == []
        assert lines[0].endswith(f" - INFO - Settings saved to {data / 'config.json'} again")
    else:
        assert lines[0].endswith(" - INFO - the next record")


@pytest.fixture
def home_of_another_user():
    """A home folder of uid 65534 where that user can reach it (the test's own folders are root's alone)."""
    home = tempfile.mkdtemp(prefix="portwick-other-")
    os.chown(home, OTHER_USER, OTHER_USER)
    yield home
    shutil.rmtree(home)


def test_settings_this_user_cannot_read_are_told_at_start_and_kept_whole(home_of_another_user):
    data = os.path.join(home_of_another_user, "data", "portwick")
    os.makedirs(data, mode=0o700)
    for folder in (os.path.dirname(data), data):
        os.chown(folder, OTHER_USER, OTHER_USER)
    config = os.path.join(data, "config.json")
    with open(os.open(config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:  # left by a run as root
        file.write(PLANTED_SETTINGS)

    (at_start, _), after_save = run_python(START_AND_SAVE, os.path.dirname(data), home=home_of_another_user, user=OTHER_USER)

    assert at_start == [f"  Settings could not be read (Permission denied: {config})"]
    assert after_save == []
    kept = os.stat(config + ".bad")
    assert (kept.st_uid, stat.S_IMODE(kept.st_mode)) == (0, 0o600)
    assert open(config + ".bad").read() == PLANTED_SETTINGS
    assert os.stat(config).st_uid == OTHER_USER
