"""The single-instance lock and the hand-over: a lock the kernel releases, and a hand-over answered while a box is up."""

import asyncio
import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest
import wx
from conftest import REPO_ROOT, fill, read_only, small_file_system
from gui_session import another_x_client, answer_message_box, press_later, run_scenario, settle
from product_session import NOBODY, end_process_group, start_display, start_process_group, titled_windows, with_another_users_fallback
from test_aio import _wake_ups
from test_startup import app_env, instance_name, log_text, run_app, running_app, wait_for, window_is_drawn  # noqa: F401 (app_env is a fixture)

from portwick import app, instance, notices, startup
from portwick.logger import APP_DIR

HOLD_LOCK = "import sys, time; from portwick import instance; instance.take_lock(sys.argv[1]); print('held', flush=True); time.sleep(60)"


def test_the_lock_is_held_while_its_process_lives_and_free_once_it_is_killed(tmp_path):
    path = str(tmp_path / "lock")
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, path], cwd=REPO_ROOT, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(instance.LockHeld):
            instance.take_lock(path)
        assert open(path).read() == f"{holder.pid}\n"
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=30)
    fd = instance.take_lock(path)  # no clean-up ran, the kernel let go
    try:
        assert open(path).read() == f"{os.getpid()}\n"
    finally:
        os.close(fd)


@pytest.mark.parametrize("kind", ["folder", "symbolic link"])
def test_something_else_in_the_locks_place_is_no_lock(tmp_path, kind):
    path = tmp_path / "lock"
    if kind == "folder":
        path.mkdir()
    else:
        path.symlink_to(tmp_path / "elsewhere")
    with pytest.raises(OSError) as raised:
        instance.take_lock(str(path))
    assert not isinstance(raised.value, instance.LockHeld)
    assert not (tmp_path / "elsewhere").exists()


def test_a_stale_lock_whose_process_id_was_reused_does_not_block_the_start(app_env):  # noqa: F811
    # As a process that died without clean-up left it, its id since given to
    # an unrelated program that is still running.
    unrelated = subprocess.Popen(["sleep", "60"])
    try:
        data = os.path.join(app_env["XDG_DATA_HOME"], "portwick")
        os.makedirs(data, 0o700)
        lock = os.path.join(data, "instance.lock")
        socket_file = os.path.join(app_env["XDG_RUNTIME_DIR"], instance_name(app_env) + ".sock")
        with open(lock, "w") as file:
            file.write(f"{unrelated.pid}\n/elsewhere/{instance_name(app_env)}.sock\n")
        os.chmod(lock, 0o600)
        with running_app(app_env, "first") as (first, explain):
            wait_for(lambda: os.path.exists(socket_file) or first.poll() is not None, explain)
            assert first.poll() is None, explain()
            wait_for(lambda: open(lock).read() == f"{first.pid}\n{socket_file}\n", explain)
    finally:
        unrelated.kill()
        unrelated.wait()
    assert "Another instance is running" not in log_text(app_env)


@pytest.mark.parametrize(
    "record, found",
    [
        ("7\n/run/user/0/NAME.sock\n", "/run/user/0/NAME.sock"),
        ("7\n", None),  # the holder could not listen, or could not record where
        ("7\n/run/user/0/NAME.so", None),  # cut short
        ("7\nrun/NAME.sock\n", None),  # not an absolute path
        ("7\n/run/user/0/portwick_0_0123.sock\n", None),  # another data folder's instance
    ],
)
def test_a_second_start_follows_only_a_whole_record_of_this_data_folders_socket(tmp_path, record, found):
    lock = tmp_path / "instance.lock"
    lock.write_text(record)
    assert instance.recorded_socket(str(lock), "NAME") == found
    (tmp_path / "link").symlink_to(lock)
    assert instance.recorded_socket(str(tmp_path / "link"), "NAME") is None


