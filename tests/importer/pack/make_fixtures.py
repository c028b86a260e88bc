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
    write(os.path.join(origin, "files", "fx_short.pyc"), bytes(15))
    record("fx_short", "module", "rel_bytecode=files/fx_short.pyc")
    write(os.path.join(origin, "files", "fx_header.pyc"), bytes(16))
    record("fx_header", "module", "rel_bytecode=files/fx_header.pyc")
    record("fx_gone", "module", "rel_bytecode=files/fx_gone.pyc")

    write(os.path.join(origin, "files", "f.txt"), b"data on file")
    record("fx_data", "module", "package", "source=" + stored("fx_data.py", b""),
           "data:a.txt=" + stored("a.txt", b"A"),
           "data:inner/x.txt=" + stored("x.txt", b"X of fx_data"),
           "data:sub/b.txt=" + stored("b.txt", b"B"),
           "rel_data:f.txt=files/f.txt")
    record("fx_data.inner", "module", "package", "source=" + stored("fx_data_inner.py", b""),
           "data:other.txt=" + stored("other.txt", b"O"))

    # An extension module from the interpreter's own folder, by absolute path.
    dynload = sysconfig.get_config_var("DESTSHARED")
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    record("_json", "extension", "rel_extension=" + os.path.join(dynload, "_json" + suffix))

    with open(manifest_path, "w", encoding="utf-8") as manifest:
        manifest.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:3])
