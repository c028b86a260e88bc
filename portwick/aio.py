"""One event loop for wx and asyncio, on one thread.

The asyncio loop is the only loop: `WxAsyncApp.MainLoop` is a coroutine that
pumps wx's pending events between short sleeps, so GUI handlers and coroutines
take turns on the same thread. On top of that:

- `bind` ties a wx event to a coroutine: each event is copied (wx reuses the
  original once the handler returns) and runs as a task owned by the window;
  the window's tasks are cancelled when it is destroyed.
- `start_coroutine` runs a coroutine as a task owned by a window; an
  exception that ends such a task goes to `sys.excepthook`, as one raised in
  a wx event handler does, so neither is lost on a standard error nobody reads.
- `show_modal` shows a dialog modally without leaving the asyncio loop, so
  queued coroutines keep running while the dialog is open; `end_modal` ends it.
- `while_stalled` calls a function from wx timer events while a nested wx
  loop (a native message box, a popup menu) holds the asyncio loop.
- `Pace` lets a long stretch of work give the loop a turn now and then, so
  that the window keeps answering.
- `run` runs the application's main coroutine on a new loop whose child
  processes are reaped through pidfds, so no watcher thread is started, and
  lets the tasks still running end before the loop goes.
"""

import asyncio
import os
import sys
import time

import wx

DEFAULT_SLEEP = 0.005  # seconds between two pumps of the wx event queue

# Seconds the tasks still running when the main coroutine ends get to end
# once cancelled (a child process killed and reaped) before the loop goes.
END_TASKS_TIMEOUT = 10.0

# Tasks started for a window, cancelled when it goes. Keyed by the window
# wrapper itself; the entry (and the reference) goes with the window.
_window_tasks = {}

# Dialogs shown by `show_modal` and still open: dialog -> function ending it.
_open_modals = {}

# The asyncio loop counts as held by a nested wx loop once it has not turned for this long.
STALL_SECONDS = 0.25
STALL_CHECK_MS = 100


class WxAsyncApp(wx.App):
    """A wx application whose main loop is a coroutine on the running asyncio loop."""

    def __init__(self, redirect=False, *args, sleep_duration=DEFAULT_SLEEP, **kwargs):
        self.sleep_duration = sleep_duration
        self._exit_requested = False
        self._main_window = None
        self.last_turn = time.monotonic()
        super().__init__(redirect, *args, **kwargs)

    def SetTopWindow(self, window):
        """Make `window` the main window: the main loop ends when it is destroyed."""
        self._main_window = window
        super().SetTopWindow(window)

    def ExitMainLoop(self):
        self._exit_requested = True

    async def MainLoop(self):
        """Pump wx events until the main window is destroyed (or `ExitMainLoop`)."""
        pump = wx.GUIEventLoop()
        with wx.EventLoopActivator(pump):
            while self._keep_running():
                self.last_turn = time.monotonic()
                while pump.Pending():
                    pump.Dispatch()
                await asyncio.sleep(self.sleep_duration)
                self.ProcessPendingEvents()
                pump.ProcessIdle()

    def _keep_running(self):
        if self._exit_requested:
            return False
        window = self._main_window
        if window is None:
            return bool(wx.GetTopLevelWindows())
        # A destroyed top-level window lingers until idle time; both states count as gone.
        return bool(window) and not window.IsBeingDeleted()


class Pace:
    """Gives the loop a turn whenever a long stretch of work has run for `STRETCH` seconds.

    Call `step` between two pieces of the work. The turn is a short timer,
    not a bare yield: due timers run in the order of their deadlines, so
    the main loop's pending pump of the window's events comes first.
    """

    STRETCH = 0.02
    BREATH = 0.001

    def __init__(self):
        self._since = time.monotonic()

    async def step(self):
        if time.monotonic() - self._since >= self.STRETCH:
            await asyncio.sleep(self.BREATH)
            self._since = time.monotonic()


def start_coroutine(coro, window, report_errors=True):
    """Run `coro` as a task that is cancelled when `window` is destroyed.

    An exception that ends the task goes to `sys.excepthook` at once, unless
    `report_errors` is false (the caller takes the task's result itself).
    """
    task = asyncio.get_running_loop().create_task(coro)
    if report_errors:
        task.add_done_callback(_report_failure)
    tasks = _window_tasks.get(window)
    if tasks is None:
        tasks = _window_tasks[window] = set()
        window.Bind(wx.EVT_WINDOW_DESTROY, _cancel_window_tasks)
    tasks.add(task)
    task.add_done_callback(tasks.discard)
    return task


def _report_failure(task):
    if task.cancelled():
        return
    error = task.exception()
    if error is not None:
        sys.excepthook(type(error), error, error.__traceback__)


def bind(binder, handler, window, source=None, id=wx.ID_ANY, id2=wx.ID_ANY):
    """Bind the wx event `binder` on `window` to the coroutine function `handler`.

    Each event starts `handler(copy_of_event)` as a task owned by `window`.
    """

    def dispatch(event):
        start_coroutine(handler(event.Clone()), window)

    window.Bind(binder, dispatch, source, id=id, id2=id2)


def _cancel_window_tasks(event):
    event.Skip()
    window = event.GetEventObject()
    tasks = _window_tasks.pop(window, None)
    if tasks is None:
        return  # a child's destroy event, or the window had no tasks
    for task in list(tasks):
        task.cancel()


