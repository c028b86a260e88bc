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
  // The class of the distributions handed out, made on first use (see
  // finder_distributions).
  py::Ref distribution_class;
  std::optional<std::string> multiprocessing_start_method;
  std::unique_ptr<PythonResourcesState> resources;
  std::uint8_t optimize_level = 0;
  bool pkg_resources_import_auto_register = true;
  // How many finder objects hold this state (see FinderShare).
  int finder_shares = 0;

  FinderState() = default;
  FinderState(const FinderState&) = delete;
  FinderState& operator=(const FinderState&) = delete;
  // The resources state first, then the references in field order.
  ~FinderState();

  // The resources state this state owns; none is an internal failure.
  PythonResourcesState& resources_state() const;
  // Visits the Python references (for the garbage collector).
  int traverse(visitproc visit, void* arg) const;
  // Adds one reference to each of them, or drops one. Requires GIL.
  void add_references() const;
  void drop_references() const;
};

// A finder object's hold on a FinderState. The state's Python references
// count once for every finder object that holds it (the first one's are the
// state's own), so that, while finder objects are its only holders, each of
// them visits the references as its own in a collection, and a cycle through
// the state (finder, state, sys, sys.meta_path, finder) can be collected.
// Other holders keep the state alive without a share.
class FinderShare {
public:
  explicit FinderShare(std::shared_ptr<FinderState> state);
  FinderShare(FinderShare&&) noexcept = default;
  FinderShare(const FinderShare&) = delete;
  FinderShare& operator=(const FinderShare&) = delete;
  FinderShare& operator=(FinderShare&&) = delete;
  ~FinderShare();

  FinderState& operator*() const { return *state_; }
  FinderState* operator->() const { return state_.get(); }
  // The state itself, for holders that take no share.
  operator const std::shared_ptr<FinderState>&() const { return state_; }

  int traverse(visitproc visit, void* arg) const;

private:
  std::shared_ptr<FinderState> state_;
};

// Builds a finder state over `resources` (consumed, also on failure).
py::PyResult<std::unique_ptr<FinderState>>
finder_state_new(PyObject* importer_module, PyObject* frozen_importlib,
                 std::unique_ptr<PythonResourcesState> resources);

// The native value of a RavevavoFinder object: one share of a FinderState.
struct RavevavoFinder {
  FinderShare state;

  static py::ClassSpec& class_spec();
  // Visits this object's share of the state's references.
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