def test_a_second_start_that_cannot_reach_the_holder_says_so_and_ends(tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    os.makedirs(APP_DIR, 0o700, exist_ok=True)
    boxes = []
    monkeypatch.setattr(app, "message_box", lambda text, caption, style, parent=None: boxes.append(caption))
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, instance.lock_path(APP_DIR)], cwd=REPO_ROOT, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"  # and listens nowhere
        assert startup.claim_single_instance(startup.single_instance_name()) is None
    finally:
        holder.kill()
        holder.wait(timeout=30)
    assert boxes == ["Already running"]
    assert f"Another instance is running, but could not find window with title: {app.WINDOW_TITLE}" in caplog.messages


def test_where_no_lock_can_be_held_the_window_is_told(tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))  # the runtime folder of our own lies here

    def no_lock(path):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(instance, "take_lock", no_lock)
    assert startup.claim_single_instance(startup.single_instance_name()) == (None, None, None)
    assert notices.in_force() == ["  No single-instance lock could be held: another start may run beside this one"]
    assert "No folder can hold the single-instance lock: later starts may run beside this instance" in caplog.messages


def take_the_names_as_another_user(folder, name):
    """The lock file and a socket at the hand-over's name, made by another user before this one's first start."""
    lock = os.path.join(folder, name)
    open(lock, "w").close()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as squatter:
        squatter.bind(lock + ".sock")
    for path in (lock, lock + ".sock"):
        os.chown(path, NOBODY, NOBODY)


@pytest.mark.parametrize(
    "setup",
    [
        "read-only",
        "no free inodes",
        "no free inodes, the lock left by an earlier start",  # the lock can be taken, the socket not
        "shared, its names taken by another user",
        "another user's, its names taken by that user",
    ],
)
def test_a_runtime_folder_that_cannot_hold_the_lock_and_socket_is_passed_over_by_every_start(app_env, setup):  # noqa: F811
    base = app_env["XDG_RUNTIME_DIR"]
    runtime = os.path.join(base, "runtime")
    os.mkdir(runtime, 0o700)
    app_env["XDG_RUNTIME_DIR"] = runtime
    app_env["TMPDIR"] = os.path.join(base, "tmp")  # the next folder, private, so nothing is left in /tmp
    os.mkdir(app_env["TMPDIR"])
    name = instance_name(app_env)
    socket_file = os.path.join(app_env["TMPDIR"], f"portwick-{os.getuid()}", name + ".sock")
    if setup == "read-only":
        broken = read_only(runtime)
    elif setup.startswith("no free inodes"):
        broken = small_file_system(runtime, inodes=2 if "lock left" in setup else 1)  # the folder's own, and the lock's
    else:
        broken = contextlib.nullcontext()
        os.chmod(runtime, 0o1777 if setup.startswith("shared") else 0o700)
        take_the_names_as_another_user(runtime, name)
        if setup.startswith("another user's"):
            os.chown(runtime, NOBODY, NOBODY)

    with broken:
        if "lock left" in setup:
            open(os.path.join(runtime, name), "w").close()
        with running_app(app_env, "first") as (first, explain):
            wait_for(lambda: os.path.exists(socket_file) or first.poll() is not None, explain)
            assert first.poll() is None, explain()
            assert run_app(app_env).returncode == 0
            wait_for(lambda: "Received WM_SHOW_EXISTING message, brought window to front." in log_text(app_env), explain)
            assert first.poll() is None, explain()
    assert "Found existing instance (HWND: " in log_text(app_env)


LABEL = {"USB\\VID_0403&PID_6001\\A12345": "Bench sensor"}

@pytest.fixture
def short_folder():
    """A folder of the test's own outside /tmp with a short path: a socket path in the data folder below it fits."""
    folder = tempfile.mkdtemp(prefix="pw-", dir="/var/tmp")
    yield folder
    shutil.rmtree(folder)


def _private_folder(path, owner=None):
    os.makedirs(path, 0o700)
    if owner is not None:
        os.chown(path, owner, owner)
    return path


