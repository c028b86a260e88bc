// Python errors as values, and internal failures.
//
// A `PyError` is an exception taken out of (or not yet put into) CPython's
// error indicator. Operations return `PyResult<T>`; the entry that Python
// called restores the error as the pending exception.
//
// An internal failure is a broken invariant inside an operation. It unwinds
// to the entry, which raises the internal-failure exception: a class derived
// directly from BaseException, so that `except Exception` does not swallow it.
#pragma once

#include "binding/ref.h"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vivireve::py {

class [[nodiscard]] PyError {
public:
  // An exception of `type` with a str message, normalised when raised.
  PyError(PyObject* type, std::string_view message);

  // Takes the pending exception. With none pending this is SystemError
  // "attempted to fetch exception but none was set". A pending internal-failure
  // exception is not an ordinary error: a notice goes to stderr and the
  // internal failure is raised again in native code.
  static PyError fetch();

  PyError(PyError&&) noexcept = default;
  PyError& operator=(PyError&&) noexcept = default;
  // std::expected wants an error type whose destruction throws nothing: an
  // error's objects are released in a noexcept frame, unlike a Ref's.
  ~PyError() noexcept = default;

  // Makes this CPython's pending exception, consuming it.
  void restore() &&;

  // Whether the exception is an instance of `type` (or a subclass).
  bool matches(PyObject* type) const;
  // Whether the exception's type is exactly `type`.
  bool is_exactly(PyObject* type);

  // The normalised exception instance, borrowed.
  PyObject* value();
  // str() of the exception instance.
  std::string message();

  // Sets the exception's __cause__ (and suppresses the context, as `raise
  // ... from` does).
  void set_cause(Ref cause);

private:
  PyError(Ref type, Ref value, Ref traceback)
      : type_(std::move(type)), value_(std::move(value)), traceback_(std::move(traceback)) {}
  void normalize();

  Ref type_;
  Ref value_;
  Ref traceback_;
};

template <class T> using PyResult = std::expected<T, PyError>;

inline std::unexpected<PyError> raise(PyObject* type, std::string_view message) {
  return std::unexpected(PyError(type, message));
}
inline std::unexpected<PyError> fetch_error() {
  return std::unexpected(PyError::fetch());
}

// Passes a failed result's error on: `if (!r) return error_of(r);`.
template <class T> std::unexpected<PyError> error_of(PyResult<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// A C API result: the new reference, or the pending error.
inline PyResult<Ref> checked(PyObject* new_reference) {
  if (new_reference == nullptr) return fetch_error();
  return Ref::steal(new_reference);
}

// The __qualname__ of the object's type, or "<failed to extract type name>".
std::string type_name(PyObject* object);

// TypeError "'<type name>' object cannot be converted to '<target>'".
PyError conversion_error(PyObject* object, std::string_view target);

// Thrown by operations whose invariants break; caught by every entry.
struct InternalFailure {
  std::string message;
};

[[noreturn]] void internal_failure(std::string message);

// The internal-failure exception class, created on first use. Requires GIL.
PyObject* internal_failure_type();

// Sets the internal-failure exception for `failure` as pending.
void raise_internal_failure(const InternalFailure& failure) noexcept;

} // namespace vivireve::py
