// The pieces of interpreter construction and teardown, each with one concern.
// Internal to the embedding library.
#pragma once

#include "embed/launch_config.h"
#include "embed/pyalloc.h"
#include "importer/python_resources.h"
#include "support/error.h"

#include <Python.h>

#include <array>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>

namespace vivireve {

// A process-lifetime object that is never destroyed, so that nothing CPython
// may still reach at exit is torn down under it.
template <class T> class NoDestroy {
public:
  template <class... Args> explicit NoDestroy(Args&&... args) {
    std::construct_at(&value_, std::forward<Args>(args)...);
  }
  ~NoDestroy() {}
  NoDestroy(const NoDestroy&) = delete;
  NoDestroy& operator=(const NoDestroy&) = delete;
  T& operator*() { return value_; }
  T* operator->() { return &value_; }

private:
  union {
    T value_;
  };
};

// The held process-wide interpreter guard. Whoever holds it owns the one
// embedded interpreter of the process.
class HeldInterpreterGuard {
public:
  // Blocks until the guard is free. Fails when a holder left it broken, or
  // when this thread already holds it (waiting would never end).
  static Result<HeldInterpreterGuard> acquire();

  HeldInterpreterGuard(HeldInterpreterGuard&& other) noexcept;
  HeldInterpreterGuard& operator=(HeldInterpreterGuard&&) = delete;
  HeldInterpreterGuard(const HeldInterpreterGuard&) = delete;
  HeldInterpreterGuard& operator=(const HeldInterpreterGuard&) = delete;
  // Releases the guard, marking it broken when the release happens while an
  // exception that began after the guard was taken is unwinding.
  ~HeldInterpreterGuard();

private:
  HeldInterpreterGuard(std::unique_lock<std::mutex> lock, int exceptions_in_flight);
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_acquire_ = 0;
};

// Points PyImport_Inittab at a fresh table: CPython's rows as they were at the
// first construction in the process, then `importer_init` as
// "vivireve_deredizi" when given, then `added`. Requires the guard; must run
// before Py_PreInitialize.
void install_builtin_module_table(PyModuleInitFunction importer_init,
                                  const std::optional<std::vector<BuiltinModuleEntry>>& added);

// Installs `hooks` for the domains the switches name, checking every switch
// before touching anything. Tracking hooks stay installed until the process
// ends (a block CPython keeps across finalisation must go back to the
// allocator that made it): a later construction asking for tracking shares the
// first one's registry, and one asking for a domain that CPython has already
// used under another allocator is refused. Requires the guard and a
// pre-initialised runtime that is not yet initialised.
Status install_allocator_hooks(AllocatorHooks hooks, const LaunchConfig& launch);

// Records that CPython's core has been initialised in this process. Requires
// the guard.
void note_cpython_started();

// The resources state of the configuration: its paths, every source in
// order, then CPython's built-in and frozen module tables.
Result<importer::PythonResourcesState> build_resources_state(const LaunchConfig& launch);

// The multiprocessing start method the importer forces, by the configuration.
std::optional<std::string> start_method_for_importer(StartMethod method);

// Installs the in-memory importer in every interpreter created after the main
// one, through a process-wide audit hook (see subinterpreters.cpp). CPython
// drops the hook when it is finalised; the object must live until then.
class SubinterpreterImporter {
public:
  explicit SubinterpreterImporter(const LaunchConfig& launch) : launch_(&launch) {}
  SubinterpreterImporter(const SubinterpreterImporter&) = delete;
  SubinterpreterImporter& operator=(const SubinterpreterImporter&) = delete;

  // Adds the hook. Requires the GIL, held through one of the binding layer's scopes.
  Status add_hook();

  const LaunchConfig& launch() const { return *launch_; }
  // The state built for the interpreter being created, until it takes it.
  void park(std::unique_ptr<importer::PythonResourcesState> resources);
  std::unique_ptr<importer::PythonResourcesState> take_parked();

private:
  const LaunchConfig* launch_;
  std::unique_ptr<importer::PythonResourcesState> parked_;
};

// The `sys` set-up after main initialisation; yields the loaded-modules file
// path when one is configured. Takes the GIL through py::GilScope.
Result<std::optional<Path>> finish_sys_setup(const LaunchConfig& launch, bool importer_installed);

// Writes the names in sys.modules, sorted, one per line. Requires the GIL,
// held through one of the binding layer's scopes.
Status write_loaded_modules_file(const Path& file);

// The argument list run and the child dispatch look at: `argv`, else
// `interpreter_config.argv`. Stops the process when neither is set.
std::span<const OsString> dispatch_arguments(const LaunchConfig& launch);

// True when the arguments ask for a multiprocessing child.
bool is_multiprocessing_child(std::span<const OsString> arguments);

// Calls multiprocessing.spawn.spawn_main with the "name=value" arguments after
// "--multiprocessing-fork" as keywords. Requires the GIL, held through one of
// the binding layer's scopes; on failure the Python exception is left pending
// and false is returned.
bool run_multiprocessing(std::span<const OsString> arguments);

// Runs multiprocessing.resource_tracker.main(fd). Requires the GIL, held
// through one of the binding layer's scopes; on failure the Python exception
// is left pending and false is returned.
bool run_resource_tracker(int fd);

// Runs multiprocessing.forkserver.main with `arguments`, the text of its
// command line between the parentheses, once it reads as exactly the
// forkserver's arguments (ValueError otherwise). Requires the GIL, held
// through one of the binding layer's scopes; on failure the Python exception
// is left pending and false is returned.
bool run_forkserver(std::string_view arguments);

} // namespace vivireve
