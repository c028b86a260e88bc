// The one place where the binding layer differs between CPython 3.10 and 3.11.
#pragma once

#include <Python.h>

namespace vivireve::py::compat {

// New reference to the type's __qualname__ as a str, or NULL with an exception
// set. 3.11 has a direct call; 3.10 goes through the attribute.
inline PyObject* type_qualname(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
  return PyType_GetQualName(type);
#else
  return PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__");
#endif
}

} // namespace vivireve::py::compat
