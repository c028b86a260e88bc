"""Requests to end the application that come as signals, taken from the main module's first line to the end of the process.

SIGTERM (the desktop session ends), SIGINT (Ctrl+C) and SIGHUP (the terminal
that started the application closes) ask the application to end. Their
handler only notes the request and never raises: Python runs it between two
bytecodes of whatever runs when the signal comes, for a good part of the
start-up the toolkit's extension module initialising itself, and an
exception thrown into that leaves it half made. The request is honoured as
soon as it can be: before the main window exists the start-up ends plainly at
its next step (`end_signal`), and once the event loop runs
`aio.signals_handled` ends the application as File > Exit does.

SIGUSR1, SIGUSR2 and SIGALRM end a process by default, yet none of them asks
for that: the first two mean what a program gives them (this one gives them
nothing) and the last is a timer this application never sets. They are noted
in the log and otherwise ignored. While the application runs, all six are
caught, never set to be ignored: the programs it starts would inherit an
ignored signal, where a caught one gets its default action back.

Python gives every caught signal its default action back as it finalises,
after the main module's last line; `ignore_from_now_on` keeps a request that
comes while the process ends from killing it midway.

Nothing else is imported before the signals are taken: the log's imports take
tens of milliseconds. Python's `signal` is `_signal` with enumerations made
on top, which takes a few milliseconds more, and `_signal` sets SIGINT to
raise KeyboardInterrupt as it loads: the signals are taken with `_signal`
itself, so that this lasts no longer than its import.
"""

import _signal

END_SIGNALS = (_signal.SIGTERM, _signal.SIGINT, _signal.SIGHUP)
IGNORED_SIGNALS = (_signal.SIGUSR1, _signal.SIGUSR2, _signal.SIGALRM)

# Signals received and not yet logged, oldest first. Appended by the handler,
# which runs on the main thread between two bytecodes of whatever runs there.
_received = []
_end_signal = None  # the first request to end, once it has been taken
_listener = None  # called from the handler after each signal, while set


def take_signals():
    """Catch the signals from now on; main thread only."""
    for signum in (*END_SIGNALS, *IGNORED_SIGNALS):
        _signal.signal(signum, _note)
        # Native code (the toolkit, GLib) gets its interrupted system calls
        # restarted, as it expects; Python's own waits still wake to run the
        # handler, and poll(2) and sleeps are never restarted.
        _signal.siginterrupt(signum, False)


def _note(signum, frame):
    _received.append(signum)
    listener = _listener
    if listener is not None:
        listener()


def set_listener(listener):
    """Have `listener()` called after each signal from now on (None: nothing is called).

    It runs inside the signal handler: it may only queue work.
    """
    global _listener
    _listener = listener


def end_signal():
    """The signal of the first request to end, or None.

    The signals received since the last call are logged: the first request
    to end and each ignored signal.
    """
    global _end_signal
    import signal  # imported here, not before the signals are taken (above)

    from .logger import log

    while _received:
        signum = _received.pop(0)
        name = signal.Signals(signum).name
        if signum in IGNORED_SIGNALS:
            log.info("%s received, ignored", name)
        elif _end_signal is None:
            _end_signal = signum
            log.info("%s received, exiting", name)
    return _end_signal


def ignore_from_now_on():
    """Ignore the signals for the rest of the process, which is ending: it starts no program any more."""
    for signum in (*END_SIGNALS, *IGNORED_SIGNALS):
        _signal.signal(signum, _signal.SIG_IGN)
