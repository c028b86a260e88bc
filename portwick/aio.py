"""One event loop for wx and asyncio, on one thread.

The asyncio loop is the only loop: while the coroutine `WxAsyncApp.MainLoop`
runs, the loop's selector (`SharedLoop`) gives wx its turns, pumping its
events before every sleep and whenever the toolkit has work, so GUI handlers
and coroutines take turns on the same thread. A turn dispatches one
iteration of the toolkit's ready sources, so neither side can starve the
other. The loop sleeps until there is work: the selector asks GLib's default
main context, which wxGTK's own loop runs on, what it waits for (the display
connection and the other descriptors of its sources, and its next timer,
idle handler or animation frame) and sleeps on that together with asyncio's
own descriptors and timers. Nothing wakes the process while nothing happens.
On top of that:

- `bind` ties a wx event to a coroutine: each event is copied (wx reuses the
  original once the handler returns) and runs as a task owned by the window;
  the window's tasks are cancelled when it is destroyed.
- `start_coroutine` runs a coroutine as a task owned by a window; an
  exception that ends such a task goes to `sys.excepthook`, as one raised in
  a wx event handler does, so neither is lost on a standard error nobody reads.
- `show_modal` shows a dialog modally without leaving the asyncio loop, so
  queued coroutines keep running while the dialog is open; `end_modal` ends it.
- `while_held` calls a function when a descriptor has data while a nested
  loop of the toolkit (a native message box, a popup menu) holds the
  asyncio loop: the descriptor wakes that loop itself.
- `signals_handled` turns a request to end (SIGTERM, SIGINT, SIGHUP) into a
  call on the loop, also while a nested wx loop holds it (that loop is
  dismissed first).
- `Pace` lets a long stretch of work give the loop a turn now and then, so
  that the window keeps answering.
- `run` runs the application's main coroutine on a new `SharedLoop` whose
  child processes are reaped through pidfds, so no watcher thread is
  started, and lets the tasks still running end before the loop goes.
"""

import asyncio
import contextlib
import ctypes
import functools
import os
import select
import selectors
import signal
import sys
import time

import wx

from . import end_requests

# Seconds the tasks still running when the main coroutine ends get to end
# once cancelled (a child process killed and reaped) before the loop goes.
END_TASKS_TIMEOUT = 10.0

# Tasks started for a window, cancelled when it goes. Keyed by the window
# wrapper itself; the entry (and the reference) goes with the window.
_window_tasks = {}

# Dialogs shown by `show_modal` and still open: dialog -> function ending it.
_open_modals = {}

# Seconds the loop sleeps at most when another thread owns GLib's context, so
# that it cannot learn what the toolkit waits for (nothing here does that).
CONTEXT_BUSY_SLEEP = 0.005


class _GPollFD(ctypes.Structure):
    _fields_ = [("fd", ctypes.c_int), ("events", ctypes.c_ushort), ("revents", ctypes.c_ushort)]


class _MainContext:
    """GLib's default main context, the one wxGTK's loop and GTK's sources use."""

    def __init__(self):
        glib = self._glib = ctypes.CDLL("libglib-2.0.so.0")
        glib.g_main_context_default.restype = ctypes.c_void_p
        glib.g_main_context_default.argtypes = []
        for name in ("g_main_context_acquire", "g_main_context_release"):
            getattr(glib, name).argtypes = [ctypes.c_void_p]
        glib.g_main_context_prepare.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        glib.g_main_context_query.argtypes = [
            ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(_GPollFD), ctypes.c_int]
        self._context = glib.g_main_context_default()
        self._fds = (_GPollFD * 8)()
        self._acquired = False

    def waits_for(self):
        """(seconds until a source is due, 0 when one is ready now and None when none is timed;
        [(descriptor, poll events)] its sources wait on).

        Only asks: the sources are checked and dispatched by wx's own pump,
        which prepares them again. A source prepared here and found ready
        stays ready until then. Call `release` once the wait is over: until
        then this thread owns the context, so that another thread that adds
        a source to it (`wx.CallAfter` from a thread) wakes the wait.
        """
        glib, context = self._glib, self._context
        if not glib.g_main_context_acquire(context):
            return CONTEXT_BUSY_SLEEP, []
        self._acquired = True
        priority, timeout = ctypes.c_int(), ctypes.c_int()
        ready = glib.g_main_context_prepare(context, ctypes.byref(priority))
        while True:
            count = glib.g_main_context_query(context, priority, ctypes.byref(timeout), self._fds, len(self._fds))
            if count <= len(self._fds):
                break
            self._fds = (_GPollFD * count)()
        seconds = 0 if ready else None if timeout.value < 0 else timeout.value / 1000
        return seconds, [(self._fds[i].fd, self._fds[i].events) for i in range(count)]

    def release(self):
        if self._acquired:
            self._acquired = False
            self._glib.g_main_context_release(self._context)


