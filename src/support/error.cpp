#include "support/error.h"

#include <algorithm>
#include <cstdio>

namespace vivireve {

Error Error::context(std::string outer) && {
  // Appended, then rotated to the front: the same order as an insert at the
  // front, which GCC 12 misreads as a null dereference.
  chain_.push_back(std::move(outer));
  std::rotate(chain_.begin(), chain_.end() - 1, chain_.end());
  return std::move(*this);
}

namespace {

// `message` after `lead`, its further lines indented to the same column.
std::string indented(const std::string& lead, const std::string& message) {
  const std::string margin = "\n" + std::string(lead.size(), ' ');
  std::string text = lead;
  for (const char c : message) {
    if (c == '\n') {
      text += margin;
    } else {
      text += c;
    }
  }
  return text;
}

} // namespace

std::string Error::full_report() const {
  std::string report = message();
  auto inner = causes();
  if (inner.empty()) return report;
  report += "\n\nCaused by:";
  if (inner.size() == 1) return report + "\n" + indented("    ", inner.front());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%5zu: ", i);
    report += "\n" + indented(number, inner[i]);
  }
  return report;
}

} // namespace vivireve
