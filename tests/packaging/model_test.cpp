// The packaging model: content resolution, bytecode payloads, levels and
// install paths.
#include "packaging/model.h"
#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

namespace vivireve::packaging {
namespace {

using testing::TempDir;

void write_file(const NativePath& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

ByteString bytes(std::string_view text) {
  return ByteString(text.begin(), text.end());
}

TEST(FileContentTest, PathContentIsReadAgainOnEveryResolution) {
  TempDir dir;
  const NativePath file = dir.path() / "a.txt";
  write_file(file, "first");
  const FileContent content = FileContent::from_path(file);
  EXPECT_EQ(resolve_file_content(content), bytes("first"));
  write_file(file, "second");
  EXPECT_EQ(resolve_file_content(content), bytes("second"));
  std::filesystem::remove(file);
  auto gone = resolve_file_content(content);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "opening " + file.native() + ": No such file or directory");
  EXPECT_EQ(resolve_file_content(FileContent::in_memory(bytes("held"))), bytes("held"));
}

// The message names the path with bytes that are not UTF-8 written as \xNN.
TEST(FileContentTest, FifoInPlaceOfAFileIsRefusedWithoutBlocking) {
  TempDir dir;
  const std::pair<std::string, std::string> names[] = {{"pipe", "pipe"}, {"pi\xffpe", "pi\\xffpe"}};
  for (const auto& [name, shown] : names) {
    const NativePath fifo = dir.path() / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto resolved = resolve_file_content(FileContent::from_path(fifo));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(),
              "reading " + (dir.path() / shown).native() + ": not a regular file");
  }
}

TEST(BytecodeTest, LevelsConvertExactlyZeroToTwo) {
  for (std::int64_t value : {0, 1, 2}) {
    auto level = bytecode_opt_level_from_int(value);
    ASSERT_TRUE(level) << value;
    EXPECT_EQ(to_int(*level), value);
  }
  for (std::int64_t value : {-1, 3, 256}) {
    auto level = bytecode_opt_level_from_int(value);
    ASSERT_FALSE(level) << value;
    EXPECT_EQ(level.error().message(), "unsupported bytecode optimization level");
  }
}

TEST(BytecodeTest, PackageExactlyWhenFileNameStartsWithInitDot) {
  const struct {
    const char* file_name;
    bool is_package;
  } cases[] = {
      {"__init__.cpython-310.pyc", true}, {"__init__.pyc", true},         {"__init__", false},
      {"__init__x.pyc", false},           {"mod.cpython-310.pyc", false},
  };
  for (const auto& c : cases) {
    auto item = bytecode_item_from_path("pkg", BytecodeOptLevel::One, "cpython-310",
                                        NativePath("/x/__pycache__") / c.file_name);
    EXPECT_EQ(item.is_package, c.is_package) << c.file_name;
    EXPECT_EQ(item.optimize_level, BytecodeOptLevel::One);
    EXPECT_EQ(item.cache_tag, "cpython-310");
  }
}

TEST(BytecodeTest, PayloadSkipsTheSixteenByteHeader) {
  TempDir dir;
  const struct {
    std::string content;
    std::optional<std::string> payload; // none: "bytecode file is too short"
  } cases[] = {
      {std::string(10, 'h'), std::nullopt},
      {std::string(15, 'h'), std::nullopt},
      {std::string(16, 'h'), ""},
      {std::string(16, 'h') + "code", "code"},
  };
  for (const auto& c : cases) {
    const NativePath file = dir.path() / "m.pyc";
    write_file(file, c.content);
    auto payload = resolve_bytecode_payload(
        bytecode_item_from_path("m", BytecodeOptLevel::Zero, "cpython-310", file));
    if (c.payload) {
      EXPECT_EQ(payload, bytes(*c.payload)) << c.content.size();
    } else {
      ASSERT_FALSE(payload) << c.content.size();
      EXPECT_EQ(payload.error().message(), "bytecode file is too short");
    }
  }
  ModuleBytecodeItem item =
      bytecode_item_from_path("m", BytecodeOptLevel::Zero, "cpython-310", dir.path() / "m.pyc");
  set_bytecode_in_memory(item, bytes("marshalled"));
  EXPECT_EQ(resolve_bytecode_payload(item), bytes("marshalled"));
}

TEST(InstallPathTest, ComponentsFollowThePrefix) {
  const FileContent none = FileContent::in_memory({});
  EXPECT_EQ(package_data_install_path({"pkg.data", "templates/a.txt", none}, "lib"),
            NativePath("lib/pkg/data/templates/a.txt"));
  EXPECT_EQ(package_data_install_path({"pkg", "a.txt", none}, ""), NativePath("pkg/a.txt"));
  // A part is appended as text: a leading "/" does not replace what came before.
  EXPECT_EQ(package_data_install_path({"pkg", "/etc/x", none}, ""), NativePath("pkg//etc/x"));

  EXPECT_EQ(distribution_file_install_path(
                {"my-dist", "1.0-2", "RECORD", none, MetadataDirectoryKind::DistInfo}, "lib"),
            NativePath("lib/my_dist-1.0-2.dist-info/RECORD"));
  EXPECT_EQ(distribution_file_install_path(
                {"foo", "1.0", "licenses/L", none, MetadataDirectoryKind::EggInfo}, "lib"),
            NativePath("lib/foo-1.0.egg-info/licenses/L"));

  const struct {
    std::string name;
    NativePath path;
    std::vector<std::string> parts;
  } extensions[] = {
      {"pkg.sub.mod", "lib/pkg/sub/mod.pyd", {"pkg", "sub"}},
      {"mod", "lib/mod.pyd", {}},
  };
  for (const auto& e : extensions) {
    ExtensionModuleItem item{e.name, ".pyd", std::nullopt, {}, true};
    EXPECT_EQ(extension_install_path(item, "lib"), e.path) << e.name;
    EXPECT_EQ(extension_package_parts(item), e.parts) << e.name;
  }
}

TEST(InstallPathTest, MetadataNameOrVersionThatWouldLeaveItsFolderIsRefused) {
  const FileContent none = FileContent::in_memory({});
  const struct {
    std::string package;
    std::string version;
  } refused[] = {
      {"../../evil", "1.0"}, {"a/b", "1.0"}, {"a\\b", "1.0"},
      {"..", "1.0"},         {".", "1.0"},   {std::string("a\0b", 3), "1.0"},
      {"foo", "../x"},       {"foo", ".."},  {"foo", "1/2"},
  };
  for (const auto& r : refused) {
    auto path = distribution_file_install_path(
        {r.package, r.version, "METADATA", none, MetadataDirectoryKind::DistInfo}, "lib");
    ASSERT_FALSE(path) << r.package << " " << r.version;
    EXPECT_EQ(path.error().message(), "invalid distribution name for install path");
  }
  // Dots inside a name or version are ordinary.
  EXPECT_TRUE(distribution_file_install_path(
      {"zope.interface", "5.0..1", "METADATA", none, MetadataDirectoryKind::DistInfo}, "lib"));
}

// Each path stays relative and below its prefix, and names a file: with an
// empty prefix and package an absolute name would otherwise be kept whole.
TEST(InstallPathTest, PathsThatWouldLeaveThePrefixOrNameNoFileAreRefused) {
  const FileContent none = FileContent::in_memory({});
  const auto data = [&](std::string package, std::string name, std::string prefix) {
    return package_data_install_path({std::move(package), std::move(name), none}, prefix);
  };
  const auto extension = [&](std::string name, std::string suffix, std::string prefix) {
    return extension_install_path({std::move(name), std::move(suffix), std::nullopt, {}, false},
                                  prefix);
  };
  const struct {
    const char* what;
    Result<NativePath> path;
    const char* error;
  } cases[] = {
      {"absolute name, empty package", data("", "/etc/x", ""), "invalid module name"},
      {"empty name", data("pkg", "", "lib"), "invalid resource name"},
      {"dot name", data("pkg", ".", "lib"), "invalid resource name"},
      {"folder name", data("pkg", "a/", "lib"), "invalid resource name"},
      {"backslash traversal", data("pkg", "..\\..\\x", "lib"), "invalid resource name"},
      {"empty package part", data("a..b", "x", "lib"), "invalid module name"},
      {"absolute prefix", data("pkg", "x", "/lib"), "invalid prefix"},
      {"drive prefix", data("pkg", "x", "C:lib"), "invalid prefix"},
      {"prefix leaving", data("pkg", "x", "lib\\..\\.."), "invalid prefix"},
      {"empty extension part", extension("a..m", ".so", "lib"), "invalid module name"},
      {"empty extension name", extension("", ".so", "lib"), "invalid module name"},
      {"extension prefix", extension("m", ".so", "/usr"), "invalid prefix"},
      {"empty library file", install_file_path("lib", ""), "invalid file name"},
      {"library prefix", install_file_path("../lib", "libx.so"), "invalid prefix"},
      {"empty version",
       distribution_file_install_path({"d", "", "METADATA", none, MetadataDirectoryKind::DistInfo},
                                      "lib"),
       "invalid distribution name"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.path) << c.what << ": " << c.path->native();
    EXPECT_TRUE(c.path.error().message().starts_with(c.error))
        << c.what << ": " << c.path.error().message();
  }
}

TEST(SharedLibraryTest, OnlyADependencyWithALibraryConverts) {
  LibraryDependency with{"libfoo", FileContent::in_memory(bytes("elf")), NativePath("libfoo.so")};
  auto converted = shared_library_from_dependency(with);
  ASSERT_TRUE(converted);
  EXPECT_EQ(*converted, (SharedLibraryItem{"libfoo", FileContent::in_memory(bytes("elf")),
                                           NativePath("libfoo.so")}));
  auto refused = shared_library_from_dependency({"libbar", std::nullopt, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "library dependency does not have a shared library");
}

} // namespace
} // namespace vivireve::packaging
