// Stopping the process on a broken invariant.
#pragma once

#include <string_view>

namespace vivireve {

// Writes the message and a line feed to standard error and aborts. Only for
// broken internal invariants and impossible requests, never for bad input.
[[noreturn]] void fatal(std::string_view message) noexcept;

} // namespace vivireve
