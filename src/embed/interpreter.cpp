#include "embed/interpreter.h"

#include "binding/error.h"
#include "binding/ref.h"
#include "embed/interpreter_parts.h"
#include "embed/pyalloc.h"
#include "embed/python_config.h"
#include "embed/python_errors.h"
#include "embed/resolve.h"
#include "embed/terminfo.h"
#include "importer/finder.h"
#include "importer/module.h"
#include "importer/python_resources.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "support/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vivireve {

// Members are released in reverse order: the guard goes last, so that
// nothing of this interpreter outlives it.
struct EmbeddedInterpreter::State {
  std::optional<HeldInterpreterGuard> held_instance_lock;
  LaunchConfig launch_config;
  // Reads launch_config; CPython drops its hook when it is finalised.
  std::unique_ptr<SubinterpreterImporter> subinterpreter_importer;
  std::optional<Path> loaded_modules_file;
  // Set when CPython asked to end the process during initialisation.
  std::optional<int> exit_request;
  // Set once this interpreter has initialised CPython's core; only then is
  // finalising CPython ours to do.
  bool cpython_started = false;

  ~State();
};

namespace {

Status check_status(const PyStatus& status, std::string_view step,
                    std::optional<int>& exit_request) {
  if (!PyStatus_Exception(status)) return {};
  if (PyStatus_IsExit(status)) exit_request = status.exitcode;
  return fail(describe_status_error(status, step));
}

Status set_terminfo_dirs(const TerminfoPolicy& policy) {
  std::optional<std::string> value;
  if (std::holds_alternative<TerminfoDynamic>(policy)) {
    value = compute_terminfo_search_path();
  } else if (const auto* fixed = std::get_if<TerminfoStatic>(&policy)) {
    value = fixed->value;
  }
  if (!value) return {};
  if (auto s = platform::set_env(kTerminfoDirsVar, *value); !s) {
    return fail(during("setting TERMINFO_DIRS", s.error().message()));
  }
  return {};
}

Status set_tcl_library(const OptionalPath& folder) {
  if (!folder) return {};
  if (auto s = platform::set_env("TCL_LIBRARY", folder->native()); !s) {
    return fail(during("setting TCL_LIBRARY", s.error().message()));
  }
  return {};
}

// The importer module's init function, when the in-memory importer is on.
PyModuleInitFunction importer_module_init(const LaunchConfig& launch) {
  return launch.enable_vivireve_deredizi ? PyInit_vivireve_deredizi : nullptr;
}

// Builds the resources state, imports the importer module and activates its
// finder between the core and main phases. Reports whether it was installed.
Result<bool> install_resources_importer(const LaunchConfig& launch) {
  if (!launch.enable_vivireve_deredizi) return false;
  py::EntryScope entry; // the core phase left this thread holding the GIL
  // The resources' own error text (an unreadable file, a malformed blob) is
  // the whole message.
  auto resources = build_resources_state(launch);
  if (!resources) return std::unexpected(resources.error());
  py::Ref module = py::Ref::steal(PyImport_ImportModule("vivireve_deredizi"));
  if (!module) return fail(describe_python_error("import of ravevavo importer module"));
  auto finder = importer::activate_importer(
      module.get(), std::make_unique<importer::PythonResourcesState>(std::move(*resources)),
      start_method_for_importer(launch.start_method));
  if (!finder) {
    std::move(finder.error()).restore();
    return fail(describe_python_error("initialization of ravevavo importer"));
  }
  return true;
}

// Interpreters created later in the process import from the resources too.
Status install_subinterpreter_importer(EmbeddedInterpreter::State& state) {
  py::EntryScope entry; // the core phase left this thread holding the GIL
  state.subinterpreter_importer = std::make_unique<SubinterpreterImporter>(state.launch_config);
  return state.subinterpreter_importer->add_hook();
}

// CPython can be initialised only once at a time: a half-initialised runtime
// left by a failed construction cannot be finalised, and one initialised by
// other code is not ours to take over.
Status require_uninitialised_cpython() {
  if (!Py_IsInitialized() && !_Py_IsCoreInitialized()) return {};
  return fail("CPython is already (partly) initialized in this process; a new interpreter "
              "cannot be constructed");
}

// The process-wide settings CPython reads while it starts. Requires the guard.
Status prepare_process(const LaunchConfig& launch) {
  // The isolated profile installs none of CPython's signal set-up, so nothing
  // else would keep a write to a closed pipe, or past the file size limit,
  // from ending the whole process.
  platform::ignore_write_failure_signals();
  if (auto s = set_terminfo_dirs(launch.terminfo_mode); !s) return s;
  if (auto s = set_tcl_library(launch.tcl_library_dir); !s) return s;
  install_builtin_module_table(importer_module_init(launch), launch.added_builtin_modules);
  return {};
}

Status pre_initialize(EmbeddedInterpreter::State& state) {
  PyPreConfig preconfig = build_preinit_config(state.launch_config);
  return check_status(Py_PreInitialize(&preconfig), "Python pre-initialization",
                      state.exit_request);
}

// Installs the hooks between pre-initialisation and core initialisation, the
// only window in which CPython allows replacing its allocators.
Status install_allocators(const LaunchConfig& launch) {
  if (auto s = install_allocator_hooks(make_allocator_hooks(launch.custom_allocator), launch); !s) {
    return s;
  }
  if (launch.install_debug_hooks) PyMem_SetupDebugHooks();
  return {};
}

// Core initialisation only: main initialisation waits for the importer.
Status initialize_core(EmbeddedInterpreter::State& state) {
  auto config = build_core_config(state.launch_config);
  if (!config) return std::unexpected(config.error());
  config->get()._init_main = 0;
  note_cpython_started(); // even a failed start may leave blocks alive
  if (auto s = check_status(Py_InitializeFromConfig(&config->get()), "initializing Python core",
                            state.exit_request);
      !s)
    return s;
  state.cpython_started = true;
  return {};
}

// Main initialisation, then the GIL is let go: from here on every step takes
// it through py::GilScope.
Status initialize_main(EmbeddedInterpreter::State& state) {
  if (auto s = check_status(_Py_InitializeMain(), "initializing Python main", state.exit_request);
      !s)
    return s;
  PyEval_SaveThread();
  return {};
}

// The steps between taking the guard and returning the interpreter; the first
// failure ends construction.
Status construct(EmbeddedInterpreter::State& state) {
  const LaunchConfig& launch = state.launch_config;
  if (auto s = require_uninitialised_cpython(); !s) return s;
  if (auto s = prepare_process(launch); !s) return s;
  if (auto s = pre_initialize(state); !s) return s;
  if (auto s = install_allocators(launch); !s) return s;
  if (auto s = initialize_core(state); !s) return s;
  auto installed = install_resources_importer(launch);
  if (!installed) return std::unexpected(installed.error());
  if (*installed) {
    if (auto s = install_subinterpreter_importer(state); !s) return s;
  }
  if (auto s = initialize_main(state); !s) return s;
  auto modules_file = finish_sys_setup(launch, *installed);
  if (!modules_file) return std::unexpected(modules_file.error());
  state.loaded_modules_file = std::move(*modules_file);
  return {};
}

// The construction steps with nothing thrown past them: Python code that
// start-up runs (site, sitecustomize, importers it installs) can raise the
// binding's internal-failure exception, which the binding raises again in
// native code. Its text becomes the construction error.
Status construct_without_exceptions(EmbeddedInterpreter::State& state) noexcept {
  try {
    return construct(state);
  } catch (const py::InternalFailure& failure) {
    return fail(failure.message.empty() ? "internal failure" : failure.message);
  } catch (const std::bad_alloc&) {
    fatal("memory exhausted");
  } catch (const std::exception& unexpected) {
    return fail(unexpected.what());
  } catch (...) {
    return fail("internal failure");
  }
}

void write_modules_file_or_report(const Path& file) {
  py::GilScope gil;
  if (auto s = write_loaded_modules_file(file); !s) {
    write_to_stderr("error writing modules file: " + s.error().message() + '\n');
  }
}

} // namespace

