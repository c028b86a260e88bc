// RavevavoResourceCollector seen from Python: typed values are made natively,
// as the scanner makes them, and Python snippets drive the collector, with
// the interpreter under test as the bytecode compiler.
#include "packaging/python_snippets.h"
#include "packaging/ravevavo_resource.h"
#include "packaging/resource_collector.h"
#include "packaging/typed_values.h"
#include "platform/temp_dir.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace vivireve::packaging {
namespace {

using py::Ref;
using testing::TempDir;

Ref make(PackagingResource resource) {
  return make_typed_value(std::move(resource));
}

PyObject* type_object(PyTypeObject* type) {
  return reinterpret_cast<PyObject*>(type);
}

// Runs `code` with the collector class as Collector, RavevavoResource, the
// interpreter under test as PYTHON and `values` bound by name.
void run(std::initializer_list<Bound> values, const std::string& code) {
  Ref globals = snippet_globals(values);
  ASSERT_TRUE(globals);
  Ref python = Ref::steal(PyUnicode_FromString(VIVIREVE_TEST_PYTHON));
  ASSERT_TRUE(python);
  for (const auto& [name, value] :
       {std::pair<const char*, PyObject*>{"Collector",
                                          type_object(py::type_of<RavevavoResourceCollector>())},
        {"RavevavoResource", type_object(py::type_of<RavevavoResource>())},
        {"PYTHON", python.get()}}) {
    ASSERT_EQ(PyDict_SetItemString(globals.get(), name, value), 0) << name;
  }
  run_snippet_in(globals, code);
}

NativePath write_file(const TempDir& dir, const char* name, std::string_view content) {
  const NativePath path = dir.path() / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

FileContent memory(std::string_view text) {
  return FileContent::in_memory(ByteString(text.begin(), text.end()));
}

TEST(CollectorFromPython, ConstructionAndPolicy) {
  TempDir dir;
  const NativePath short_pyc = write_file(dir, "short.cpython-310.pyc", "0123456789");
  run({{"source", make(ModuleSourceItem{"foo", memory("x = 1\n"), false})},
       {"short",
        make(bytecode_item_from_path("short", BytecodeOptLevel::Zero, "cpython-310", short_pyc))},
       {"bare_extension", make(ExtensionModuleItem{"ext", ".so", std::nullopt, {}, false})}},
      R"PY(
assert Collector(["in-memory", "in-memory"]).allowed_locations == ["in-memory", "in-memory"]
assert Collector(allowed_locations=[]).allowed_locations == []
assert repr(Collector(["filesystem-relative"])) == "<RavevavoResourceCollector>"
raises(ValueError, "In-Memory is not a valid resource location", lambda: Collector(["In-Memory"]))
raises(ValueError, None, lambda: Collector("in-memory"))
raises(TypeError, None, lambda: Collector([1]))
raises(TypeError, None, lambda: Collector())

memory_only = Collector(["in-memory"])
raises(ValueError,
       "adding " + repr(source) + "\n\nCaused by:\n"
       "    resource collector does not allow resources in filesystem-relative",
       lambda: memory_only.add_filesystem_relative("lib", source))
raises(ValueError,
       "adding " + repr(source) + "\n\nCaused by:\n"
       "    resource collector does not allow resources in in-memory",
       lambda: Collector([]).add_in_memory(source))
raises(TypeError, "cannot operate on int values", lambda: memory_only.add_in_memory(42))
raises(TypeError, "cannot operate on RavevavoResource values",
       lambda: memory_only.add_in_memory(RavevavoResource()))
class PythonModuleSource:
    pass
raises(TypeError, "'PythonModuleSource' object cannot be converted to 'PythonModuleSource'",
       lambda: memory_only.add_in_memory(PythonModuleSource()))
raises(TypeError, None, lambda: Collector(["filesystem-relative"]).add_filesystem_relative(1, source))
raises(ValueError, "PythonExtensionModule lacks a shared library",
       lambda: memory_only.add_in_memory(bare_extension))
raises(ValueError,
       'adding <PythonModuleBytecode module="short">\n\nCaused by:\n    bytecode file is too short',
       lambda: memory_only.add_in_memory(short))
assert memory_only.add_in_memory(resource=source) is None
)PY");
}

TEST(CollectorFromPython, RavevavizeReturnsRecordsAndFiles) {
  TempDir dir;
  const NativePath library = write_file(dir, "fast.so", "ELF-FAST");
  const NativePath data = write_file(dir, "x.txt", "data");
  run({{"source", make(ModuleSourceItem{"pkg.mod", memory("X = 1\n"), false})},
       {"bytecode", make(ModuleBytecodeItem{"pkg.mod", memory(""), "cpython-310",
                                            BytecodeOptLevel::Zero, false})},
       {"data", make(PackageDataItem{"pkg", "data/x.txt", FileContent::from_path(data)})},
       {"extension",
        make(ExtensionModuleItem{"pkg.fast", ".so", FileContent::from_path(library), {}, false})}},
      R"PY(
bytecode.bytecode = marshal.dumps(compile("X = 1\n", "pkg.mod", "exec"))
collector = Collector(["in-memory", "filesystem-relative"])
collector.add_in_memory(source)
collector.add_in_memory(bytecode)
collector.add_filesystem_relative("lib", data)
collector.add_filesystem_relative("lib", extension)
result = collector.ravevavize(PYTHON)
assert type(result) is tuple and len(result) == 2
resources, files = result
assert [type(r).__name__ for r in resources] == ["RavevavoResource"] * 3
assert [r.name for r in resources] == ["pkg", "pkg.fast", "pkg.mod"]
pkg, fast, mod = resources
assert pkg.is_package and pkg.is_module and pkg.in_memory_source == b""
code = marshal.loads(pkg.in_memory_bytecode)
assert code.co_filename == "pkg" and code.co_names == ()
assert pkg.relative_path_package_resources == {"data/x.txt": pathlib.Path("lib/pkg/data/x.txt")}
assert fast.relative_path_extension_module_shared_library == pathlib.Path("lib/pkg/fast.so")
assert fast.shared_library_dependency_names == [] and fast.is_extension_module
assert mod.in_memory_source == b"X = 1\n" and not mod.is_package
namespace = {}
exec(marshal.loads(mod.in_memory_bytecode), namespace)
assert namespace["X"] == 1
assert files == [(pathlib.Path("lib/pkg/data/x.txt"), b"data", False),
                 (pathlib.Path("lib/pkg/fast.so"), b"ELF-FAST", True)], files

def fields(resource):
    return [getattr(resource, name) for name in dir(resource) if not name.startswith("_")]
again_resources, again_files = collector.ravevavize(python_exe=PYTHON)
assert again_files == files
assert [fields(r) for r in again_resources] == [fields(r) for r in resources]
assert Collector(["in-memory"]).ravevavize(PYTHON) == ([], [])
)PY");
}

TEST(CollectorFromPython, RavevavizeFailures) {
  TempDir dir;
  const NativePath relative = write_file(dir, "rel.py", "R = 1\n");
  const NativePath in_memory = write_file(dir, "mem.py", "M = 1\n");
  Ref relative_source = make(ModuleSourceItem{"rel", FileContent::from_path(relative), false});
  Ref memory_source = make(ModuleSourceItem{"mem", FileContent::from_path(in_memory), false});
  run({{"relative_source", relative_source.clone()},
       {"memory_source", memory_source.clone()},
       {"broken", make(ModuleSourceItem{"broken", memory("def (:\n"), false})},
       {"broken_child", make(ModuleBytecodeItem{"broken.child", memory("C"), "cpython-310",
                                                BytecodeOptLevel::Two, false})}},
      R"PY(
missing = Collector(["in-memory"])
raises(ValueError,
       "error constructing bytecode compiler: spawning /nonexistent/python3\n\nCaused by:\n"
       "    No such file or directory (os error 2)",
       lambda: missing.ravevavize("/nonexistent/python3"))
raises(TypeError, None, lambda: missing.ravevavize(42))

compile_fails = Collector(["in-memory"])
compile_fails.add_in_memory(broken)
compile_fails.add_in_memory(broken_child)
error = raises(ValueError, None, lambda: compile_fails.ravevavize(PYTHON))
assert str(error).startswith(
    "error ravevavizing: compiling resources\n\nCaused by:\n"
    "    0: converting broken to resource\n"
    "    1: compiling in-memory bytecode opt2\n"
    "    2: compiling error: "), str(error)
)PY");

  ASSERT_TRUE(std::filesystem::remove(relative));
  ASSERT_TRUE(std::filesystem::remove(in_memory));
  run({{"relative_source", relative_source.clone()},
       {"memory_source", memory_source.clone()},
       {"relative_path", Ref::steal(PyUnicode_FromString(relative.c_str()))},
       {"memory_path", Ref::steal(PyUnicode_FromString(in_memory.c_str()))}},
      R"PY(
placed = Collector(["filesystem-relative"])
placed.add_filesystem_relative("lib", relative_source)
raises(ValueError, "opening " + relative_path + ": No such file or directory",
       lambda: placed.ravevavize(PYTHON))
held = Collector(["in-memory"])
held.add_in_memory(memory_source)
raises(ValueError,
       "error ravevavizing: compiling resources\n\nCaused by:\n"
       "    0: converting mem to resource\n"
       "    1: opening " + memory_path + ": No such file or directory",
       lambda: held.ravevavize(PYTHON))
)PY");
}

TEST(CollectorFromPython, TemporaryFolderIsRemovedAndACleanupFailureReported) {
  run({}, R"PY(
import os, tempfile
made = []
class Recording(tempfile.TemporaryDirectory):
    def __init__(self):
        super().__init__()
        made.append(self.name)
class Failing(Recording):
    def cleanup(self):
        super().cleanup()
        raise OSError("cleanup failed")
unraisable = []
saved = (tempfile.TemporaryDirectory, sys.unraisablehook)
sys.unraisablehook = unraisable.append
try:
    tempfile.TemporaryDirectory = Recording
    assert Collector(["in-memory"]).ravevavize(PYTHON) == ([], [])
    raises(ValueError, None, lambda: Collector([]).ravevavize("/nonexistent/python3"))
    tempfile.TemporaryDirectory = Failing
    assert Collector(["in-memory"]).ravevavize(PYTHON) == ([], [])
finally:
    tempfile.TemporaryDirectory, sys.unraisablehook = saved
assert len(made) == 3 and not any(os.path.exists(name) for name in made), made
assert [str(u.exc_value) for u in unraisable] == ["cleanup failed"], unraisable
)PY");
}

} // namespace
} // namespace vivireve::packaging
