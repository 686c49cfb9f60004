#include "robustly/robustly.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zarn-core/task/notice.h"

namespace robustly {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::StartsWith;

// GaveUp stands in for the process exit so a test can watch the guard give up.
struct GaveUp {
  std::string text;
};

// Fixture: a guard on a fake clock whose log lines are collected and whose give-up throws.
class GuardTest : public testing::Test {
 protected:
  Guard MakeGuard(Settings settings) {
    settings.log = [this](std::string_view line) { logged_.emplace_back(line); };
    return Guard(std::move(settings), clock_, [](const std::string& text) { throw GaveUp{text}; });
  }

  // FaultEvery returns a body that advances the clock by `gap` and faults, `times` times over
  // the guard's life, and then returns normally.
  std::function<void()> FaultEvery(task::Duration gap, int times) {
    return [this, gap, times] {
      if (calls_++ >= times) return;
      clock_.Advance(gap);
      throw std::runtime_error("boom");
    };
  }

  task::FakeClock clock_;
  std::vector<std::string> logged_;
  int calls_ = 0;
};

TEST_F(GuardTest, RestartsAfterAFaultAndLogsItWithTheStack) {
  Guard guard = MakeGuard({});
  guard.Run(FaultEvery(seconds(1), 1));
  EXPECT_EQ(calls_, 2);  // the body ran again and then returned
  EXPECT_EQ(guard.Faults(), 1);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_THAT(logged_[0], StartsWith("[robustly] boom\n"));
  EXPECT_GT(logged_[0].size(), std::string_view("[robustly] boom\n").size());  // a stack follows
}

TEST_F(GuardTest, LogsNothingWithoutStackPrinting) {
  Guard guard = MakeGuard({.print_stack = false});
  guard.Run(FaultEvery(seconds(1), 3));
  EXPECT_EQ(guard.Faults(), 3);
  EXPECT_TRUE(logged_.empty());
}

TEST_F(GuardTest, GivesUpOnlyAfterTheRateStaysOverTheLimitForTheTimeOut) {
  struct Case {
    const char* name;
    Settings settings;
    task::Duration gap;          // between faults
    std::optional<int> give_up;  // the fault count at which the guard gives up; none: never
  };
  const Case cases[] = {
      // Decay 1/3 reads 0 for the first 10 faults: over at the 11th, 5 s later gives up.
      {"agent defaults, tight loop", {.rate_limit = 1, .timeout = seconds(5)}, milliseconds(10), 511},
      // A 30 s time-out uses the simple average, which is over from the first fault.
      {"simple average", {.rate_limit = 1, .timeout = seconds(30)}, milliseconds(100), 301},
      // Zero settings mean a rate of 1 and a time-out of 1 s (decay 1).
      {"zero settings", {.rate_limit = 0, .timeout = task::Duration::zero()}, milliseconds(10), 111},
      {"below the limit", {.rate_limit = 1, .timeout = seconds(5)}, seconds(2), std::nullopt},
      {"once a minute", {.rate_limit = 1, .timeout = seconds(5)}, seconds(60), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = 0;
    Guard guard = MakeGuard(c.settings);
    try {
      guard.Run(FaultEvery(c.gap, 2000));
      EXPECT_FALSE(c.give_up.has_value()) << "never gave up";
      EXPECT_EQ(guard.Faults(), 2000);
    } catch (const GaveUp& g) {
      ASSERT_TRUE(c.give_up.has_value()) << g.text;
      EXPECT_EQ(guard.Faults(), *c.give_up);
      EXPECT_THAT(g.text, StartsWith(fmt::format("giving up after {} errors at ", *c.give_up)));
      EXPECT_THAT(g.text, HasSubstr("/sec since 2023-11-14 22:13:"));
    }
  }
}

TEST_F(GuardTest, GiveUpMessage) {
  Guard guard = MakeGuard({.rate_limit = 1, .timeout = seconds(5)});
  try {
    guard.Run(FaultEvery(milliseconds(10), 1000));
    FAIL() << "never gave up";
  } catch (const GaveUp& g) {
    EXPECT_EQ(g.text, "giving up after 511 errors at 100.00/sec since 2023-11-14 22:13:20 UTC");
  }
}

TEST_F(GuardTest, WaitsTheRetryDelayBeforeRestarting) {
  Guard guard = MakeGuard({.retry_delay = seconds(3)});
  task::TimePoint start = clock_.Now();
  std::thread runner([&] { guard.Run(FaultEvery(task::Duration::zero(), 1)); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(calls_, 1);
  clock_.Advance(seconds(3));
  runner.join();
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(clock_.Now() - start, seconds(3));
}

TEST(PlainTest, AFaultEndsTheProcessWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = Plain([] { throw std::runtime_error("plain boom"); });
  EXPECT_EXIT(body(), testing::ExitedWithCode(2), "plain boom");
}

TEST(GoTest, AFaultRestartsTheBodyOrEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SetDefaults({.rate_limit = 100, .timeout = seconds(10), .print_stack = false, .log = [](std::string_view) {}});
  int runs = 0;
  Go("restarted", OnFault::kRestart, [&runs] {
    if (++runs == 1) throw std::runtime_error("first run");
  }).Join();
  EXPECT_EQ(runs, 2);
  EXPECT_EXIT(Go("plain", OnFault::kExit, [] { throw std::runtime_error("go boom"); }).Join(),
              testing::ExitedWithCode(2), "go boom");
  SetDefaults({});
}

TEST(AbandonTest, ReturnsWhileTheTaskRunsOn) {
  auto release = std::make_shared<task::Notice>();
  auto done = std::make_shared<task::Notice>();
  Go("abandoned", OnFault::kExit, [release, done] {
    release->Wait();
    done->Close();
  }).Abandon();
  release->Close();  // reached only if Abandon did not wait for the task
  done->Wait();
}

TEST(DescribeFaultTest, Texts) {
  EXPECT_EQ(DescribeFault(std::make_exception_ptr(std::logic_error("bad"))), "bad");
  EXPECT_EQ(DescribeFault(std::make_exception_ptr(42)), "unknown fault");
}

}  // namespace
}  // namespace robustly
