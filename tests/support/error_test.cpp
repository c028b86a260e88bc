#include "support/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vivireve {
namespace {

Error chain(const std::vector<std::string>& outermost_first) {
  Error error(outermost_first.back());
  for (auto it = outermost_first.rbegin() + 1; it != outermost_first.rend(); ++it)
    error = std::move(error).context(*it);
  return error;
}

TEST(ErrorReport, ListsCausesNearestFirst) {
  struct Case {
    std::vector<std::string> chain;
    std::string report;
  };
  const std::vector<Case> cases = {
      {{"alone"}, "alone"},
      {{"adding x", "not allowed"}, "adding x\n\nCaused by:\n    not allowed"},
      {{"outer", "middle", "inner"}, "outer\n\nCaused by:\n    0: middle\n    1: inner"},
      // Lines inside a message stay in their cause's column.
      {{"outer", "first\nsecond"}, "outer\n\nCaused by:\n    first\n    second"},
      {{"outer", "a\nb", "c"}, "outer\n\nCaused by:\n    0: a\n       b\n    1: c"},
  };
  for (const Case& c : cases) {
    const Error error = chain(c.chain);
    EXPECT_EQ(error.full_report(), c.report);
    EXPECT_EQ(error.message(), c.chain.front());
  }
}

} // namespace
} // namespace vivireve
