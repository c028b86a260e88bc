"""Builds the product folder: the packed resources blob and the lib folder.

Runs in the first-stage host (vivireve_first_stage), whose module
`vivireve_deredizi` does the packing:

    vivireve_first_stage make_product.py --python PYTHON --product FOLDER --blob FILE
        --work FOLDER --stdlib FOLDER --extensions FOLDER
        [--in-memory PATH]... [--relative PATH]... [--lib-file FILE]...
        [--distribution NAME VERSION] [--require MODULE]...

1. Stage copies: the standard library (without its tests and the modules the
   product has no use for) and every --in-memory path go to one folder, whose
   modules the blob holds in memory; every --relative path and the
   interpreter's extension modules (--extensions) go to another, whose files
   the product keeps below "lib" and the blob records by relative path.
   --distribution writes the metadata of the application's distribution.
2. Byte-compile both folders with PYTHON, whose magic number must be the host's,
   naming each code object's file below CODE_FILE_PREFIX.
3. Scan both folders (find_resources_in_path), collect them
   (RavevavoResourceCollector), compile and emit (ravevavize with PYTHON), index
   the records (RavevavoFinder.add_resources) and serialise the blob
   (serialize_indexed_resources).
4. Write the lib folder (the files ravevavize emitted, and each --lib-file),
   replacing the previous one, then the blob.

Any failure ends the run with status 1 and the full report on standard error;
the blob is then not written, so the build stops instead of linking a
product with part of its resources.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# Folder and file names never staged: test packages, compiled caches, and the
# parts of the standard library a desktop application without Tk cannot use.
EXCLUDED_NAMES = {
    "test", "tests", "idle_test", "__pycache__", "site-packages", "dist-packages", "lib-dynload",
    "idlelib", "tkinter", "turtledemo", "turtle.py", "ensurepip", "sitecustomize.py",
    "EXTERNALLY-MANAGED", "LICENSE.txt", "include",
}
COMPILE_TIMEOUT = 900
RELATIVE_PREFIX = "lib"
# The folder the code objects' file names start with. A traceback looks a
# relative name up in the working folder (and quotes whatever file it finds
# there); below the running executable, a file and never a folder, no name
# exists, so `linecache` asks the module's loader, which reads the source from
# the blob (or from lib/).
CODE_FILE_PREFIX = "/proc/self/exe"


class BuildError(Exception):
    pass


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Builds the product's blob and lib folder.")
    parser.add_argument("--python", required=True, help="interpreter that byte-compiles")
    parser.add_argument("--product", required=True, help="the product folder")
    parser.add_argument("--blob", required=True, help="where the blob is written")
    parser.add_argument("--work", required=True, help="scratch folder, emptied first")
    parser.add_argument("--stdlib", required=True)
    parser.add_argument("--extensions", required=True, help="the interpreter's extension modules")
    parser.add_argument("--in-memory", action="append", default=[])
    parser.add_argument("--relative", action="append", default=[])
    parser.add_argument("--lib-file", action="append", default=[])
    parser.add_argument("--distribution", nargs=2, metavar=("NAME", "VERSION"))
    parser.add_argument("--require", action="append", default=[], help="module the blob must hold")
    return parser.parse_args(argv)


def ignore_excluded(folder, names):
    return [name for name in names if name in EXCLUDED_NAMES or name.startswith("config-")]


def top_level_name(file_name):
    """The module or package name a top-level file or folder provides."""
    import importlib.machinery

    for suffix in [*importlib.machinery.EXTENSION_SUFFIXES, ".py"]:
        if file_name.endswith(suffix):
            return file_name[:-len(suffix)]
    return file_name


class Staging:
    """The two staging folders, refusing a second provider of one top-level name."""

    def __init__(self, work):
        self.in_memory = os.path.join(work, "in-memory")
        self.relative = os.path.join(work, "relative")
        os.makedirs(self.in_memory)
        os.makedirs(self.relative)
        self.providers = {}

    def claim(self, file_name, source):
        name = top_level_name(file_name)
        if name in self.providers:
            raise BuildError(f"name clash: {name} comes from both {self.providers[name]} and {source}")
        self.providers[name] = source


def stage(path, target_folder, staging):
    """Copies a package folder, a module file or a metadata folder into the staging folder."""
    path = os.path.abspath(path)
    staging.claim(os.path.basename(path), path)
    target = os.path.join(target_folder, os.path.basename(path))
    if os.path.isdir(path):
        shutil.copytree(path, target, ignore=ignore_excluded)
    else:
        shutil.copy2(path, target)


def stage_standard_library(stdlib, staging):
    for name in sorted(os.listdir(stdlib)):
        if name in EXCLUDED_NAMES or name.startswith("config-"):
            continue
        path = os.path.join(stdlib, name)
        if os.path.isdir(path) or name.endswith(".py"):
            stage(path, staging.in_memory, staging)


def stage_extension_modules(folder, staging):
    for name in sorted(os.listdir(folder)):
        if name.endswith(".so"):
            stage(os.path.join(folder, name), staging.relative, staging)


def write_distribution(name, version, target_folder):
    folder = os.path.join(target_folder, f"{name.replace('-', '_')}-{version}.dist-info")
    os.makedirs(folder)
    with open(os.path.join(folder, "METADATA"), "w", encoding="utf-8") as metadata:
        metadata.write(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")


def run_python(python, arguments, what):
    try:
        result = subprocess.run([python, "-I", *arguments], capture_output=True, timeout=COMPILE_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise BuildError(f"{what}: {error}") from None
    if result.returncode != 0:
        output = (result.stdout + result.stderr).decode(errors="replace")
        raise BuildError(f"{what} failed with status {result.returncode}:\n{output}")
    return result.stdout


def check_magic_number(python):
    import importlib.util

    theirs = run_python(python, ["-c", "import importlib.util, sys; "
                                       "sys.stdout.buffer.write(importlib.util.MAGIC_NUMBER)"],
                        f"asking {python} for its bytecode magic number")
    if theirs != importlib.util.MAGIC_NUMBER:
        raise BuildError(f"{python} writes bytecode with magic number {theirs.hex()}, "
                         f"this interpreter reads {importlib.util.MAGIC_NUMBER.hex()}")


def byte_compile(python, folder):
    """Compiles every module below `folder` into its __pycache__, as the scanner expects; the
    code objects' file names are their paths below `folder` after CODE_FILE_PREFIX."""
    run_python(python, ["-m", "compileall", "-q", "-f", "-j", "3", "--invalidation-mode",
                        "unchecked-hash", "-s", folder, "-p", CODE_FILE_PREFIX, folder, folder],
               f"byte-compiling {folder}")


