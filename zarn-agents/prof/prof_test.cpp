/*
 * Tests the option parser and the profiling loop with a fake profiler and a fake clock, so that
 * intervals of many seconds pass without real waiting. Profile blocks until its stop notice
 * closes, so most loop tests run it on a second thread. The test thread waits until that thread
 * sleeps on the clock, moves the clock, and at the end closes the notice and joins. The recorded
 * calls and uploads carry no lock, which is why they are read only after the join.
 */
#include "zarn-agents/prof/prof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/captured_log.h"

namespace prof {
namespace {

using std::chrono::seconds;
using testing::ElementsAre;

TEST(ParseOptionTest, KindsIntervalsAndMessages) {
  struct Case {
    std::string_view text;
    std::string want;  // "<kind> <interval seconds>" or the error
  };
  const Case cases[] = {
      {"cpu/30s", "cpu 30"},
      {"heap/1m", "heap 60"},
      {"block/10s", "block 10"},
      {"mutex/10s", "mutex 10"},
      {"tasks/5s", "tasks 5"},
      {"threads/5s", "threads 5"},
      {"cpu", "prof: option 'cpu' isn't type/duration"},              // no interval
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},  // two slashes
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"cpu/soon", "prof: bad duration in option 'cpu/soon': time: invalid duration \"soon\""},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': the interval must be above zero"},  // a tight loop
      {"heap/-1m", "prof: bad duration in option 'heap/-1m': the interval must be above zero"},
  };
  for (const auto& c : cases) {
    auto option = ParseOption(c.text);
    // Success and failure are both folded into one string, so a single comparison covers them. The
    // interval is cut to whole seconds: "heap/1m" becomes "heap 60".
    std::string got = option ? fmt::format("{} {}", KindName(option->kind),
                                           std::chrono::duration_cast<seconds>(option->interval).count())
                             : option.error().Message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// FakeProfiler records what is asked of it.
class FakeProfiler final : public Profiler {
 public:
  base::Status StartCpu() override {
    calls.push_back("start");
    if (clock != nullptr) started = clock->Now();
    if (fail_start) return base::Err("already running");
    return {};
  }
  std::string StopCpu() override {
    calls.push_back("stop");
    if (clock != nullptr) profiled.push_back(clock->Now() - started);
    return "cpu-bytes";
  }
  std::string Snapshot(Kind kind) override {
    calls.push_back(fmt::format("snapshot {}", KindName(kind)));
    return "snap-bytes";
  }
  int SetSamplingRate(Kind, int rate) override {
    calls.push_back(fmt::format("rate {}", rate));
    // Hands back the rate that was in force, as the interface asks. The first call with 4096
    // returns 512, and the restoring call then shows up as "rate 512".
    return std::exchange(rate_, rate);
  }

  bool fail_start = false;
  int rate_ = 512;
  std::vector<std::string> calls;
  // With a clock: how long each CPU profile ran.
  task::Clock* clock = nullptr;
  task::TimePoint started{};
  std::vector<task::Duration> profiled;
};

class ProfileTest : public testing::Test {
 protected:
  // RunRounds runs Profile for `rounds` intervals of 10 s, then stops it.
  base::Status RunRounds(Kind kind, int rounds) {
    base::Status result;
    std::thread runner([&] {
      result = Profile(
          {kind, seconds(10)}, profiler_,
          [this](Kind k, const std::string& bytes) {
            uploads_.push_back(fmt::format("{} {}", KindName(k), bytes));
            // The upload is recorded before this check, so the second one fails yet still appears
            // in uploads_.
            if (uploads_.size() == 2) return base::Status(base::Err("HTTP 500"));
            return base::Status();
          },
          clock_, stop_);
    });
    for (int i = 0; i < rounds; ++i) {
      // Profile has to be asleep before the clock moves, since time advanced earlier would not
      // count towards its 10 s wait.
      EXPECT_TRUE(clock_.WaitForSleepers(1));
      clock_.Advance(seconds(10));
    }
    // Waiting for one more sleep lets the last round finish its upload and log line before the
    // stop. It also shows that the loop went on after a failed upload.
    EXPECT_TRUE(clock_.WaitForSleepers(1));
    stop_.Close();
    runner.join();
    return result;
  }

  task::FakeClock clock_;
  task::Notice stop_;
  FakeProfiler profiler_;
  std::vector<std::string> uploads_;
  testsupport::CapturedLog log_{logging::kInfo};
};

TEST_F(ProfileTest, SnapshotKindsRaiseTheRateAndUploadEachInterval) {
  EXPECT_TRUE(RunRounds(Kind::kHeap, 2));
  EXPECT_THAT(profiler_.calls, ElementsAre("rate 4096", "snapshot heap", "snapshot heap", "rate 512"));
  EXPECT_THAT(uploads_, ElementsAre("heap snap-bytes", "heap snap-bytes"));
  EXPECT_THAT(log_.Lines(), ElementsAre("[INFO] will send heap profile every 10s", "[INFO] sent heap profile",
                                        "[WARN] error sending heap profile: HTTP 500"));
}

TEST_F(ProfileTest, CpuRecordsOverEachInterval) {
  EXPECT_TRUE(RunRounds(Kind::kCpu, 1));
  // The second start and stop belong to the interval that the stop cut short; that profile is
  // ended but not uploaded.
  EXPECT_THAT(profiler_.calls, ElementsAre("start", "stop", "start", "stop"));
  EXPECT_THAT(uploads_, ElementsAre("cpu cpu-bytes"));
}

// A slow upload does not shorten the next profile: each one covers a whole interval.
TEST_F(ProfileTest, EachCpuProfileCoversAWholeIntervalAfterASlowUpload) {
  profiler_.clock = &clock_;
  std::thread runner([&] {
    (void)Profile(
        {Kind::kCpu, seconds(10)}, profiler_,
        [this](Kind, const std::string&) {
          // Runs on the profiling thread, between two profiles. Were the next end still counted
          // from the old schedule, that profile would last only 2 s.
          clock_.Advance(seconds(8));
          return base::Status();
        },
        clock_, stop_);
  });
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(1));
  }
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  stop_.Close();
  runner.join();
  // Three or more leave at least two after the last is dropped, so one that followed a slow upload
  // is checked.
  ASSERT_GE(profiler_.profiled.size(), 3u);
  profiler_.profiled.pop_back();  // cut short by the stop
  for (task::Duration d : profiler_.profiled) EXPECT_EQ(d, seconds(10));
}

TEST_F(ProfileTest, CpuProfileThatCannotStartEndsTheLoop) {
  profiler_.fail_start = true;
  // Profile returns before any sleep here, so it can run on the test thread, and the empty upload
  // function is never called.
  auto result = Profile({Kind::kCpu, seconds(10)}, profiler_, nullptr, clock_, stop_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "prof: error starting CPU profile: already running");
}

}  // namespace
}  // namespace prof
