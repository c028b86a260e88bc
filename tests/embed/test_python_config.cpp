// The CPython configuration built from a launch configuration. Each test runs
// in its own process (one CTest test per case), so pre-initialising CPython
// here never leaks into another case.
#include "embed/python_config.h"
#include "embed/python_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vivireve {
namespace {

using namespace std::string_literals;

class CoreConfig : public ::testing::Test {
protected:
  void SetUp() override {
    PyPreConfig pre = build_preinit_config(launch);
    ASSERT_FALSE(PyStatus_Exception(Py_PreInitialize(&pre)));
    launch.exe = "/opt/app/tool";
    launch.origin = "/opt/app";
    launch.argv = std::vector<OsString>{"/opt/app/tool", "first"};
  }

  std::string build_error() {
    auto built = build_core_config(launch);
    return built ? "(no error)" : built.error().message();
  }

  LaunchConfig launch;
};

std::wstring wide(const wchar_t* text) {
  return text == nullptr ? L"(null)" : text;
}

std::vector<std::wstring> entries(const PyWideStringList& list) {
  return {list.items, list.items + list.length};
}

TEST_F(CoreConfig, UnsetIsolatedEqualsCPythonsProfileApartFromArgvProgramNameAndHome) {
  launch.default_program_name_and_home = true;
  auto built = build_core_config(launch);
  ASSERT_TRUE(built) << built.error().message();
  const PyConfig& ours = built->get();

  PythonConfig reference;
  PyConfig_InitIsolatedConfig(&reference.get());
  const PyConfig& cpython = reference.get();
  EXPECT_EQ(ours.isolated, cpython.isolated);
  EXPECT_EQ(ours.use_environment, cpython.use_environment);
  EXPECT_EQ(ours.parse_argv, cpython.parse_argv);
  EXPECT_EQ(ours.user_site_directory, cpython.user_site_directory);
  EXPECT_EQ(ours.site_import, cpython.site_import);
  EXPECT_EQ(ours.install_signal_handlers, cpython.install_signal_handlers);
  EXPECT_EQ(ours.pathconfig_warnings, cpython.pathconfig_warnings);
  EXPECT_EQ(ours.module_search_paths_set, 0);
  EXPECT_EQ(ours.use_hash_seed, cpython.use_hash_seed);
  EXPECT_EQ(wide(ours.run_module), L"(null)");
  EXPECT_EQ(entries(ours.argv), (std::vector<std::wstring>{L"/opt/app/tool", L"first"}));
  EXPECT_EQ(wide(ours.program_name), L"/opt/app/tool");
  EXPECT_EQ(wide(ours.home), L"/opt/app");
}

TEST_F(CoreConfig, GivenProgramNameIsKeptAndHomeStillComesFromTheOrigin) {
  launch.default_program_name_and_home = true;
  launch.interpreter_config.program_name = "custom-name";
  auto built = build_core_config(launch);
  ASSERT_TRUE(built);
  EXPECT_EQ(wide(built->get().program_name), L"custom-name");
  EXPECT_EQ(wide(built->get().home), L"/opt/app");
}

TEST_F(CoreConfig, WithoutTheDefaultSwitchNeitherProgramNameNorHomeIsWritten) {
  auto built = build_core_config(launch);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->get().program_name, nullptr);
  EXPECT_EQ(built->get().home, nullptr);
}

TEST_F(CoreConfig, EmptySearchPathListStillMarksTheListAsSet) {
  launch.interpreter_config.module_search_paths = std::vector<Path>{};
  auto built = build_core_config(launch);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->get().module_search_paths_set, 1);
  EXPECT_EQ(built->get().module_search_paths.length, 0);
}

TEST_F(CoreConfig, MembersAreWrittenWithCPythonsValues) {
  InterpreterConfig& ic = launch.interpreter_config;
  ic.module_search_paths = std::vector<Path>{"/a", "/b"};
  ic.hash_seed = 42;
  ic.check_hash_pycs_mode = CheckHashPycsMode::Never;
  ic.optimization_level = 2;
  ic.write_bytecode = false;
  ic.xoptions = std::vector<std::string>{"dev", "utf8"};
  ic.warnoptions = std::vector<std::string>{"ignore"};
  ic.run_module = "portwick";
  ic.stdio_encoding = "utf-8";
  auto built = build_core_config(launch);
  ASSERT_TRUE(built) << built.error().message();
  const PyConfig& c = built->get();
  EXPECT_EQ(entries(c.module_search_paths), (std::vector<std::wstring>{L"/a", L"/b"}));
  EXPECT_EQ(c.use_hash_seed, 1);
  EXPECT_EQ(c.hash_seed, 42u);
  EXPECT_EQ(wide(c.check_hash_pycs_mode), L"never");
  EXPECT_EQ(c.optimization_level, 2);
  EXPECT_EQ(c.write_bytecode, 0);
  EXPECT_EQ(entries(c.xoptions), (std::vector<std::wstring>{L"dev", L"utf8"}));
  EXPECT_EQ(entries(c.warnoptions), (std::vector<std::wstring>{L"ignore"}));
  EXPECT_EQ(wide(c.run_module), L"portwick");
  EXPECT_EQ(wide(c.stdio_encoding), L"utf-8");
}