def collect(in_memory_folder, relative_folder, python):
    """The records and files of the product, from this system's own scanner and collector."""
    import vivireve_deredizi as vd

    collector = vd.RavevavoResourceCollector(["in-memory", "filesystem-relative"])
    for resource in vd.find_resources_in_path(in_memory_folder):
        collector.add_in_memory(resource)
    for resource in vd.find_resources_in_path(relative_folder):
        collector.add_filesystem_relative(RELATIVE_PREFIX, resource)
    resources, files = collector.ravevavize(python)
    finder = vd.RavevavoFinder()
    finder.add_resources(resources)
    return {resource.name for resource in resources}, files, finder.serialize_indexed_resources()


def write_lib_folder(product, files, lib_files):
    """Replaces the product's lib folder with the emitted files and the extra libraries."""
    staging = tempfile.mkdtemp(prefix=".lib-", dir=product)
    try:
        for relative_path, content, executable in files:
            parts = os.fspath(relative_path).split(os.sep)
            if os.path.isabs(relative_path) or ".." in parts or parts[0] != RELATIVE_PREFIX:
                raise BuildError(f"refusing to write {relative_path} outside the lib folder")
            target = os.path.join(staging, os.fspath(relative_path))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as output:
                output.write(content)
            os.chmod(target, 0o755 if executable else 0o644)
        lib = os.path.join(staging, RELATIVE_PREFIX)
        os.makedirs(lib, exist_ok=True)
        for path in lib_files:
            shutil.copy2(os.path.realpath(path), os.path.join(lib, os.path.basename(os.path.realpath(path))))
        shutil.rmtree(os.path.join(product, RELATIVE_PREFIX), ignore_errors=True)
        os.rename(lib, os.path.join(product, RELATIVE_PREFIX))
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def write_atomically(path, data):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    descriptor, temporary = tempfile.mkstemp(prefix=".blob-", dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as output:
            output.write(data)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def build(options):
    if os.path.exists(options.blob):
        os.unlink(options.blob)  # a failed run must not leave the previous blob behind
    shutil.rmtree(options.work, ignore_errors=True)
    staging = Staging(options.work)
    in_memory, relative = staging.in_memory, staging.relative
    stage_standard_library(options.stdlib, staging)
    for path in options.in_memory:
        stage(path, in_memory, staging)
    for path in options.relative:
        stage(path, relative, staging)
    stage_extension_modules(options.extensions, staging)
    if options.distribution:
        write_distribution(*options.distribution, in_memory)

    check_magic_number(options.python)
    byte_compile(options.python, in_memory)
    byte_compile(options.python, relative)
    names, files, blob = collect(in_memory, relative, options.python)
    missing = [name for name in options.require if name not in names]
    if missing:
        raise BuildError("the blob lacks required modules: " + ", ".join(missing))

    os.makedirs(options.product, exist_ok=True)
    write_lib_folder(options.product, files, options.lib_file)
    write_atomically(options.blob, blob)
    shutil.rmtree(options.work, ignore_errors=True)
    print(f"{options.blob}: {len(blob)} bytes, {len(names)} records, {len(files)} files in lib")


def main(argv):
    options = parse_arguments(argv)
    try:
        build(options)
    except (BuildError, ValueError, TypeError, OSError) as error:
        # A ValueError of the collector carries its full report.
        print(f"error: building the product failed: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