class _SharedSelector(selectors.EpollSelector):
    """asyncio's selector; while the GUI is watched, wx takes its turns here and the sleeps also end when the toolkit has work.

    wx's turn (`gui_turn`, which pumps its events) comes in a select:
    - before every sleep: whatever ran since wx's last turn may have left wx
      work that is no GLib source (a destroyed window is deleted at idle
      time), and only a turn taken here comes after all of it; what is ready
      already is served first, so the turn comes once nothing is;
    - whenever the toolkit had work at the previous select, also while
      asyncio has more to do at once.
    A turn dispatches one iteration of GLib's sources, and each select runs
    at most one turn, so the two sides alternate: neither a source that stays
    ready nor a busy asyncio can starve the other.
    """

    def __init__(self, loop):
        super().__init__()
        self._loop = loop
        self._context = None
        self._gui_turn = None
        self._gui_due = False  # the toolkit had work at the last select

    def watch_gui(self, gui_turn):
        if gui_turn is not None and self._context is None:
            self._context = _MainContext()
        self._gui_turn = gui_turn
        self._gui_due = False

    def select(self, timeout=None):
        if self._gui_turn is not None:
            return self._select_with_gui(timeout)
        return super().select(timeout)

    def _select_with_gui(self, timeout):
        sleeps = timeout is None or timeout > 0
        if sleeps and not self._gui_due:
            # What is ready already goes first; wx's turn before a sleep comes once nothing is.
            events = self._wait(0)
            if events or self._gui_due:
                return events
        more = False
        if self._gui_due or sleeps:
            more = self._gui_turn()
            # wx's handlers may have queued callbacks or timers meanwhile.
            timeout = 0 if more else self._loop.wait_allowed(timeout)
        events = self._wait(timeout)
        self._gui_due = self._gui_due or more
        return events

    def _wait(self, timeout):
        """asyncio's events, once one of them or one of the toolkit's sources is ready or `timeout` has passed.

        Notes in `_gui_due` whether the toolkit has work.
        """
        try:
            gui_timeout, fds = self._context.waits_for()
            gui_first = gui_timeout is not None and (timeout is None or gui_timeout <= timeout)
            if gui_first:
                timeout = gui_timeout
            own = self.fileno()
            ready = _poll([*fds, (own, select.POLLIN)], timeout)
        finally:
            self._context.release()
        self._gui_due = gui_first or any(fd != own for fd in ready)
        return super().select(0) if own in ready else []


def _poll(fds, timeout):
    """The descriptors of `fds` [(descriptor, poll events)] that are ready once one is, or `timeout` seconds have passed.

    A negative descriptor is left out, as poll(2) and GLib's own loop ignore
    it: a source may poll -1 for "nothing".
    """
    poller = select.poll()
    for fd, events in fds:
        if fd >= 0:
            poller.register(fd, events)
    return {fd for fd, _ in poller.poll(None if timeout is None else timeout * 1000)}


class SharedLoop(asyncio.SelectorEventLoop):
    """The asyncio loop that also gives wx its turns and sleeps on the toolkit's sources while `WxAsyncApp.MainLoop` runs."""

    def __init__(self):
        self._shared_selector = _SharedSelector(self)
        super().__init__(self._shared_selector)

    def watch_gui(self, gui_turn):
        """Call `gui_turn()` from the loop as the selector's docstring says; None stops it.

        `gui_turn` returns whether wx wants another turn at once.
        """
        self._shared_selector.watch_gui(gui_turn)

    def wait_allowed(self, timeout):
        """`timeout` cut to the work the loop has now: 0 with callbacks ready, else at most until its first timer.

        asyncio computes the wait before calling the selector, from the same
        two queues; wx's turn inside the selector may have added to them.
        """
        if self._ready:
            return 0
        if self._scheduled:
            first = max(0.0, self._scheduled[0].when() - self.time())
            return first if timeout is None else min(timeout, first)
        return timeout


