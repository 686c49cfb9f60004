/*
 * Tests how errors travel through the result type and its macros. Half, Quarter and CheckQuarter
 * form a chain of three calls, so an error made at the bottom has to pass through both macros
 * before a test sees it.
 */
#include "zarn-core/base/result.h"

#include <gtest/gtest.h>

namespace base {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Err("odd number", 22);
  return n / 2;
}

// Quarter(6) passes the first step with 3 and fails in the second, so it covers the error return
// of the later macro.
Result<int> Quarter(int n) {
  ASSIGN_OR_RETURN(int half, Half(n));
  ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

Status CheckQuarter(int n) {
  // The value of the Result<int> is dropped here; only its error can leave the function, as a
  // Status.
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

TEST(Result, WrapAndWithMessageKeepCodeClassAndKind) {
  const Error refused = Error("refused", 111, "*net.OpError").WithClass(ErrorClass::kConnectionRefused);
  for (const Error& e : {refused.Wrap("dial aggregator"), refused.WithMessage("dial aggregator: refused")}) {
    EXPECT_EQ(e.Message(), "dial aggregator: refused");
    EXPECT_EQ(e.Code(), 111);
    EXPECT_EQ(e.Kind(), "*net.OpError");
    EXPECT_TRUE(e.Is(ErrorClass::kConnectionRefused));
    EXPECT_FALSE(e.Is(ErrorClass::kUnknown));
  }
  EXPECT_EQ(Error("plain").Class(), ErrorClass::kUnknown);
  // RETURN_IF_ERROR and ASSIGN_OR_RETURN pass the class on.
  auto classed = []() -> Result<int> { return Err(Error("gone").WithClass(ErrorClass::kUnavailable)); };
  auto outer = [&]() -> Status {
    ASSIGN_OR_RETURN(int n, classed());
    return n > 0 ? Status() : Err("unreachable");
  };
  EXPECT_TRUE(outer().error().Is(ErrorClass::kUnavailable));
}

TEST(Result, ComparesLikeExpected) {
  EXPECT_EQ(Half(8), Result<int>(4));
  // Compares with a plain int, which must not be mistaken for a second result.
  EXPECT_EQ(Half(8), 4);
  EXPECT_NE(Half(3), Result<int>(1));
  EXPECT_EQ(Half(3), Result<int>(Err("odd number", 22)));
  EXPECT_EQ(CheckQuarter(4), Status());
}

}  // namespace
}  // namespace base
