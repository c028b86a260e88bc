// The meta-path finder and loader RavevavoFinder, the state its objects
// share, and the steps that install it into the interpreter.
#pragma once

#include "binding/class_frame.h"
#include "binding/error.h"
#include "binding/ref.h"
#include "importer/python_resources.h"

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vivireve::importer {

// What every finder object and its companions share: the CPython objects the
// importer calls, looked up once, and the resources state. Released with the
// GIL held, by whichever holder lets go last.
struct FinderState {
  py::Ref imp_module;
  py::Ref sys_module;
  py::Ref io_module;
  py::Ref marshal_loads;
  py::Ref builtin_importer;
  py::Ref frozen_importer;
  py::Ref call_with_frames_removed;
  py::Ref module_spec_type;
  py::Ref decode_source;
  py::Ref exec_function;
  std::optional<std::string> multiprocessing_start_method;
  std::unique_ptr<PythonResourcesState> resources;
  std::uint8_t optimize_level = 0;
  bool pkg_resources_import_auto_register = true;

  FinderState() = default;
  FinderState(const FinderState&) = delete;
  FinderState& operator=(const FinderState&) = delete;
  // The resources state first, then the references in field order.
  ~FinderState();

  // The resources state this state owns; none is an internal failure.
  PythonResourcesState& resources_state() const;
  // Visits the Python references (for the garbage collector).
  int traverse(visitproc visit, void* arg) const;
};

// Builds a finder state over `resources` (consumed, also on failure).
py::PyResult<std::unique_ptr<FinderState>>
finder_state_new(PyObject* importer_module, PyObject* frozen_importlib,
                 std::unique_ptr<PythonResourcesState> resources);

// The native value of a RavevavoFinder object: one share of a FinderState.
struct RavevavoFinder {
  std::shared_ptr<FinderState> state;

  static py::ClassSpec& class_spec();
  // A state reached from several objects is visited by none of them, so that
  // the collector never counts one reference more than once.
  int traverse(visitproc visit, void* arg) const;
};

// A new RavevavoFinder object holding `state`.
py::PyResult<py::Ref> new_finder_object(std::shared_ptr<FinderState> state);

// Installs the importer during core initialisation: a finder over
// `resources` (consumed, also on failure) becomes the only entry of
// sys.meta_path. `start_method` is forced when multiprocessing is executed.
py::PyResult<py::Ref> activate_importer(PyObject* importer_module,
                                        std::unique_ptr<PythonResourcesState> resources,
                                        std::optional<std::string> start_method);

// Removes every meta-path finder that is neither ours nor one of CPython's
// built-in or frozen importers, and every path hook that is not one of our
// finders' path_hook.
py::PyResult<void> prune_foreign_importers(PyObject* sys);

// Puts the finder's path_hook in front of sys.path_hooks.
py::PyResult<void> install_path_hook_entry(PyObject* finder, PyObject* sys);

// Whether `object` is a RavevavoFinder.
bool is_finder_object(PyObject* object);

} // namespace vivireve::importer
