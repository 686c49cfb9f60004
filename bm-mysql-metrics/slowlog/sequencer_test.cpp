#include "bm-mysql-metrics/slowlog/sequencer.h"

#include <vector>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"

namespace mysqlagent::slowlog {
namespace {

using namespace std::chrono;
using parser::TsReliability;

constexpr int64_t kT = 1'700'000'000;

Time at(double unixSeconds) { return Time(duration_cast<Time::duration>(duration<double>(unixSeconds))); }

parser::QueryEvent entry(TsReliability r, double completion) {
  parser::QueryEvent e;
  e.tsReliability = r;
  e.duration = milliseconds(100);
  e.completionTs = at(completion);
  e.timestamp = e.completionTs - e.duration;
  return e;
}

struct Fixture {
  task::FakeClock clock{Time(seconds(kT + 5))};
  std::vector<int64_t> closed;  // the ends of the closed seconds
  checkin::Registry checkins;
  std::shared_ptr<checkin::State> state = checkins.StartWithTimeout("sampleMetricsSLTest", checkin::Duration::zero());
  task::Chan<bool> reset{1};

  Sequencer Make(bool withReset) {
    return Sequencer({.closeSecond = [this](Time end) { closed.push_back(floor<seconds>(end.time_since_epoch()).count()); },
                      .checkin = state.get(),
                      .resetReader = withReset ? &reset : nullptr,
                      .clock = &clock});
  }
};

// The clock on out-of-order input: each row is one entry and where it must land.
TEST(SequencerTest, ClockFromTheLogsOwnTimes) {
  struct Row {
    const char* what;
    TsReliability r;
    double completion;
    bool placed;
    double landsAt;  // the completion time after placing
    std::vector<int64_t> closed;  // seconds closed by this entry
  };
  const Row rows[] = {
      {"untimed before any time: dropped", TsReliability::kWallClock, kT + 5, false, 0, {}},
      {"first timed entry sets the clock", TsReliability::kTimeLine, kT + 0.2, true, kT + 0.2, {}},
      {"untimed: the current second", TsReliability::kWallClock, kT + 5.7, true, kT, {}},
      {"next second closes the first", TsReliability::kSetTimestamp, kT + 1.5, true, kT + 1.5, {kT + 1}},
      {"one second late: moved to the half second", TsReliability::kTimeLine, kT + 0.9, true, kT + 1.5, {}},
      {"SET timestamp two seconds late: dropped", TsReliability::kSetTimestamp, kT - 1.5, false, 0, {}},
      {"timed, far back: kept where it is", TsReliability::kTimeLine, kT - 30, true, kT - 30, {}},
      {"a gap: the second closes at its own end", TsReliability::kTimeLine, kT + 9, true, kT + 9, {kT + 2}},
  };
  Fixture f;
  Sequencer seq = f.Make(false);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    f.closed.clear();
    parser::QueryEvent e = entry(row.r, row.completion);
    ASSERT_EQ(seq.Place(e), row.placed);
    if (row.placed) {
      EXPECT_EQ(e.completionTs, at(row.landsAt));
      EXPECT_EQ(e.completionTs - e.timestamp, milliseconds(100));  // the start moves with it
    }
    EXPECT_EQ(f.closed, row.closed);
  }
  EXPECT_EQ(seq.Second(), kT + 9);
  seq.Finish();
  EXPECT_EQ(f.closed.back(), kT + 10);
}

TEST(SequencerTest, TimeGoingBackwardsMarksTheCheckin) {
  Fixture f;
  Sequencer seq = f.Make(false);
  parser::QueryEvent now = entry(TsReliability::kTimeLine, kT + 10);
  parser::QueryEvent back = entry(TsReliability::kTimeLine, kT + 2);
  back.id = 0xabc;
  testsupport::CapturedLog log;
  ASSERT_TRUE(seq.Place(now));
  ASSERT_TRUE(seq.Place(back));
  ASSERT_TRUE(seq.Place(back));  // the same error again within the minute: not logged
  EXPECT_EQ(f.state->Get(), "Error");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "[WARN] sampleMetricsSL: CompletionTs decreased from 1700000010 to 1700000002 "
                             "(2023-11-14 22:13:22 +0000 UTC); Timestamp=2023-11-14 22:13:21.9 +0000 UTC "
                             "LockTime=0s Duration=100ms QueryID=0000000000000abc TsReliability=0"});
}

// A log read far behind the wall clock asks its source to start over, every tenth late second.
TEST(SequencerTest, LateLogAsksForAReset) {
  Fixture f;
  Sequencer seq = f.Make(true);
  for (int i = 0; i < 20; ++i) {
    parser::QueryEvent e = entry(TsReliability::kTimeLine, kT - 600 + i);
    ASSERT_TRUE(seq.Place(e));
    f.clock.Advance(seconds(1));
    if (i < 10) {
      EXPECT_FALSE(f.reset.TryRecv()) << i;
    }
  }
  EXPECT_TRUE(f.reset.TryRecv());  // after the tenth late second
  EXPECT_EQ(f.state->Get(), "Error");

  // Caught up: the check-in is Ok again.
  parser::QueryEvent a = entry(TsReliability::kTimeLine, kT + 24), b = entry(TsReliability::kTimeLine, kT + 25);
  ASSERT_TRUE(seq.Place(a));
  ASSERT_TRUE(seq.Place(b));
  EXPECT_EQ(f.state->Get(), "OK");
}

// A log that is idle for minutes at a time is not late: its entries come as they are written.
TEST(SequencerTest, IdleGapsAreNotLate) {
  Fixture f;
  Sequencer seq = f.Make(true);
  for (int i = 0; i < 25; ++i) {
    f.clock.Advance(minutes(2));
    parser::QueryEvent e =
        entry(TsReliability::kTimeLine, double(floor<seconds>(f.clock.Now().time_since_epoch()).count()));
    ASSERT_TRUE(seq.Place(e));
  }
  EXPECT_FALSE(f.reset.TryRecv());
  EXPECT_EQ(f.state->Get(), "OK");
  EXPECT_EQ(f.closed.size(), 24u);  // each second still closes at its own end
  EXPECT_EQ(f.closed[0], kT + 5 + 120 + 1);
}

}  // namespace
}  // namespace mysqlagent::slowlog
