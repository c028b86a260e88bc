"""The shared wx/asyncio loop: main loop, coroutine handlers, awaitable modal dialogs."""

import asyncio
import ctypes
import socket
import subprocess
import sys
import threading
import time

import pytest
import wx

from portwick import aio, main_window

from conftest import REPO_ROOT
from gui_session import another_x_client


def run_with_main_window(app, scenario):
    """Run `scenario(frame)` while the app's main loop pumps wx; the loop must end with the frame."""

    async def main():
        frame = wx.Frame(None, title="main")
        frame.Show()
        app.SetTopWindow(frame)
        main_loop = asyncio.ensure_future(app.MainLoop())
        try:
            result = await scenario(frame)
        finally:
            frame.Destroy()
        await asyncio.wait_for(main_loop, 5)
        return result

    return aio.run(main())


def click(window, ident):
    event = wx.CommandEvent(wx.wxEVT_BUTTON, ident)
    event.SetEventObject(window)
    wx.PostEvent(window, event)


def test_coroutine_handlers_get_a_copy_and_die_with_their_window(wx_app):
    seen, cancelled = [], []
    threads = threading.active_count()  # the test run's own (its time-out's) among them

    async def handler(event):
        await asyncio.sleep(0)  # the original event is long gone by now
        seen.append((type(event), event.GetId()))
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            cancelled.append(event.GetId())
            raise

    async def scenario(frame):
        panel = wx.Panel(frame)
        aio.bind(wx.EVT_BUTTON, handler, panel)
        click(panel, 7)
        while not seen:
            await asyncio.sleep(0.01)
        assert threading.active_count() == threads
        panel.Destroy()
        await asyncio.sleep(0.05)
        assert cancelled == [7]  # by the window's end, not by the loop's

    run_with_main_window(wx_app, scenario)
    assert seen == [(wx.CommandEvent, 7)]


@pytest.mark.parametrize(
    "how, expected",
    [
        ("ok", wx.ID_OK),
        ("cancel", wx.ID_CANCEL),
        ("close box", wx.ID_CANCEL),
        ("end_modal", 42),
    ],
)
def test_modal_dialog_keeps_the_loop_running_and_returns_its_code(wx_app, how, expected):
    observed = {}

    async def scenario(frame):
        dialog = wx.Dialog(frame, title="question")
        dialog.SetSizer(dialog.CreateButtonSizer(wx.OK | wx.CANCEL))

        async def while_open():
            # Queued by the handler that opens the dialog, and run while it is open.
            await asyncio.sleep(0.05)
            observed["during"] = (frame.IsEnabled(), dialog.IsShown())
            if how == "ok":
                click(dialog.FindWindow(wx.ID_OK), wx.ID_OK)
            elif how == "cancel":
                click(dialog.FindWindow(wx.ID_CANCEL), wx.ID_CANCEL)
            elif how == "close box":
                dialog.Close()
            else:
                aio.end_modal(dialog, 42)

        aio.start_coroutine(while_open(), frame)
        observed["code"] = await aio.show_modal(dialog)
        observed["after"] = (frame.IsEnabled(), dialog.IsShown())
        dialog.Destroy()

    run_with_main_window(wx_app, scenario)
    assert observed == {"during": (False, True), "code": expected, "after": (True, False)}


# Each round starts a task running a child, lets the loop take a few steps and
# ends the loop, the task cancelled first (as a window cancels its tasks) or
# not: whichever point asyncio's start of the child has reached, the run ends
# and the child is killed and reaped.
_EXIT_WHILE_A_CHILD_STARTS = """
import asyncio, os
from portwick import aio, process

async def main(steps, cancel):
    task = asyncio.ensure_future(process.run(["sleep", "60"]))
    for _ in range(steps):
        await asyncio.sleep(0)
    if cancel:
        task.cancel()
        await asyncio.sleep(0)  # the window goes; the main loop ends a step later

for steps, cancel in [(steps, cancel) for steps in range(8) for cancel in (False, True)] * 2:
    aio.run(main(steps, cancel))
    try:
        os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        continue  # no child left, running or unreaped
    raise SystemExit(f"child left after {steps} steps, cancelled first: {cancel}")
print("all rounds ended")
"""


