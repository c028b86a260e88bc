"""Writes the fixture modules of the finder tests and their manifest.

Sources live here; bytecode is compiled by the interpreter under test, so the
blob always matches it. Files stored by relative path go below ORIGIN, which
the test host is given as its origin folder.

    python make_fixtures.py WORK_DIR MANIFEST
"""
import marshal
import os
import sys
import sysconfig


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    return path


def bytecode_of(source, name, optimize=0):
    return marshal.dumps(compile(source, name, "exec", dont_inherit=True, optimize=optimize))


MY_DIST_METADATA = """\
Metadata-Version: 2.1
Name: my-dist
Version: 1.2.3
Provides-Extra: x
Requires-Dist: first>=1
Requires-Dist: second; extra == "x"
"""

MY_DIST_ENTRY_POINTS = """\
[console_scripts]
my-tool = my_dist.cli:main
"""


def pack_pkg_resources(lines, memory):
    """Adds pkg_resources, as the interpreter under test finds it, in memory."""
    import pkg_resources
    root = os.path.dirname(pkg_resources.__file__)
    base = os.path.dirname(root)
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for file in sorted(f for f in files if f.endswith(".py")):
            path = os.path.join(folder, file)
            parts = os.path.relpath(path, base)[:-3].split(os.sep)
            is_package = parts[-1] == "__init__"
            if is_package:
                parts.pop()
            name = ".".join(parts)
            with open(path, "rb") as source:
                text = source.read()
            flags = ["module"] + (["package"] if is_package else [])
            bytecode = os.path.join(memory, "pkg_resources_bc", name + ".bc")
            write(bytecode, bytecode_of(text, name))
            lines.append("\t".join([name] + flags + ["bytecode=" + bytecode]))


