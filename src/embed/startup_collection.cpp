// The cycle collector while the main module starts.
//
// Start-up imports build tens of thousands of objects that live as long as the
// process (modules, classes, functions, their dictionaries). With CPython's
// young-generation threshold of 700 the collector runs every few hundred of
// them and examines each again as it is promoted, to find next to no garbage:
// about 3% of the processor time until the application's window is up. Until
// the first collection, the threshold is raised; that collection, automatic or
// asked for, puts CPython's thresholds back and removes the callback that did
// it, so from then on the collector runs exactly as configured.
#include "binding/class_frame.h"
#include "binding/ref.h"
#include "embed/interpreter_parts.h"
#include "embed/python_errors.h"

namespace vivireve {
namespace {

using py::Ref;

// Above the number of container objects the application holds once its window
// is shown (about 40,000), so that start-up runs no collection.
constexpr long kStartUpYoungThreshold = 1L << 16;

bool is_stop_phase(PyObject* phase) {
  return PyUnicode_Check(phase) && PyUnicode_CompareWithASCIIString(phase, "stop") == 0;
}

PyObject* restore_thresholds(PyObject* saved, PyObject* const* arguments,
                             Py_ssize_t count) noexcept;

PyMethodDef restore_thresholds_method = {"_restore_collection_thresholds",
                                         py::as_method_pointer<restore_thresholds>(), METH_FASTCALL,
                                         nullptr};

bool is_this_callback(PyObject* callback, PyObject* saved) {
  return PyCFunction_Check(callback) &&
         PyCFunction_GetFunction(callback) == restore_thresholds_method.ml_meth &&
         PyCFunction_GetSelf(callback) == saved;
}

// The young threshold goes back only while it is still the raised one: a value
// the application set itself stays. Requires the GIL.
bool put_thresholds_back(PyObject* gc, PyObject* saved) {
  Ref current = Ref::steal(PyObject_CallMethod(gc, "get_threshold", nullptr));
  if (!current || !PyTuple_Check(current.get()) || PyTuple_GET_SIZE(current.get()) < 1)
    return false;
  const long young = PyLong_AsLong(PyTuple_GET_ITEM(current.get(), 0));
  if (young == -1 && PyErr_Occurred() != nullptr) return false;
  if (young != kStartUpYoungThreshold) return true;
  Ref set_threshold = Ref::steal(PyObject_GetAttrString(gc, "set_threshold"));
  return set_threshold && Ref::steal(PyObject_Call(set_threshold.get(), saved, nullptr));
}

// The callback leaves gc.callbacks only from its end: gc walks the list by
// index while it calls back, so taking an earlier item out would skip the
// next callback once. Otherwise it stays, with nothing left to do.
bool leave_callbacks(PyObject* gc, PyObject* saved) {
  Ref callbacks = Ref::steal(PyObject_GetAttrString(gc, "callbacks"));
  if (!callbacks || !PyList_Check(callbacks.get())) return false;
  const Py_ssize_t size = PyList_GET_SIZE(callbacks.get());
  if (size == 0 || !is_this_callback(PyList_GET_ITEM(callbacks.get(), size - 1), saved))
    return true;
  return PyList_SetSlice(callbacks.get(), size - 1, size, nullptr) == 0;
}

// gc calls back with (phase, info) before and after every collection.
PyObject* restore_thresholds(PyObject* saved, PyObject* const* arguments,
                             Py_ssize_t count) noexcept {
  if (count < 1 || !is_stop_phase(arguments[0])) Py_RETURN_NONE;
  py::EntryScope entry;
  Ref gc = Ref::steal(PyImport_ImportModule("gc"));
  if (!gc || !put_thresholds_back(gc.get(), saved) || !leave_callbacks(gc.get(), saved)) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

} // namespace

Status hold_collections_through_start_up() {
  Ref gc = Ref::steal(PyImport_ImportModule("gc"));
  Ref saved = gc ? Ref::steal(PyObject_CallMethod(gc.get(), "get_threshold", nullptr)) : Ref();
  if (!saved || !PyTuple_Check(saved.get()) || PyTuple_GET_SIZE(saved.get()) != 3) {
    return fail(describe_python_error("reading the collection thresholds"));
  }
  Ref callback = Ref::steal(PyCFunction_New(&restore_thresholds_method, saved.get()));
  Ref callbacks = callback ? Ref::steal(PyObject_GetAttrString(gc.get(), "callbacks")) : Ref();
  if (!callbacks || PyList_Append(callbacks.get(), callback.get()) != 0) {
    return fail(describe_python_error("adding the collection callback"));
  }
  PyObject* older = PyTuple_GET_ITEM(saved.get(), 1);
  PyObject* oldest = PyTuple_GET_ITEM(saved.get(), 2);
  if (!Ref::steal(PyObject_CallMethod(gc.get(), "set_threshold", "lOO", kStartUpYoungThreshold,
                                      older, oldest))) {
    return fail(describe_python_error("raising the collection threshold"));
  }
  return {};
}

} // namespace vivireve
