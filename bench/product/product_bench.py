"""Start-up, blob size and memory of the product executable.

    product_bench.py BUILD_DIR

    startup_product_over_python  the smoke product (the product's launcher and
        pipeline, with a stand-in application) until the first line of its
        main module, over `python -I -S -c pass` of the same version; medians
    product_blob_mb              the product's blob, in millions of bytes
    product_rss_over_python      peak resident memory of the product showing
        its window, over Debian's Python running the application from source
"""
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "launcher"))
from product_session import WindowSession  # noqa: E402

STARTUP_RUNS = 31
RSS_RUNS = 3
PYTHON = "/usr/bin/python3.11"


def wall_time(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=120)
    return time.perf_counter() - start


def peak_rss_kib(command, cwd=None):
    with WindowSession(command, cwd=cwd) as session:
        with open(f"/proc/{session.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc status")


def main(build):
    smoke = os.path.join(build, "smoke", "portwick")
    product = os.path.join(build, "product", "portwick")
    product_runs, python_runs = [], []
    for _ in range(STARTUP_RUNS):  # interleaved, so both see the same machine
        product_runs.append(wall_time([smoke, "first-line"]))
        python_runs.append(wall_time([PYTHON, "-I", "-S", "-c", "pass"]))
    print(f"startup_product_over_python: "
          f"{statistics.median(product_runs) / statistics.median(python_runs):.3f}")
    print(f"product_blob_mb: {os.path.getsize(os.path.join(build, 'src', 'launcher', 'portwick.blob')) / 1e6:.1f}")
    product_rss = statistics.median(peak_rss_kib([product]) for _ in range(RSS_RUNS))
    python_rss = statistics.median(peak_rss_kib([PYTHON, "-m", "portwick"], cwd=ROOT) for _ in range(RSS_RUNS))
    print(f"product_rss_over_python: {product_rss / python_rss:.3f}")


if __name__ == "__main__":
    main(sys.argv[1])
