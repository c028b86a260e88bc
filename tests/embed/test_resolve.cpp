#include "embed/resolve.h"

#include "platform/process.h"
#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace vivireve {
namespace {

namespace fs = std::filesystem;
using vivireve::testing::TempDir;

const std::vector<OsString> kFakeArguments = {"/opt/app/tool", "--flag", "\xFF\xFE raw"};

// Queries that never touch the real process, so every outcome is reachable.
ProcessQueries fake_process(Result<Path> exe) {
  return {.current_exe = [exe] { return exe; },
          .arguments = [] { return Result<std::vector<OsString>>(kFakeArguments); }};
}

std::string resolve_error(LaunchConfig config, const ProcessQueries& process) {
  auto resolved = resolve_launch_config(std::move(config), process);
  if (resolved) return "(resolved)";
  EXPECT_TRUE(resolved.error().causes().empty()) << "resolution errors carry no context";
  return resolved.error().message();
}

TEST(SubstituteOrigin, ReplacesEveryPlaceholderAndNothingElse) {
  struct Case {
    std::string text;
    std::string origin;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"$ORIGIN/lib", "/opt/app", "/opt/app/lib"},
      {"$ORIGIN/lib", "C:\\Apps", "C:\\Apps/lib"}, // the separator stays as written
      {"$ORIGIN/a:$ORIGIN/b", "/o", "/o/a:/o/b"},
      {"$origin/lib", "/o", "$origin/lib"},
      {"$Origin/lib", "/o", "$Origin/lib"},
      {"$ORIGINAL/x", "/o", "/oAL/x"}, // no check of what follows
      {"$$ORIGIN", "/o", "$/o"},
      {"$ORIGIN$ORIGIN", "/o", "/o/o"},
      {"$ORIGIN/lib", "/has/$ORIGIN/in/it", "/has/$ORIGIN/in/it/lib"}, // never rescanned
      {"$ORIGI/lib", "/o", "$ORIGI/lib"},
      {"/absolute/lib", "/o", "/absolute/lib"},
      {"", "/o", ""},
      {"$ORIGIN/lib", "/caf\xFF", "/caf\xFF/lib"}, // bytes, not Unicode
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substitute_origin(c.text, c.origin), c.expected) << c.text << " with " << c.origin;
  }
}

