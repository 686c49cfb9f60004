/*
 * Drives a counter on its own task with a fake clock, one second at a time.
 */
#include "zarn-core/uptime/uptime.h"

#include <gtest/gtest.h>

#include "zarn-core/task/task.h"

namespace uptime {
namespace {

using namespace std::chrono_literals;

TEST(Counter, CountsWholeSecondsAfterTheFirst) {
  task::FakeClock clock;
  task::Notice stop;
  Counter counter;
  auto t = task::Go("uptime", [&] { counter.Run(clock, stop); });

  const uint64_t want[] = {0, 0, 1, 2, 3};  // after 0, 1, 2, 3 and 4 seconds
  for (uint64_t w : want) {
    // Run sleeps again only after handling the last tick, so waiting for a sleeper makes the count
    // settled before it is read.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(counter.Seconds(), w);
    clock.Advance(1s);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.Close();
  t.Join();
  EXPECT_EQ(counter.Seconds(), 4u);
}

}  // namespace
}  // namespace uptime
