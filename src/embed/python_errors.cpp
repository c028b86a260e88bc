#include "embed/python_errors.h"

#include "embed/py_ref.h"

#include <optional>

namespace vivireve {
namespace {

// The UTF-8 text of repr(object), or nothing when repr raises (the exception
// is cleared so that the caller's own report stays the only one).
std::optional<std::string> repr_text(PyObject* object) {
  PyRef repr = PyRef::steal(PyObject_Repr(object));
  if (!repr) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(repr.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

} // namespace

std::string during(std::string_view step, std::string_view cause) {
  std::string text = "during ";
  text.append(step).append(": ").append(cause);
  return text;
}

std::string describe_status_error(const PyStatus& status, std::string_view step) {
  if (!PyStatus_IsExit(status) && status.err_msg != nullptr) {
    if (status.func != nullptr) {
      return during(step, std::string(status.func) + ": " + status.err_msg);
    }
    return during(step, status.err_msg);
  }
  return during(step, "could not format PyStatus");
}

std::string describe_python_error(std::string_view step) {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  PyRef type = PyRef::steal(raw_type);
  PyRef value = PyRef::steal(raw_value);
  PyRef traceback = PyRef::steal(raw_traceback);

  std::optional<std::string> type_repr = repr_text(type ? type.get() : Py_None);
  if (!type_repr) return during(step, "unable to get repr of error type");
  std::optional<std::string> value_repr = repr_text(value ? value.get() : Py_None);
  if (!value_repr) return during(step, "unable to get repr of error value");
  return during(step, *type_repr + ": " + *value_repr);
}

} // namespace vivireve