async def show_modal(dialog):
    """Show `dialog` modally and return its return code once it ends.

    Every other top-level window is disabled while it is open; unlike
    `ShowModal`, the asyncio loop keeps running. The standard affirmative and
    escape buttons, Escape and the close box end it as they would a modal
    dialog (Escape cancels even a dialog without a Cancel button); `end_modal`
    ends it from code. The caller destroys the dialog.
    """
    ended = asyncio.get_running_loop().create_future()

    def finish(code):
        if ended.done():
            return
        dialog.SetReturnCode(code)
        dialog.Hide()
        ended.set_result(code)

    def on_button(event):
        ident = event.GetId()
        escape = dialog.GetEscapeId()
        if ident == dialog.GetAffirmativeId():
            if dialog.Validate() and dialog.TransferDataFromWindow():
                finish(ident)
        elif ident == escape or (escape == wx.ID_ANY and ident == wx.ID_CANCEL):
            finish(wx.ID_CANCEL)
        else:
            event.Skip()

    def on_close(event):
        finish(wx.ID_CANCEL)

    def on_char_hook(event):
        if event.GetKeyCode() == wx.WXK_ESCAPE and dialog.GetEscapeId() != wx.ID_NONE:
            finish(wx.ID_CANCEL)
        else:
            event.Skip()

    disabled = [w for w in wx.GetTopLevelWindows() if w is not dialog and w.IsEnabled()]
    for window in disabled:
        window.Disable()
    dialog.Bind(wx.EVT_BUTTON, on_button)
    dialog.Bind(wx.EVT_CLOSE, on_close)
    dialog.Bind(wx.EVT_CHAR_HOOK, on_char_hook)
    _open_modals[dialog] = finish
    try:
        dialog.Show()
        dialog.Raise()  # the keyboard goes to the dialog, not to the windows it disables
        return await ended
    finally:
        _open_modals.pop(dialog, None)
        if dialog:
            dialog.Unbind(wx.EVT_BUTTON, handler=on_button)
            dialog.Unbind(wx.EVT_CLOSE, handler=on_close)
            dialog.Unbind(wx.EVT_CHAR_HOOK, handler=on_char_hook)
            dialog.Hide()
        for window in disabled:
            if window:
                window.Enable()


def end_modal(dialog, code):
    """End a dialog shown by `show_modal` (or by `ShowModal`) with `code`."""
    finish = _open_modals.get(dialog)
    if finish is not None:
        finish(code)
    elif dialog.IsModal():
        dialog.EndModal(code)


class _StallTimer(wx.Timer):
    def __init__(self, callback):
        super().__init__()
        self.callback = callback

    def Notify(self):
        wx_app = wx.GetApp()
        last_turn = getattr(wx_app, "last_turn", None)
        if last_turn is not None and time.monotonic() - last_turn > STALL_SECONDS:
            self.callback()


def while_stalled(callback):
    """Call `callback()` every 100 ms while a nested wx loop holds the asyncio loop; returns the timer (Stop it).

    A native message box or a popup menu runs a loop of its own until it is
    closed: wx timers fire there, the asyncio loop does not turn. Work that
    cannot wait that long (answering another process) is done from here.
    """
    timer = _StallTimer(callback)
    timer.Start(STALL_CHECK_MS)
    return timer


def use_pidfd_child_watcher():
    """Reap child processes through pidfds on this thread, where the platform allows.

    Before 3.12 asyncio's default watcher starts a thread per child; from 3.12
    on pidfds are already the default and watchers are deprecated.
    """
    if sys.version_info >= (3, 12) or not hasattr(os, "pidfd_open"):
        return
    try:
        os.close(os.pidfd_open(os.getpid()))
    except OSError:
        return  # kernel without pidfd support: keep asyncio's default
    asyncio.set_child_watcher(asyncio.PidfdChildWatcher())


def run(coro):
    """Run `coro` to completion on a new event loop, the process's only one."""
    use_pidfd_child_watcher()
    return asyncio.run(_then_end_tasks(coro))


async def _then_end_tasks(coro):
    try:
        return await coro
    finally:
        await end_tasks(END_TASKS_TIMEOUT)


async def end_tasks(timeout):
    """Cancel every other task and wait up to `timeout` seconds for them to end; return those still running.

    asyncio's own tasks are left to end by themselves. `asyncio.run` would
    cancel them together with ours, and under Python 3.11 a task cancelled
    while its child process is being started then waits forever: the child is
    killed, but its exit is reported only once asyncio's helper task has
    connected the child's pipes, and a cancelled helper never does.
    """
    ours = [task for task in asyncio.all_tasks() if task is not asyncio.current_task() and not _asyncio_own(task)]
    for task in ours:
        # A task already being cancelled (by its window) is only waited for: a
        # second cancellation would interrupt asyncio's own clean-up of a
        # child it was starting, leaving the killed child unreaped.
        if not _cancelling(task):
            task.cancel()
    if not ours:
        return set()
    _, pending = await asyncio.wait(ours, timeout=timeout)
    return pending


def _cancelling(task):
    cancelling = getattr(task, "cancelling", None)  # Python 3.11 and later
    return cancelling is not None and cancelling() > 0


def _asyncio_own(task):
    frame = getattr(task.get_coro(), "cr_frame", None)
    return frame is not None and frame.f_globals.get("__name__", "").startswith("asyncio.")
