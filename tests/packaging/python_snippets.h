// Python snippets run against values made natively, in the interpreter the
// test program started.
#pragma once

#include "binding/ref.h"
#include "packaging/typed_values.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vivireve::packaging {

// raises(kind, message, action) checks that action raises kind (with exactly
// that text unless message is None) and returns the exception.
inline constexpr const char* kSnippetPrelude = R"PY(
import marshal, pathlib, sys
def raises(kind, message, action):
    try:
        action()
    except kind as error:
        if message is not None:
            assert str(error) == message, (str(error), message)
        return error
    else:
        raise AssertionError("no " + kind.__name__)
)PY";

// The repr of the pending exception, which is cleared.
inline std::string python_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  py::Ref text = py::Ref::steal(PyObject_Repr(value != nullptr ? value : type));
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  return utf8 != nullptr ? utf8 : "<unprintable>";
}

struct Bound {
  const char* name;
  py::Ref value;
};

// Globals with the builtins and `values` bound by name.
inline py::Ref snippet_globals(std::initializer_list<Bound> values) {
  py::Ref globals = py::Ref::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
    ADD_FAILURE() << python_error_text();
    return py::Ref();
  }
  for (const Bound& bound : values) {
    if (PyDict_SetItemString(globals.get(), bound.name, bound.value.get()) != 0) {
      ADD_FAILURE() << bound.name << ": " << python_error_text();
    }
  }
  return globals;
}

// Runs `code` after the prelude in `globals`; a failure shows the Python
// exception.
inline void run_snippet_in(const py::Ref& globals, const std::string& code) {
  ASSERT_TRUE(globals);
  py::Ref result = py::Ref::steal(PyRun_String((std::string(kSnippetPrelude) + code).c_str(),
                                               Py_file_input, globals.get(), nullptr));
  if (!result) ADD_FAILURE() << python_error_text();
}

inline void run_snippet(std::initializer_list<Bound> values, const std::string& code) {
  run_snippet_in(snippet_globals(values), code);
}

// A new typed value holding `resource`, as the scanner makes one.
inline py::Ref make_typed_value(PackagingResource resource) {
  auto object = new_typed_value(std::move(resource));
  if (!object || !*object) {
    ADD_FAILURE() << "no typed value";
    return py::Ref();
  }
  return std::move(**object);
}

} // namespace vivireve::packaging
