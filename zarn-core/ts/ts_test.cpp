/*
 * Checks the timestamp arithmetic against literal results, with most attention to the edges: exact
 * period starts, zero periods and wrap-around at 2^32. The hash-based choice of a second is tested
 * both by pinned values and by its property of staying constant within a period. Only the last
 * test reads the real clock.
 */
#include "zarn-core/ts/ts.h"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

namespace ts {
namespace {

constexpr Ts kMax = 0xFFFFFFFF;

TEST(TsTest, WrappingAddAndSub) {
  EXPECT_EQ(Add(1700000000, 60), 1700000060u);
  EXPECT_EQ(Add(kMax, 2), 1u);
  EXPECT_EQ(Sub(1700000060, 60), 1700000000u);
  EXPECT_EQ(Sub(1, 2), kMax);
}

// In the last row kMax leaves a rest of 15 for a period of 60, so the floor is kMax - 15 and the
// ceiling adds 45, which wraps to 44.
TEST(TsTest, FloorAndCeil) {
  struct Case {
    Ts t;
    uint32_t p;
    Ts floor, ceil;
  } cases[] = {
      {0, 60, 0, 0},
      {59, 60, 0, 60},
      {60, 60, 60, 60},
      {61, 60, 60, 120},
      {1700000000, 3600, 1699999200, 1700002800},
      {5, 1, 5, 5},
      {kMax, 60, kMax - 15, 44},  // ceil wraps past 2^32
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Floor(c.t, c.p), c.floor) << c.t << "/" << c.p;
    EXPECT_EQ(Ceil(c.t, c.p), c.ceil) << c.t << "/" << c.p;
  }
}

TEST(TsTest, ZeroPeriodIsAFaultNotADivision) {
  EXPECT_THROW(Floor(100, 0), std::invalid_argument);
  EXPECT_THROW(Ceil(100, 0), std::invalid_argument);
  EXPECT_THROW(RandomlyWithin(100, 0), std::invalid_argument);
  EXPECT_THROW(RandomlyWithinNext(100, 0, 5), std::invalid_argument);
}

// Literal results catch a change in the hash input, its byte order or the way the seed is mixed
// in, any of which would move the seconds callers agree on.
TEST(TsTest, RandomlyWithinPinnedValues) {
  EXPECT_EQ(RandomlyWithin(1700000000, 60), 1699999991u);    // period start 1699999980, offset 11
  EXPECT_EQ(RandomlyWithin(1700000000, 3600), 1700001183u);  // period start 1699999200, offset 1983
  EXPECT_EQ(RandomlyWithinNext(1699999980, 60, 5), 1699999984u);
  EXPECT_EQ(RandomlyWithinNext(1699999980, 60, 0), RandomlyWithinNext(1699999980, 60));
}

TEST(TsTest, RandomlyWithinPicksOneSecondPerPeriod) {
  for (uint32_t p : {1u, 7u, 60u, 3600u}) {
    const Ts start = Floor(1700000000, p);
    const Ts chosen = RandomlyWithin(start, p, 42);
    EXPECT_GE(chosen, start);
    EXPECT_LT(chosen, start + p);
    // The stride of 97 keeps the longest period to a few dozen probes; shorter periods are checked
    // at every second.
    for (Ts t = start; t < start + p; t += (p > 100 ? 97 : 1)) {
      ASSERT_EQ(RandomlyWithin(t, p, 42), chosen) << "t=" << t << " p=" << p;
    }
  }
}

TEST(TsTest, DayBoundaries) {
  struct Case {
    Ts t;
    Ts yesterday, tomorrow;
  } cases[] = {
      {1700000000, 1699833600, 1700006400},
      {1699920000, 1699833600, 1700006400},  // exactly midnight
      {1700006399, 1699833600, 1700006400},  // last second of the day
      {0, 4294857600, 86400},                // yesterday wraps below zero
      {kMax, 4294857600, 0},                 // tomorrow wraps past 2^32
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Yesterday(c.t), c.yesterday) << c.t;
    EXPECT_EQ(Tomorrow(c.t), c.tomorrow) << c.t;
  }
}

TEST(TsTest, TimeIsUtcCalendarSecond) {
  const auto tp = Time(1700000000);
  const auto day = std::chrono::floor<std::chrono::days>(tp);
  EXPECT_EQ(std::chrono::year_month_day(day),
            std::chrono::year_month_day(std::chrono::year(2023), std::chrono::month(11), std::chrono::day(14)));
  // 1700000000 lies 80000 seconds after midnight, which is 22:13:20.
  EXPECT_EQ(std::chrono::hh_mm_ss(tp - day).hours().count(), 22);
  EXPECT_EQ(Time(kMax).time_since_epoch().count(), 4294967295);  // no sign extension
}

TEST(TsTest, NowFollowsTheSystemClock) {
  const Ts before = static_cast<Ts>(std::time(nullptr));
  const Ts now = Now();
  // The clock may tick between the two reads, so a difference of one second is accepted. A result
  // earlier than the first read would wrap to a huge difference and fail.
  EXPECT_LE(Sub(now, before), 1u);
}

}  // namespace
}  // namespace ts