Result<importer::PythonResourcesState> build_resources_state(const LaunchConfig& launch) {
  importer::PythonResourcesState state;
  if (launch.exe) state.set_exe(*launch.exe);
  if (launch.origin) state.set_origin(*launch.origin);
  for (const ResourcesSource& source : launch.resource_sources) {
    Status indexed;
    if (const auto* memory = std::get_if<InMemoryResources>(&source)) {
      const packed::ByteView blob(reinterpret_cast<const std::uint8_t*>(memory->data.data()),
                                  memory->data.size());
      indexed =
          memory->file_backed ? state.index_file_backed_blob(blob) : state.index_packed_blob(blob);
    } else {
      indexed = state.index_mapped_file(std::get<ResourcesFile>(source).path);
    }
    if (!indexed) return std::unexpected(indexed.error());
  }
  if (auto s = state.index_builtins_and_frozen(); !s) return std::unexpected(s.error());
  // Indexing read record headers and names all over the blobs; only the pages
  // imports read from here on need to stay resident.
  state.release_blob_pages();
  return state;
}

std::optional<std::string> start_method_for_importer(StartMethod method) {
  if (method == StartMethod::None) return std::nullopt;
  if (method == StartMethod::Auto) return std::string("spawn");
  return start_method_name(method);
}

