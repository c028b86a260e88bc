// Small steps of calling into Python that the importer's companions share:
// every one gives a new reference or the pending error as a value.
#pragma once

#include "binding/class_frame.h"
#include "binding/error.h"
#include "binding/ref.h"

#include <Python.h>

#include <cstddef>
#include <initializer_list>

namespace vivireve::importer::calls {

inline py::PyResult<py::Ref> import(const char* name) {
  return py::checked(PyImport_ImportModule(name));
}

inline py::PyResult<py::Ref> attribute(PyObject* object, const char* name) {
  return py::checked(PyObject_GetAttrString(object, name));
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

// The Python object whose native value `value` is.
template <class T> PyObject* object_of(T& value) {
  auto* storage = reinterpret_cast<std::byte*>(&value);
  return reinterpret_cast<PyObject*>(storage - offsetof(py::Object<T>, storage));
}

} // namespace vivireve::importer::calls
