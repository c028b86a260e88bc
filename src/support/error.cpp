#include "support/error.h"

#include <cstdio>

namespace vivireve {

std::string Error::full_report() const {
  std::string report = message();
  auto inner = causes();
  if (inner.empty()) return report;
  report += "\n\nCaused by:";
  if (inner.size() == 1) {
    report += "\n    " + inner.front();
    return report;
  }
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%5zu: ", i);
    report += "\n" + std::string(number) + inner[i];
  }
  return report;
}

} // namespace vivireve
