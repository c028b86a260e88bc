// The one place where the binding layer differs between CPython 3.10 and 3.11.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The names of the interpreter's frozen modules as raw bytes, in table order;
// nothing when they cannot be read. 3.10 keeps them in PyImport_FrozenModules;
// 3.11 keeps its tables internal (that pointer is NULL) and lists them through
// _imp._frozen_module_names(). Requires GIL.
inline std::optional<std::vector<std::string>> frozen_module_names() {
  std::vector<std::string> names;
#if PY_VERSION_HEX >= 0x030B0000
  PyObject* imp = PyImport_ImportModule("_imp");
  PyObject* list =
      imp != nullptr ? PyObject_CallMethod(imp, "_frozen_module_names", nullptr) : nullptr;
  Py_XDECREF(imp);
  if (list == nullptr || !PyList_Check(list)) {
    Py_XDECREF(list);
    PyErr_Clear();
    return std::nullopt;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(list, i), &size);
    if (text == nullptr) {
      Py_DECREF(list);
      PyErr_Clear();
      return std::nullopt;
    }
    names.emplace_back(text, static_cast<std::size_t>(size));
  }
  Py_DECREF(list);
#else
  for (const _frozen* entry = PyImport_FrozenModules; entry != nullptr && entry->name != nullptr;
       ++entry)
    names.emplace_back(entry->name);
#endif
  return names;
}

// The UTF-8 of a str that CPython keeps as compact ASCII (its own bytes are
// its UTF-8), or nothing for any other str. 3.10 offers only macros with
// C casts for this.
inline std::optional<std::string_view> compact_ascii_text(PyObject* text) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
  if (!PyUnicode_IS_COMPACT_ASCII(text)) return std::nullopt;
  return std::string_view(static_cast<const char*>(PyUnicode_DATA(text)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
#pragma GCC diagnostic pop
}

} // namespace vivireve::py::compat
