"""With foreign importers pruned, only the in-memory finder is left.

Runs without unittest: nothing outside the blob can be imported here.
"""
import sys

import vivireve_deredizi

finder = sys.meta_path[0]
assert isinstance(finder, vivireve_deredizi.RavevavoFinder), sys.meta_path
assert sys.meta_path == [finder], sys.meta_path
assert sys.path_hooks == [finder.path_hook], sys.path_hooks
assert finder.multiprocessing_set_start_method == "fork", finder.multiprocessing_set_start_method
import json  # noqa: E402  from the blob

assert json.__loader__ is finder
print("pruned importers: ok")
