"""The method of the product benchmark: python's side is timed only from warm .pyc files, and every
process a run starts ends with it.

VIVIREVE_SMOKE_PRODUCT names the smoke product, whose stand-in application these runs use."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "product"))
import product_bench  # noqa: E402

FIRST_LINE = [product_bench.PYTHON, "-s", "-E", "-m", "portwick", "first-line"]
# Python as these machines start it: told not to write .pyc files.
MACHINE_ENVIRONMENT = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")


class WarmBytecode(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="bench-method-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.application = os.path.join(self.folder, "smoke_app")
        shutil.copytree(product_bench.SMOKE_APPLICATION, self.application,
                        ignore=shutil.ignore_patterns("__pycache__"))

    def pyc_files(self):
        return sorted(name for _, _, names in os.walk(self.application) for name in names if name.endswith(".pyc"))

    @mock.patch.dict(os.environ, MACHINE_ENVIRONMENT)
    def test_python_that_compiles_its_modules_is_not_timed(self):
        # Without -E, as python runs to the window.
        with self.assertRaisesRegex(RuntimeError, "compiles [1-9]"):
            product_bench.warm_python_command([product_bench.PYTHON, "-m", "portwick", "first-line"],
                                              self.application)

    @mock.patch.dict(os.environ, MACHINE_ENVIRONMENT)
    def test_python_is_timed_reading_the_pyc_files_written_first(self):
        self.assertEqual(self.pyc_files(), [])
        read = product_bench.python_from_bytecode(FIRST_LINE, self.application, self.application)
        sources = sorted(name for name in os.listdir(os.path.join(self.application, "portwick"))
                         if name.endswith(".py"))
        self.assertEqual(self.pyc_files(), [name[:-3] + ".cpython-311.pyc" for name in sources])
        self.assertGreater(read, 0)

    @mock.patch.dict(os.environ, MACHINE_ENVIRONMENT)
    def test_startup_figure_from_warm_pyc_files(self):
        figure = product_bench.startup_ratio(os.environ["VIVIREVE_SMOKE_PRODUCT"], pairs=2)
        self.assertRegex(figure, r"^\d+\.\d{3} \(IQR .*, 2 pairs\)$")


class ProcessGroups(unittest.TestCase):
    def test_a_run_ends_the_processes_its_program_started(self):
        product_bench.become_subreaper()
        # A program that leaves a child behind, as the application leaves its stand-ins when killed.
        program = subprocess.Popen(["sh", "-c", "sleep 120 & echo $!; wait"], stdout=subprocess.PIPE,
                                   start_new_session=True)
        child = int(program.stdout.readline())
        program.stdout.close()
        product_bench.end_process_group(program)
        with self.assertRaises(ProcessLookupError):
            os.kill(child, 0)
        with self.assertRaises(ProcessLookupError):
            os.killpg(program.pid, 0)


class MedianInterval(unittest.TestCase):
    def test_ranks_bound_the_median_at_95_percent(self):
        # Ranks from the binomial distribution's tables for the sign test.
        for count, ranks in [(5, (0, 4)), (10, (1, 8)), (20, (5, 14)), (61, (22, 38)), (100, (39, 60))]:
            with self.subTest(count=count):
                self.assertEqual(product_bench.median_interval(count), ranks)


if __name__ == "__main__":
    signal.alarm(600)  # a hung child fails the test instead of blocking the suite
    unittest.main()