def test_the_loop_ends_when_a_task_is_still_starting_a_child():
    # A hang is the fault; the time-out only keeps this test from sharing it.
    result = subprocess.run(
        [sys.executable, "-c", _EXIT_WHILE_A_CHILD_STARTS],
        cwd=REPO_ROOT,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (result.returncode, result.stdout.strip()) == (0, "all rounds ended"), result.stderr


# A GLib source that polls descriptor -1 (as a toolkit module may add one)
# beside the window: the loop keeps serving wx and asyncio, and ends with the window.
_SOURCE_POLLING_MINUS_ONE = """
import asyncio, ctypes, wx
from portwick import aio

class GPollFD(ctypes.Structure):
    _fields_ = [("fd", ctypes.c_int), ("events", ctypes.c_ushort), ("revents", ctypes.c_ushort)]

glib = ctypes.CDLL("libglib-2.0.so.0")
glib.g_timeout_source_new.restype = ctypes.c_void_p
glib.g_source_add_poll.argtypes = [ctypes.c_void_p, ctypes.POINTER(GPollFD)]
glib.g_source_attach.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
glib.g_source_destroy.argtypes = [ctypes.c_void_p]
app = aio.WxAsyncApp(False)
nothing = GPollFD(-1, 1, 0)
source = glib.g_timeout_source_new(600000)
glib.g_source_add_poll(source, ctypes.byref(nothing))
glib.g_source_attach(source, None)

async def main():
    frame = wx.Frame(None, title="main")
    frame.Show()
    app.SetTopWindow(frame)
    main_loop = asyncio.ensure_future(app.MainLoop())
    timer_fired = asyncio.get_running_loop().create_future()
    wx.CallLater(50, timer_fired.set_result, "wx timer")
    print(await timer_fired, await asyncio.sleep(0.05, "asyncio timer"))
    frame.Destroy()
    await main_loop

try:
    aio.run(main())
finally:
    glib.g_source_destroy(source)
"""


def test_a_toolkit_source_polling_a_negative_descriptor_is_served_like_the_others():
    result = subprocess.run(
        [sys.executable, "-c", _SOURCE_POLLING_MINUS_ONE], cwd=REPO_ROOT, capture_output=True, text=True, timeout=60
    )
    assert (result.returncode, result.stdout.strip()) == (0, "wx timer asyncio timer"), result.stderr


# A handler holds the loop in a nested loop of the toolkit, and SIGTERM comes
# meanwhile: the nested loop ends as if dismissed, then the signal's handler
# runs on the loop.
_SIGNAL_IN_A_NESTED_LOOP = """
import asyncio, os, signal, sys, wx
from portwick import aio, end_requests

end_requests.take_signals()
app = aio.WxAsyncApp(False)

def hold(frame, kind, outcome):
    holding = [True]

    def signal_while_held():
        outcome.append("held" if holding[0] else "not held")
        os.kill(os.getpid(), signal.SIGTERM)

    wx.CallLater(300, signal_while_held)
    if kind == "message box":
        wx.MessageBox("held", "Held", wx.OK, frame)
    elif kind == "modal dialog":
        dialog = wx.Dialog(frame, title="Held")
        dialog.ShowModal()
        dialog.Destroy()
    else:
        menu = wx.Menu()
        menu.Append(wx.ID_ANY, "Entry")
        frame.PopupMenu(menu)
        menu.Destroy()
    holding[0] = False
    outcome.append("dismissed")

async def main():
    frame = wx.Frame(None, title="main")
    frame.Show()
    app.SetTopWindow(frame)
    outcome = []

    def on_signal(number):
        outcome.append(signal.Signals(number).name)
        frame.Destroy()

    with aio.signals_handled(on_signal):
        wx.CallLater(200, hold, frame, sys.argv[1], outcome)
        await app.MainLoop()
    print(*outcome)

aio.run(main())
"""


@pytest.mark.parametrize("kind", ["message box", "modal dialog", "popup menu"])
def test_a_signal_ends_a_nested_loop_of_the_toolkit_and_then_reaches_its_handler(kind):
    result = subprocess.run(
        [sys.executable, "-c", _SIGNAL_IN_A_NESTED_LOOP, kind], cwd=REPO_ROOT, capture_output=True, text=True, timeout=60
    )
    assert (result.returncode, result.stdout.strip()) == (0, "held dismissed SIGTERM"), result.stderr


def _wake_ups():
    """How often this thread has gone to sleep: its voluntary context switches (the scheduler's
    preemptions on a busy machine are not the thread's doing)."""
    with open("/proc/thread-self/status") as status:
        return sum(int(line.split()[1]) for line in status if line.startswith("voluntary_ctxt_switches:"))


def test_the_loop_sleeps_while_nothing_happens(wx_app):
    # Polling for wx's events (or a timer left ticking) would wake the thread
    # tens to hundreds of times in that second; a sleeping loop wakes once.
    async def scenario(frame):
        ours, theirs = socket.socketpair()
        watch = aio.while_held(ours.fileno(), lambda: None)
        try:
            await asyncio.sleep(0.5)  # the frame is drawn
            before = _wake_ups()
            await asyncio.sleep(1.0)
            return _wake_ups() - before
        finally:
            watch.Stop()
            ours.close()
            theirs.close()

    assert run_with_main_window(wx_app, scenario) <= 3


def _later(action):
    """Run `action` on a thread of its own once the loop has gone to sleep."""
    threading.Timer(0.2, action).start()


def _resize_as_another_client(window):
    """Resize the X window `window` through an X connection of its own: wx learns of it only through the display."""
    with another_x_client() as (xlib, connection):
        xlib.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
        xlib.XResizeWindow(connection, window, 321, 234)


def _resized(frame, done):
    window = main_window.window_handle(frame)
    frame.Bind(wx.EVT_SIZE, lambda event: event.GetSize() == (321, 234) and done("resized"))
    _later(lambda: _resize_as_another_client(window))


@pytest.mark.parametrize(
    "start, expected",
    [
        pytest.param(lambda frame, done: wx.CallLater(200, done, "timer"), "timer", id="a wx timer"),
        pytest.param(lambda frame, done: _later(lambda: wx.CallAfter(done, "posted")), "posted", id="posted by a thread"),
        pytest.param(_resized, "resized", id="resized by another X client"),
    ],
)
def test_the_toolkits_work_wakes_the_sleeping_loop(wx_app, start, expected):
    async def scenario(frame):
        await asyncio.sleep(0.3)
        woken = asyncio.get_running_loop().create_future()
        start(frame, lambda what: woken.done() or woken.set_result(what))
        # Nothing of asyncio's is due before the time-out: only the toolkit's work can end the wait.
        return await asyncio.wait_for(woken, 5)

    assert run_with_main_window(wx_app, scenario) == expected


def test_a_main_window_destroyed_after_the_toolkits_turn_ends_the_main_loop(wx_app):
    # The data wakes the coroutine in the same wait after which wx takes its
    # turn (the code that sent it ran since wx's last one); the coroutine runs
    # after that turn, and nothing else happens afterwards.
    async def main():
        loop = asyncio.get_running_loop()
        frame = wx.Frame(None, title="main")
        frame.Show()
        wx_app.SetTopWindow(frame)
        main_loop = asyncio.ensure_future(wx_app.MainLoop())
        ours, theirs = socket.socketpair()
        ours.setblocking(False)

        async def destroy_on_data():
            await loop.sock_recv(ours, 1)
            frame.Destroy()

        try:
            destroyer = asyncio.ensure_future(destroy_on_data())
            await asyncio.sleep(0.3)  # drawn, and the loop asleep
            theirs.send(b"x")
            await asyncio.wait_for(main_loop, 10)  # a hang fails at the time-out
            await destroyer
        finally:
            if frame:
                frame.Destroy()
            ours.close()
            theirs.close()

    aio.run(main())


_GLIB = ctypes.CDLL("libglib-2.0.so.0")
_GLIB.g_idle_add.restype = ctypes.c_uint
_GLIB.g_source_remove.argtypes = [ctypes.c_uint]
_SOURCE_FUNC = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)