def main(work_dir, manifest_path):
    memory = os.path.join(work_dir, "memory")
    origin = os.path.join(work_dir, "origin")
    lines = []

    def stored(name, data):
        return write(os.path.join(memory, name), data)

    def record(name, *fields):
        lines.append("\t".join((name,) + fields))

    # Source and level-0 bytecode that tell which of the two was run.
    record("fx_mem", "module", "source=" + stored("fx_mem.py", b"VALUE = 'from source'\n"),
           "bytecode=" + stored("fx_mem.bc", bytecode_of(b"VALUE = 'from bytecode'\n", "fx_mem")))
    record("fx_pkg", "module", "package", "source=" + stored("fx_pkg.py", b"KIND = 'package'\n"))
    record("fx_pkg.sub", "module", "package", "source=" + stored("fx_pkg_sub.py", b""))
    record("fx_pkg.mod", "module", "source=" + stored("fx_pkg_mod.py", b"from . import sub\n"))
    record("fx_crlf", "module", "source=" + stored("fx_crlf.py", b"first = 1\r\nsecond = 2\r\n"))
    record("fx_latin", "module",
           "source=" + stored("fx_latin.py", b"# -*- coding: latin-1 -*-\ntext = '\xe9t\xe9'\n"))
    record("fx_fails", "module", "source=" + stored("fx_fails.py", b"x = 1\ny = x / 0\n"))
    record("fx_syntax", "module", "source=" + stored("fx_syntax.py", b"def broken(:\n"))
    opt1_source = b"LEVEL = 1\n"
    record("fx_opt1", "module",
           "bytecode1=" + stored("fx_opt1.bc", bytecode_of(opt1_source, "fx_opt1", 1)))
    record("fx_data_only")  # no flags: not importable

    write(os.path.join(origin, "files", "fx_relsrc.py"), b"WHERE = 'file'\r\n")
    record("fx_relsrc", "module", "rel_source=files\\fx_relsrc.py")
    rel_bytecode = bytecode_of(b"WHERE = 'bytecode file'\n", "fx_relbc")
    write(os.path.join(origin, "files", "fx_relbc.pyc"), bytes(16) + rel_bytecode)
    record("fx_relbc", "module", "rel_bytecode=files/fx_relbc.pyc")
    # Bytecode compiled under a relative file name, as a collector makes it.
    func_source = b"def boom():\n    raise RuntimeError('boom')\n"
    write(os.path.join(origin, "files", "fx_relfunc.py"), func_source)
    write(os.path.join(origin, "files", "fx_relfunc.pyc"),
          bytes(16) + bytecode_of(func_source, "files/fx_relfunc.py"))
    record("fx_relfunc", "module", "rel_source=files/fx_relfunc.py",
           "rel_bytecode=files/fx_relfunc.pyc")
    write(os.path.join(origin, "files", "fx_short.pyc"), bytes(15))
    record("fx_short", "module", "rel_bytecode=files/fx_short.pyc")
    write(os.path.join(origin, "files", "fx_header.pyc"), bytes(16))
    record("fx_header", "module", "rel_bytecode=files/fx_header.pyc")
    record("fx_gone", "module", "rel_bytecode=files/fx_gone.pyc")

    # Package data stored as files lie below an install prefix, as the
    # collector places them.
    write(os.path.join(origin, "lib", "fx_data", "f.txt"), b"data on file")
    # Files outside the origin, one reached through a link inside it.
    write(os.path.join(work_dir, "outside.txt"), b"outside the origin")
    link = os.path.join(origin, "lib", "fx_data", "outside.txt")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.join("..", "..", "..", "outside.txt"), link)
    record("fx_data", "module", "package", "source=" + stored("fx_data.py", b""),
           "data:a.txt=" + stored("a.txt", b"A"),
           "data:inner/x.txt=" + stored("x.txt", b"X of fx_data"),
           "data:sub/b.txt=" + stored("b.txt", b"B"),
           "rel_data:f.txt=lib/fx_data/f.txt")
    record("fx_data.inner", "module", "package", "source=" + stored("fx_data_inner.py", b""),
           "data:other.txt=" + stored("other.txt", b"O"))

    # Package data for the resource reader: in memory wins over a file of the
    # same name.
    write(os.path.join(origin, "files", "res_a.txt"), b"a.txt on file")
    write(os.path.join(origin, "files", "res_f.txt"), b"f.txt on file")
    record("fx_res", "module", "package", "source=" + stored("fx_res.py", b""),
           "data:a.txt=" + stored("res_a.txt", b"a.txt in memory"),
           "data:dir/x.txt=" + stored("res_x.txt", b"x"),
           "rel_data:a.txt=files/res_a.txt", "rel_data:f.txt=files/res_f.txt")

    # Distributions: metadata files of package records.
    def dist_file(name, text):
        return stored(os.path.join("dist", name), text.encode())

    record("my-dist", "package",
           "dist:METADATA=" + dist_file("my_METADATA", MY_DIST_METADATA),
           "dist:entry_points.txt=" + dist_file("my_entry_points.txt", MY_DIST_ENTRY_POINTS))
    record("fx-pkginfo", "package",
           "dist:PKG-INFO=" + dist_file("pkginfo_PKG-INFO", "Name: fx-pkginfo\nVersion: 2.0\n"),
           "dist:requires.txt=" + dist_file("pkginfo_requires.txt", "plain\n\n[extra]\nadded\n"))
    write(os.path.join(origin, "dist", "METADATA"), b"Name: fx-filedist\nVersion: 3.0\n")
    record("fx-filedist", "package", "rel_dist:METADATA=dist/METADATA")
    # Its METADATA and entry_points.txt cannot be read.
    record("fx-broken", "package", "rel_dist:METADATA=dist/absent",
           "rel_dist:entry_points.txt=dist/absent")
    # Its METADATA is a folder; it names a top-level package.
    record("fx-folder", "package", "rel_dist:METADATA=dist",
           "dist:top_level.txt=" + dist_file("folder_top_level.txt", "fx_folder_pkg\n"))
    # A single-module distribution: its files lie on the module's record.
    record("fx_module_dist", "module", "source=" + stored("fx_module_dist.py", b""),
           "dist:PKG-INFO=" + dist_file("module_PKG-INFO", "Name: fx-module-dist\nVersion: 0.3\n"),
           "dist:SOURCES.txt=" + dist_file("module_SOURCES.txt", "fx_module_dist.py\nsetup.py\n"))
    record("fx_dist_pkg", "module", "package", "source=" + stored("fx_dist_pkg.py", b""),
           "dist:METADATA=" + dist_file("pkg_METADATA", "Name: fx-dist-pkg\nVersion: 0.1\n"),
           "dist:RECORD=" + dist_file("pkg_RECORD", "fx_dist_pkg/__init__.py,sha256=AbC,12\n"
                                                    "fx_dist_pkg-0.1.dist-info/RECORD,,\n"),
           "dist:licenses/LICENSE=" + dist_file("pkg_LICENSE", "Free.\n"),
           "dist:latin1.txt=" + stored(os.path.join("dist", "latin1"), b"caf\xe9\n"),
           "data:res.txt=" + stored("dist_pkg_res.txt", b"resource in memory"),
           "data:sub/deep.txt=" + stored("dist_pkg_deep.txt", b"deep"),
           "rel_data:file.txt=files/res_f.txt")
    record("fx_dist_pkg.sub", "module", "package", "source=" + stored("fx_dist_pkg_sub.py", b""),
           "dist:METADATA=" + dist_file("sub_METADATA", "Name: sub-dist\nVersion: 0.2\n"))

    pack_pkg_resources(lines, memory)

    # An extension module from the interpreter's own folder. Record paths are
    # relative to the origin (the importer refuses absolute ones), so this one
    # climbs out of it with "..".
    dynload = sysconfig.get_config_var("DESTSHARED")
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    library = os.path.relpath(os.path.join(dynload, "_json" + suffix), origin)
    record("_json", "extension", "rel_extension=" + library)

    with open(manifest_path, "w", encoding="utf-8") as manifest:
        manifest.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:3])