TEST_F(CoreConfig, LaunchArgvReplacesTheInterpreterArgvAndKeepsEveryByte) {
  // Bytes that are not UTF-8 must come back from CPython's wide form intact.
  const OsString odd = "caf\xe9\xff";
  launch.interpreter_config.argv = std::vector<OsString>{"ignored"};
  launch.argv = std::vector<OsString>{"/opt/app/tool", odd};
  auto built = build_core_config(launch);
  ASSERT_TRUE(built);
  const PyWideStringList& argv = built->get().argv;
  ASSERT_EQ(argv.length, 2);
  char* encoded = Py_EncodeLocale(argv.items[1], nullptr);
  ASSERT_NE(encoded, nullptr);
  EXPECT_EQ(std::string(encoded), odd);
  PyMem_Free(encoded);
}

TEST_F(CoreConfig, UnresolvedExeOrOriginIsRefused) {
  launch.exe.reset();
  EXPECT_EQ(build_error(), "current executable not set; must call ensure_origin() 1st");
  launch.exe = "/opt/app/tool";
  launch.origin.reset();
  EXPECT_EQ(build_error(), "origin not set; must call ensure_origin() 1st");
}

// A NUL would cut a C string short; each kind of value refuses it instead.
TEST_F(CoreConfig, EmbeddedNulIsAnErrorNeverATruncation) {
  InterpreterConfig& ic = launch.interpreter_config;
  ic.run_module = "port\0wick"s;
  EXPECT_EQ(build_error(), "during setting run_module: unable to convert port\0wick to C string"s);
  ic.run_module.reset();

  ic.xoptions = std::vector<std::string>{"a\0b"s};
  EXPECT_EQ(build_error(), "unable to convert value to C string");
  ic.xoptions.reset();

  ic.home = Path("/opt\0x"s);
  EXPECT_EQ(build_error(), "during setting home: unable to convert /opt\0x to C string"s);
  ic.home.reset();

  ic.module_search_paths = std::vector<Path>{Path("/lib\0"s)};
  EXPECT_EQ(build_error(),
            "during setting module_search_paths: unable to convert /lib\0 to C string"s);
  ic.module_search_paths.reset();

  launch.argv = std::vector<OsString>{"/opt/app/tool", "x\0y"s};
  EXPECT_EQ(build_error(), "during setting argv: unable to convert x\0y to C string"s);
}

TEST(PreConfig, SetMembersOverrideTheProfile) {
  LaunchConfig launch;
  launch.interpreter_config.base_config = BaseProfile::Python;
  launch.interpreter_config.utf8_mode = true;
  launch.interpreter_config.coerce_c_locale = CoerceCLocale::C;
  launch.interpreter_config.allocator = PyAllocatorName::Malloc;
  launch.interpreter_config.isolated = true;
  const PyPreConfig pre = build_preinit_config(launch);
  EXPECT_EQ(pre.utf8_mode, 1);
  EXPECT_EQ(pre.coerce_c_locale, 2);
  EXPECT_EQ(pre.allocator, 3);
  EXPECT_EQ(pre.isolated, 1);

  PyPreConfig python_profile{};
  PyPreConfig_InitPythonConfig(&python_profile);
  EXPECT_EQ(pre.parse_argv, python_profile.parse_argv);
  EXPECT_EQ(pre.configure_locale, python_profile.configure_locale);
}

TEST(StatusError, RendersFunctionAndMessageOrSaysItCannot) {
  PyStatus with_function{};
  with_function._type = PyStatus_Error("x")._type;
  with_function.func = "init_fs";
  with_function.err_msg = "bad encoding";
  EXPECT_EQ(describe_status_error(with_function, "initializing Python core"),
            "during initializing Python core: init_fs: bad encoding");

  PyStatus message_only = with_function;
  message_only.func = nullptr;
  EXPECT_EQ(describe_status_error(message_only, "step"), "during step: bad encoding");

  EXPECT_EQ(describe_status_error(PyStatus_Exit(2), "step"),
            "during step: could not format PyStatus");
}

} // namespace
} // namespace vivireve