TEST(ParentFolder, RootAndBareNamesHaveNone) {
  struct Case {
    std::string path;
    std::optional<Path> parent;
  };
  const std::vector<Case> cases = {
      {"/", std::nullopt},         {"//", std::nullopt},      {"", std::nullopt},
      {"tool", std::nullopt},      {"/tool", Path("/")},      {"/opt/app/tool", Path("/opt/app")},
      {"/opt/app/", Path("/opt")}, {"rel/tool", Path("rel")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
}

TEST(VerbatimPrefix, StrippedOnlyWhenThePlainPathMeansTheSameFile) {
  const std::string v = "\\\\?\\";
  struct Case {
    std::string path;
    bool safe;
  };
  const std::vector<Case> cases = {
      {v + "C:\\Apps\\tool.exe", true},
      {v + "c:\\Apps\\tool.exe", true},
      {v + "C:\\", true},
      {v + "C:\\Apps\\\\tool.exe", true}, // a doubled separator makes no component
      {v + "C:\\Apps\\COM10\\tool.exe", true},
      {v + "C:\\Apps\\console\\tool.exe", true},
      {v + "C:\\Apps\\LPT0\\tool.exe", true},
      {v + "C:\\Apps\\.hidden\\tool.exe", true},
      {v + "C:\\Apps\\caf\xC3\xA9\\tool.exe", true},
      {v + "C:\\Apps\\CON.txt\\tool.exe", false},
      {v + "C:\\Apps\\aux\\tool.exe", false},
      {v + "C:\\Apps\\AuX.dll\\tool.exe", false},
      {v + "C:\\Apps\\nul\\tool.exe", false},
      {v + "C:\\Apps\\LPT9.txt\\tool.exe", false},
      {v + "C:\\Apps\\com1.tar.gz\\tool.exe", true}, // stem "com1.tar" is longer
      {v + "C:\\Apps\\CON .txt\\tool.exe", false},   // trailing space trimmed from the stem
      {v + "C:\\Apps\\dir.\\tool.exe", false},
      {v + "C:\\Apps\\dir \\tool.exe", false},
      {v + "C:\\Apps\\a:b\\tool.exe", false},
      {v + "C:\\Apps\\a/b\\tool.exe", false}, // "/" is no separator in a verbatim path
      {v + "C:\\Apps\\a*b\\tool.exe", false},
      {v + "C:\\Apps\\a\x1F"
           "b\\tool.exe",
       false},
      {v + "C:\\Apps\\caf\xFF\\tool.exe", false},
      {v + "C:\\Apps\\.\\tool.exe", false},
      {v + "C:\\Apps\\..\\tool.exe", false},
      {v + "UNC\\server\\share\\tool.exe", false},
      {v + "Volume{1234}\\tool.exe", false},
      {v + "C:tool.exe", false},
      {v + "1:\\tool.exe", false},
      {"\\\\.\\C:\\Apps\\tool.exe", false},
      {"\\\\server\\share\\tool.exe", false},
      {"C:\\Apps\\tool.exe", false},
      {"/opt/app/tool", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_to_strip_verbatim_prefix(c.path), c.safe) << c.path;
    const std::string expected = c.safe ? c.path.substr(v.size()) : c.path;
    EXPECT_EQ(strip_verbatim_prefix_if_safe(c.path), expected) << c.path;
  }
}

TEST(VerbatimPrefix, LengthsAreCountedInUtf16Units) {
  const std::string head = "\\\\?\\C:\\"; // 7 units
  const std::string name200(200, 'a');
  EXPECT_TRUE(is_safe_to_strip_verbatim_prefix(head + name200 + "\\" + std::string(52, 'b')));
  EXPECT_FALSE(is_safe_to_strip_verbatim_prefix(head + name200 + "\\" + std::string(53, 'b')));
  EXPECT_FALSE(is_safe_to_strip_verbatim_prefix(head + std::string(256, 'a')));

  // "é" is one unit in two bytes; U+1F600 is two units in four bytes.
  std::string accented;
  for (int i = 0; i < 252; ++i)
    accented += "\xC3\xA9";
  EXPECT_TRUE(is_safe_to_strip_verbatim_prefix(head + accented)); // 259 units, 511 bytes
  std::string faces;
  for (int i = 0; i < 126; ++i)
    faces += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(is_safe_to_strip_verbatim_prefix(head + faces));         // 259 units, 511 bytes
  EXPECT_FALSE(is_safe_to_strip_verbatim_prefix(head + faces + "ab")); // 261 units
}

class Resolve : public ::testing::Test {
protected:
  TempDir dir;
  Path exe = fs::canonical(dir.touch("app/tool"));
  Path origin = exe.parent_path();
};

TEST_F(Resolve, FillsExeOriginAndSubstitutesOnlyTheConfiguredPaths) {
  static const std::byte blob[4] = {};
  LaunchConfig config;
  config.exe = exe;
  config.resource_sources = {ResourcesFile{"$ORIGIN/packed.bin"}, InMemoryResources{blob},
                             ResourcesFile{"/fixed/other.bin"}};
  config.interpreter_config.module_search_paths =
      std::vector<Path>{"$ORIGIN/lib", "$ORIGIN/lib/$ORIGIN", "$origin/lib"};
  config.tcl_library_dir = "$ORIGIN/tcl";
  config.interpreter_config.home = "$ORIGIN/home";
  config.interpreter_config.run_filename = "$ORIGIN/main.py";

  auto resolved = resolve_launch_config(std::move(config), fake_process(fail("unused")));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  const std::string o = origin.native();
  EXPECT_EQ(resolved->exe, exe);
  EXPECT_EQ(resolved->origin, origin);
  ASSERT_EQ(resolved->resource_sources.size(), 3U);
  EXPECT_EQ(std::get<ResourcesFile>(resolved->resource_sources[0]).path, Path(o + "/packed.bin"));
  EXPECT_EQ(std::get<InMemoryResources>(resolved->resource_sources[1]).data.data(), blob);
  EXPECT_EQ(std::get<ResourcesFile>(resolved->resource_sources[2]).path, Path("/fixed/other.bin"));
  EXPECT_EQ(resolved->interpreter_config.module_search_paths,
            (std::vector<Path>{o + "/lib", o + "/lib/" + o, "$origin/lib"}));
  EXPECT_EQ(resolved->tcl_library_dir, Path(o + "/tcl"));
  EXPECT_EQ(resolved->interpreter_config.home, Path("$ORIGIN/home"));
  EXPECT_EQ(resolved->interpreter_config.run_filename, Path("$ORIGIN/main.py"));
  EXPECT_EQ(resolved->argv, kFakeArguments);
}

TEST_F(Resolve, GivenOriginIsKeptAsIsEvenWithThePlaceholderInside) {
  LaunchConfig config;
  config.exe = exe;
  config.origin = "/srv/$ORIGIN/./base";
  config.interpreter_config.module_search_paths = std::vector<Path>{"$ORIGIN/lib"};

  auto resolved = resolve_launch_config(std::move(config), fake_process(fail("unused")));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->origin, Path("/srv/$ORIGIN/./base"));
  EXPECT_EQ(resolved->interpreter_config.module_search_paths,
            std::vector<Path>{"/srv/$ORIGIN/./base/lib"});
}

TEST_F(Resolve, ArgumentsDefaultOnlyWhenBothListsAreUnset) {
  const std::vector<OsString> mine = {"given", "\xFF"};
  struct Case {
    const char* name;
    std::optional<std::vector<OsString>> argv;
    std::optional<std::vector<OsString>> interpreter_argv;
    std::optional<std::vector<OsString>> expected_argv;
  };
  const std::vector<Case> cases = {
      {"both unset", std::nullopt, std::nullopt, kFakeArguments},
      {"argv set", mine, std::nullopt, mine},
      {"argv set empty", std::vector<OsString>{}, std::nullopt, std::vector<OsString>{}},
      {"interpreter argv set", std::nullopt, mine, std::nullopt},
      {"both set", mine, std::vector<OsString>{"other"}, mine},
  };
  for (const auto& c : cases) {
    LaunchConfig config;
    config.exe = exe;
    config.argv = c.argv;
    config.interpreter_config.argv = c.interpreter_argv;
    auto resolved = resolve_launch_config(std::move(config), fake_process(fail("unused")));
    ASSERT_TRUE(resolved.has_value()) << c.name;
    EXPECT_EQ(resolved->argv, c.expected_argv) << c.name;
    EXPECT_EQ(resolved->interpreter_config.argv, c.interpreter_argv) << c.name;
  }
}

TEST_F(Resolve, RunningProcessSuppliesExecutableAndArguments) {
  auto resolved = resolve_launch_config(LaunchConfig{});
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->exe, fs::canonical("/proc/self/exe"));
  EXPECT_EQ(resolved->origin, resolved->exe->parent_path());
  EXPECT_EQ(resolved->argv, platform::process_arguments().value());

  auto faked = resolve_launch_config(LaunchConfig{}, fake_process(exe));
  ASSERT_TRUE(faked.has_value());
  EXPECT_EQ(faked->exe, exe);
  EXPECT_EQ(faked->origin, origin);
}

