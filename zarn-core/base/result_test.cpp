#include "zarn-core/base/result.h"

#include <gtest/gtest.h>

namespace base {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Err("odd number", 22);
  return n / 2;
}

Result<int> Quarter(int n) {
  ASSIGN_OR_RETURN(int half, Half(n));
  ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

Status CheckQuarter(int n) {
  RETURN_IF_ERROR(Quarter(n));
  return {};
}

TEST(Result, PropagatesTheFirstErrorWithItsCode) {
  EXPECT_EQ(Quarter(8).value(), 2);
  ASSERT_FALSE(Quarter(6).has_value());  // 6 halves to 3, which is odd
  EXPECT_EQ(Quarter(6).error().Message(), "odd number");
  EXPECT_EQ(Quarter(6).error().Code(), 22);
  EXPECT_TRUE(CheckQuarter(4).has_value());
  EXPECT_FALSE(CheckQuarter(2).has_value());
}

TEST(Result, WrapAddsContextAndKeepsCodeAndKind) {
  Error e = Error("refused", 111, "*net.OpError").Wrap("dial aggregator");
  EXPECT_EQ(e.Message(), "dial aggregator: refused");
  EXPECT_EQ(e.Code(), 111);
  EXPECT_EQ(e.Kind(), "*net.OpError");
}

}  // namespace
}  // namespace base
