#include "zarn-agents/common/aggregator/metric_pool.h"

#include <gtest/gtest.h>

namespace common::aggregator {
namespace {

TEST(MetricPool, SamplesFreshValuesAndForgetsStaleOnes) {
  task::FakeClock clock(task::FakeClock::kDefaultStart + std::chrono::milliseconds(400));
  MetricPool pool(42, std::chrono::seconds(60), clock);
  pool.Update("old", 'g', 1);
  clock.Advance(std::chrono::seconds(30));
  pool.Update("new", 'c', 2);
  pool.Update("new", 'd', 3);  // replaces

  auto s = pool.Sample();
  EXPECT_EQ(s.Host, 42u);
  EXPECT_EQ(s.Timestamp, 1'700'000'030u);
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_EQ(s.Get("new").Type, 'd');
  EXPECT_EQ(s.Get("new").Value, 3);

  clock.Advance(std::chrono::seconds(31));  // "old" is 61 s old now, "new" 31 s
  s = pool.Sample();
  EXPECT_FALSE(s.Has("old"));
  EXPECT_TRUE(s.Has("new"));
  pool.Update("old", 'g', 5);  // a forgotten name comes back with its next update
  EXPECT_EQ(pool.Sample().Get("old").Value, 5);
}

}  // namespace
}  // namespace common::aggregator
