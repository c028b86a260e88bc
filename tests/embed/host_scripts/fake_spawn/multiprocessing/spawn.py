"""Stands in for the standard library's spawn entry: shows what it received."""
import os
import sys


def spawn_main(**keywords):
    print("spawn_main", sorted(keywords.items()))
    sys.stdout.flush()
    exit_with = os.environ.get("FAKE_SPAWN_EXIT")
    if exit_with is not None:
        sys.exit(int(exit_with))