class WxAsyncApp(wx.App):
    """A wx application whose main loop is a coroutine on the running asyncio loop."""

    def __init__(self, redirect=False, *args, **kwargs):
        self._exit_requested = False
        self._main_window = None
        self._ended = None
        # wx would give SIGINT its default action back, which ends the
        # process at once; the application takes it (`end_requests`).
        kwargs.setdefault("clearSigInt", False)
        super().__init__(redirect, *args, **kwargs)

    def SetTopWindow(self, window):
        """Make `window` the main window: the main loop ends when it is destroyed."""
        self._main_window = window
        super().SetTopWindow(window)

    def ExitMainLoop(self):
        self._exit_requested = True
        self._end()

    async def MainLoop(self):
        """Let wx take its turns on the loop until the main window is destroyed (or `ExitMainLoop`).

        Runs on a `SharedLoop` (`run` makes one), whose selector gives wx its turns.
        """
        loop = asyncio.get_running_loop()
        if not isinstance(loop, SharedLoop):
            raise RuntimeError("the wx main loop runs on the loop that aio.run makes")
        pump = wx.GUIEventLoop()
        with wx.EventLoopActivator(pump):
            self._ended = loop.create_future()
            loop.watch_gui(lambda: self._turn(pump))
            try:
                if self._keep_running():
                    await self._ended
            finally:
                loop.watch_gui(None)
                self._ended = None

    def _end(self, error=None):
        ended = self._ended
        if ended is None or ended.done():
            return
        if error is None:
            ended.set_result(None)
        else:
            ended.set_exception(error)

    def _turn(self, pump):
        """wx's turn: one iteration of the toolkit's ready sources and the events wx has queued, then
        idle time once the toolkit has nothing else ready (as in wx's own loop, where idle time is a
        source of the lowest priority).

        Returns whether wx wants another turn at once: a source is still
        ready, or an idle handler asked for more idle time. An error ends the
        main loop with it.
        """
        try:
            if pump.Pending():
                with _pump_depth.dispatching():
                    pump.Dispatch()
            self.ProcessPendingEvents()
            more = pump.Pending() or pump.ProcessIdle()
        except Exception as error:
            self._end(error)
            return False
        if not self._keep_running():
            self._end()
        return more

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


class _PumpDepth:
    """How deep GLib's dispatching is while wx's own turn dispatches the toolkit's sources, else None.

    A source dispatched deeper than that, or while wx's turn dispatches
    nothing, is dispatched by a nested loop of the toolkit (a native
    message box, a popup menu), which holds the asyncio loop.
    """

    def __init__(self):
        self.depth = None

    @staticmethod
    def g_main_depth():
        return _glib_library().g_main_depth()

    @contextlib.contextmanager
    def dispatching(self):
        self.depth = self.g_main_depth()
        try:
            yield
        finally:
            self.depth = None

    def held(self):
        """Whether, called from a GLib source, a nested loop holds the asyncio loop."""
        return self.depth is None or self.g_main_depth() > self.depth + 1


_pump_depth = _PumpDepth()


class _HeldWatch:
    """A GLib source on a descriptor that calls back only while a nested loop holds the asyncio loop."""

    def __init__(self, fd, callback):
        self._callback = callback
        self._source = _FdSource(fd, self._on_ready)

    def _on_ready(self):
        # Otherwise the asyncio loop turns and serves the descriptor itself.
        if _pump_depth.held():
            try:
                self._callback()
            except Exception:
                sys.excepthook(*sys.exc_info())

    def Stop(self):
        self._source.remove()


def while_held(fd, callback):
    """Call `callback()` whenever `fd` has data while a nested loop of the toolkit holds the asyncio loop;
    returns the watch (Stop it).

    A native message box or a popup menu runs a loop of its own until it is
    closed: GLib's sources are served there, the asyncio loop does not turn.
    Work that cannot wait that long (answering another process) is done
    from here. The descriptor wakes that loop itself, so a box left open
    costs nothing until something arrives; `callback` must take what is
    waiting, or it is called again at once.
    """
    return _HeldWatch(fd, callback)


class _GList(ctypes.Structure):
    pass


_GList._fields_ = [("data", ctypes.c_void_p), ("next", ctypes.POINTER(_GList)), ("prev", ctypes.POINTER(_GList))]

class _NestedLoops:
    """The GTK calls that end the toolkit's nested loops: a modal window is closed as by its close box, a popup menu cancelled.

    A native message box (`gtk_dialog_run`), a modal dialog and a popup menu
    each run a loop of their own until they go; closing them is all it takes.
    """

    def __init__(self):
        gtk = self._gtk = ctypes.CDLL("libgtk-3.so.0")
        gobject = self._gobject = ctypes.CDLL("libgobject-2.0.so.0")
        self._glib = ctypes.CDLL("libglib-2.0.so.0")
        gtk.gtk_window_list_toplevels.restype = ctypes.POINTER(_GList)
        gtk.gtk_window_list_toplevels.argtypes = []
        self._glib.g_list_free.argtypes = [ctypes.POINTER(_GList)]
        for name in ("gtk_widget_get_visible", "gtk_window_get_modal"):
            getattr(gtk, name).argtypes = [ctypes.c_void_p]
        gtk.gtk_bin_get_child.restype = ctypes.c_void_p
        gtk.gtk_bin_get_child.argtypes = [ctypes.c_void_p]
        gtk.gtk_window_close.argtypes = [ctypes.c_void_p]
        gtk.gtk_menu_shell_cancel.argtypes = [ctypes.c_void_p]
        gtk.gtk_menu_get_type.restype = ctypes.c_size_t
        gobject.g_type_check_instance_is_a.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self._menu_type = gtk.gtk_menu_get_type()

    def end(self):
        gtk = self._gtk
        toplevels = gtk.gtk_window_list_toplevels()
        try:
            node = toplevels
            while node:
                window = node.contents.data
                if gtk.gtk_widget_get_visible(window):
                    # A popup menu's window holds the menu; closing the window would not end the menu's loop.
                    child = gtk.gtk_bin_get_child(window)
                    if child and self._gobject.g_type_check_instance_is_a(child, self._menu_type):
                        gtk.gtk_menu_shell_cancel(child)
                    elif gtk.gtk_window_get_modal(window):
                        gtk.gtk_window_close(window)  # a delete event, sent once this loop turns
                node = node.contents.next
        finally:
            self._glib.g_list_free(toplevels)


