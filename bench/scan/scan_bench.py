"""Folder scanner benchmark: find_resources_in_path against os.walk + os.stat.

    scan_bench.py CFG BUILD_DIR

Three trees: a chain of 1,000 folders holding 5,000 files (a module and four
data files in each folder); a chain of 2,000 folders with a module and a data
file after the chain's folder at every tenth level, which the scanner, keeping
descriptors for fewer folders than that, reaches again through ".."; and a
dist-info folder of 1,000 files whose METADATA is 1 MB (a short header block
and a long body). For each tree, a fresh test host scans it with
`find_resources_in_path`, and another walks it with `os.walk` and calls
`os.stat` on every file; each host times its own work (start-up left out),
the two runs of a pair follow each other and take turns at going first.
Prints for each tree the median of the pairs' ratios (scan over walk) and
their range.
"""
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

RUNS = 11
DEPTH = 1000
FILES_PER_FOLDER = ("mod.py", "a.txt", "b.txt", "c.dat", "d.json")
UNBALANCED_DEPTH = 2000
# Listed after the chain's folder "d".
FILES_AFTER_THE_CHAIN = ("z.py", "zz.txt")
METADATA_FILES = 1000

SCAN = """
import os, sys, time
from vivireve_deredizi import find_resources_in_path
started = time.perf_counter()
found = find_resources_in_path(os.environ["TREE"])
print(time.perf_counter() - started, len(found))
"""

WALK = """
import os, sys, time
sys.setrecursionlimit(100000)  # os.walk recurses once per folder
started = time.perf_counter()
count = 0
for folder, _, files in os.walk(os.environ["TREE"]):
    for name in files:
        os.stat(os.path.join(folder, name))
        count += 1
print(time.perf_counter() - started, count)
"""


def deep_tree(root):
    folder = root
    for _ in range(DEPTH):
        folder = folder / "d"
        folder.mkdir()
        for name in FILES_PER_FOLDER:
            (folder / name).write_bytes(b"x = 1\n" if name.endswith(".py") else b"data")


def unbalanced_tree(root):
    """Returns the number of files."""
    folder = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    files = 0
    for level in range(UNBALANCED_DEPTH + 1):
        names = FILES_AFTER_THE_CHAIN if level % 10 == 0 and level > 0 else ()
        if level == UNBALANCED_DEPTH:
            names = ("bottom.py",)
        for name in names:
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT, dir_fd=folder))
            files += 1
        if level < UNBALANCED_DEPTH:
            os.mkdir("d", dir_fd=folder)
            deeper = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = deeper
    os.close(folder)
    return files


def metadata_tree(root):
    info = root / "big-1.0.dist-info"
    info.mkdir()
    body = b"A long description line.\n" * (1_000_000 // 25)
    (info / "METADATA").write_bytes(b"Metadata-Version: 2.1\nName: big\nVersion: 1.0\n\n" + body)
    for index in range(METADATA_FILES - 1):
        (info / f"file{index:04}.txt").write_bytes(b"x")


def timed(host, tree, code, builtin):
    arguments = [host, *(["--builtin", "vivireve_deredizi"] if builtin else []),
                 "--run-command", code]
    result = subprocess.run(arguments, env=dict(os.environ, TREE=str(tree)), check=True,
                            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    seconds, count = result.stdout.split()
    return float(seconds), int(count)


def ratio(host, tree, expected):
    """The median of the pairs' ratios and their range, as text."""
    ratios = []
    for run in range(RUNS):
        if run % 2 == 0:
            ours, found = timed(host, tree, SCAN, True)
            theirs, walked = timed(host, tree, WALK, False)
        else:
            theirs, walked = timed(host, tree, WALK, False)
            ours, found = timed(host, tree, SCAN, True)
        if (found, walked) != expected:
            sys.exit(f"{tree}: found {found} resources and walked {walked} files, "
                     f"expected {expected}")
        ratios.append(ours / theirs)
    return f"{statistics.median(ratios):.2f} (range {min(ratios):.2f}-{max(ratios):.2f})"


def main():
    cfg, build = sys.argv[1:]
    host = os.path.join(build, "tests", "embed", "host", "vivireve_test_host")
    suffix = "" if cfg == "py311" else "_" + cfg
    work = tempfile.mkdtemp()
    try:
        deep, unbalanced, metadata = (pathlib.Path(work, name)
                                      for name in ("deep", "unbalanced", "metadata"))
        for folder in (deep, unbalanced, metadata):
            folder.mkdir()
        deep_tree(deep)
        unbalanced_files = unbalanced_tree(unbalanced)
        metadata_tree(metadata)
        files = DEPTH * len(FILES_PER_FOLDER)
        print(f"scan_deep_over_oswalk{suffix}: {ratio(host, deep, (files, files))}", flush=True)
        print(f"scan_deep_2000_unbalanced_over_oswalk{suffix}: "
              f"{ratio(host, unbalanced, (unbalanced_files, unbalanced_files))}", flush=True)
        print(f"scan_metadata_over_oswalk{suffix}: "
              f"{ratio(host, metadata, (METADATA_FILES, METADATA_FILES))}", flush=True)
    finally:
        # shutil.rmtree recurses once per folder: too deep for it.
        subprocess.run(["rm", "-rf", work], check=True)


if __name__ == "__main__":
    main()
