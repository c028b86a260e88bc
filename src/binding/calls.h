// Small steps of calling into Python, shared by every part that calls into it:
// every one gives a new reference or the pending error as a value.
#pragma once

#include "binding/class_frame.h"
#include "binding/error.h"
#include "binding/ref.h"

#include <Python.h>

#include <cstddef>
#include <initializer_list>

namespace vivireve::py::calls {

inline py::PyResult<py::Ref> import(const char* name) {
  return py::checked(PyImport_ImportModule(name));
}

inline py::PyResult<py::Ref> attribute(PyObject* object, const char* name) {
  return py::checked(PyObject_GetAttrString(object, name));
}

// `module_name`.`name`, importing the module.
inline py::PyResult<py::Ref> module_attribute(const char* module_name, const char* name) {
  auto module = import(module_name);
  if (!module) return module;
  return attribute(module->get(), name);
}

// callable(*args, **keywords); `keywords` may be null.
inline py::PyResult<py::Ref> call(PyObject* callable, std::initializer_list<PyObject*> args,
                                  PyObject* keywords = nullptr) {
  return py::checked(PyObject_VectorcallDict(callable, args.begin(), args.size(), keywords));
}

inline py::PyResult<py::Ref> call_method(PyObject* object, const char* name,
                                         std::initializer_list<PyObject*> args,
                                         PyObject* keywords = nullptr) {
  auto method = attribute(object, name);
  if (!method) return method;
  return call(method->get(), args, keywords);
}

// Reads the stream (any object with read() and close()) to its end and
// closes it, whatever the read did. The read's error wins over the close's.
inline py::PyResult<py::Ref> read_and_close(py::Ref stream) {
  auto data = call_method(stream.get(), "read", {});
  auto closed = call_method(stream.get(), "close", {});
  if (!data) return data;
  if (!closed) return closed;
  return data;
}

// The Python object whose native value `value` is.
template <class T> PyObject* object_of(T& value) {
  auto* storage = reinterpret_cast<std::byte*>(&value);
  return reinterpret_cast<PyObject*>(storage - offsetof(py::Object<T>, storage));
}

} // namespace vivireve::py::calls
