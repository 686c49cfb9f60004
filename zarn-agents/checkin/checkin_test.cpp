/*
 * Tests how check-in statuses are stored, when check-ins fall due, what a check-in carries, and
 * how startup and shutdown events are sent. The pure functions are checked with fixed values. The
 * registry runs on a fake clock, and its posting callback collects what it is given and answers
 * with a reply the test can change. Reports travel from a State into the registry's table and to
 * its subscriber, and Send posts a snapshot of that table. The watchdog runs beside the test, so
 * those tests synchronise with it before they look at a state.
 */
#include "zarn-agents/checkin/checkin.h"

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/captured_log.h"

namespace checkin {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr ts::Ts kStart = 1'700'000'000;  // FakeClock's default start

// The stored name of an exit keeps the severity that went before it. Harmless statuses become
// ExitedOK, a warning stays visible as ExitedWarn, and a plain Exited means the task ended while
// failing, stuck or unfinished. Exiting twice changes nothing.
TEST(StoredStatusTest, ExitedDependsOnThePreviousStatus) {
  struct Case {
    std::string_view previous, status, want;
  } cases[] = {
      {"", "Exited", "ExitedOK"},              // exited before reporting anything
      {"Started", "Exited", "ExitedOK"},       //
      {"OK", "Exited", "ExitedOK"},            //
      {"ExitedOK", "Exited", "ExitedOK"},      //
      {"Warn", "Exited", "ExitedWarn"},        //
      {"ExitedWarn", "Exited", "ExitedWarn"},  //
      {"Error", "Exited", "Exited"},           // a failing task
      {"Timeout", "Exited", "Exited"},         // a stuck task
      {"Unfinished", "Exited", "Exited"},      //
      {"Error", "OK", "OK"},                   // other statuses are stored as they are
      {"ExitedOK", "Warn", "Warn"},            //
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoredStatus(c.previous, c.status), c.want) << c.previous << " then " << c.status;
  }
}

// The four bytes are read most significant first, so 49 ba d0 3e gives 0x49bad03e; the opposite
// order would give 0x3ed0ba49.
TEST(ScheduleTest, SeedIsTakenFromTheMiddleOfTheDigest) {
  // md5("secret-token:42") = 5ec5b362 49bad03e ...; bytes 4 to 7 are 49bad03e.
  EXPECT_EQ(CheckinSeed("secret-token", 42), 0x49bad03eu);
}

TEST(ScheduleTest, NextCheckinIsASecondOfTheNextWholeMinute) {
  // RandomlyWithinNext(1699999980, 60, 5) is 1699999984.
  EXPECT_EQ(NextCheckin(1'699'999'980, 5), 1'699'999'984u);  // already a whole minute
  // 1699999921 is one second past a whole minute, so it is rounded up by 59 to 1699999980. Seed 5
  // then adds the same 4 seconds as above, which shows that the offset does not depend on where in
  // the minute the call is made.
  EXPECT_EQ(NextCheckin(1'699'999'921, 5), 1'699'999'984u);  // rounded up
}

// Fixture: a registry on a fake clock whose check-ins are collected.
class RegistryTest : public ::testing::Test {
 protected:
  // The callback reads reply_ when it is called, not when it is set up, so a test may assign a new
  // reply before any Send.
  RegistryTest() {
    registry_.Setup("bm-mysql-metrics", "1.2.3", "1.2.3 abc123",
                    [this](uint64_t host, const std::string& agent, const api::AgentStatus& status) {
                      posts_.push_back({host, agent, status});
                      return reply_;
                    });
  }

  struct Post {
    uint64_t host;
    std::string agent;
    api::AgentStatus status;
  };

  // Declared before registry_, which is built on it and must be destroyed first.
  task::FakeClock clock_;
  Registry registry_{clock_};
  std::vector<Post> posts_;
  api::Reply reply_{api::ApiResponse(200, "200 OK"), {}};
};

// The tasks are updated 5 seconds apart to show that each keeps the time of its own update, while
// the record's ts is the time of sending and started stays at the time of Setup.
TEST_F(RegistryTest, CheckInCarriesTheAgentAndEveryTask) {
  registry_.Update("getStatus", "OK", "");
  clock_.Advance(seconds(5));
  registry_.Update("connectToDB", "Error", "access denied");
  registry_.Send(7);

  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].host, 7u);
  EXPECT_EQ(posts_[0].agent, "bm-mysql-metrics");
  // Comparing parsed JSON ignores the order of keys but not that of the tasks array: connectToDB
  // must come first although it was updated second. The doubled braces are fmt escapes for single
  // ones.
  EXPECT_EQ(nlohmann::json(posts_[0].status),
            nlohmann::json::parse(fmt::format(R"({{
      "pid": {}, "version": "1.2.3", "started": {}, "sha": "abc123", "ts": {},
      "tasks": [
        {{"name": "connectToDB", "status": "Error", "event": "access denied", "ts": {}}},
        {{"name": "getStatus", "status": "OK", "event": "", "ts": {}}}
      ]}})",
                                              ::getpid(), kStart, kStart + 5, kStart + 5, kStart)));
}