class _OverrunningTimer(wx.Timer):
    """A 10 ms wx timer whose handler takes 12 ms: GLib finds it due again as soon as it returns."""

    def __init__(self, turn):
        super().__init__()
        self.turn = turn
        self.Start(10)

    def Notify(self):
        if not self.turn():
            self.Stop()
        time.sleep(0.012)


def _overrunning_timer(turn):
    return _OverrunningTimer(turn).Stop


class _IdleSourceThatStaysReady:
    """A GLib idle source whose callback asks to be called again."""

    def __init__(self, turn):
        self.turn = turn
        self.removed = False
        self.callback = _SOURCE_FUNC(self.dispatch)  # alive while the source may call it
        self.source = _GLIB.g_idle_add(self.callback, None)

    def dispatch(self, data):
        self.removed = not self.turn()  # GLib removes a source whose callback returns false
        return not self.removed

    def stop(self):
        if not self.removed:
            self.removed = True
            _GLIB.g_source_remove(self.source)


def _idle_source_that_stays_ready(turn):
    return _IdleSourceThatStaysReady(turn).stop


@pytest.mark.parametrize("busy", [_overrunning_timer, _idle_source_that_stays_ready], ids=["wx timer", "GLib idle source"])
def test_a_toolkit_source_that_stays_ready_leaves_asyncio_its_turns(wx_app, busy):
    limit = 200  # dispatches after which the source stops by itself

    async def scenario(frame):
        loop = asyncio.get_running_loop()
        dispatches = 0
        timer_ran_at = loop.create_future()

        def turn():
            nonlocal dispatches
            dispatches += 1
            if dispatches == 3:  # an asyncio timer due at once, while the source keeps going
                loop.call_later(0, lambda: timer_ran_at.set_result(dispatches))
            return dispatches < limit

        stop = busy(turn)
        try:
            return await asyncio.wait_for(timer_ran_at, 30)
        finally:
            stop()

    # The timer's turn comes within a dispatch or two, not after the source gave up.
    assert run_with_main_window(wx_app, scenario) <= 3 + 5
