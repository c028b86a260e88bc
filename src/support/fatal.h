// Stopping the process on a broken invariant, and plain reports to standard error.
#pragma once

#include <string_view>

namespace vivireve {

// Writes the message and a line feed to standard error and aborts. Only for
// broken internal invariants and impossible requests, never for bad input.
[[noreturn]] void fatal(std::string_view message) noexcept;

// Writes `text`, every byte of it, to standard error. Through C's stdio, as
// the standard streams would write it: a program whose C++ code includes no
// <iostream> skips initialising the streams and their locale at start-up.
void write_to_stderr(std::string_view text) noexcept;

} // namespace vivireve
