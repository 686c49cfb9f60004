/*
 * Checks the action timers and Actions on a fake clock, so that limits of seconds or an hour pass
 * at once and durations come out exact. The fixture puts a capturing output in place of the
 * process log and lowers the level to DEBUG, which lets a timer's reports be followed both as log
 * lines and as events in the Recorder. Tests advance the clock, call Done and compare the two. A
 * test that relies on the stale watcher first waits until it sleeps on the clock, because it runs
 * beside the test.
 */
#include "zarn-agents/action/action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn-core/task/chan.h"

namespace action {
namespace {

using namespace std::chrono_literals;
using task::FakeClock;
using testing::HasSubstr;

// Recorder keeps the events it is given, on a channel so a test can wait for the stale watcher's.
class Recorder final : public api::EventCreator {
 public:
  // The event is recorded before the failure is returned, so a test that sets fail can still see
  // what the timer tried to send.
  base::Status Create(api::Event& e) override {
    events.TrySend(e);
    if (!fail.empty()) return base::Err(fail);
    return {};
  }
  task::Chan<api::Event> events{16};
  std::string fail;  // when set, Create fails with this message
};

// LogLines captures the log output for the life of the fixture.
class LogCapture final : public logging::Output {
 public:
  // The output writes into the fixture's vector without owning it; TearDown takes it off the log
  // before that vector is destroyed.
  explicit LogCapture(std::vector<std::string>& lines) : lines_(lines) {}
  base::Status Write(std::string_view line) override {
    lines_.emplace_back(line);
    return {};
  }

 private:
  std::vector<std::string>& lines_;
};

// FixedAverage reads a set value and records what is added.
class FixedAverage final : public ewma::MovingAverage {
 public:
  // The value is held in nanoseconds, the unit in which the timer adds runs: 5s becomes 5e9.
  explicit FixedAverage(Duration value) : value_(std::chrono::nanoseconds(value).count()) {}
  // Add leaves Value alone, so a case can set what is judged independently of the run that is
  // measured.
  void Add(double x) override { added.push_back(x); }
  double Value() const override { return value_; }
  std::vector<double> added;

 private:
  double value_;
};

class TimerTest : public testing::Test {
 protected:
  // A completion within its limit is logged at DEBUG, so a higher level would hide it from the
  // tests.
  void SetUp() override {
    previous_ = logging::Raw().SetOutput(std::make_unique<LogCapture>(lines));
    logging::SetLevel(logging::kDebug);
  }
  void TearDown() override {
    logging::Raw().SetOutput(std::move(previous_));
    logging::SetLevel(logging::kInfo);
  }

  TimerOptions Options() {
    TimerOptions o;
    o.Clock = &clock;
    return o;
  }

  // Timers are locals of the tests and so end before the clock and recorder they point to.
  FakeClock clock;
  Recorder recorder;
  std::vector<std::string> lines;

 private:
  std::unique_ptr<logging::Output> previous_;
};

// MaxExpected and the default 60 s stale limit are both passed, which gives two events for one
// action.
TEST_F(TimerTest, StaleActionIsReportedAtTheLimitAndAgainAtDone) {
  TimerOptions o = Options();
  o.MaxExpected = 4s;
  auto timer = NewEWMATimer(&recorder, 42, "Query process list", o);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(60s);
  // Recv blocks until the watcher has reported, so the clock moves on to 61 s only after the stale
  // message has been built with 60 s.
  const auto stale = recorder.events.Recv();
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Type, "Stale Action");
  EXPECT_EQ(stale->Level, "warn");
  EXPECT_EQ(stale->Message, "Action \"Query process list\" stale after 1m0s");
  EXPECT_EQ(stale->Host, 42u);
  EXPECT_EQ(stale->Start, 1'700'000'060u);
  EXPECT_THAT(stale->UUID, testing::MatchesRegex("[0-9a-f]{32}"));

  clock.Advance(1s);
  EXPECT_EQ(timer->Done(), 61s);
  EXPECT_TRUE(timer->Exceeded());
  const auto done = recorder.events.TryRecv();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Message, "Action \"Query process list\" completed after 1m1s");
  EXPECT_NE(done->UUID, stale->UUID);
  EXPECT_EQ(timer->StartTs(), FakeClock::kDefaultStart);
  EXPECT_EQ(timer->FinishTs(), FakeClock::kDefaultStart + 61s);

