"""Signals sent to the application process: requests to end, at every stage of its life, and the signals it ignores."""

import glob
import os
import re
import signal
import subprocess
import sys
import time

import pytest
from conftest import REPO_ROOT, running_descendants
from test_startup import app_env, log_text, running_app, wait_for  # noqa: F401 (app_env is a fixture)

# Runs the application as `python -m portwick` does, but sends the signal named
# by the first argument to the process just as the toolkit's extension module
# is looked for: the signal comes while `import wx` is under way.
_SIGNAL_WHILE_THE_TOOLKIT_LOADS = """
import os, runpy, signal, sys

SIGNAL = signal.Signals[sys.argv[1]]

class SignalOnLookUp:
    def find_spec(self, name, path=None, target=None):
        if name == "wx._core":
            sys.meta_path.remove(self)
            os.kill(os.getpid(), SIGNAL)
        return None

sys.meta_path.insert(0, SignalOnLookUp())
sys.argv[1:] = []
runpy.run_module("portwick", run_name="__main__", alter_sys=True)
"""


def received_lines(env):
    return [line.split(" - ", 2)[1:] for line in log_text(env).splitlines() if " received, " in line]


def usbipd_running():
    """The command lines of the usbipd stand-ins this test's processes started that still run; this process
    reaps the orphans of its descendants, so one left behind by its parent is among them."""
    return [command for command in running_descendants().values() if os.path.join("fakes", "usbipd") in command]


@pytest.mark.parametrize("name", ["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_request_to_end_while_the_toolkit_loads_ends_the_start_plainly(app_env, name):
    result = subprocess.run(
        [sys.executable, "-c", _SIGNAL_WHILE_THE_TOOLKIT_LOADS, name],
        cwd=REPO_ROOT, env=app_env, capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert received_lines(app_env) == [["INFO", f"{name} received, exiting"]], log_text(app_env)
    assert " - ERROR - " not in log_text(app_env) and "Traceback" not in result.stderr
    assert glob.glob(os.path.join(app_env["XDG_RUNTIME_DIR"], "portwick_*")) == []  # no single-instance claim made


def test_sighup_while_a_usbipd_call_hangs_ends_the_application_as_exit_does(app_env, fake_usbipd):
    fake_usbipd.configure(hang={"state": 120})
    with running_app(app_env, "app") as (process, explain):
        wait_for(lambda: ("usbipd", "state") in fake_usbipd.calls(), explain)
        process.send_signal(signal.SIGHUP)
        assert process.wait(timeout=60) == 0, explain()
        assert usbipd_running() == []
    assert received_lines(app_env) == [["INFO", "SIGHUP received, exiting"]], log_text(app_env)
    assert " - ERROR - " not in log_text(app_env)
    assert glob.glob(os.path.join(app_env["XDG_RUNTIME_DIR"], "*.sock")) == []


def test_requests_to_end_while_the_application_ends_change_nothing(app_env, fake_usbipd):
    # The first SIGTERM starts the ending; one request after another follows it
    # every few milliseconds until the process has gone, whatever stage it is at.
    with running_app(app_env, "app") as (process, explain):
        wait_for(lambda: ("usbipd", "state") in fake_usbipd.calls(), explain)
        process.send_signal(signal.SIGTERM)
        later = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
        sent = 0
        deadline = time.monotonic() + 60
        while process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
            process.send_signal(later[sent % len(later)])  # a process not yet waited for can be signalled
            sent += 1
        assert process.wait(timeout=1) == 0, explain()
        assert sent > 0
    assert received_lines(app_env) == [["INFO", "SIGTERM received, exiting"]], log_text(app_env)
    assert " - ERROR - " not in log_text(app_env)


def test_user_signals_and_alarms_are_logged_and_ignored(app_env, fake_usbipd):
    names = ["SIGUSR1", "SIGUSR2", "SIGALRM"]
    with running_app(app_env, "app") as (process, explain):
        wait_for(lambda: ("usbipd", "state") in fake_usbipd.calls(), explain)
        for name in names:
            process.send_signal(signal.Signals[name])
        wait_for(lambda: len(received_lines(app_env)) == len(names) or process.poll() is not None, explain)
        assert process.poll() is None, explain()
        assert sorted(received_lines(app_env)) == sorted(["INFO", f"{name} received, ignored"] for name in names)
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 0, explain()
    assert re.findall(r" - INFO - (\w+) received, exiting", log_text(app_env)) == ["SIGTERM"]