@pytest.mark.parametrize(
    "setup",
    [
        "two runtime folders",
        "the second start without a runtime folder",  # after su, from cron: the temporary folder's
        "no runtime folder usable",  # the temporary folder's is another user's: only the data folder is left
        "the runtime folder full at the first start",
        # The lock file an earlier run of this session left there records its socket.
        "the data folder read-only at the first start and mended before the second",
    ],
)
def test_two_starts_over_one_data_folder_end_as_one_instance_whatever_runtime_folders_they_meet(app_env, short_folder, setup):  # noqa: F811
    first_env = dict(app_env, XDG_DATA_HOME=os.path.join(short_folder, "data"), XDG_RUNTIME_DIR=_private_folder(os.path.join(short_folder, "run1")))
    second_env = dict(first_env)
    data = _private_folder(os.path.join(first_env["XDG_DATA_HOME"], "portwick"))
    config = os.path.join(data, "config.json")
    with open(config, "w") as file:
        json.dump({"pinned_profiles": [], "name_mapping": LABEL}, file)
    wrapper, full = (), contextlib.nullcontext()
    if setup == "two runtime folders":
        second_env["XDG_RUNTIME_DIR"] = _private_folder(os.path.join(short_folder, "run2"))
    elif setup == "the second start without a runtime folder":
        del second_env["XDG_RUNTIME_DIR"]
        second_env["TMPDIR"] = _private_folder(os.path.join(short_folder, "tmp"))
    elif setup == "no runtime folder usable":
        for env in (first_env, second_env):
            del env["XDG_RUNTIME_DIR"]
            env.pop("TMPDIR", None)
        wrapper = with_another_users_fallback(_private_folder(os.path.join(short_folder, "layer")), [])
    elif setup.startswith("the data folder read-only"):
        second_env["XDG_RUNTIME_DIR"] = _private_folder(os.path.join(short_folder, "run2"))
        name = instance_name(first_env)
        with open(os.path.join(data, "instance.lock"), "w") as lock:
            lock.write(f"1\n{instance.socket_path(first_env['XDG_RUNTIME_DIR'], name)}\n")
        full = read_only(data)
    else:
        full = small_file_system(first_env["XDG_RUNTIME_DIR"])
    server, display = start_display()
    first_env["DISPLAY"] = second_env["DISPLAY"] = display
    try:
        with full:
            filler = fill(first_env["XDG_RUNTIME_DIR"]) if setup.endswith("full at the first start") else None
            with running_app(first_env, "first", wrapper=wrapper) as (first, explain):
                wait_for(lambda: titled_windows(display) or first.poll() is not None, explain)
                assert first.poll() is None, explain()
                if filler:
                    os.unlink(filler)  # room for the second start
                if setup.startswith("the data folder read-only"):
                    subprocess.run(["mount", "-o", "remount,bind,rw", data], check=True, timeout=60)
                command = [*wrapper, sys.executable, "-m", "portwick"]
                second = start_process_group(command, cwd=REPO_ROOT, env=second_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                try:
                    errors = second.communicate(timeout=60)[1]
                except subprocess.TimeoutExpired:
                    errors = "still running"
                finally:
                    end_process_group(second)
                assert second.returncode == 0, errors
                assert "Found existing instance (HWND: " in errors, errors
                assert len(titled_windows(display)) == 1 and first.poll() is None, explain()
                if wrapper:  # the data folder was the one place left for the hand-over
                    name = instance_name(first_env)
                    assert instance.recorded_socket(os.path.join(data, "instance.lock"), name) == os.path.join(data, name + ".sock")
    finally:
        end_process_group(server)
    with open(config) as file:
        assert json.load(file)["name_mapping"] == LABEL


@pytest.mark.parametrize("count", [5, 20, 50])
def test_of_simultaneous_starts_one_runs_and_the_others_hand_over_quietly(app_env, count):  # noqa: F811
    starts = [
        start_process_group([sys.executable, "-m", "portwick", "--minimised"], cwd=REPO_ROOT, env=app_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for _ in range(count)
    ]
    try:
        deadline = time.monotonic() + 90 + 3 * count
        while sum(p.poll() is None for p in starts) > 1 and time.monotonic() < deadline:
            time.sleep(0.1)
        ended = [p for p in starts if p.poll() is not None]
        assert len(ended) == count - 1, [p.poll() for p in starts]
        assert [p.returncode for p in ended] == [0] * (count - 1)
    finally:
        for p in starts:
            end_process_group(p)  # the one left running, with the stand-ins it started
            p.communicate(timeout=30)
    text = log_text(app_env)
    assert text.count("sent WM_SHOW_EXISTING message.") == count - 1
    assert "could not find window" not in text and "APPCRASH" not in text


def test_a_start_that_finds_the_queue_of_waiting_starts_full_waits_its_turn(tmp_path):
    path = str(tmp_path / "instance.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(0)
    waiting = []
    try:
        while True:  # fill the queue: a busy instance accepts none of them yet
            queued = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            queued.setblocking(False)
            try:
                queued.connect(path)
            except BlockingIOError:
                queued.close()
                break
            queued.shutdown(socket.SHUT_WR)  # these starts send nothing
            waiting.append(queued)

        def answer_later():
            time.sleep(0.5)
            for _ in range(len(waiting) + 1):
                connection, _ = listener.accept()
                with connection:
                    if connection.recv(4096).endswith(b"\n"):
                        connection.sendall(b"shown 42\n")
                        return

        answering = threading.Thread(target=answer_later)
        answering.start()
        assert instance.request_show(lambda: [path], "Title", patience=10) == 42
        answering.join(30)
    finally:
        for queued in waiting:
            queued.close()
        listener.close()


@contextlib.asynccontextmanager
async def _serving_hand_over():
    """This process as the running instance: the lock taken, and later starts answered, also from nested loops."""
    lock, socket_path, listener = startup.claim_single_instance(startup.single_instance_name())
    serving = await startup.serve_hand_over(listener)
    try:
        yield
    finally:
        startup.stop_serving(*serving)
        os.unlink(socket_path)
        os.close(lock)


def _second_start_while_held(wx_app, hold, release):
    """Start a second copy while `hold(window)` runs a nested loop of wx's, and `release()` it once that copy ended.

    Returns (what `hold` returned, whether it still held the loop when the copy ended, the copy's exit status,
    its standard error).
    """
    second = {}

    def when_second_ended(waited=0):
        # Runs inside the nested loop: wx timers fire there, the asyncio loop does not turn.
        if second["process"].poll() is None and waited < 20000:
            wx.CallLater(100, when_second_ended, waited + 100)
            return
        second["status"] = second["process"].poll()
        second["held"] = second["holding"]
        release()

    async def scenario(window):
        async with _serving_hand_over():
            await settle(0.3)  # drawn, and the loop asleep
            second["process"] = start_process_group(
                [sys.executable, "-m", "portwick"], cwd=REPO_ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
            )
            wx.CallLater(100, when_second_ended)
            second["holding"] = True
            result = hold(window)
            second["holding"] = False
            return result

    try:
        result = run_scenario(wx_app, scenario)
    finally:
        if "process" in second:
            end_process_group(second["process"])  # gone already when it handed over
    errors = second["process"].communicate(timeout=30)[1]
    return result, second.get("held"), second.get("status"), errors


def _close_to_the_notice(window):
    """The first close shows a real, modal message box: this handler waits until it is closed."""
    window.Close()
    return window.IsShown()


def _pop_up_a_menu(window):
    """A popup menu runs a loop of its own, as a message box does."""
    menu = wx.Menu()
    menu.Append(wx.ID_ANY, "Entry")
    try:
        window.PopupMenu(menu)
    finally:
        menu.Destroy()


def test_a_second_start_is_answered_while_a_message_box_holds_the_loop(wx_app, gui_env, monkeypatch):
    """The first close to the tray shows a real, modal message box; a second start meanwhile hands over."""
    monkeypatch.setattr(app, "message_box", _real_message_box)

    # OK: the box ends and so does the close.
    shown, box_shown, status, errors = _second_start_while_held(wx_app, _close_to_the_notice, answer_message_box)
    assert status == 0 and box_shown, errors
    assert "Found existing instance (HWND: " in errors and "could not find window" not in errors
    assert "Received WM_SHOW_EXISTING message, brought window to front." in gui_env.caplog.messages
    assert shown is True  # the window the second start asked for while the box was open stays


def test_a_second_start_is_answered_while_a_popup_menu_holds_the_loop(wx_app, gui_env):
    """A popup menu runs a loop of its own, as a message box does; a second start meanwhile hands over."""
    # Escape: the menu and its loop end.
    _, menu_open, status, errors = _second_start_while_held(wx_app, _pop_up_a_menu, lambda: press_later(0, wx.WXK_ESCAPE))
    assert status == 0 and menu_open, errors
    assert "Found existing instance (HWND: " in errors and "could not find window" not in errors
    assert "Received WM_SHOW_EXISTING message, brought window to front." in gui_env.caplog.messages


def _real_message_box(message, caption, style, parent=None):
    return wx.MessageBox(message, caption, style, parent)



@pytest.mark.parametrize(
    "hold, release",
    [
        pytest.param(_close_to_the_notice, answer_message_box, id="message box"),
        pytest.param(_pop_up_a_menu, lambda: press_later(0, wx.WXK_ESCAPE), id="popup menu"),
    ],
)
def test_a_box_or_menu_left_open_wakes_the_application_for_nothing(wx_app, gui_env, monkeypatch, hold, release):
    """Ready to answer a second start, the application still sleeps while a nested loop holds its own."""
    monkeypatch.setattr(app, "message_box", _real_message_box)
    counts = []

    def count(then=None):  # runs inside the nested loop
        counts.append(_wake_ups())
        if then is not None:
            then()

    async def scenario(window):
        async with _serving_hand_over():
            await settle(0.3)  # drawn, and the loop asleep
            wx.CallLater(2000, count)  # once the box or menu is up and drawn
            wx.CallLater(6000, count, release)
            hold(window)

    run_scenario(wx_app, scenario)
    # Four seconds held: the second count's own timer wakes it once; a check
    # made ten times a second would have woken it forty times.
    assert len(counts) == 2 and counts[1] - counts[0] < 4, counts


@pytest.mark.parametrize(
    "line, expected",
    [
        (b"Portwick Manager 5.8.0\n", ("Portwick Manager 5.8.0", None)),  # as earlier versions ask
        (b"Portwick Manager 5.8.0\tgnome-shell/Terminal/42_TIME1234\n", ("Portwick Manager 5.8.0", "gnome-shell/Terminal/42_TIME1234")),
        (b"Portwick Manager 5.8.0\t\n", ("Portwick Manager 5.8.0", None)),
        (b"Portwick Manager 5.8.0\tto\x1bken\n", ("Portwick Manager 5.8.0", None)),  # no token with control characters
        (b"Portwick Manager 5.8.0\t" + b"t" * 2000 + b"\n", ("Portwick Manager 5.8.0", None)),
    ],
)
def test_a_request_carries_the_title_and_the_activation_token_and_one_without_a_token_still_works(tmp_path, line, expected):
    path = str(tmp_path / "instance.sock")
    asked = []

    def find_window(title, token):
        asked.append((title, token))
        return 42

    async def scenario():
        server = await instance.serve(instance.listen(path), find_window)
        try:
            reader, writer = await asyncio.open_unix_connection(path)
            writer.write(line)
            reply = await asyncio.wait_for(reader.readline(), 10)
            writer.close()
            return reply
        finally:
            server.close()

    assert asyncio.run(scenario()) == b"shown 42\n"
    assert asked == [expected]
    # What a second start sends reads back the same: a token that would break its line is left out.
    title, token = expected
    assert instance._parse_request(instance._request_line(title, token)) == expected


def x_property(env, window, name):
    return subprocess.run(["xprop", "-id", window, name], env=env, capture_output=True, text=True, timeout=30).stdout


def test_a_second_start_hands_its_startup_id_to_the_window_it_brings_back(app_env):  # noqa: F811
    """On X11 GTK sets the window's _NET_STARTUP_ID to the id it is given, which lets the window manager focus it."""
    with running_app(app_env, "first", minimised=False) as (first, explain):
        wait_for(lambda: window_is_drawn(app_env) or first.poll() is not None, explain)
        window = re.search(r"Window id: (0x[0-9a-f]+)", subprocess.run(
            ["xwininfo", "-name", app.WINDOW_TITLE], env=app_env, capture_output=True, text=True, timeout=30).stdout).group(1)
        second = run_app(dict(app_env, DESKTOP_STARTUP_ID="launcher-4711-host-portwick-0_TIME123456"))
        assert second.returncode == 0, second.stderr
        wait_for(lambda: "brought window to front." in log_text(app_env), explain)
        assert '"launcher-4711-host-portwick-0_TIME123456"' in x_property(app_env, window, "_NET_STARTUP_ID")
        assert first.poll() is None, explain()


# --- a Wayland desktop ------------------------------------------------------------------

WAYLAND_SOCKET = "wayland-portwick-test"


@contextlib.contextmanager
def wayland_desktop(env):
    """weston on a display of the test's own, as a Wayland desktop: DISPLAY and WAYLAND_DISPLAY both set in `env`.

    weston's X11 backend gives it a seat (keyboard and pointer), as a real
    desktop has; its socket lies in `env`'s runtime folder. `--debug` lets
    the test read the compositor's scene graph: which windows it shows.
    """
    if shutil.which("weston") is None:
        pytest.skip("weston is not installed")
    server, display = start_display()
    env.update(DISPLAY=display, WAYLAND_DISPLAY=WAYLAND_SOCKET)
    env.pop("GDK_BACKEND", None)
    log = os.path.join(env["HOME"], "weston.log")
    with open(log, "w") as output:
        weston = start_process_group(
            ["weston", "--backend=x11-backend.so", "--use-pixman", f"--socket={WAYLAND_SOCKET}", "--idle-time=0", "--debug"],
            env=env, stdout=output, stderr=output,
        )
    try:
        wait_for(lambda: "Output 0" in scene_graph(env) or weston.poll() is not None, lambda: open(log).read())
        assert weston.poll() is None, open(log).read()
        yield
    finally:
        end_process_group(weston)
        end_process_group(server)


def scene_graph(env):
    """What the compositor shows, as weston describes it."""
    result = subprocess.run(["weston-debug", "scene-graph"], env=env, capture_output=True, text=True, timeout=30)
    return result.stdout if result.returncode == 0 else ""


def shown_surfaces(env):
    """The surface ids of the application's windows that the compositor shows (a minimised one it does not)."""
    return [int(found) for found in re.findall(rf"surface ID (\d+), top-level window '{re.escape(app.WINDOW_TITLE)}'", scene_graph(env))]


# The running instance, minimised by the user once its window is up (GTK's
# own minimise, which its title bar's button calls).
MINIMISED_BY_THE_USER = """
import runpy, wx
from portwick import main_window
drawn = main_window.Portwick._take_handle
def drawn_then_minimised(self):
    drawn(self)
    wx.CallLater(300, self.Iconize)
main_window.Portwick._take_handle = drawn_then_minimised
runpy.run_module("portwick", run_name="__main__")
"""


def test_on_wayland_a_second_start_brings_back_a_minimised_window_with_no_x11_call(app_env):  # noqa: F811
    errors = os.path.join(app_env["HOME"], "first.err")
    with wayland_desktop(app_env), open(errors, "w") as stderr:
        first = start_process_group([sys.executable, "-c", MINIMISED_BY_THE_USER], cwd=REPO_ROOT, env=app_env, stdout=subprocess.DEVNULL, stderr=stderr)
        try:

            def explain():
                return open(errors).read() + scene_graph(app_env)

            wait_for(lambda: shown_surfaces(app_env) or first.poll() is not None, explain)
            wait_for(lambda: not shown_surfaces(app_env) or first.poll() is not None, explain)  # minimised
            assert first.poll() is None, explain()

            second = run_app(dict(app_env, XDG_ACTIVATION_TOKEN="weston-test-token"))
            assert second.returncode == 0, second.stderr
            wait_for(lambda: shown_surfaces(app_env), explain)
            (surface,) = shown_surfaces(app_env)
            # The handle the second start reports is the surface that shows.
            assert f"Found existing instance (HWND: {surface}), sent WM_SHOW_EXISTING message." in log_text(app_env)
            wait_for(lambda: "Received WM_SHOW_EXISTING message, brought window to front." in log_text(app_env), explain)
            assert first.poll() is None, explain()
        finally:
            end_process_group(first)
    # No GTK call of the X11 backend on a Wayland window.
    assert "CRITICAL" not in open(errors).read() + second.stderr


# --- monitors ---------------------------------------------------------------------------


def _move_as_another_client(display, window, x, y):
    """Move the X window `window`, as a person dragging it would: through an X connection of its own."""
    with another_x_client(display) as (xlib, connection):
        xlib.XMoveWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
        xlib.XMoveWindow(connection, window, x, y)


def window_geometry(env, window):
    """(x, y, width, height) of an X window on the screen."""
    info = subprocess.run(["xwininfo", "-id", hex(window)], env=env, capture_output=True, text=True, timeout=30).stdout
    values = {key: int(value) for key, value in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", info)}
    return values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"], values["Height"]


def unplug_the_right_monitor(env):
    """The screen of two 1920-wide monitors side by side shrinks to the left one, as a laptop undocked (RandR)."""
    for command in (
        ["xrandr", "--newmode", "laptop", "0", "1920", "0", "0", "0", "1080", "0", "0", "0"],
        ["xrandr", "--addmode", "screen", "laptop"],
        ["xrandr", "--output", "screen", "--mode", "laptop", "--fb", "1920x1080"],
    ):
        subprocess.run(command, env=env, check=True, capture_output=True, timeout=30)


def test_a_window_whose_monitor_went_comes_back_on_the_monitor_that_is_left(app_env):  # noqa: F811
    server, app_env["DISPLAY"] = start_display(screen="3840x1080")
    try:
        with running_app(app_env, "first", minimised=False) as (first, explain):
            wait_for(lambda: window_is_drawn(app_env) or first.poll() is not None, explain)
            window = int(re.search(r"Window id: (0x[0-9a-f]+)", subprocess.run(
                ["xwininfo", "-name", app.WINDOW_TITLE], env=app_env, capture_output=True, text=True, timeout=30).stdout).group(1), 16)
            _move_as_another_client(app_env["DISPLAY"], window, 2500, 100)  # onto the right monitor
            wait_for(lambda: window_geometry(app_env, window)[0] == 2500, explain)
            unplug_the_right_monitor(app_env)

            assert run_app(app_env).returncode == 0
            wait_for(lambda: "brought window to front." in log_text(app_env), explain)

            def on_the_left_monitor():
                x, y, width, height = window_geometry(app_env, window)
                return 0 <= x and x + width <= 1920 and 0 <= y and y + height <= 1080

            wait_for(on_the_left_monitor, lambda: f"the window lies at {window_geometry(app_env, window)}")
            assert first.poll() is None, explain()
    finally:
        end_process_group(server)
