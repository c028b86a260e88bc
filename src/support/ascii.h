// Case folding of names by ASCII alone. The C library's strcasecmp and
// tolower follow the locale: under a Turkish one "I" is not "i", and a
// program that embeds the interpreter may set any locale
// (setlocale(LC_ALL, "")). Names that compare without regard to case (DLL
// names, Windows device names, charset names) compare here instead.
#pragma once

#include <algorithm>
#include <string_view>

namespace vivireve {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

} // namespace vivireve
