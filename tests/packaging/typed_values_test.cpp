// The typed resource values seen from Python: each test makes a value
// natively, as the scanner does, and runs a Python snippet against it.
#include "packaging/python_snippets.h"
#include "packaging/typed_values.h"
#include "platform/temp_dir.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vivireve::packaging {
namespace {

using py::Ref;
using testing::TempDir;

// Runs `code` with `value` bound to the name value.
void run(Ref value, const std::string& code) {
  run_snippet({{"value", std::move(value)}}, code);
}

Ref make(PackagingResource resource) {
  return make_typed_value(std::move(resource));
}

NativePath write_file(const TempDir& dir, const char* name, std::string_view content) {
  const NativePath path = dir.path() / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(TypedValuesTest, ModuleSourceReadsItsFileAndTakesInMemoryBytes) {
  TempDir dir;
  const NativePath file = write_file(dir, "mod.py", "x = 1\n");
  Ref value = make(ModuleSourceItem{"a.b", FileContent::from_path(file), false});
  run(value.clone(), R"(
assert repr(value) == '<PythonModuleSource module="a.b">'
assert value.source == b"x = 1\n" and value.module == "a.b" and value.is_package is False
raises(TypeError, "cannot delete module", lambda: setattr(value, "module", None))
raises(TypeError, "cannot delete source", lambda: setattr(value, "source", None))
raises(TypeError, "cannot delete is_package", lambda: setattr(value, "is_package", None))
raises(AttributeError, "can't delete attribute", lambda: delattr(value, "source"))
raises(TypeError, "'int' object cannot be converted to 'PyBool'",
       lambda: setattr(value, "is_package", 1))
raises(TypeError, None, lambda: setattr(value, "source", "text"))
assert value.is_package is False and value.source == b"x = 1\n"
value.module = 'q"uote'
assert repr(value) == '<PythonModuleSource module="q"uote">'
)");
  std::filesystem::remove(file);
  run(value.clone(), R"(
raises(ValueError, "error resolving source code", lambda: value.source)
raises(ValueError, "error resolving source code", lambda: value.source)
data = bytearray(b"y = 2\n")
value.source = data
data[0:1] = b"z"
assert value.source == b"y = 2\n"
value.is_package = True
)");
  // The collector sees the edited record.
  auto record = typed_value_record(value.get());
  ASSERT_TRUE(record);
  const auto& source = std::get<ModuleSourceItem>(*record);
  EXPECT_EQ(source.name, "q\"uote");
  EXPECT_TRUE(source.is_package);
  EXPECT_EQ(source.source, FileContent::in_memory(ByteString{'y', ' ', '=', ' ', '2', '\n'}));
}

TEST(TypedValuesTest, ModuleBytecodeLevelAndPayload) {
  TempDir dir;
  const NativePath short_file = write_file(dir, "m.cpython-310.pyc", "0123456789");
  Ref value =
      make(bytecode_item_from_path("pkg.m", BytecodeOptLevel::One, "cpython-310", short_file));
  run(value.clone(), R"(
assert repr(value) == '<PythonModuleBytecode module="pkg.m">'
assert value.optimize_level == 1 and value.is_package is False
raises(ValueError, "error resolving bytecode", lambda: value.bytecode)
for bad in (3, -1, 2**31 - 1):
    raises(ValueError, "invalid bytecode optimization level",
           lambda: setattr(value, "optimize_level", bad))
raises(OverflowError, None, lambda: setattr(value, "optimize_level", 2**31))
raises(TypeError, None, lambda: setattr(value, "optimize_level", "2"))
raises(TypeError, "cannot delete optimize_level", lambda: setattr(value, "optimize_level", None))
raises(AttributeError, "can't delete attribute", lambda: delattr(value, "optimize_level"))
assert value.optimize_level == 1
class Two:
    def __index__(self):
        return 2
value.optimize_level = Two()
assert value.optimize_level == 2
raises(TypeError, "cannote delete is_package", lambda: setattr(value, "is_package", None))
raises(TypeError, "cannot delete bytecode", lambda: setattr(value, "bytecode", None))
value.bytecode = b"marshalled"
assert value.bytecode == b"marshalled"
)");
  auto record = typed_value_record(value.get());
  ASSERT_TRUE(record);
  EXPECT_EQ(std::get<ModuleBytecodeItem>(*record).optimize_level, BytecodeOptLevel::Two);
}

TEST(TypedValuesTest, PackageDataAndDistributionFiles) {
  TempDir dir;
  const NativePath file = write_file(dir, "x.txt", "data");
  run(make(PackageDataItem{"pkg", "data/x.txt", FileContent::from_path(file)}), R"(
assert repr(value) == '<PythonPackageResource package="pkg", path="data/x.txt">'
assert (value.package, value.name, value.data) == ("pkg", "data/x.txt", b"data")
raises(TypeError, "cannot delete package", lambda: setattr(value, "package", None))
raises(TypeError, "cannot delete name", lambda: setattr(value, "name", None))
raises(TypeError, "cannot delete data", lambda: setattr(value, "data", None))
raises(TypeError, "'bytes' object cannot be converted to 'PyString'",
       lambda: setattr(value, "name", b"x"))
value.package = "other"
assert value.package == "other"
)");
  run(make(DistributionFileItem{"foo", "1.0", "licenses/LICENSE",
                                FileContent::from_path(dir.path() / "absent"),
                                MetadataDirectoryKind::DistInfo}),
      R"(
assert repr(value) == '<PythonPackageDistributionResource package="foo", path="licenses/LICENSE">'
assert (value.package, value.version, value.name) == ("foo", "1.0", "licenses/LICENSE")
raises(TypeError, "cannote delete version", lambda: setattr(value, "version", None))
raises(TypeError, "cannot delete package", lambda: setattr(value, "package", None))
raises(ValueError, "error resolving data", lambda: value.data)
value.data = memoryview(b"text")
assert value.data == b"text"
)");
}

TEST(TypedValuesTest, ExtensionModuleNameIsReadOnly) {
  run(make(ExtensionModuleItem{"pkg._speed", ".so", std::nullopt, {}, false}), R"(
assert repr(value) == '<PythonExtensionModule module="pkg._speed">'
assert value.name == "pkg._speed"
raises(AttributeError, None, lambda: setattr(value, "name", "x"))
raises(AttributeError, None, lambda: delattr(value, "name"))
assert not hasattr(value, "is_package")
)");
}

TEST(TypedValuesTest, NoClassCanBeCalledAndEggOrPthFilesHaveNoValue) {
  const FileContent none = FileContent::in_memory({});
  const PackagingResource kinds[] = {
      ModuleSourceItem{"m", none, false},
      ModuleBytecodeItem{"m", none, "t", BytecodeOptLevel::Zero, false},
      PackageDataItem{"p", "n", none},
      DistributionFileItem{"p", "1", "n", none, MetadataDirectoryKind::EggInfo},
      ExtensionModuleItem{"m", ".so", std::nullopt, {}, false},
  };
  for (const PackagingResource& kind : kinds) {
    run(make(kind), R"(
raises(TypeError, "No constructor defined", lambda: type(value)())
assert type(value).__module__ == "vivireve_deredizi"
)");
  }
  EXPECT_FALSE(new_typed_value(EggFileItem{none}).value());
  EXPECT_FALSE(new_typed_value(PthFileItem{none}).value());
  EXPECT_FALSE(typed_value_record(Py_None));
}

} // namespace
} // namespace vivireve::packaging