  clock.Advance(5s);
  EXPECT_EQ(timer->Done(), 61s);  // the first duration, nothing sent again
  EXPECT_EQ(recorder.events.Size(), 0u);
  EXPECT_THAT(lines, testing::ElementsAre(HasSubstr("[WARN] pid["),  // checked in full below
                                          HasSubstr("[WARN] pid[")));
  // The two log lines differ in prefix: the stale one starts with the action type, the completion
  // one with the event type.
  EXPECT_THAT(lines[0], testing::EndsWith("Query process list: Action \"Query process list\" stale after 1m0s\n"));
  EXPECT_THAT(lines[1], testing::EndsWith("Stale Action: Action \"Query process list\" completed after 1m1s\n"));
}

TEST_F(TimerTest, DoneReportsOnlyWhatExceedsItsLimit) {
  struct Case {
    const char* what;
    Duration maxExpected;
    Duration run;
    std::string levelDone = "warn";
    bool logCompletion = false;
    Duration average{};  // 0: no moving average
    std::string fail;    // the event creator's error
    bool exceeded;
    // Two entries stand for each expected line: a text it contains, then the text it ends with.
    std::vector<std::string> logTails;  // ends of the lines logged
  } cases[] = {
      {"over the limit",
       4s,
       5s,
       "warn",
       false,
       {},
       "",
       true,
       {"[WARN] pid[", "Stale Action: Action \"a\" completed after 5s\n"}},
      {"at the limit", 4s, 4s, "warn", false, {}, "", false, {}},
      {"no limit, no stale timer", 0s, 1h, "warn", false, {}, "", false, {}},
      {"completion logged",
       0s,
       1500ms,
       "warn",
       true,
       {},
       "",
       false,
       {"[DEBUG] ", "Stale Action: Action \"a\" completed after 1.5s\n"}},
      {"crit level", 4s, 5s, "crit", false, {}, "", true, {"[ERROR] ", "completed after 5s\n"}},
      {"judged by the average", 4s, 1s, "info", false, 5s, "", true, {"[INFO] ", "completed after 5s\n"}},
      {"average within the limit", 4s, 10s, "warn", false, 3s, "", false, {}},
      {"send failure",
       4s,
       5s,
       "warn",
       false,
       {},
       "no route",
       true,
       {"[WARN] ", "completed after 5s\n", "[WARN] ",
        "failed to send 'Stale Action' event (Action \"a\" completed after 5s): no route\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    recorder.fail = c.fail;
    TimerOptions o = Options();
    o.MaxExpected = c.maxExpected;
    // Without a stale watcher only Done can report, so even the one-hour run yields no event.
    o.Stale = 0s;
    o.LevelDone = c.levelDone;
    o.LogCompletion = c.logCompletion;
    // Declared before the timer, the average outlives it, as NewEWMATimer requires.
    FixedAverage average(c.average);
    auto timer = NewEWMATimer(&recorder, 1, "a", o, c.average > 0s ? &average : nullptr);
    clock.Advance(c.run);
    EXPECT_EQ(timer->Done(), c.run);
    EXPECT_EQ(timer->Exceeded(), c.exceeded);
    if (c.average > 0s) {
      // The measured run is added even though the average is what gets judged: a 1 s run with an
      // average of 5 s exceeds the 4 s limit.
      EXPECT_THAT(average.added, testing::ElementsAre(std::chrono::nanoseconds(c.run).count()));
    }

    // Taking the event also empties the channel for the next case, since all cases share one
    // recorder.
    const auto event = recorder.events.TryRecv();
    EXPECT_EQ(event.has_value(), c.exceeded);
    if (event) {
      EXPECT_EQ(event->Level, c.levelDone);
    }
    ASSERT_EQ(lines.size() * 2, c.logTails.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], HasSubstr(c.logTails[2 * i]));
      EXPECT_THAT(lines[i], testing::EndsWith(c.logTails[2 * i + 1]));
    }
  }
}

TEST_F(TimerTest, StartUsesTheConfiguredClientHostAndDefaults) {
  const Actions actions(recorder, 7, clock);
  // A stale value of 0s keeps the 60 s default instead of turning the watcher off, hence the two
  // sleepers awaited below.
  auto quick = actions.Start("SHOW SLAVE STATUS", 4s, 0s);
  auto slow = actions.Start("Query SHOW ENGINE INNODB STATUS", 2s, 0s);
  ASSERT_TRUE(clock.WaitForSleepers(2));  // both have the default stale watcher
  clock.Advance(3s);
  // Both ran 3 s, which is within the 4 s limit of the first and over the 2 s limit of the second,
  // so one event is expected.
  quick->Done();
  slow->Done();

  const auto event = recorder.events.TryRecv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Host, 7u);
  EXPECT_EQ(event->Message, "Action \"Query SHOW ENGINE INNODB STATUS\" completed after 3s");
  EXPECT_FALSE(recorder.events.TryRecv());
}

TEST_F(TimerTest, WithoutAClientEventsAreDropped) {
  TimerOptions o = Options();
  o.MaxExpected = 1s;
  auto timer = NewEWMATimer(nullptr, 1, "a", o);
  clock.Advance(2s);
  timer->Done();
  EXPECT_TRUE(timer->Exceeded());
  EXPECT_EQ(lines.size(), 1u);  // logged, sent nowhere, no failure

  // This timer does have a client, so an empty recorder shows that destruction itself reports
  // nothing.
  auto destroyedEarly = NewEWMATimer(&recorder, 1, "b", Options());
  destroyedEarly.reset();  // the watcher leaves quietly
  EXPECT_EQ(recorder.events.Size(), 0u);
}

// Words outside the known three, such as "error", fall to DEBUG.
TEST(LevelOf, MapsLevelWords) {
  EXPECT_EQ(LevelOf("crit"), logging::kError);
  EXPECT_EQ(LevelOf("warn"), logging::kWarn);
  EXPECT_EQ(LevelOf("info"), logging::kInfo);
  EXPECT_EQ(LevelOf("error"), logging::kDebug);
  EXPECT_EQ(LevelOf(""), logging::kDebug);
}

}  // namespace
}  // namespace action
