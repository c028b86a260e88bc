// Encoding one code point as UTF-8, for every place that builds text from
// code points (decoded headers, path units, Python strings).
#pragma once

#include <string>

namespace vivireve {

// Appends `code_point` (at most U+10FFFF) in one to four bytes. A surrogate
// is encoded like any other code point: callers that must not keep one
// replace it first.
inline void append_utf8(std::string& out, char32_t code_point) {
  auto byte = [&](char32_t value) { out.push_back(static_cast<char>(value)); };
  if (code_point < 0x80) {
    byte(code_point);
  } else if (code_point < 0x800) {
    byte(0xC0 | (code_point >> 6));
    byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    byte(0xE0 | (code_point >> 12));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  } else {
    byte(0xF0 | (code_point >> 18));
    byte(0x80 | ((code_point >> 12) & 0x3F));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  }
}

} // namespace vivireve
