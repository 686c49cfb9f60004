/*
 * Checks the waits that AdaptiveThrottler hands out against a fake clock, so waits of up to a
 * minute are compared exactly without being slept through. The fixture's clock is shared by the
 * throttler and the test: WaitAfterRun advances it by a pretend run, lets a task block in
 * Throttle, wakes it, and leaves the clock at the slot's start for the next run.
 */
#include "zarn-agents/sys/taskthrottler/taskthrottler.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "zarn-core/task/task.h"

namespace taskthrottler {
namespace {

using namespace std::chrono_literals;
using task::FakeClock;

// The clock starts 300 ms past a whole second, so the first call waits 800 ms.
class ThrottlerTest : public testing::Test {
 protected:
  // Waits runs Throttle in a task after a run of `run` and returns how long it waited.
  Duration WaitAfterRun(AdaptiveThrottler& throttler, Duration run) {
    clock.Advance(run);
    const TimePoint called = clock.Now();
    AdaptiveThrottler::Slot slot;
    auto t = task::Go("throttled", [&] { slot = throttler.Throttle(stop); });
    // The clock may move only once the task sleeps; an earlier advance could reach Throttle before
    // it reads the time and shift the slot.
    EXPECT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(2min);  // past any wait; the slot is still the scheduled time
    t.Join();
    EXPECT_FALSE(slot.stopped);
    // Undoes the overshoot of the 2 min advance, so that the next run begins exactly at the slot's
    // start.
    clock.Set(slot.start);
    return slot.start - called;
  }

  FakeClock clock{FakeClock::kDefaultStart + 300ms};
  task::Notice stop;
};

std::unique_ptr<ewma::MovingAverage> ProcessListAverage() { return std::make_unique<ewma::VariableEWMA>(2.0 / 41); }
std::unique_ptr<ewma::MovingAverage> Simple() { return std::make_unique<ewma::SimpleEWMA>(); }

TEST_F(ThrottlerTest, StretchesTheIntervalByTheAverageRunTime) {
  // Target 1 s, at most 60 s. The first entry of `runs` is ignored: the first call only aligns.
  struct Case {
    const char* what;
    int duty;
    std::function<std::unique_ptr<ewma::MovingAverage>()> average;
    std::vector<Duration> runs;
    // waits[i] follows runs[i]. At a duty of 5, a 120 ms run is 5% of 2.4 s; the expected 2880 ms
    // puts the next start 3 s after the last one.
    std::vector<Duration> waits;
  } cases[] = {
      {"within budget, then 3x over (warming up: the run counts)",
       5,
       ProcessListAverage,
       {0s, 40ms, 120ms},
       {800ms, 960ms, 2880ms}},
      {"an empty run counts as 1 ms", 5, Simple, {0s, 0s}, {800ms, 999ms}},
      {"80x over: capped at 60 s from the start", 5, Simple, {0s, 4s}, {800ms, 56s}},
      {"run longer than the cap: to the next multiple of 60 s", 5, Simple, {0s, 70s}, {800ms, 50s}},
      {"... but never less than one target interval", 5, Simple, {0s, 119500ms}, {800ms, 1500ms}},
      {"run longer than its stretched interval: to the next whole interval",
       50,
       Simple,
       {0s, 100ms, 5300ms},
       {800ms, 900ms, 700ms}},
      {"no budget: once per maximum interval", 0, Simple, {0s, 10ms}, {800ms, 59990ms}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock goes back so that the first wait of every case is 800 ms again.
    clock.Set(FakeClock::kDefaultStart + 300ms);
    AdaptiveThrottler throttler(1s, 60s, c.duty, c.average(), clock);
    std::vector<Duration> waits;
    for (Duration run : c.runs) waits.push_back(WaitAfterRun(throttler, run));
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(ThrottlerTest, StopEndsTheWaitAtOnce) {
  AdaptiveThrottler throttler(1s, 60s, 5, Simple(), clock);
  std::optional<AdaptiveThrottler::Slot> slot;
  auto t = task::Go("throttled", [&] { slot = throttler.Throttle(stop); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(100ms);
  stop.Close();
  t.Join();
  EXPECT_TRUE(slot->stopped);
  // A stopped slot reports the moment of the stop, 300 ms + 100 ms, and not the scheduled start.
  EXPECT_EQ(slot->start, FakeClock::kDefaultStart + 400ms);
}

TEST(AdaptiveThrottler, DutyCycleIsLimitedToAPercentage) {
  AdaptiveThrottler throttler(1s, 60s, 5, Simple());
  EXPECT_EQ(throttler.GetDutyCycle(), 5);
  throttler.SetDutyCycle(120);
  EXPECT_EQ(throttler.GetDutyCycle(), 100);
  throttler.SetDutyCycle(-1);
  EXPECT_EQ(throttler.GetDutyCycle(), 0);
}

}  // namespace
}  // namespace taskthrottler
