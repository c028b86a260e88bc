// Native strings of the operating system.
//
// On Linux an argument, an environment value or a path is a byte string that
// need not be valid UTF-8. The host keeps those bytes as they are and checks
// for UTF-8 only where a value has to be Unicode text.
#pragma once

#include <string>
#include <string_view>

namespace vivireve::platform {

// A native string: the exact bytes the operating system handed over.
using OsString = std::string;

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogate code
// points, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text for a message: well-formed sequences as they are,
// every other byte as "\xNN" (two lower-case hex digits).
std::string escaped_utf8(std::string_view bytes);

// Text the C library wrote in the encoding of the current LC_CTYPE (its
// messages: strerror's, dlerror's, translated as LC_MESSAGES says) as UTF-8,
// decoded as CPython decodes such text (PyUnicode_DecodeLocale with
// "surrogateescape"): a byte that does not decode stays as it is, so that
// decoding the result as UTF-8 with "surrogateescape" gives CPython's string.
std::string locale_text_to_utf8(std::string_view text);

// The system's message for an errno value, as UTF-8 (see above).
std::string system_message(int code);

} // namespace vivireve::platform
