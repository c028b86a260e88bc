"""Work for the spawned children of the smoke application."""
import sys


def square(queue, lock, number):
    import json

    with lock:
        queue.put((number, number * number, sys.executable, getattr(json, "__file__", None)))


def fail():
    raise ValueError("raised in the worker")  # the line a traceback quotes