TEST_F(RegistryTest, ShaIsTheWordAfterTheLastBlank) {
  struct Case {
    std::string_view build, want;
  } cases[] = {
      {"1.2.3 abc123", "abc123"},      //
      {"1.2.3 rc1 abc123", "abc123"},  // last blank wins
      {"1.2.3", ""},                   // no blank
      {" abc123", ""},                 // a blank at the start does not count
      {"1.2.3 ", ""},                  // nothing after the blank
  };
  for (const Case& c : cases) {
    // Setup may be called again on the same registry and replaces the build text. No Send follows,
    // so the null callback is not called.
    registry_.Setup("a", "1", c.build, nullptr);
    EXPECT_EQ(registry_.Record().Sha, c.want) << c.build;
  }
}

// A 200 counts as success, while another 2xx code such as 204 is a warning. The code appears twice
// in that line because the status text repeats it. Without a response the error's text is logged
// instead.
TEST_F(RegistryTest, SendLogsTheOutcome) {
  struct Case {
    api::Reply reply;
    std::string want;
  } cases[] = {
      {{api::ApiResponse(200, "200 OK"), {}}, "[INFO] checkin OK"},
      {{api::ApiResponse(204, "204 No Content"), {}}, "[WARN] checkin failed with http status 204 204 No Content"},
      {{std::nullopt, base::Err("connection refused")}, "[WARN] checkin failed: connection refused"},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the earlier cases' lines out of the comparison.
    testsupport::CapturedLog log(logging::kInfo);
    reply_ = c.reply;
    registry_.Send(7);
    EXPECT_THAT(log.Lines(), ElementsAre(c.want));
  }
}

TEST_F(RegistryTest, SendLoopChecksInOnTheFirstTickThenOncePerMinute) {
  // This must use the same token and host as the SendLoop call below, or the ticks would miss the
  // loop's own schedule. kStart is 20 seconds into its minute, so next lies at least 40 seconds
  // later and the ticks are in ascending order.
  const ts::Ts next = NextCheckin(kStart, CheckinSeed("token", 7));
  // The capacity of 8 holds the four ticks, so they can be queued and the channel closed before
  // the loop runs on this same thread. Closing it is what lets SendLoop return.
  task::Chan<TimePoint> ticks(8);
  for (ts::Ts t : {kStart, kStart + 1, next - 1, next}) ticks.Send(TimePoint(seconds(t)));
  ticks.Close();

  registry_.SendLoop("token", 7, ticks);

  EXPECT_EQ(posts_.size(), 2u);  // on the first tick and at `next`
}

TEST_F(RegistryTest, StateReportsToTheTableAndItsSubscriber) {
  std::shared_ptr<State> state = registry_.StartWithTimeout("getStatus", Duration::zero());
  std::vector<std::string> seen;
  // Subscribed after the start, so "Started" is not among the statuses seen. The callback gets the
  // stored name, which is why the exit arrives as ExitedOK.
  state->Subscribe([&](const std::string& stored) { seen.push_back(stored); });
  EXPECT_EQ(state->Get(), "Started");

  state->Warn("slow");
  EXPECT_EQ(registry_.Record().Tasks->at(0).Event, "slow");
  state->CondOk(false);
  state->CondOk(true);
  // CondOk(true) has just replaced the error of CondOk(false), so this exit counts as a good one.
  state->Exit();

  EXPECT_THAT(seen, ElementsAre("Warn", "Error", "OK", "ExitedOK"));
  EXPECT_EQ(state->Get(), "ExitedOK");
  // Written as try and catch because the message is checked as well as the type. FAIL covers the
  // case where nothing is thrown.
  try {
    state->Ok();
    FAIL() << "a report after Exit must fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "checkin OK for exited getStatus");
  }
}

TEST_F(RegistryTest, RunExitsOnEveryWayOut) {
  std::shared_ptr<State> fine = registry_.StartWithTimeout("fine", Duration::zero());
  checkin::Run(*fine, [&] { fine->Ok(); });
  EXPECT_EQ(fine->Get(), "ExitedOK");

  std::shared_ptr<State> failing = registry_.StartWithTimeout("failing", Duration::zero());
  EXPECT_THROW(checkin::Run(*failing, [] { throw std::runtime_error("boom"); }), std::runtime_error);
  // An exit straight from Started would be stored as ExitedOK, so the plain Exited proves that Run
  // reported the error before it exited and rethrew.
  EXPECT_EQ(failing->Get(), "Exited");
  EXPECT_EQ(registry_.Record().Tasks->at(0).Event, "");  // the exit replaced the error's text
}

