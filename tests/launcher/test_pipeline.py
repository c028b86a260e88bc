"""The product pipeline (src/launcher/product/make_product.py) on small inputs.

VIVIREVE_FIRST_STAGE names the first-stage host, VIVIREVE_PIPELINE_PYTHON the
interpreter that byte-compiles and VIVIREVE_OTHER_PYTHON one of another version.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PIPELINE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "src", "launcher", "product", "make_product.py")
FIRST_STAGE = os.environ["VIVIREVE_FIRST_STAGE"]
PYTHON = os.environ["VIVIREVE_PIPELINE_PYTHON"]
OTHER_PYTHON = os.environ["VIVIREVE_OTHER_PYTHON"]
FAILURE = "error: building the product failed: "


class Pipeline(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pipeline-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.stdlib = self.tree("stdlib", {"os_like.py": "X = 1\n", "pkg/__init__.py": "", "pkg/mod.py": "Y = 2\n"})
        self.app = self.tree("app", {"portwick/__init__.py": "", "portwick/__main__.py": "print('hi')\n"})
        self.extensions = self.tree("extensions", {})
        self.product = os.path.join(self.folder, "product")
        self.blob = os.path.join(self.folder, "product.blob")

    def tree(self, name, files):
        root = os.path.join(self.folder, name)
        os.makedirs(root)
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as file:
                file.write(text)
        return root

    def build(self, *extra, python=PYTHON):
        command = [FIRST_STAGE, PIPELINE, "--python", python, "--product", self.product, "--blob", self.blob,
                   "--work", os.path.join(self.folder, "work"), "--stdlib", self.stdlib,
                   "--extensions", self.extensions, "--in-memory", os.path.join(self.app, "portwick"),
                   "--distribution", "portwick", "5.8.0", "--require", "portwick.__main__", *extra]
        return subprocess.run(command, capture_output=True, text=True, timeout=300)

    def test_success_writes_the_blob_and_the_lib_folder(self):
        result = self.build()
        self.assertEqual(result.returncode, 0, result.stderr)
        # A finder of the first-stage host serves the modules and the
        # application's distribution from the blob.
        lookup = ("import json, sys, importlib.metadata as md, vivireve_deredizi as vd\n"
                  "finder = vd.RavevavoFinder()\n"
                  "finder.index_bytes(open(sys.argv[1], 'rb').read())\n"
                  "context = md.DistributionFinder.Context(name='portwick')\n"
                  "print(json.dumps({'modules': [finder.find_spec(name, None) is not None for name in\n"
                  "                              ('os_like', 'pkg.mod', 'portwick', 'portwick.__main__')],\n"
                  "                  'versions': [d.version for d in finder.find_distributions(context)]}))")
        found = subprocess.run([FIRST_STAGE, "-c", lookup, self.blob], capture_output=True, text=True,
                               timeout=60)
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual(json.loads(found.stdout), {"modules": [True] * 4, "versions": ["5.8.0"]})
        self.assertTrue(os.path.isdir(os.path.join(self.product, "lib")))

    def dying_compiler(self):
        """An interpreter that answers as PYTHON does, but dies when started as the collector's
        compiler (its only argument is the compiler script)."""
        path = os.path.join(self.folder, "dying-python")
        with open(path, "w") as script:
            script.write(f'#!/bin/sh\n[ "$#" -eq 1 ] && exit 3\nexec "{PYTHON}" "$@"\n')
        os.chmod(path, 0o755)
        return path

    def test_failures_stop_the_build_and_leave_no_blob(self):
        broken = self.tree("broken", {"broken/__init__.py": "def f(:\n"})
        clash = self.tree("clash", {"os_like/__init__.py": ""})
        cases = [
            # The collector's whole report, down to its deepest cause.
            # (The child dies before or after the collector asks for its magic number.)
            ("compiler child that dies", [], self.dying_compiler(),
             FAILURE + "error constructing bytecode compiler: ", "process\n\nCaused by:\n    "),
            ("module that does not compile", ["--in-memory", os.path.join(broken, "broken")], PYTHON,
             "byte-compiling"),
            ("name clash", ["--in-memory", os.path.join(clash, "os_like")], PYTHON, "name clash: os_like"),
            ("interpreter of another version", [], OTHER_PYTHON, "magic number"),
            ("interpreter that is not Python", [], "/bin/false", "magic number"),
            ("required module missing", ["--require", "absent.module"], PYTHON,
             "the blob lacks required modules: absent.module"),
        ]
        for name, extra, python, *messages in cases:
            with self.subTest(name):
                with open(self.blob, "wb") as earlier:
                    earlier.write(b"an earlier blob")
                result = self.build(*extra, python=python)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(FAILURE, result.stderr)
                for message in messages:
                    self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.blob))


if __name__ == "__main__":
    unittest.main(verbosity=2)
