// The collector's storage policy and the compiling of a collection, natively:
// values are built as the scanner builds them, and bytecode is "compiled" by
// a recording stand-in whose output names what it was asked for.
#include "packaging/collector.h"
#include "packaging/ravevavize.h"
#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vivireve::packaging {
namespace {

using packed::PackedResource;
using testing::TempDir;

ByteString bytes(std::string_view text) {
  return ByteString(text.begin(), text.end());
}
std::string text(const ByteString& data) {
  return std::string(data.begin(), data.end());
}
std::string text(const packed::Bytes& data) {
  const auto view = data.view();
  return std::string(view.begin(), view.end());
}
FileContent memory(std::string_view content) {
  return FileContent::in_memory(bytes(content));
}
NativePath write_file(const TempDir& dir, const std::string& name, std::string_view content) {
  const NativePath path = dir.path() / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

constexpr std::uint32_t kMagic = 0x0a0d0d6f;

// "compiles" to a text naming the source, the file name, the level and the
// mode; a source of "boom" fails as a syntax error would.
class RecordingCompiler final : public BytecodeCompiler {
public:
  std::uint32_t magic_number() const override { return kMagic; }
  Result<ByteString> compile_in_child(std::span<const std::uint8_t> source,
                                      std::string_view filename, BytecodeOptLevel level,
                                      CompileOutputMode mode) override {
    const std::string code(source.begin(), source.end());
    if (code == "boom") return fail("compiling error: invalid syntax (boom, line 1)");
    std::string result = "code(" + code + ")@" + std::string(filename) + ":" +
                         std::to_string(to_int(level)) + ":" + std::string(wire_text(mode));
    requests.push_back(result);
    return bytes(result);
  }
  std::vector<std::string> requests;
};

ResourceCollectionState both_locations() {
  return {{StorageLocation::InMemory, StorageLocation::FilesystemRelative}, {}};
}
const ResourcePlacement kMemory = ResourcePlacement::in_memory();
ResourcePlacement under(std::string prefix) {
  return ResourcePlacement::filesystem_relative(std::move(prefix));
}

// ---------------------------------------------------------------- collecting

TEST(Collecting, LocationsAreExactTextsAndEveryAdditionChecksThem) {
  EXPECT_EQ(parse_location("in-memory"), StorageLocation::InMemory);
  EXPECT_EQ(parse_location("filesystem-relative"), StorageLocation::FilesystemRelative);
  for (const char* bad : {"In-Memory", " in-memory", "", "memory"}) {
    EXPECT_EQ(parse_location(bad).error().message(),
              std::string(bad) + " is not a valid resource location");
  }

  ResourceCollectionState memory_only{{StorageLocation::InMemory}, {}};
  const ModuleSourceItem source{"foo", memory("x = 1\n"), false};
  EXPECT_EQ(collect_module_source(memory_only, source, under("lib")).error().message(),
            "resource collector does not allow resources in filesystem-relative");
  EXPECT_TRUE(memory_only.entries.empty());

  ResourceCollectionState nothing_allowed;
  const ExtensionModuleItem extension{"ext", ".so", memory("ELF"), {}, false};
  const std::vector<Status> refused = {
      collect_module_source(nothing_allowed, source, kMemory),
      collect_module_bytecode(nothing_allowed, {"foo", memory("c"), "cpython-310"}, kMemory),
      collect_package_data(nothing_allowed, {"pkg", "x.txt", memory("x")}, kMemory),
      collect_distribution_file(nothing_allowed, {"dist", "1.0", "METADATA", memory("m")}, kMemory),
      collect_extension_module(nothing_allowed, extension, kMemory),
      collect_shared_library(nothing_allowed, {"lib", memory("so"), "lib.so"}, kMemory),
  };
  for (const Status& status : refused) {
    EXPECT_EQ(status.error().message(), "resource collector does not allow resources in in-memory");
  }
  EXPECT_TRUE(nothing_allowed.entries.empty());
}

TEST(Collecting, SlotsAreReplacedAndTheTwoStoragesKeptApart) {
  auto state = both_locations();
  ASSERT_TRUE(collect_module_source(state, {"a.b", memory("first"), false}, kMemory));
  ASSERT_TRUE(collect_module_source(state, {"a.b", memory("second"), true}, kMemory));
  ASSERT_TRUE(collect_module_source(state, {"a.b", memory("relative"), true}, under("lib")));
  ASSERT_EQ(state.entries.size(), 1u);
  const CollectedEntry& entry = state.entries.at("a.b");
  EXPECT_EQ(entry.in_memory_source, memory("second"));
  EXPECT_EQ(entry.relative_path_module_source, (RelativeSource{"lib", memory("relative")}));
  EXPECT_TRUE(entry.is_module && entry.is_package);
}

TEST(Collecting, BytecodeIsReadWhenAddedWithoutItsHeader) {
  TempDir dir;
  const NativePath pyc = write_file(dir, "mod.cpython-310.opt-1.pyc", "0123456789abcdefCODE");
  const NativePath short_pyc = write_file(dir, "short.cpython-310.pyc", "0123456789");
  auto state = both_locations();
  ASSERT_TRUE(collect_module_bytecode(
      state, bytecode_item_from_path("mod", BytecodeOptLevel::One, "cpython-310", pyc),
      under("lib")));
  ASSERT_TRUE(collect_module_bytecode(state, {"mod", memory("RAW"), "cpython-310"}, kMemory));
  const CollectedEntry& entry = state.entries.at("mod");
  EXPECT_EQ(entry.relative_path_module_bytecode[1],
            (RelativeBytecode{"lib", "cpython-310", ProvidedBytecode{memory("CODE")}}));
  EXPECT_EQ(entry.in_memory_bytecode[0], BytecodeProvision(ProvidedBytecode{memory("RAW")}));

  // The entry stays, flagged, without bytecode.
  auto failed = collect_module_bytecode(
      state, bytecode_item_from_path("short", BytecodeOptLevel::Zero, "cpython-310", short_pyc),
      kMemory);
  EXPECT_EQ(failed.error().message(), "bytecode file is too short");
  const CollectedEntry& short_entry = state.entries.at("short");
  EXPECT_TRUE(short_entry.is_module);
  EXPECT_FALSE(short_entry.in_memory_bytecode[0]);
}

TEST(Collecting, PackageDataAndDistributionFilesMakeTheirPackageAModule) {
  auto state = both_locations();
  ASSERT_TRUE(collect_package_data(state, {"pkg.sub", "data/x.txt", memory("x")}, under("lib")));
  ASSERT_TRUE(collect_package_data(state, {"pkg.sub", "y.txt", memory("y")}, kMemory));
  ASSERT_TRUE(
      collect_distribution_file(state, {"my-dist", "1.0", "METADATA", memory("m")}, under("lib")));
  const CollectedEntry& pkg = state.entries.at("pkg.sub");
  EXPECT_TRUE(pkg.is_module && pkg.is_package);
  EXPECT_EQ(pkg.relative_path_package_resources->at("data/x.txt").install_path,
            "lib/pkg/sub/data/x.txt");
  EXPECT_EQ(pkg.in_memory_package_resources->at("y.txt"), memory("y"));
  EXPECT_EQ(
      state.entries.at("my-dist").relative_path_distribution_resources->at("METADATA").install_path,
      "lib/my_dist-1.0.dist-info/METADATA");

  auto bad =
      collect_distribution_file(state, {"../evil", "1.0", "METADATA", memory("m")}, under("lib"));
  EXPECT_EQ(bad.error().message(), "invalid distribution name for install path");
  EXPECT_FALSE(state.entries.contains("../evil"));
}

// Two metadata folders of one distribution never merge: the files of the
// folder added last are the entry's, whatever the storage.
TEST(Collecting, AnotherMetadataFolderOfADistributionReplacesTheFilesWhole) {
  auto state = both_locations();
  const auto kDistInfo = MetadataDirectoryKind::DistInfo;
  const auto kEggInfo = MetadataDirectoryKind::EggInfo;
  const std::vector<std::pair<DistributionFileItem, ResourcePlacement>> added = {
      {{"foo", "1.0", "METADATA", memory("m1"), kDistInfo}, kMemory},
      {{"foo", "1.0", "RECORD", memory("r1"), kDistInfo}, under("lib")},
      {{"foo", "1.0", "INSTALLER", memory("i1"), kDistInfo}, kMemory},
      {{"foo", "2.0", "METADATA", memory("m2"), kDistInfo}, kMemory},
      {{"foo", "2.0", "RECORD", memory("r2"), kDistInfo}, kMemory},
      {{"foo", "2.0", "PKG-INFO", memory("p2"), kEggInfo}, kMemory},
  };
  for (const auto& [item, placement] : added)
    ASSERT_TRUE(collect_distribution_file(state, item, placement));
  const CollectedEntry& foo = state.entries.at("foo");
  EXPECT_EQ(foo.in_memory_distribution_resources, (ContentMap{{"PKG-INFO", memory("p2")}}));
  EXPECT_FALSE(foo.relative_path_distribution_resources);

  // Files of one folder still gather, in both storages.
  auto kept = both_locations();
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(collect_distribution_file(kept, added[i].first, added[i].second));
  const CollectedEntry& one = kept.entries.at("foo");
  EXPECT_EQ(one.in_memory_distribution_resources,
            (ContentMap{{"INSTALLER", memory("i1")}, {"METADATA", memory("m1")}}));
  EXPECT_EQ(one.relative_path_distribution_resources->at("RECORD").install_path,
            "lib/foo-1.0.dist-info/RECORD");
}

// A single-module distribution (an egg-info beside appdirs.py) names the
// module's entry: its files leave the module a module, in either order.
TEST(Collecting, DistributionFilesOfASingleModuleLeaveItNoPackage) {
  for (bool files_first : {true, false}) {
    auto state = both_locations();
    auto add_files = [&] {
      ASSERT_TRUE(
          collect_distribution_file(state, {"single", "2.0", "PKG-INFO", memory("p")}, kMemory));
    };
    if (files_first) add_files();
    ASSERT_TRUE(collect_module_source(state, {"single", memory("x = 1"), false}, kMemory));
    if (!files_first) add_files();
    const CollectedEntry& single = state.entries.at("single");
    EXPECT_TRUE(single.is_module) << files_first;
    EXPECT_FALSE(single.is_package) << files_first;
    EXPECT_EQ(single.in_memory_distribution_resources->at("PKG-INFO"), memory("p"));
  }
}

TEST(Collecting, ExtensionModulesAndTheirLibraries) {
  TempDir dir;
  const NativePath library = write_file(dir, "ext.so", "ELF-EXT");
  auto state = both_locations();
  ExtensionModuleItem extension{
      "pkg.ext", ".cpython-310-x86_64-linux-gnu.so", FileContent::from_path(library), {}, false};
  ASSERT_TRUE(collect_extension_module(state, extension, under("lib")));
  const CollectedEntry& entry = state.entries.at("pkg.ext");
  EXPECT_TRUE(entry.is_extension_module);
  EXPECT_FALSE(entry.is_module);
  EXPECT_EQ(entry.shared_library_dependency_names, std::vector<std::string>{});
  EXPECT_EQ(entry.relative_path_extension_module_shared_library,
            (InstalledFile{"lib/pkg/ext.cpython-310-x86_64-linux-gnu.so", memory("ELF-EXT")}));

  // Dependencies with a library go beside the module; others are skipped.
  extension.library_dependencies = {{"libfoo", memory("FOO"), NativePath("libfoo.so.1")},
                                    {"libc", std::nullopt, std::nullopt}};
  extension.is_package = true;
  ASSERT_TRUE(collect_extension_module(state, extension, under("lib")));
  EXPECT_EQ(entry.shared_library_dependency_names, std::vector<std::string>{"libfoo"});
  EXPECT_TRUE(entry.is_package);
  EXPECT_EQ(state.entries.at("libfoo").relative_path_shared_library,
            (RelativeSharedLibrary{"lib/pkg", "libfoo.so.1", memory("FOO")}));

  extension.library_dependencies = {{"nameless", memory("X"), std::nullopt}};
  EXPECT_EQ(collect_extension_module(state, extension, under("lib")).error().message(),
            "cannot add shared library without known filename");
  extension.shared_library.reset();
  EXPECT_EQ(collect_extension_module(state, extension, under("lib")).error().message(),
            "no shared library data present");
  std::filesystem::remove(library);
  extension.shared_library = FileContent::from_path(library);
  EXPECT_EQ(collect_extension_module(state, extension, kMemory).error().message(),
            "opening " + library.native() + ": No such file or directory");
}

// ---------------------------------------------------------------- paths

TEST(Paths, ModuleFilesAndParentNames) {
  struct Case {
    const char* prefix;
    const char* name;
    bool is_package;
    std::optional<std::string_view> tag;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"lib", "a.b", false, std::nullopt, "lib/a/b.py"},
      {"lib", "a.b", true, std::nullopt, "lib/a/b/__init__.py"},
      {"lib", "a.b", false, "cpython-310", "lib/a/__pycache__/b.cpython-310.pyc"},
      {"lib", "a", true, "cpython-310.opt-1", "lib/a/__pycache__/__init__.cpython-310.opt-1.pyc"},
      {"", "top", false, std::nullopt, "top.py"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(module_file_path(c.prefix, c.name, c.is_package, c.tag), c.expected) << c.name;
  }
  EXPECT_EQ(parent_package_names("a.b.c"), (std::vector<std::string>{"a", "a.b"}));
  EXPECT_TRUE(parent_package_names("a").empty());
}

// A name that becomes part of a path below a prefix never leads out of it;
// in memory the same names are only keys and stay accepted.
TEST(Paths, NamesThatWouldLeaveThePrefixAreRefused) {
  const char* const kModule = "invalid module name for install path";
  const char* const kResource = "invalid resource name for install path";
  const char* const kFile = "invalid file name for install path";
  const std::string nul_name("a\0b", 3);
  struct Case {
    const char* what;
    std::function<Status(ResourceCollectionState&, const ResourcePlacement&)> attempt;
    const char* report; // below a prefix; in memory the attempt succeeds
  };
  const std::vector<Case> cases = {
      {"module source name with a part holding /",
       [&](ResourceCollectionState& state, const ResourcePlacement& placement) {
         return collect_module_source(state, {"x./etc/passwd", memory("X")}, placement);
       },
       kModule},
      {"module source name with a NUL",
       [&](ResourceCollectionState& state, const ResourcePlacement& placement) {
         return collect_module_source(state, {nul_name, memory("X")}, placement);
       },
       kModule},
      {"package data name with a .. part",
       [&](ResourceCollectionState& state, const ResourcePlacement& placement) {
         return collect_package_data(state, {"pkg", "d/../../../x", memory("")}, placement);
       },
       kResource},
      {"package data name with a NUL",
       [&](ResourceCollectionState& state, const ResourcePlacement& placement) {
         return collect_package_data(state, {"pkg", nul_name, memory("")}, placement);
       },
       kResource},
      {"package data of a package whose part holds /",
       [&](ResourceCollectionState& state, const ResourcePlacement& placement) {
         return collect_package_data(state, {"a./..", "x", memory("")}, placement);
       },
       kModule},
      {"distribution file name with a .. part",
       [&](ResourceCollectionState& state, const ResourcePlacement& placement) {
         return collect_distribution_file(state, {"foo", "1.0", "../../x", memory("")}, placement);
       },
       kResource},
      {"extension module name with a part holding /",
       [&](ResourceCollectionState& state, const ResourcePlacement& placement) {
         return collect_extension_module(state, {"a./../b", ".so", memory("ELF"), {}, false},
                                         placement);
       },
       kModule},
      {"extension module suffix with /",
       [&](ResourceCollectionState& state, const ResourcePlacement& placement) {
         return collect_extension_module(state, {"a", "/../../b.so", memory("ELF"), {}, false},
                                         placement);
       },
       kFile},
      {"shared library file name ..",
       [&](ResourceCollectionState& state, const ResourcePlacement& placement) {
         return collect_shared_library(state, {"lib", memory(""), NativePath("..")}, placement);
       },
       kFile},
      {"shared library file name with /",
       [&](ResourceCollectionState& state, const ResourcePlacement& placement) {
         return collect_shared_library(state, {"lib", memory(""), NativePath("../x.so")},
                                       placement);
       },
       kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = both_locations();
    EXPECT_TRUE(c.attempt(state, kMemory));
    state = both_locations();
    auto collected = c.attempt(state, under("lib"));
    if (collected) {
      // Module files get their paths when the collection is converted.
      RecordingCompiler compiler;
      auto compiled = compile_collection(state, compiler);
      ASSERT_FALSE(compiled);
      collected = std::unexpected(std::move(compiled.error()));
    }
    ASSERT_FALSE(collected);
    const std::span<const std::string> causes = collected.error().causes();
    EXPECT_EQ(causes.empty() ? collected.error().message() : causes.back(), c.report);
  }

  // The cache tag becomes part of a bytecode file name.
  auto tagged = module_file_path("lib", "a", false, "x/../../../y");
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().message(), kFile);
  // Dots, "/" and a leading "/" inside a resource name are ordinary: the path
  // stays below the prefix.
  auto state = both_locations();
  EXPECT_TRUE(collect_package_data(state, {"pkg", "/a/./b..c/..d", memory("")}, under("lib")));
}

// ---------------------------------------------------------------- compiling

std::vector<std::string> file_paths(const std::vector<FileToInstall>& files) {
  std::vector<std::string> paths;
  for (const FileToInstall& file : files)
    paths.push_back(file.relative_path.native() + (file.executable ? " (x)" : ""));
  return paths;
}

std::string file_text(const FileToInstall& file) {
  return text(*file.content.memory());
}

std::string header_then(std::string_view rest) {
  std::string header = {0x6f, 0x0d, 0x0d, 0x0a, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return header + std::string(rest);
}

TEST(Compiling, ParentsOfInMemoryBytecodeGetCodeFromEmptySource) {
  auto state = both_locations();
  ASSERT_TRUE(collect_module_bytecode(state, {"a.b.c", memory("ABC"), "cpython-310"}, kMemory));
  RecordingCompiler compiler;
  auto compiled = compile_collection(state, compiler);
  ASSERT_TRUE(compiled) << compiled.error().full_report();
  ASSERT_EQ(compiled->records.size(), 3u);
  for (const char* parent : {"a", "a.b"}) {
    const PackedResource& record = compiled->records.at(parent);
    EXPECT_TRUE(record.is_module && record.is_package) << parent;
    EXPECT_FALSE(record.in_memory_source) << parent;
    EXPECT_EQ(text(*record.in_memory_bytecode), "code()@" + std::string(parent) + ":0:bytecode");
  }
  EXPECT_EQ(text(*compiled->records.at("a.b.c").in_memory_bytecode), "ABC");
  EXPECT_TRUE(compiled->files.empty());
  EXPECT_EQ(state.entries.size(), 1u) << "the collection is not changed";
}

TEST(Compiling, ParentOfASourceGetsAnEmptySourceAndItsCompilation) {
  auto state = both_locations();
  ASSERT_TRUE(collect_module_source(state, {"a.b", memory("B"), false}, kMemory));
  ASSERT_TRUE(collect_module_bytecode(state, {"a.b", memory("BC"), "cpython-310"}, kMemory));
  RecordingCompiler compiler;
  auto compiled = compile_collection(state, compiler);
  ASSERT_TRUE(compiled);
  const PackedResource& a = compiled->records.at("a");
  EXPECT_EQ(text(*a.in_memory_source), "");
  EXPECT_EQ(text(*a.in_memory_bytecode), "code()@a:0:bytecode");
}

// A parent's own code, in either storage, is never shadowed by code made here.
TEST(Compiling, ParentsKeepTheirOwnCodeFromEitherStorage) {
  TempDir dir;
  const NativePath init = write_file(dir, "__init__.py", "REAL = 1\n");
  struct Case {
    const char* what;
    std::function<void(ResourceCollectionState&)> parent;
    std::optional<std::string> in_memory_bytecode; // of the parent, afterwards
    bool in_memory_source;
  };
  const std::vector<Case> cases = {
      {"bytecode and source filesystem-relative",
       [&](ResourceCollectionState& state) {
         ASSERT_TRUE(collect_module_source(state, {"pkg", FileContent::from_path(init), true},
                                           under("lib")));
         ASSERT_TRUE(collect_module_bytecode(state, {"pkg", memory("PKG"), "cpython-310", {}, true},
                                             under("lib")));
       },
       std::nullopt, false},
      {"source filesystem-relative only",
       [&](ResourceCollectionState& state) {
         ASSERT_TRUE(collect_module_source(state, {"pkg", FileContent::from_path(init), true},
                                           under("lib")));
       },
       "code(REAL = 1\n)@pkg:0:bytecode", false},
      {"source in memory",
       [&](ResourceCollectionState& state) {
         ASSERT_TRUE(collect_module_source(state, {"pkg", memory("MINE"), true}, kMemory));
       },
       "code(MINE)@pkg:0:bytecode", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = both_locations();
    c.parent(state);
    ASSERT_TRUE(collect_module_source(state, {"pkg.mod", memory("M"), false}, kMemory));
    ASSERT_TRUE(collect_module_bytecode(state, {"pkg.mod", memory("MOD"), "cpython-310"}, kMemory));
    RecordingCompiler compiler;
    auto compiled = compile_collection(state, compiler);
    ASSERT_TRUE(compiled) << compiled.error().full_report();
    const PackedResource& pkg = compiled->records.at("pkg");
    if (c.in_memory_bytecode) {
      ASSERT_TRUE(pkg.in_memory_bytecode);
      EXPECT_EQ(text(*pkg.in_memory_bytecode), *c.in_memory_bytecode);
    } else {
      EXPECT_FALSE(pkg.in_memory_bytecode);
    }
    EXPECT_EQ(pkg.in_memory_source.has_value(), c.in_memory_source);
    if (c.in_memory_source) {
      EXPECT_EQ(text(*pkg.in_memory_source), "MINE");
    }
  }
}

TEST(Compiling, FilesystemRelativeBytecodeFilesAndTheirParents) {
  auto state = both_locations();
  ASSERT_TRUE(
      collect_module_bytecode(state, {"pkg.mod", memory("MOD"), "cpython-310"}, under("lib")));
  RecordingCompiler compiler;
  auto compiled = compile_collection(state, compiler);
  ASSERT_TRUE(compiled);
  EXPECT_EQ(file_paths(compiled->files),
            (std::vector<std::string>{"lib/pkg/__pycache__/__init__.cpython-310.pyc",
                                      "lib/pkg/__pycache__/mod.cpython-310.pyc"}));
  EXPECT_EQ(file_text(compiled->files[0]), "code()@pkg:0:pyc-unchecked-hash");
  EXPECT_EQ(file_text(compiled->files[1]), header_then("MOD"));
  EXPECT_EQ(compiled->records.at("pkg.mod").relative_path_module_bytecode->text(),
            "lib/pkg/__pycache__/mod.cpython-310.pyc");
  EXPECT_EQ(compiled->records.at("pkg").relative_path_module_bytecode->text(),
            "lib/pkg/__pycache__/__init__.cpython-310.pyc");
}

TEST(Compiling, FilesComeInFieldOrderWithTheirFlags) {
  TempDir dir;
  const NativePath source = write_file(dir, "b.py", "B = 1\n");
  auto state = both_locations();
  ASSERT_TRUE(
      collect_module_source(state, {"a.b", FileContent::from_path(source), true}, under("lib")));
  for (const auto level : kAllLevels) {
    ASSERT_TRUE(collect_module_bytecode(state, {"a.b", memory("BC"), "cpython-310", level, true},
                                        under("lib")));
  }
  ASSERT_TRUE(collect_package_data(state, {"a.b", "z.txt", memory("z")}, under("lib")));
  ASSERT_TRUE(collect_package_data(state, {"a.b", "y.txt", memory("y")}, under("lib")));
  ExtensionModuleItem extension{"a.b", ".so", memory("ELF"), {}, true};
  extension.library_dependencies = {{"libdep", memory("DEP"), NativePath("libdep.so")}};
  ASSERT_TRUE(collect_extension_module(state, extension, under("lib")));
  ASSERT_TRUE(collect_distribution_file(state, {"a.b", "2", "RECORD", memory("r")}, under("lib")));

  RecordingCompiler compiler;
  auto compiled = compile_collection(state, compiler);
  ASSERT_TRUE(compiled) << compiled.error().full_report();
  EXPECT_EQ(
      file_paths(compiled->files),
      (std::vector<std::string>{
          "lib/a/__init__.py", "lib/a/__pycache__/__init__.cpython-310.pyc",
          "lib/a/__pycache__/__init__.cpython-310.opt-1.pyc",
          "lib/a/__pycache__/__init__.cpython-310.opt-2.pyc", "lib/a/b/__init__.py",
          "lib/a/b/__pycache__/__init__.cpython-310.pyc",
          "lib/a/b/__pycache__/__init__.cpython-310.opt-1.pyc",
          "lib/a/b/__pycache__/__init__.cpython-310.opt-2.pyc", "lib/a/b.so (x)", "lib/a/b/y.txt",
          "lib/a/b/z.txt", "lib/a.b-2.dist-info/RECORD", "lib/a/libdep.so (x)"}));
  EXPECT_EQ(text(*resolve_file_content(compiled->files[4].content)), "B = 1\n");
  EXPECT_EQ(compiler.requests, (std::vector<std::string>{"code()@a:0:pyc-unchecked-hash",
                                                         "code()@a:1:pyc-unchecked-hash",
                                                         "code()@a:2:pyc-unchecked-hash"}));
  const PackedResource& record = compiled->records.at("a.b");
  EXPECT_EQ(record.relative_path_package_resources->find("y.txt")->text(), "lib/a/b/y.txt");
  EXPECT_EQ(record.shared_library_dependency_names,
            std::vector<packed::Text>{packed::Text(std::string("libdep"))});
  EXPECT_TRUE(record.is_extension_module && record.is_module && record.is_package);
  EXPECT_FALSE(record.relative_path_module_bytecode_opt2->text().empty());
  EXPECT_TRUE(compiled->records.at("libdep").is_shared_library);
}

TEST(Compiling, FailuresNameTheEntryAndTheStep) {
  TempDir dir;
  const NativePath gone = write_file(dir, "gone.py", "x");
  struct Case {
    const char* what;
    std::function<void(ResourceCollectionState&)> collect;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"compile failure at level 1",
       [](ResourceCollectionState& state) {
         ASSERT_TRUE(collect_module_source(state, {"p", memory("boom"), true}, kMemory));
         ASSERT_TRUE(collect_module_bytecode(
             state, {"p.m", memory("M"), "cpython-310", BytecodeOptLevel::One}, kMemory));
       },
       "compiling resources\n\nCaused by:\n"
       "    0: converting p to resource\n"
       "    1: compiling in-memory bytecode opt-1\n"
       "    2: compiling error: invalid syntax (boom, line 1)"},
      {"in-memory source deleted",
       [&](ResourceCollectionState& state) {
         ASSERT_TRUE(collect_module_source(state, {"m", FileContent::from_path(gone)}, kMemory));
       },
       "compiling resources\n\nCaused by:\n"
       "    0: converting m to resource\n"
       "    1: opening " +
           gone.native() + ": No such file or directory"},
  };
  std::filesystem::remove(gone);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = both_locations();
    c.collect(state);
    RecordingCompiler compiler;
    auto compiled = compile_collection(state, compiler);
    ASSERT_FALSE(compiled);
    EXPECT_EQ(std::move(compiled.error()).context("compiling resources").full_report(), c.report);
  }
}

TEST(Compiling, TwoCallsGiveEqualResults) {
  auto state = both_locations();
  ASSERT_TRUE(collect_module_source(state, {"x.y", memory("Y"), false}, under("lib")));
  ASSERT_TRUE(collect_module_bytecode(state, {"x.y", memory("YC"), "cpython-310"}, kMemory));
  RecordingCompiler compiler;
  auto first = compile_collection(state, compiler);
  auto second = compile_collection(state, compiler);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->records, second->records);
  EXPECT_EQ(first->files, second->files);
}

} // namespace
} // namespace vivireve::packaging
