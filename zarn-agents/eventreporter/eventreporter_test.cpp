/*
 * Runs ReportEvents in a task of its own against a scripted creator, a private registry and a fake
 * clock, and checks which events are attempted and in what order. The tests send the ticks
 * themselves, so the resend period is judged on times they choose; the fake clock only drives the
 * retries. Complete lists of attempts are compared after the reporter has ended, single attempts
 * while it runs. A durable type has to be registered before the start, because the reporter
 * decides then whether to run its retry task.
 */
#include "zarn-agents/eventreporter/eventreporter.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/select.h"
#include "zarn-core/task/task.h"

namespace eventreporter {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

constexpr std::string_view kCommon = "Database Connection Error";
constexpr std::string_view kDurable = "Durable Thing";
constexpr task::Duration kResendPeriod = std::chrono::hours(1);
// A type's last-sent time starts at the zero time point, so the first tick at kT0 sends only
// because kT0 lies more than kResendPeriod after it.
const task::TimePoint kT0 = task::FakeClock::kDefaultStart;

// FakeCreator fails the first `failures` attempts and records every attempt's UUID.
class FakeCreator final : public api::EventCreator {
 public:
  base::Status Create(api::Event& event) override {
    base::MutexLock lock(mu_);
    attempts_.push_back(event.UUID);
    // Not every test takes from attempted_; a Send waiting for room here would hold mu_ and stall
    // the reporter.
    attempted_.TrySend(event.UUID);
    if (failures_ > 0) {
      --failures_;
      return base::Err("service unavailable");
    }
    return {};
  }

  // Sets the number of failures still to come, replacing what was left rather than adding to it.
  void FailNext(int n) {
    base::MutexLock lock(mu_);
    failures_ = n;
  }

  std::vector<std::string> Attempts() const {
    base::MutexLock lock(mu_);
    return attempts_;
  }