TEST_F(Resolve, SymlinkedExecutableResolvesToItsTarget) {
  fs::create_directory(dir.path() / "bin");
  fs::create_symlink(exe, dir.path() / "bin/tool-link");
  fs::create_directory_symlink(origin, dir.path() / "app-alias");

  for (const Path& given : {dir.path() / "bin/tool-link", dir.path() / "app-alias/tool"}) {
    LaunchConfig config;
    config.exe = given;
    config.interpreter_config.module_search_paths = std::vector<Path>{"$ORIGIN/lib"};
    auto resolved = resolve_launch_config(std::move(config), fake_process(fail("unused")));
    ASSERT_TRUE(resolved.has_value()) << given;
    EXPECT_EQ(resolved->exe, exe) << given;
    EXPECT_EQ(resolved->origin, origin) << given;
    EXPECT_EQ(resolved->interpreter_config.module_search_paths, std::vector<Path>{origin / "lib"});
  }

  // The running executable may be reported through a link as well.
  auto linked = resolve_launch_config(LaunchConfig{}, fake_process(dir.path() / "bin/tool-link"));
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->exe, exe);
}

TEST_F(Resolve, RelativeExecutableIsMadeAbsolute) {
  const Path previous = fs::current_path();
  fs::current_path(dir.path());
  LaunchConfig config;
  config.exe = "app/../app/./tool";
  auto resolved = resolve_launch_config(std::move(config), fake_process(fail("unused")));
  fs::current_path(previous);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->exe, exe);
  EXPECT_EQ(resolved->origin, origin);
}

TEST_F(Resolve, FolderNameThatIsNotUtf8StillYieldsExistingPaths) {
  const Path folder = dir.path() / "caf\xE9-\xFF";
  const Path odd_exe = dir.touch(folder / "tool");
  fs::create_directory(folder / "lib");
  dir.touch(folder / "packed.bin");

  LaunchConfig config;
  config.exe = odd_exe;
  config.resource_sources = {ResourcesFile{"$ORIGIN/packed.bin"}};
  config.interpreter_config.module_search_paths = std::vector<Path>{"$ORIGIN/lib"};
  auto resolved = resolve_launch_config(std::move(config), fake_process(fail("unused")));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->origin, fs::canonical(folder));
  const Path lib = resolved->interpreter_config.module_search_paths->front();
  EXPECT_TRUE(fs::is_directory(lib)) << lib;
  EXPECT_TRUE(fs::exists(std::get<ResourcesFile>(resolved->resource_sources[0]).path));
}

TEST_F(Resolve, FailuresGiveTheirFixedTexts) {
  const auto with_exe = [](std::optional<Path> given) {
    LaunchConfig config;
    config.exe = std::move(given);
    config.argv = std::vector<OsString>{"x"};
    return config;
  };
  EXPECT_EQ(resolve_error(with_exe(dir.path() / "absent"), fake_process(exe)), kNoCurrentExePath);
  EXPECT_EQ(resolve_error(with_exe(std::nullopt), fake_process(fail("no /proc"))), kNoCurrentExe);
  EXPECT_EQ(resolve_error(with_exe(std::nullopt), fake_process(dir.path() / "gone")),
            kNoCurrentExePath);
  EXPECT_EQ(resolve_error(with_exe(Path("/")), fake_process(exe)), kNoExeParent);
  // A given origin needs no parent.
  LaunchConfig rooted = with_exe(Path("/"));
  rooted.origin = "/";
  EXPECT_EQ(resolve_error(std::move(rooted), fake_process(exe)), "(resolved)");

  ProcessQueries no_arguments = fake_process(exe);
  no_arguments.arguments = [] { return Result<std::vector<OsString>>(fail("no /proc")); };
  EXPECT_EQ(resolve_error(LaunchConfig{}, no_arguments), kNoProcessArguments);
}

} // namespace
} // namespace vivireve
