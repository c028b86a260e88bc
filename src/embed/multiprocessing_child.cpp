#include "binding/ref.h"
#include "embed/interpreter.h"
#include "embed/interpreter_parts.h"
#include "support/fatal.h"

#include <charconv>
#include <limits>

namespace vivireve {
namespace {

constexpr std::string_view kForkFlag = "--multiprocessing-fork";
constexpr std::string_view kTrackerPrefix =
    "from multiprocessing.resource_tracker import main;main(";
constexpr std::string_view kForkserverPrefix = "from multiprocessing.forkserver import main; main(";
// Serves the forkserver's command line. Its arguments are written by
// multiprocessing as "%d, %d, %r, **%r": the listening socket's and the alive
// pipe's descriptors, the names of the modules to preload, and a dict holding
// main_path and sys_path. They are read as literals of exactly those shapes
// (ast.literal_eval evaluates no code); anything else is refused.
constexpr const char* kForkserverSource = R"py(
import ast

def serve(text):
    call = ast.parse("main(" + text + ")", mode="eval").body
    if not (isinstance(call, ast.Call) and isinstance(call.func, ast.Name) and call.func.id == "main"
            and len(call.args) == 3 and len(call.keywords) == 1 and call.keywords[0].arg is None):
        raise ValueError("not the forkserver's arguments: " + text)
    listener_fd, alive_r, preload = map(ast.literal_eval, call.args)
    keywords = ast.literal_eval(call.keywords[0].value)

    def is_names(value):
        return type(value) is list and all(type(name) is str for name in value)

    if not (all(type(fd) is int and fd >= 0 for fd in (listener_fd, alive_r)) and is_names(preload)
            and type(keywords) is dict and set(keywords) <= {"main_path", "sys_path"}
            and type(keywords.get("main_path", "")) is str and is_names(keywords.get("sys_path", []))):
        raise ValueError("not the forkserver's arguments: " + text)
    from multiprocessing.forkserver import main
    main(listener_fd, alive_r, preload, **keywords)
)py";
// The letters of the flags `subprocess._args_from_interpreter_flags` writes as
// "-" followed by one or more of them ("-I", "-OO", "-bb").
constexpr std::string_view kFlagLetters = "dBSvbqIEsPO";

bool is_letter_flag(std::string_view argument) {
  return argument.size() >= 2 && argument[0] == '-' &&
         argument.find_first_not_of(kFlagLetters, 1) == std::string_view::npos;
}

// How many arguments from the front of `arguments` are interpreter flags:
// letter flags, "-W<option>", and "-X" with its value as the next argument.
std::size_t interpreter_flag_count(std::span<const OsString> arguments) {
  std::size_t count = 0;
  while (count < arguments.size()) {
    std::string_view argument = arguments[count];
    if (is_letter_flag(argument) || (argument.starts_with("-W") && argument.size() > 2)) {
      count += 1;
    } else if (argument == "-X" && count + 1 < arguments.size()) {
      count += 2;
    } else {
      break;
    }
  }
  return count;
}

std::optional<int> parse_descriptor(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int fd = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return fd;
}

// A str from an argument's bytes, invalid sequences becoming U+FFFD.
py::Ref text_object(std::string_view bytes) {
  return py::Ref::steal(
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
    py::Ref name = text_object(parsed->name);
    if (!name) return false;
    py::Ref value = parsed->value ? py::Ref::steal(PyLong_FromLongLong(*parsed->value))
                                  : py::Ref::borrow(Py_None);
    if (!value) return false;
    // A repeated name keeps the later value.
    if (PyDict_SetItem(keywords, name.get(), value.get()) != 0) return false;
  }
  return true;
}

// The text between "<prefix>" and the final ")" of a command line that is
// exactly `<exe> [interpreter flags] -c '<prefix>...)'`.
std::optional<std::string_view> served_call_arguments(std::span<const OsString> arguments,
                                                      std::string_view prefix) {
  if (arguments.empty()) return std::nullopt;
  std::span<const OsString> rest = arguments.subspan(1);
  rest = rest.subspan(interpreter_flag_count(rest));
  if (rest.size() != 2 || rest[0] != "-c") return std::nullopt;
  std::string_view command = rest[1];
  if (!command.starts_with(prefix) || !command.ends_with(')')) return std::nullopt;
  command.remove_prefix(prefix.size());
  command.remove_suffix(1);
  return command;
}

} // namespace

std::optional<int> resource_tracker_fd(std::span<const OsString> arguments) {
  auto call = served_call_arguments(arguments, kTrackerPrefix);
  if (!call) return std::nullopt;
  return parse_descriptor(*call);
}

std::optional<std::string_view> forkserver_arguments(std::span<const OsString> arguments) {
  return served_call_arguments(arguments, kForkserverPrefix);
}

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
  py::Ref keywords = py::Ref::steal(PyDict_New());
  if (!keywords || !build_spawn_keywords(arguments.subspan(2), keywords.get())) return false;
  py::Ref spawn = py::Ref::steal(PyImport_ImportModule("multiprocessing.spawn"));
  if (!spawn) return false;
  py::Ref spawn_main = py::Ref::steal(PyObject_GetAttrString(spawn.get(), "spawn_main"));
  if (!spawn_main) return false;
  py::Ref no_positional = py::Ref::steal(PyTuple_New(0));
  if (!no_positional) return false;
  py::Ref result =
      py::Ref::steal(PyObject_Call(spawn_main.get(), no_positional.get(), keywords.get()));
  return static_cast<bool>(result);
}

bool run_resource_tracker(int fd) {
  py::Ref tracker = py::Ref::steal(PyImport_ImportModule("multiprocessing.resource_tracker"));
  if (!tracker) return false;
  py::Ref result = py::Ref::steal(PyObject_CallMethod(tracker.get(), "main", "i", fd));
  return static_cast<bool>(result);
}

bool run_forkserver(std::string_view arguments) {
  py::Ref builtins = py::Ref::steal(PyImport_ImportModule("builtins"));
  py::Ref globals = py::Ref::steal(PyDict_New());
  if (!builtins || !globals ||
      PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) != 0) {
    return false;
  }
  py::Ref defined =
      py::Ref::steal(PyRun_String(kForkserverSource, Py_file_input, globals.get(), globals.get()));
  if (!defined) return false;
  // Held: the code serve runs (the modules it preloads) can rebind the name.
  py::Ref serve = py::Ref::borrow(PyDict_GetItemString(globals.get(), "serve"));
  if (!serve) return raise_runtime_error("the forkserver's reader is not defined");
  // The text as sys.argv holds it: decoded as the file system's names are.
  py::Ref text = py::Ref::steal(PyUnicode_DecodeFSDefaultAndSize(
      arguments.data(), static_cast<Py_ssize_t>(arguments.size())));
  if (!text) return false;
  py::Ref result = py::Ref::steal(PyObject_CallOneArg(serve.get(), text.get()));
  return static_cast<bool>(result);
}

} // namespace vivireve
