// The embedded CPython interpreter: construction, run and teardown.
//
// `EmbeddedInterpreter::create` turns a `LaunchConfig` into a fully
// initialised interpreter, in named steps whose failures read
// "during <step>: <cause>". Only one interpreter exists in a process at a
// time: construction holds a process-wide guard until the interpreter is
// released. `run` runs the configured main module (or serves a
// multiprocessing child) and returns the exit status; releasing an
// interpreter that was never run finalises CPython.
#pragma once

#include "embed/launch_config.h"
#include "support/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vivireve {

class EmbeddedInterpreter {
public:
  // Builds the interpreter; the error is the text the launcher shows. When
  // CPython asks to end the process instead (for example "--version" or a bad
  // option under the python profile), the half-built interpreter is released
  // and the process exits with CPython's status.
  static Result<EmbeddedInterpreter> create(LaunchConfig config);

  EmbeddedInterpreter(EmbeddedInterpreter&&) noexcept;
  EmbeddedInterpreter& operator=(EmbeddedInterpreter&&) noexcept;
  EmbeddedInterpreter(const EmbeddedInterpreter&) = delete;
  EmbeddedInterpreter& operator=(const EmbeddedInterpreter&) = delete;
  // Tears the interpreter down (see `teardown`).
  ~EmbeddedInterpreter();

  // Runs the main module, or the multiprocessing child when the arguments ask
  // for one, then releases the interpreter. Returns the exit status.
  std::int32_t run() &&;

  const LaunchConfig& launch_config() const;
  const std::optional<Path>& loaded_modules_file() const;

  struct State;

private:
  explicit EmbeddedInterpreter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One "--multiprocessing-fork" argument: a name and an integer or None.
struct MultiprocessingArgument {
  std::string name;
  std::optional<std::int64_t> value; // nothing stands for None
  friend bool operator==(const MultiprocessingArgument&, const MultiprocessingArgument&) = default;
};

// Splits "name=value" at "=" (pieces after the second are ignored); the value
// is "None" or a signed 64-bit decimal. Fails with "invalid multiprocessing
// argument" or "unable to convert multiprocessing argument to integer: " and
// the parser's description.
Result<MultiprocessingArgument> parse_multiprocessing_argument(std::string_view argument);

// The file descriptor named by the first of the two "-c" command lines the
// executable serves: the resource tracker that multiprocessing's spawn start
// method starts on POSIX as
//   <exe> [interpreter flags] -c 'from multiprocessing.resource_tracker import main;main(<fd>)'
// with the flags `subprocess._args_from_interpreter_flags` writes. Nothing for
// every other command line, which goes to the main module unchanged.
std::optional<int> resource_tracker_fd(std::span<const OsString> arguments);

// The arguments of the forkserver's "-c" command line, the one other the
// executable serves: the text between "main(" and the final ")" of
//   <exe> [interpreter flags] -c 'from multiprocessing.forkserver import main; main(...)'
// (`run_forkserver` reads them). Nothing for every other command line.
std::optional<std::string_view> forkserver_arguments(std::span<const OsString> arguments);

// A signed 64-bit decimal (an optional sign, then digits, nothing else), or a
// description of why `text` is not one.
Result<std::int64_t> parse_decimal_i64(std::string_view text);

} // namespace vivireve
