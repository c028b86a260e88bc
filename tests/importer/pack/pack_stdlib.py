"""Writes a manifest of the running interpreter's standard library.

Every module and package outside the test packages is compiled by this
interpreter (bytecode is specific to its version) and stored with its source;
vivireve_pack turns the manifest into a blob.

    python pack_stdlib.py WORK_DIR MANIFEST MODULE_LIST
"""
import os
import sys
import sysconfig

EXCLUDED_PARTS = {"test", "tests", "idle_test", "__pycache__", "site-packages"}


def module_files(stdlib):
    """(dotted name, path, is_package) of each module below `stdlib`."""
    for entry in sorted(os.listdir(stdlib)):
        path = os.path.join(stdlib, entry)
        if entry.endswith(".py") and os.path.isfile(path):
            yield entry[:-3], path, False
        elif os.path.isfile(os.path.join(path, "__init__.py")) and entry not in EXCLUDED_PARTS:
            yield from package_files(entry, path)


def package_files(name, folder):
    yield name, os.path.join(folder, "__init__.py"), True
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if entry in EXCLUDED_PARTS:
            continue
        if entry.endswith(".py") and entry != "__init__.py" and os.path.isfile(path):
            yield f"{name}.{entry[:-3]}", path, False
        elif os.path.isfile(os.path.join(path, "__init__.py")):
            yield from package_files(f"{name}.{entry}", path)


def main(work_dir, manifest_path, module_list_path):
    import marshal

    stdlib = sysconfig.get_path("stdlib")
    os.makedirs(work_dir, exist_ok=True)
    names = []
    with open(manifest_path, "w", encoding="utf-8") as manifest:
        for name, path, is_package in module_files(stdlib):
            with open(path, "rb") as source_file:
                source = source_file.read()
            try:
                code = compile(source, name, "exec", dont_inherit=True, optimize=0)
            except (SyntaxError, ValueError):
                continue  # files that are data, not modules of this version
            bytecode_path = os.path.join(work_dir, name + ".bytecode")
            with open(bytecode_path, "wb") as bytecode_file:
                bytecode_file.write(marshal.dumps(code))
            fields = [name, "module", f"source={path}", f"bytecode={bytecode_path}"]
            if is_package:
                fields.append("package")
            manifest.write("\t".join(fields) + "\n")
            names.append(name)
    with open(module_list_path, "w", encoding="utf-8") as module_list:
        module_list.write("\n".join(names) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:4])
