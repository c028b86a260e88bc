// The in-memory importer in every interpreter the process creates after the
// main one.
//
// An interpreter made by Py_NewInterpreter (`_xxsubinterpreters.create()`,
// test.support's run_in_subinterp) starts with CPython's built-in, frozen and
// path-based finders only, and its main initialisation imports `encodings`
// at once: with the standard library held only in a blob it would find
// nothing and CPython would stop the whole process. CPython has no step
// between a new interpreter's core and main phases, but the first import
// through its import system raises the audit event "import" inside the new
// interpreter before any finder is asked. A process-wide audit hook installs
// the importer there, over a resources state of the interpreter's own, built
// from the launch configuration as start-up builds the main one.
//
// The state is built while the creating interpreter asks for the new one
// (the event "cpython.PyInterpreterState_New", raised in the creator), so that
// a configuration whose resources can no longer be read makes the creation
// fail with a Python exception instead of a fatal stop later on.
#include "binding/calls.h"
#include "binding/class_frame.h"
#include "binding/error.h"
#include "binding/ref.h"
#include "embed/interpreter_parts.h"
#include "embed/python_errors.h"
#include "importer/finder.h"
#include "importer/module.h"

#include <cstring>

namespace vivireve {
namespace {

using py::PyResult;
using py::Ref;
using py::calls::attribute;
using py::calls::call_method;

// The interpreter dictionary's key that marks an interpreter whose importer
// is installed (or being installed: its own imports raise the event again).
constexpr const char* kInstalledKey = "vivireve_deredizi.importer_installed";

// The resources state for one more interpreter; a failure becomes ImportError.
PyResult<std::unique_ptr<importer::PythonResourcesState>>
resources_for_interpreter(const LaunchConfig& launch) {
  auto built = build_resources_state(launch);
  if (!built) {
    return py::raise(PyExc_ImportError,
                     "cannot build the in-memory importer for a new interpreter: " +
                         built.error().message());
  }
  return std::make_unique<importer::PythonResourcesState>(std::move(*built));
}

// Whether this interpreter (not the main one) still needs its importer;
// marks it as having one.
PyResult<bool> claim_interpreter() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  PyObject* dict = PyInterpreterState_GetDict(interpreter);
  if (dict == nullptr) return py::raise(PyExc_RuntimeError, "interpreter has no dictionary");
  if (PyDict_GetItemString(dict, kInstalledKey) != nullptr) return false;
  if (PyDict_SetItemString(dict, kInstalledKey, Py_True) != 0) return py::fetch_error();
  return true;
}

// The finder first in sys.meta_path, before the path-based finder CPython has
// already put there, and its path_hook first in sys.path_hooks.
PyResult<void> install_importer(const LaunchConfig& launch,
                                std::unique_ptr<importer::PythonResourcesState> resources) {
  auto sys = py::checked(PyImport_ImportModule("sys"));
  if (!sys) return std::unexpected(std::move(sys.error()));
  auto meta_path = attribute(sys->get(), "meta_path");
  if (!meta_path) return std::unexpected(std::move(meta_path.error()));
  // Activation leaves the finder alone in sys.meta_path; what followed
  // CPython's built-in and frozen importers (which the finder calls) returns.
  Ref kept = Ref::steal(PySequence_GetSlice(meta_path->get(), 2, PY_SSIZE_T_MAX));
  if (!kept) return py::fetch_error();
  auto module = py::checked(PyImport_ImportModule("vivireve_deredizi"));
  if (!module) return std::unexpected(std::move(module.error()));
  auto finder = importer::activate_importer(module->get(), std::move(resources),
                                            start_method_for_importer(launch.start_method));
  if (!finder) return std::unexpected(std::move(finder.error()));
  if (auto extended = call_method(meta_path->get(), "extend", {kept.get()}); !extended) {
    return std::unexpected(std::move(extended.error()));
  }
  return importer::install_path_hook_entry(finder->get(), sys->get());
}

int on_audit_event(const char* event, PyObject*, void* context) {
  auto& importer = *static_cast<SubinterpreterImporter*>(context);
  if (std::strcmp(event, "cpython.PyInterpreterState_New") == 0) {
    return py::detail::enter<int>(-1, [&]() -> PyResult<int> {
      auto resources = resources_for_interpreter(importer.launch());
      if (!resources) return std::unexpected(std::move(resources.error()));
      importer.park(std::move(*resources));
      return 0;
    });
  }
  // Every import of every interpreter raises the event: the main one's end here.
  if (std::strcmp(event, "import") != 0 || PyInterpreterState_Get() == PyInterpreterState_Main()) {
    return 0;
  }
  return py::detail::enter<int>(-1, [&]() -> PyResult<int> {
    auto claimed = claim_interpreter();
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed) return 0;
    auto resources = importer.take_parked();
    if (!resources) {
      auto built = resources_for_interpreter(importer.launch());
      if (!built) return std::unexpected(std::move(built.error()));
      resources = std::move(*built);
    }
    if (auto installed = install_importer(importer.launch(), std::move(resources)); !installed) {
      return std::unexpected(std::move(installed.error()));
    }
    return 0;
  });
}

} // namespace

Status SubinterpreterImporter::add_hook() {
  if (PySys_AddAuditHook(on_audit_event, this) != 0) {
    return fail(describe_python_error("installing the importer hook for new interpreters"));
  }
  return {};
}

void SubinterpreterImporter::park(std::unique_ptr<importer::PythonResourcesState> resources) {
  parked_ = std::move(resources);
}

std::unique_ptr<importer::PythonResourcesState> SubinterpreterImporter::take_parked() {
  return std::move(parked_);
}

} // namespace vivireve
