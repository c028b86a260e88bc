#include "binding/error.h"

#include "binding/py_compat.h"
#include "support/fatal.h"

#include <cstdio>

namespace vivireve::py {
namespace {

constexpr const char* kNoneSet = "attempted to fetch exception but none was set";
constexpr const char* kGenericFailure = "internal failure in a native operation";

PyObject* internal_failure_class = nullptr;

void forget_internal_failure_class() {
  internal_failure_class = nullptr;
}

Ref str_from(std::string_view text) {
  return Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The message an internal-failure exception carries: its first argument.
std::string internal_failure_message(PyObject* value) {
  std::string message;
  if (value != nullptr && PyExceptionInstance_Check(value)) {
    Ref args = Ref::steal(PyObject_GetAttrString(value, "args"));
    if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0 &&
        PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 0))) {
      message = utf8_of(PyTuple_GET_ITEM(args.get(), 0));
    }
    PyErr_Clear();
  }
  return message.empty() ? kGenericFailure : message;
}

} // namespace

PyError::PyError(PyObject* type, std::string_view message)
    : type_(Ref::borrow(type)), value_(str_from(message)) {
  if (!value_) fatal("PyError: could not build an exception message");
}

PyError PyError::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return PyError(PyExc_SystemError, kNoneSet);
  PyError error(Ref::steal(type), Ref::steal(value), Ref::steal(traceback));
  if (error.matches(internal_failure_type())) {
    error.normalize();
    std::string message = internal_failure_message(error.value_.get());
    std::fprintf(stderr, "vivireve: internal failure passed through Python code: %s\n",
                 message.c_str());
    internal_failure(std::move(message));
  }
  return error;
}

void PyError::restore() && {
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

bool PyError::matches(PyObject* type) const {
  return PyErr_GivenExceptionMatches(type_.get(), type) != 0;
}

bool PyError::is_exactly(PyObject* type) {
  return type_.get() == type;
}

void PyError::normalize() {
  PyObject* type = type_.release();
  PyObject* value = value_.release();
  PyObject* traceback = traceback_.release();
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  type_ = Ref::steal(type);
  value_ = Ref::steal(value);
  traceback_ = Ref::steal(traceback);
}

PyObject* PyError::value() {
  normalize();
  return value_.get();
}

std::string PyError::message() {
  Ref text = Ref::steal(PyObject_Str(value()));
  if (!text) {
    PyErr_Clear();
    return {};
  }
  return utf8_of(text.get());
}

void PyError::set_cause(Ref cause) {
  PyException_SetCause(value(), cause.release());
}

std::string type_name(PyObject* object) {
  Ref name = Ref::steal(compat::type_qualname(Py_TYPE(object)));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return utf8_of(name.get());
}

PyError conversion_error(PyObject* object, std::string_view target) {
  std::string message = "'";
  message.append(type_name(object)).append("' object cannot be converted to '");
  message.append(target).append("'");
  return PyError(PyExc_TypeError, message);
}

void internal_failure(std::string message) {
  throw InternalFailure{std::move(message)};
}

PyObject* internal_failure_type() {
  if (internal_failure_class == nullptr) {
    InMainInterpreter shared_by_all; // every interpreter raises the one class
    PyObject* created = PyErr_NewExceptionWithDoc(
        "vivireve_binding.InternalFailure",
        "A broken invariant inside a native operation. Derived from BaseException so that "
        "'except Exception' does not hide it.",
        PyExc_BaseException, nullptr);
    if (created == nullptr) {
      PyErr_PrintEx(0);
      fatal("could not create the internal-failure exception class");
    }
    internal_failure_class = created; // kept for the interpreter's life
    on_finalize(forget_internal_failure_class);
  }
  return internal_failure_class;
}

void raise_internal_failure(const InternalFailure& failure) noexcept {
  const std::string& message = failure.message.empty() ? kGenericFailure : failure.message;
  Ref text = str_from(message);
  PyErr_SetObject(internal_failure_type(), text.get());
}

} // namespace vivireve::py
