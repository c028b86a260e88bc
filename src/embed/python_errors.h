// The two ways a failed CPython call becomes a construction error text.
//
// Every failure inside a named step of interpreter construction reads
// "during <step>: <cause>"; the cause is either CPython's failed PyStatus or
// the pending Python exception, rendered as the reprs of its type and value.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace vivireve {

// "during <step>: <function>: <message>", "during <step>: <message>", or, when
// the status carries neither (an exit status included), "during <step>: could
// not format PyStatus".
std::string describe_status_error(const PyStatus& status, std::string_view step);

// "during <step>: <repr(type)>: <repr(value)>" for the pending exception, which
// is consumed. Requires the GIL and a pending exception.
std::string describe_python_error(std::string_view step);

// "during <step>: <cause>" for causes that are ours rather than CPython's.
std::string during(std::string_view step, std::string_view cause);

} // namespace vivireve
