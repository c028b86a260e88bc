// Interpreter pieces that are checked inside one process: the multiprocessing
// argument parser, the guard against a second construction on the same
// thread, and the rendering of Python exceptions. Every other construction is
// exercised through the test host, one process per construction.
#include "binding/ref.h"
#include "embed/interpreter.h"
#include "embed/python_errors.h"
#include "importer/module.h"
#include "launcher/launch.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vivireve {
namespace {

struct ArgumentCase {
  const char* argument;
  std::optional<MultiprocessingArgument> parsed;
  const char* error;
};

TEST(MultiprocessingArgument, ParsesNameValuePairsLikeTheSpawnCommandLine) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<ArgumentCase> cases = {
      {"pipe_handle=1234", MultiprocessingArgument{"pipe_handle", 1234}, nullptr},
      {"parent_pid=None", MultiprocessingArgument{"parent_pid", std::nullopt}, nullptr},
      {"x=1=2", MultiprocessingArgument{"x", 1}, nullptr},
      {"x=+7", MultiprocessingArgument{"x", 7}, nullptr},
      {"x=-9223372036854775808", MultiprocessingArgument{"x", kMin}, nullptr},
      {"=5", MultiprocessingArgument{"", 5}, nullptr},
      {"pipe_handle", std::nullopt, "invalid multiprocessing argument"},
      {"x=0x10", std::nullopt,
       "unable to convert multiprocessing argument to integer: invalid digit found in string"},
      {"x= 5", std::nullopt,
       "unable to convert multiprocessing argument to integer: invalid digit found in string"},
      {"x=-", std::nullopt,
       "unable to convert multiprocessing argument to integer: invalid digit found in string"},
      {"x=none", std::nullopt,
       "unable to convert multiprocessing argument to integer: invalid digit found in string"},
      {"x=", std::nullopt,
       "unable to convert multiprocessing argument to integer: cannot parse integer from empty "
       "string"},
      {"x=9223372036854775808", std::nullopt,
       "unable to convert multiprocessing argument to integer: number too large to fit in target "
       "type"},
      {"x=-9223372036854775809", std::nullopt,
       "unable to convert multiprocessing argument to integer: number too small to fit in target "
       "type"},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.argument);
    auto parsed = parse_multiprocessing_argument(c.argument);
    if (c.parsed) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

TEST(ResourceTracker, ServesOnlyTheTrackerCommandThatSpawnWrites) {
  const std::string tracker = "from multiprocessing.resource_tracker import main;main(";
  struct TrackerCase {
    std::vector<OsString> arguments;
    std::optional<int> fd;
  };
  const std::vector<TrackerCase> cases = {
      {{"exe", "-c", tracker + "5)"}, 5},
      {{"exe", "-I", "-OO", "-bb", "-Wdefault", "-X", "dev", "-X", "utf8=1", "-c", tracker + "12)"},
       12},
      {{"exe", "-c", tracker + "2147483647)"}, 2147483647},
      // Any other command, flag or trailing argument goes to the main module.
      {{"exe", "-c", "import os"}, std::nullopt},
      {{"exe", "-c", tracker + "5); import os"}, std::nullopt},
      {{"exe", "-c", tracker + "5)", "extra"}, std::nullopt},
      {{"exe", "-c", tracker + "-1)"}, std::nullopt},
      {{"exe", "-c", tracker + "+5)"}, std::nullopt},
      {{"exe", "-c", tracker + ")"}, std::nullopt},
      {{"exe", "-c", tracker + "2147483648)"}, std::nullopt},
      {{"exe", "-c", tracker + "0x5)"}, std::nullopt},
      {{"exe", "--minimised", "-c", tracker + "5)"}, std::nullopt},
      {{"exe", "-X", "-c", tracker + "5)"}, std::nullopt},
      {{"exe", "-c"}, std::nullopt},
      {{"exe"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const TrackerCase& c : cases) {
    std::string shown;
    for (const OsString& argument : c.arguments)
      shown += "[" + argument + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(resource_tracker_fd(c.arguments), c.fd);
  }
}

TEST(Forkserver, ServesOnlyTheCommandLineTheForkserverStartMethodWrites) {
  const std::string forkserver = "from multiprocessing.forkserver import main; main(";
  const std::string arguments = "5, 7, ['__main__'], **{'sys_path': ['/a)']}";
  struct ForkserverCase {
    std::vector<OsString> arguments;
    std::optional<std::string_view> served;
  };
  const std::vector<ForkserverCase> cases = {
      {{"exe", "-c", forkserver + arguments + ")"}, arguments},
      {{"exe", "-S", "-I", "-X", "dev", "-c", forkserver + "3, 4, [], **{})"}, "3, 4, [], **{}"},
      // The resource tracker's line, any other command, flag or trailing argument is not it.
      {{"exe", "-c", "from multiprocessing.resource_tracker import main;main(5)"}, std::nullopt},
      {{"exe", "-c", forkserver + arguments}, std::nullopt},
      {{"exe", "-c", "from multiprocessing.forkserver import main;main(5, 7, [], **{})"},
       std::nullopt},
      {{"exe", "-c", forkserver + arguments + ")", "extra"}, std::nullopt},
      {{"exe", "--minimised", "-c", forkserver + arguments + ")"}, std::nullopt},
      {{"exe", "-c"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const ForkserverCase& c : cases) {
    std::string shown;
    for (const OsString& argument : c.arguments)
      shown += "[" + argument + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(forkserver_arguments(c.arguments), c.served);
  }
}

LaunchConfig test_config() {
  LaunchConfig config;
  config.keep_external_importers = true;
  config.default_program_name_and_home = true;
  config.interpreter_config.module_search_paths = build_stdlib_folders();
  config.argv = std::vector<OsString>{"test"};
  return config;
}

class LiveInterpreter : public ::testing::Test {
protected:
  void SetUp() override {
    auto created = EmbeddedInterpreter::create(test_config());
    ASSERT_TRUE(created) << created.error().message();
    interpreter.emplace(std::move(*created));
  }
  std::optional<EmbeddedInterpreter> interpreter;
};

TEST_F(LiveInterpreter, ASecondConstructionOnTheHoldingThreadFailsInsteadOfWaitingForever) {
  auto second = EmbeddedInterpreter::create(test_config());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "unable to acquire global interpreter guard: this thread already holds it");
}

// Runs `code` in __main__ and renders the exception raised by `raiser()`.
std::string rendered_error(const char* code) {
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* result = PyRun_String(code, Py_file_input, main_dict, main_dict);
  std::string text =
      result == nullptr ? describe_python_error("running test code") : "(no exception)";
  Py_XDECREF(result);
  PyGILState_Release(gil);
  return text;
}

TEST_F(LiveInterpreter, PythonErrorsRenderAsTheReprsOfTypeAndValue) {
  EXPECT_EQ(rendered_error("import module_that_is_not_there"),
            "during running test code: <class 'ModuleNotFoundError'>: "
            "ModuleNotFoundError(\"No module named 'module_that_is_not_there'\")");
  EXPECT_EQ(rendered_error("class E(Exception):\n"
                           "    def __repr__(self): raise ValueError\n"
                           "raise E()\n"),
            "during running test code: unable to get repr of error value");
  EXPECT_EQ(rendered_error("class Meta(type):\n"
                           "    def __repr__(cls): raise ValueError\n"
                           "class E(Exception, metaclass=Meta): pass\n"
                           "raise E()\n"),
            "during running test code: unable to get repr of error type");
  PyGILState_STATE gil = PyGILState_Ensure();
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  PyGILState_Release(gil);
}

// References dropped outside the binding layer's scopes wait in a queue, and
// those still queued when CPython finalises are never released. Construction
// and error rendering (here with the GIL taken directly) drop theirs at once.
TEST_F(LiveInterpreter, ConstructionAndErrorRenderingQueueNoReleases) {
  EXPECT_EQ(py::deferred_release_count(), 0u);
  (void)rendered_error("raise KeyError('k')");
  EXPECT_EQ(py::deferred_release_count(), 0u);
}

} // namespace
} // namespace vivireve

namespace vivireve {
namespace {

bool same_allocator(const PyMemAllocatorEx& a, const PyMemAllocatorEx& b) {
  return a.ctx == b.ctx && a.malloc == b.malloc && a.calloc == b.calloc && a.realloc == b.realloc &&
         a.free == b.free;
}

// CPython keeps blocks across finalisation, so the tracking hooks stay in
// place once the interpreter is released: a block must go back to the
// allocator that made it, also after a later construction. A later
// construction cannot hand a domain CPython already used to the tracker.
TEST(AllocatorHooks, TrackingStaysInstalledAcrossSequentialInterpreters) {
  std::array<PyMemAllocatorEx, 3> before{};
  const std::array<PyMemAllocatorDomain, 3> domains = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                                       PYMEM_DOMAIN_OBJ};
  for (std::size_t i = 0; i < domains.size(); ++i)
    PyMem_GetAllocator(domains[i], &before[i]);

  LaunchConfig config = test_config();
  config.custom_allocator = AllocatorBackend::Tracking;
  config.install_for_raw_domain = true;
  config.install_as_arena_allocator = true;
  PyMemAllocatorEx first{};
  {
    auto interpreter = EmbeddedInterpreter::create(config);
    ASSERT_TRUE(interpreter) << interpreter.error().message();
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &first);
    EXPECT_FALSE(same_allocator(first, before[0]));
  }
  PyMemAllocatorEx after{};
  PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &after);
  EXPECT_TRUE(same_allocator(after, first));
  {
    auto again = EmbeddedInterpreter::create(config);
    ASSERT_TRUE(again) << again.error().message();
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &after);
    EXPECT_TRUE(same_allocator(after, first)); // the first registry serves both
    for (std::size_t i = 1; i < domains.size(); ++i) {
      PyMem_GetAllocator(domains[i], &after);
      EXPECT_TRUE(same_allocator(after, before[i])) << "domain " << i;
    }
  }
  config.install_for_obj_domain = true;
  config.install_as_arena_allocator = false;
  auto refused = EmbeddedInterpreter::create(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the tracking allocator cannot take over the `obj` domain after CPython has run in "
            "this process with another allocator there");
}

// With the in-memory importer switched on, its module is in the built-in table
// CPython starts from, so that the core phase can import it. Installing the
// importer comes after the table; whether it succeeds is not the point here.
TEST(BuiltinTable, ImporterSwitchAddsTheImporterModuleOnce) {
  LaunchConfig config = test_config();
  config.enable_vivireve_deredizi = true;
  auto interpreter = EmbeddedInterpreter::create(config);
  int rows = 0;
  for (const struct _inittab* row = PyImport_Inittab; row->name != nullptr; ++row) {
    if (std::string_view(row->name) != "vivireve_deredizi") continue;
    ++rows;
    EXPECT_EQ(row->initfunc, PyInit_vivireve_deredizi);
  }
  EXPECT_EQ(rows, 1);
}

} // namespace
} // namespace vivireve