# GLib's callback of a descriptor's source: gboolean (*)(gint fd, GIOCondition condition, gpointer user_data);
# true keeps the source.
_FD_SOURCE_FUNC = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p)
_G_IO_IN = 1


@functools.cache
def _glib_library():
    """GLib, with the prototypes of the functions the descriptor sources and the pump's depth use."""
    glib = ctypes.CDLL("libglib-2.0.so.0")
    glib.g_unix_fd_add.restype = ctypes.c_uint
    glib.g_unix_fd_add.argtypes = [ctypes.c_int, ctypes.c_uint, _FD_SOURCE_FUNC, ctypes.c_void_p]
    glib.g_source_remove.argtypes = [ctypes.c_uint]
    return glib


class _FdSource:
    """A source of GLib's default context that calls `on_ready()` whenever `fd` can be read, until `remove`d."""

    def __init__(self, fd, on_ready):
        def dispatch(fd, condition, data):
            on_ready()
            return True  # the source stays

        self._dispatch = _FD_SOURCE_FUNC(dispatch)  # referenced for as long as the source lives
        self._id = _glib_library().g_unix_fd_add(fd, _G_IO_IN, self._dispatch, None)

    def remove(self):
        if self._id:
            _glib_library().g_source_remove(self._id)
            self._id = 0


@contextlib.contextmanager
def _signals_watched():
    """While inside, a GLib source on the descriptor to which Python writes the number of each signal it catches.

    GLib's default context serves the source also while a nested loop of the
    toolkit holds the asyncio loop, where no Python code runs of itself: the
    source's callback is Python code, so Python runs the signal's handler
    then, and a request to end also ends the nested loop, as if dismissed.
    """
    nested_loops = _NestedLoops()

    def on_ready():
        numbers = b""
        with contextlib.suppress(BlockingIOError):
            while chunk := os.read(reader, 512):
                numbers += chunk
        if any(number in end_requests.END_SIGNALS for number in numbers):
            nested_loops.end()

    with contextlib.ExitStack() as undo:
        reader, writer = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        undo.callback(os.close, reader)
        undo.callback(os.close, writer)
        undo.callback(signal.set_wakeup_fd, signal.set_wakeup_fd(writer, warn_on_full_buffer=False))
        undo.callback(_FdSource(reader, on_ready).remove)
        yield


@contextlib.contextmanager
def signals_handled(on_end):
    """While inside, the first request to end (`end_requests`) calls `on_end(signum)` on the running loop.

    A request that came before is handled at once. The signals' handler
    wakes the loop, also while a nested loop of the toolkit (a message box, a
    popup menu) holds it: that nested loop is ended first, as if dismissed,
    so that the handler that opened it returns and the loop turns (only while
    `WxAsyncApp.MainLoop` runs is GLib's context served). The signals stay
    caught on leaving; a request that comes then is only noted.
    """
    loop = asyncio.get_running_loop()
    handled = False

    def handle():
        nonlocal handled
        signum = end_requests.end_signal()
        if signum is not None and not handled:
            handled = True
            on_end(signum)

    end_requests.set_listener(lambda: loop.call_soon_threadsafe(handle))
    try:
        with _signals_watched():
            loop.call_soon(handle)
            yield
    finally:
        end_requests.set_listener(None)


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
    """Run `coro` to completion on a new `SharedLoop`, the process's only one."""
    use_pidfd_child_watcher()
    with asyncio.Runner(loop_factory=SharedLoop) as runner:
        # As `asyncio.run` does with its own loop: the child watcher attaches to it.
        asyncio.set_event_loop(runner.get_loop())
        try:
            return runner.run(_then_end_tasks(coro))
        finally:
            asyncio.set_event_loop(None)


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