TEST_F(RegistryTest, WatchdogStoresTimeoutOnceAndWarnsAtMostEveryMinute) {
  testsupport::CapturedLog log(logging::kWarn);
  std::shared_ptr<State> state = registry_.StartWithTimeout("getStatus", seconds(30));
  int timeouts = 0;
  state->Subscribe([&](const std::string& stored) { timeouts += stored == "Timeout"; });
  // Advance moves the clock and lets the watchdog run one round before the next step.
  auto advance = [&](int s) {
    // The watchdog must be asleep before the clock moves, or it could compute its deadline from
    // the new time. Waiting again afterwards lets it finish the round before the test reads the
    // state.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(s));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  };

  advance(20);
  state->Ok();  // activity pushes the limit to 50 s
  // At 40 s the first limit of 30 s has passed, but the Ok at 20 s gives 20 + 30 = 50 s, so the
  // state is still OK.
  advance(20);
  EXPECT_EQ(state->Get(), "OK");
  advance(10);  // 50 s: silent for 30 s
  EXPECT_EQ(state->Get(), "Timeout");
  for (int i = 0; i < 4; ++i) advance(30);  // 80, 110, 140, 170 s: still silent
  // A continuing silence is not stored again, so the subscriber hears of it once even though the
  // warning is repeated.
  EXPECT_EQ(timeouts, 1);
  // Warned at 50, 110 and 170 s, not at 80 or 140.
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] checkin timeout for getStatus", "[WARN] checkin timeout for getStatus",
                                       "[WARN] checkin timeout for getStatus"));

  // A report ends the time-out. Without it, the exit below would be stored as plain Exited.
  state->Ok();
  EXPECT_EQ(state->Get(), "OK");
  state->Exit();
  clock_.Advance(seconds(30));  // the watchdog lets go of the exited state
  EXPECT_EQ(state->Get(), "ExitedOK");
}

TEST_F(RegistryTest, OneWatchdogServesStatesWithDifferentLimits) {
  std::shared_ptr<State> slow = registry_.StartWithTimeout("slow", seconds(60));
  // Makes sure the watchdog already sleeps towards the 60 s limit, so the state added next has to
  // bring its wake-up forward.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  std::shared_ptr<State> fast = registry_.StartWithTimeout("fast", seconds(10));

  clock_.Advance(seconds(10));
  // The watchdog may take the new state's deadline before or after the clock moved; either way
  // it looks at the fast state at 10 s.
  const auto giveUp = std::chrono::steady_clock::now() + seconds(10);
  // Polls in real time because a sleeper count could not tell the old sleep from the new one. The
  // bound turns a watchdog that never looks into a failed check instead of a hang.
  while (fast->Get() != "Timeout" && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fast->Get(), "Timeout");
  EXPECT_EQ(slow->Get(), "Started");
  fast->Exit();
  slow->Exit();
}

// RecordingCreator keeps the events it is given.
class RecordingCreator final : public api::EventCreator {
 public:
  // Fills in the group when it is empty, which the expected startup event relies on, and records
  // the event even when the result is an error.
  base::Status Create(api::Event& event) override {
    if (event.Group.empty()) event.Group = "system";
    events.push_back(event);
    return result;
  }
  std::vector<api::Event> events;
  base::Status result;
};

TEST(EventsTest, StartupAndShutdownEvents) {
  RecordingCreator creator;
  ASSERT_TRUE(SendStartupEvent(creator, 42, "bm-mysql-metrics", "1.2.3", kStart));
  ASSERT_TRUE(
      SendShutdownEvent(creator, 42, "bm-mysql-metrics 1.2.3 stopped: signal received (terminated)", kStart + 9));

  ASSERT_EQ(creator.events.size(), 2u);
  nlohmann::json startup = creator.events[0];
  EXPECT_EQ(startup["uuid"].get<std::string>().size(), 32u);
  // The id differs from run to run, so its length is checked and it is removed before the exact
  // comparison.
  startup.erase("uuid");
  EXPECT_EQ(startup, nlohmann::json::parse(R"({"start": 1700000000, "host": 42, "type": "Agent Startup",
      "group": "system", "metric": "", "duration": 0, "level": "info", "score": 0, "digest": "0",
      "message": "bm-mysql-metrics starting version 1.2.3", "meta": ""})"));
  const api::Event& shutdown = creator.events[1];
  EXPECT_EQ(shutdown.Type, "Agent Shutdown");
  EXPECT_EQ(shutdown.Level, "info");
  EXPECT_EQ(shutdown.Start, kStart + 9);
  EXPECT_EQ(shutdown.Message, "bm-mysql-metrics 1.2.3 stopped: signal received (terminated)");
  EXPECT_NE(shutdown.UUID, creator.events[0].UUID);
}

// A failed event is both logged and returned to the caller. The shutdown announces itself before
// it tries to send; the startup logs nothing but the failure.
TEST(EventsTest, FailuresAreLogged) {
  RecordingCreator creator;
  creator.result = base::Err("503 Service Unavailable");
  testsupport::CapturedLog log(logging::kInfo);
  EXPECT_FALSE(SendStartupEvent(creator, 42, "a", "1"));
  EXPECT_FALSE(SendShutdownEvent(creator, 42, "a 1 stopped"));
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] could not send agent startup event to API: 503 Service Unavailable",
                                       "[INFO] sending shutdown event",
                                       "[WARN] could not send shutdown event: 503 Service Unavailable"));
}

}  // namespace
}  // namespace checkin
