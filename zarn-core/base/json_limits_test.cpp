#include "zarn-core/base/json_limits.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JsonWithinLimitsTest, CountsNestingAndValues) {
  const JsonLimits limits{.depth = 2, .values = 6};
  const struct {
    std::string text;
    bool within;
  } cases[] = {
      {"[[1]]", true},                      // two open at the deepest point
      {"[[[1]]]", false},                   // three
      {"[[1],[2]]", true},                  // closing brings the depth back
      {R"({"a": 1, "b": [2]})", true},      // object, 2 keys, 2 scalars, array: 6
      {R"({"a": 1, "b": [2, 3]})", false},  // 7
      {"[1, 2, 3, 4, 5, 6]", false},        // the array counts too
      {"[[[", false},                       // too deep before the text breaks off
      {"[1,,", true},                       // a syntax error within the limits is the parser's to report
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonWithinLimits(c.text, limits), c.within) << c.text;
}

}  // namespace
}  // namespace base
