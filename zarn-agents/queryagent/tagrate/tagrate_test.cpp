#include "zarn-agents/queryagent/tagrate/tagrate.h"

#include <gtest/gtest.h>

#include <string>

namespace tagrate {
namespace {

constexpr uint32_t kStart = 1'700'000'010;  // the start of a 90-second bucket

TEST(TagRateTest, CountsPairsNotSeenWithinTheTimeThreshold) {
  auto made = NewDetector(100, 60, 5, kStart);
  ASSERT_TRUE(made.has_value());
  Detector& d = *made;
  d.AddTag("app", "checkout", kStart);
  d.AddTag("app", "checkout", kStart);  // the same pair again
  d.AddTag("app", "cart", kStart);
  d.AddTag("user", "checkout", kStart);
  EXPECT_EQ(d.RealRate(), 3);

  d.AddTag("app", "checkout", kStart + 59);  // seen 59 s ago: not new
  EXPECT_EQ(d.RealRate(), 3);
  d.AddTag("app", "cart", kStart + 60);  // 60 s ago: new again, in a second second
  EXPECT_EQ(d.RealRate(), 2);            // 4 over 2 seconds
}

TEST(TagRateTest, HighRateOfNewPairsButNotOfRepeatedOnes) {
  auto made = NewDetector(100, 60, 5, kStart);
  ASSERT_TRUE(made.has_value());
  Detector& d = *made;
  int next = 0;
  uint32_t t = kStart;
  for (; t < kStart + 4 * 90; t++) {
    for (int i = 0; i < 8; i++) d.AddTag("request", std::to_string(next++), t);  // 8 new a second
  }
  d.AddTag("request", "0", t);  // closes the fourth bucket
  EXPECT_EQ(d.Rate(), 8);
  EXPECT_TRUE(d.HighRate());
  EXPECT_TRUE(d.Primed(t));

  // Then the same 8 pairs every second, and 1 new one: the rate is that of the new ones alone.
  for (const uint32_t end = t + 3 * 90; t < end; t++) {
    for (int i = 0; i < 8; i++) d.AddTag("app", std::to_string(i), t);
    d.AddTag("request", std::to_string(next++), t);
  }
  EXPECT_EQ(d.Rate(), 1);
  EXPECT_FALSE(d.HighRate());
}

}  // namespace
}  // namespace tagrate