  // NextAttempt waits (10 s at most) for the next attempt and returns its UUID.
  std::optional<std::string> NextAttempt() {
    // The limit runs on the real clock, since the fixture's fake one moves only when a test
    // advances it. A missing attempt thus fails the comparison instead of hanging the test.
    auto r =
        task::Select(task::OnRecv(attempted_), task::Until(task::RealClock(), task::RealClock().Now() + seconds(10)));
    if (r.index != 0 || r.closed) return std::nullopt;
    return r.Received<0>();
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> attempts_ GUARDED_BY(mu_);
  int failures_ GUARDED_BY(mu_) = 0;
  task::Chan<std::string> attempted_{64};
};

// The fixed Start shows up in the expected log lines, as in "r1/1700000000".
api::Event Ev(std::string_view type, std::string uuid) {
  return api::Event{.Start = 1'700'000'000, .UUID = std::move(uuid), .Host = 7, .Type = std::string(type)};
}

// The fixture runs the reporter in a task; its verbs hand it events and ticks one at a time,
// each taken before the next is offered, so the order the test writes is the order it sees.
class ReportEventsTest : public ::testing::Test {
 protected:
  ReportEventsTest() { registry_.RegisterCommon(std::string(kCommon)); }
  // When a failed ASSERT skips Stop, closing the ticks is what lets the reporter end, so that the
  // join in reporter_'s destructor can return. Closing the events alone would leave it reading
  // ticks.
  ~ReportEventsTest() override {
    events_.Close();
    ticks_.Close();
  }

  void Start() {
    reporter_.emplace(task::Go("sendEvents", [this] {
      // A panic in the reporter arrives here as an exception. The task writes fault_ without a
      // lock, so a test may read it only after the join.
      try {
        ReportEvents(creator_, events_, ticks_, kResendPeriod, &done_, registry_, clock_);
      } catch (const logging::Fault& fault) {
        fault_ = fault.what();
      }
    }));
  }

  // With both queues filled, the reporter's Select could take either first; waiting here keeps a
  // later tick from overtaking this event.
  void Deliver(api::Event event) {
    ASSERT_TRUE(events_.Send(std::move(event)));
    waitTaken(events_);
  }

  void Tick(task::TimePoint t) {
    ASSERT_TRUE(ticks_.Send(t));
    waitTaken(ticks_);
  }

  // Stop closes the ticks and waits for the reporter to end.
  void Stop() {
    ticks_.Close();
    // ReportEvents closes done_ only on a normal return. After a fault this would wait forever, so
    // the test of the fault joins the task itself.
    done_.Wait();
    reporter_->Join();
    reporter_.reset();
  }

  // An empty queue means the item was taken, not that it was dealt with. That is enough for the
  // order, as the reporter finishes one item before receiving the next.
  template <class T>
  static void waitTaken(task::Chan<T>& chan) {
    while (chan.Size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  testsupport::CapturedLog log_{logging::kInfo};
  task::FakeClock clock_;
  Registry registry_;
  FakeCreator creator_;
  task::Chan<api::Event> events_{40};
  task::Chan<task::TimePoint> ticks_{1};
  task::Notice done_;
  std::string fault_;
  std::optional<task::Task> reporter_;  // last: joined before the rest goes
};

TEST_F(ReportEventsTest, OtherTypesAreSentAtOnce) {
  Start();
  Deliver(Ev("Database Server Restart", "r1"));
  EXPECT_EQ(creator_.NextAttempt(), "r1");
  Stop();
  EXPECT_THAT(creator_.Attempts(), ElementsAre("r1"));
  EXPECT_THAT(log_.Lines(), ElementsAre("[INFO] created event r1/1700000000 (Database Server Restart)"));
}

// A step of a script: a common event (its UUID) arriving, or a tick at kT0 plus some seconds.
using Step = std::variant<const char*, seconds>;

TEST_F(ReportEventsTest, CommonTypesAreCoalescedAndSentOncePerPeriod) {
  const seconds period = std::chrono::duration_cast<seconds>(kResendPeriod);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> sent;
  };
  // The period test is strict: after a send at second 0, "b" at second 3600 gives 3600 > 3600,
  // which is false, and is dropped. "c" at second 3601 is sent.
  const std::vector<Case> cases = {
      {"same second: only the later", {"a", "b", seconds(0)}, {"b"}},
      {"later second within the period: only the first", {"a", seconds(0), "b", seconds(1)}, {"a"}},
      {"exactly one period later: still too early", {"a", seconds(0), "b", period}, {"a"}},
      {"the first tick past the period sends the one pending",
       {"a", seconds(0), "b", period, "c", period + seconds(1)},
       {"a", "c"}},
      {"pending at shutdown: sent whatever the period", {"a", seconds(0), "b"}, {"a", "b"}},
      {"a tick without a pending event sends nothing", {seconds(0), seconds(1)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own queues and reporter, because closed queues cannot be used again and
    // the last-sent times live as long as one reporter.
    FakeCreator creator;
    task::Chan<api::Event> events(40);
    task::Chan<task::TimePoint> ticks(1);
    task::Notice done;
    task::Task reporter =
        task::Go("sendEvents", [&] { ReportEvents(creator, events, ticks, kResendPeriod, &done, registry_, clock_); });
    for (const Step& step : c.steps) {
      if (const char* const* uuid = std::get_if<const char*>(&step)) {
        ASSERT_TRUE(events.Send(Ev(kCommon, *uuid)));
        waitTaken(events);
      } else {
        ASSERT_TRUE(ticks.Send(kT0 + std::get<seconds>(step)));
        waitTaken(ticks);
      }
    }
    // Closing the ticks also triggers the final flush, which accounts for "b" in the shutdown
    // case.
    ticks.Close();
    done.Wait();
    reporter.Join();
    EXPECT_EQ(creator.Attempts(), c.sent);
  }
}

TEST_F(ReportEventsTest, TicksGoOnAfterTheEventsQueueCloses) {
  Start();
  Deliver(Ev(kCommon, "a"));
  events_.Close();
  Tick(kT0);
  // Checked before Stop, whose flush would also send a pending "a" and so hide a tick that was
  // never read.
  EXPECT_EQ(creator_.NextAttempt(), "a");
  Stop();
  EXPECT_THAT(creator_.Attempts(), ElementsAre("a"));
}

TEST_F(ReportEventsTest, FailedDeliveriesAreLoggedAndNotRetried) {
  // More failures than attempts, so nothing gets through. A failed send still sets the type's
  // last-sent time.
  creator_.FailNext(100);
  Start();
  Deliver(Ev("Database Server Restart", "r1"));
  Deliver(Ev(kCommon, "a"));
  Tick(kT0);
  Deliver(Ev(kCommon, "b"));  // within the period of the failed one: dropped
  Tick(kT0 + seconds(1));
  Stop();
  EXPECT_THAT(creator_.Attempts(), ElementsAre("r1", "a"));
  EXPECT_THAT(log_.Lines(), ElementsAre("[WARN] error sending event to API: service unavailable",
                                        "[WARN] error sending event to API: service unavailable"));
}

TEST_F(ReportEventsTest, DurableTypesAreRetriedEveryPeriodUntilDelivered) {
  registry_.RegisterDurable(std::string(kDurable));
  // Uses up the first attempts at "d1" and "d2" and one retry of "d2"; the fourth attempt
  // succeeds.
  creator_.FailNext(3);
  Start();
  Deliver(Ev(kDurable, "d1"));
  ASSERT_EQ(creator_.NextAttempt(), "d1");  // at once, and fails
  Deliver(Ev(kDurable, "d2"));
  ASSERT_EQ(creator_.NextAttempt(), "d2");  // fails, and replaces d1

  // Time is moved only once the ticker sleeps on the fake clock, so that the advance wakes it.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kRetryPeriod);
  ASSERT_EQ(creator_.NextAttempt(), "d2");  // fails
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kRetryPeriod);
  ASSERT_EQ(creator_.NextAttempt(), "d2");  // delivered
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // One more period after the delivery: the final list must not show a fifth attempt.
  clock_.Advance(kRetryPeriod);

  Stop();
  EXPECT_THAT(creator_.Attempts(), ElementsAre("d1", "d2", "d2", "d2"));
}

TEST_F(ReportEventsTest, CommonDurableTypeIsCoalescedThenRetried) {
  // The type is now in both sets. Being common is looked at first, so "b" replaces "a" and reaches
  // the retry task only at the tick.
  registry_.RegisterDurable(std::string(kCommon));
  creator_.FailNext(1);
  Start();
  Deliver(Ev(kCommon, "a"));
  Deliver(Ev(kCommon, "b"));
  Tick(kT0);
  ASSERT_EQ(creator_.NextAttempt(), "b");  // fails
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kRetryPeriod);
  ASSERT_EQ(creator_.NextAttempt(), "b");
  Stop();
  EXPECT_THAT(creator_.Attempts(), ElementsAre("b", "b"));
}

TEST_F(ReportEventsTest, DurableTypeRegisteredAfterTheStartIsAFault) {
  Start();
  Deliver(Ev("Database Server Restart", "r1"));
  ASSERT_EQ(creator_.NextAttempt(), "r1");  // the reporter is running
  // The attempt at "r1" proves that the reporter is past its start, where it found no durable type
  // and made no retry task.
  registry_.RegisterDurable(std::string(kDurable));
  ASSERT_TRUE(events_.Send(Ev(kDurable, "d1")));
  reporter_->Join();
  reporter_.reset();
  EXPECT_EQ(fault_, "Event registered after ReportEvents");
  EXPECT_THAT(creator_.Attempts(), ElementsAre("r1"));
  // The exception left ReportEvents before the line that closes done_.
  EXPECT_FALSE(done_.Closed());
}

}  // namespace
}  // namespace eventreporter