// Teardown: finalise CPython if it is still running, then release the
// configuration and the guard. Installed allocator hooks stay: CPython keeps
// blocks they made beyond finalisation.
EmbeddedInterpreter::State::~State() {
  if (cpython_started && Py_IsInitialized()) {
    if (loaded_modules_file) write_modules_file_or_report(*loaded_modules_file);
    // The interpreter is gone afterwards, so the GIL hold is never released.
    PyGILState_Ensure();
    (void)Py_FinalizeEx();
  }
}

Result<EmbeddedInterpreter> EmbeddedInterpreter::create(LaunchConfig config) {
  auto resolved = resolve_launch_config(std::move(config));
  if (!resolved) return std::unexpected(resolved.error());

  auto guard = HeldInterpreterGuard::acquire();
  if (!guard) return std::unexpected(guard.error());
  auto state = std::make_unique<State>();
  state->launch_config = std::move(*resolved);
  state->held_instance_lock.emplace(std::move(*guard));

  if (auto built = construct_without_exceptions(*state); !built) {
    if (std::optional<int> exit_status = state->exit_request) {
      state.reset(); // tear the half-built interpreter down first
      std::fflush(nullptr);
      std::exit(*exit_status);
    }
    return std::unexpected(built.error());
  }
  return EmbeddedInterpreter(std::move(state));
}

EmbeddedInterpreter::EmbeddedInterpreter(std::unique_ptr<State> state) : state_(std::move(state)) {}
EmbeddedInterpreter::EmbeddedInterpreter(EmbeddedInterpreter&&) noexcept = default;
EmbeddedInterpreter& EmbeddedInterpreter::operator=(EmbeddedInterpreter&&) noexcept = default;
EmbeddedInterpreter::~EmbeddedInterpreter() = default;

const LaunchConfig& EmbeddedInterpreter::launch_config() const {
  return state_->launch_config;
}
const std::optional<Path>& EmbeddedInterpreter::loaded_modules_file() const {
  return state_->loaded_modules_file;
}

namespace {

// Runs one of the children the executable serves itself, with the GIL held.
// A failure is printed and gives status 1; a SystemExit ends the process
// while it is printed, with the child's own status.
template <class Serve> std::int32_t serve_child(Serve serve) {
  py::GilScope gil;
  if (serve()) return 0;
  PyErr_PrintEx(0);
  return 1;
}

} // namespace

std::int32_t EmbeddedInterpreter::run() && {
  EmbeddedInterpreter self = std::move(*this); // torn down when run returns
  const LaunchConfig& launch = self.state_->launch_config;
  if (launch.dispatch_multiprocessing_child) {
    std::span<const OsString> arguments = dispatch_arguments(launch);
    if (is_multiprocessing_child(arguments)) {
      return serve_child([&] { return run_multiprocessing(arguments); });
    }
    // multiprocessing's resource tracker and forkserver, started with "-c",
    // would otherwise start the main module a second time.
    if (std::optional<int> tracker_fd = resource_tracker_fd(arguments)) {
      return serve_child([&] { return run_resource_tracker(*tracker_fd); });
    }
    if (std::optional<std::string_view> forkserver = forkserver_arguments(arguments)) {
      return serve_child([&] { return run_forkserver(*forkserver); });
    }
  }
  // Py_RunMain finalises the interpreter, so this hold is never released.
  PyGILState_Ensure();
  return Py_RunMain();
}

} // namespace vivireve
