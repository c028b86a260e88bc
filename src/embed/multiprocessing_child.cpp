#include "embed/interpreter.h"
#include "embed/interpreter_parts.h"
#include "embed/py_ref.h"
#include "support/fatal.h"

#include <charconv>
#include <limits>

namespace vivireve {
namespace {

constexpr std::string_view kForkFlag = "--multiprocessing-fork";

// A str from an argument's bytes, invalid sequences becoming U+FFFD.
PyRef text_object(std::string_view bytes) {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

bool raise_runtime_error(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return false;
}

// The keyword arguments for spawn_main, or false with an exception set.
bool build_spawn_keywords(std::span<const OsString> pairs, PyObject* keywords) {
  for (const OsString& pair : pairs) {
    auto parsed = parse_multiprocessing_argument(pair);
    if (!parsed) return raise_runtime_error(parsed.error().message());
    PyRef name = text_object(parsed->name);
    if (!name) return false;
    PyRef value =
        parsed->value ? PyRef::steal(PyLong_FromLongLong(*parsed->value)) : PyRef::borrow(Py_None);
    if (!value) return false;
    // A repeated name keeps the later value.
    if (PyDict_SetItem(keywords, name.get(), value.get()) != 0) return false;
  }
  return true;
}

} // namespace

Result<std::int64_t> parse_decimal_i64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  const bool negative = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '+' || text.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  std::int64_t value = 0;
  // from_chars takes a '-' but not a '+'; the digits alone are checked above.
  std::string_view number = negative ? text : digits;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc::result_out_of_range) {
    return fail(negative ? "number too small to fit in target type"
                         : "number too large to fit in target type");
  }
  if (error != std::errc() || end != number.data() + number.size()) {
    return fail("invalid digit found in string");
  }
  return value;
}

Result<MultiprocessingArgument> parse_multiprocessing_argument(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos) return fail("invalid multiprocessing argument");
  MultiprocessingArgument parsed{std::string(argument.substr(0, equals)), std::nullopt};
  std::string_view value = argument.substr(equals + 1);
  // Only the piece up to a further "=" is the value.
  value = value.substr(0, value.find('='));
  if (value == "None") return parsed;
  auto number = parse_decimal_i64(value);
  if (!number) {
    return fail("unable to convert multiprocessing argument to integer: " +
                number.error().message());
  }
  parsed.value = *number;
  return parsed;
}

std::span<const OsString> dispatch_arguments(const LaunchConfig& launch) {
  if (launch.argv) return *launch.argv;
  if (launch.interpreter_config.argv) return *launch.interpreter_config.argv;
  fatal("1 of .argv or .interpreter_config.argv should be set");
}

bool is_multiprocessing_child(std::span<const OsString> arguments) {
  return arguments.size() >= 2 && arguments[1] == kForkFlag;
}

bool run_multiprocessing(std::span<const OsString> arguments) {
  if (!is_multiprocessing_child(arguments)) {
    fatal("run_multiprocessing() called prematurely; sys.argv does not indicate multiprocessing "
          "mode");
  }
  PyRef keywords = PyRef::steal(PyDict_New());
  if (!keywords || !build_spawn_keywords(arguments.subspan(2), keywords.get())) return false;
  PyRef spawn = PyRef::steal(PyImport_ImportModule("multiprocessing.spawn"));
  if (!spawn) return false;
  PyRef spawn_main = PyRef::steal(PyObject_GetAttrString(spawn.get(), "spawn_main"));
  if (!spawn_main) return false;
  PyRef no_positional = PyRef::steal(PyTuple_New(0));
  if (!no_positional) return false;
  PyRef result = PyRef::steal(PyObject_Call(spawn_main.get(), no_positional.get(), keywords.get()));
  return static_cast<bool>(result);
}

} // namespace vivireve
