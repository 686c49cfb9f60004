#include "zarn-agents/sendstuff/send_vars.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-core/base/mutex.h"

namespace sendstuff {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const api::Reply kOK{api::ApiResponse(200, "200 OK"), {}};

// Fixture: a one-second ticker on a fake clock that has just fired its first tick, a check-in
// registry and last-value map of the test's own, a draw that returns `spread`, and a report
// that records what it was given and answers `reply`.
class SendVarsTest : public ::testing::Test {
 protected:
  SendVarsTest() {
    sub_->SetPeriod(0, 0);
    sub_->C();
    Step(700ms);  // to the whole second, where the ticker fires at once
  }

  // Step moves the clock and returns once the ticker has fired, if it was due, and waits again.
  void Step(task::Duration d) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(d);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }

  // TicksToNextDelivery steps a second at a time until the subscription holds a tick and returns
  // how many steps that took; 0 when none came within `limit`.
  int TicksToNextDelivery(int limit = 1000) {
    for (int n = 1; n <= limit; ++n) {
      Step(1s);
      if (sub_->C().TryRecv()) return n;
    }
    return 0;
  }

  std::vector<api::StringMap> Reports() {
    base::MutexLock lock(mu_);
    return reports_;
  }

  void SetReply(api::Reply reply) {
    base::MutexLock lock(mu_);
    reply_ = reply;
  }

  task::FakeClock clock_{task::FakeClock::kDefaultStart + 300ms};
  std::shared_ptr<polytick::Ticker> ticker_ = polytick::New(1s, 0s, clock_);
  std::unique_ptr<polytick::Subscriber> sub_ = ticker_->Subscribe("test");
  checkin::Registry checkins_{clock_};
  std::shared_ptr<checkin::State> state_ = checkins_.StartWithTimeout("test", 0s);
  LastValues lastValues_;
  std::atomic<int64_t> spread_ = 0;
  std::atomic<int> draws_ = 0;

  base::Mutex mu_;
  std::vector<api::StringMap> reports_ GUARDED_BY(mu_);
  api::Reply reply_ GUARDED_BY(mu_) = kOK;

  const Env env_{.report =
                     [this](uint64_t host, const api::StringMap& variables) {
                       EXPECT_EQ(host, 7u);
                       base::MutexLock lock(mu_);
                       reports_.push_back(variables);
                       return reply_;
                     },
                 .checkins = &checkins_,
                 .lastValues = &lastValues_,
                 .draw =
                     [this] {
                       ++draws_;
                       return spread_.load();
                     }};
};

TEST_F(SendVarsTest, ElevenChangesLogHammeredOnceAndSendFiveTicksAfterTheTenth) {
  testsupport::CapturedLog log(logging::kInfo);
  VarsSender sender(7, *sub_, *state_, false, env_);
  for (int i = 0; i < 11; ++i) {
    sender.Add({{fmt::format("v{}", i), "x"}});
    if (i < 10) Step(1s);  // each of the first ten pushes the send 5 ticks past itself
    EXPECT_FALSE(sub_->C().TryRecv()) << i;
  }
  EXPECT_EQ(draws_, 10);  // the eleventh change did not postpone it again
  EXPECT_EQ(TicksToNextDelivery(), 4);
  EXPECT_TRUE(sender.Send());

  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].size(), 11u);
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] SendVarsToAPI hammered by map[v0:x v1:x v2:x v3:x v4:x v5:x v6:x "
                                       "v7:x v8:x v9:x]",
                                       "[INFO] sending 11 variables to API"));
  EXPECT_EQ(checkins_.Status("test"), checkin::kOK);

  // The ticks are paused after a send, and a second burst is not reported again.
  EXPECT_EQ(TicksToNextDelivery(400), 0);
  for (int i = 0; i < 10; ++i) sender.Add({{"w", std::to_string(i)}});
  EXPECT_EQ(TicksToNextDelivery(), 5);
  EXPECT_THAT(log.Lines(), ::testing::SizeIs(2));
}

TEST_F(SendVarsTest, HammeredNamesTheBatchSizeFromFiftyEntries) {
  struct Case {
    size_t entries;
    std::string want;
  } cases[] = {
      {49, "[INFO] SendVarsToAPI hammered by map[v00:x v01:x"},  // the batch itself
      {50, "[INFO] SendVarsToAPI hammered by 50 vars"},          // just its size
  };
  for (const Case& c : cases) {
    testsupport::CapturedLog log(logging::kInfo);
    VarsSender sender(7, *sub_, *state_, false, env_);
    api::StringMap vars;
    for (size_t i = 0; i < c.entries; ++i) vars.try_emplace(fmt::format("v{:02}", i), "x");
    for (int i = 0; i < 10; ++i) sender.Add(vars);  // unchanged values still count without only-changed
    ASSERT_EQ(log.Lines().size(), 1u) << c.entries;
    EXPECT_THAT(log.Lines()[0], ::testing::StartsWith(c.want));
  }
}

TEST_F(SendVarsTest, FailedSendKeepsTheBatchAndRetriesOnTheNextTickOfThePeriod) {
  struct Case {
    api::Reply reply;
    std::string wantLine;
  } cases[] = {
      {{std::nullopt, base::Err("connection refused")}, "[WARN] error sending variables: connection refused"},
      {{api::ApiResponse(204, "204 No Content"), {}}, "[WARN] error sending variables: 204 204 No Content"},
  };
  spread_ = 17;
  for (const Case& c : cases) {
    testsupport::CapturedLog log(logging::kInfo);
    VarsSender sender(7, *sub_, *state_, false, env_);
    sender.Add({{"a", "1"}});
    ASSERT_EQ(TicksToNextDelivery(), 5);
    SetReply(c.reply);
    EXPECT_FALSE(sender.Send());
    EXPECT_EQ(sender.Unsent(), 1u);
    EXPECT_THAT(log.Lines(), ElementsAre("[INFO] sending 1 variables to API", c.wantLine));
    EXPECT_EQ(checkins_.Status("test"), checkin::kError);

    SetReply(kOK);
    EXPECT_EQ(TicksToNextDelivery(), 317);
    EXPECT_TRUE(sender.Send());
    EXPECT_EQ(sender.Unsent(), 0u);
    EXPECT_EQ(checkins_.Status("test"), checkin::kOK);
    const std::vector<api::StringMap> reports = Reports();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[reports.size() - 2], (api::StringMap{{"a", "1"}}));
    EXPECT_EQ(reports.back(), reports[reports.size() - 2]);
  }
}

TEST_F(SendVarsTest, OnlyChangedSkipsValuesAlreadyGiven) {
  VarsSender sender(7, *sub_, *state_, true, env_);
  sender.Add({{"a", "1"}, {"b", "2"}});
  Step(1s);
  Step(1s);
  sender.Add({{"a", "1"}});  // nothing new: does not postpone the send
  EXPECT_EQ(TicksToNextDelivery(), 3);
  EXPECT_TRUE(sender.Send());

  sender.Add({{"a", "1"}, {"b", "3"}});
  EXPECT_EQ(TicksToNextDelivery(), 5);
  EXPECT_TRUE(sender.Send());
  EXPECT_THAT(Reports(), ElementsAre(api::StringMap{{"a", "1"}, {"b", "2"}}, api::StringMap{{"b", "3"}}));

  // Without only-changed every value goes out again, and the map remembers it too.
  VarsSender all(7, *sub_, *state_, false, env_);
  all.Add({{"a", "1"}});
  EXPECT_EQ(TicksToNextDelivery(), 5);
  EXPECT_TRUE(all.Send());
  EXPECT_EQ(Reports().back(), (api::StringMap{{"a", "1"}}));
}

// The task as a whole, on its own thread.
class SendVarsTaskTest : public SendVarsTest {
 protected:
  // Lets a task that a failed test left waiting end, so the group can join it.
  ~SendVarsTaskTest() override {
    vars_.Close();
    ticker_->Stop();
  }

  void Start() {
    tasks_.Go("SendVarsToAPI", [this] { SendVarsToAPI(vars_, 7, *ticker_, false, env_); });
  }
  // StepUntil steps a second at a time until `done` holds, giving the task a moment of real time
  // after each step, for at most 10 s of real time.
  bool StepUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      Step(1s);
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  task::Chan<api::StringMap> vars_{10};
  task::Group tasks_;
};

TEST_F(SendVarsTaskTest, ClosedQueueStillSendsItsLastBatchThenEnds) {
  vars_.Send({{"a", "1"}});
  vars_.Close();
  Start();
  ASSERT_TRUE(StepUntil([&] { return tasks_.Running() == 0; }));
  EXPECT_THAT(Reports(), ElementsAre(api::StringMap{{"a", "1"}}));
  EXPECT_EQ(checkins_.Status(kSendVarsName), checkin::kExitedOK);
  EXPECT_FALSE(ticker_->IsSubscribed(kSendVarsName));
}

TEST_F(SendVarsTaskTest, ClosedEmptyQueueEndsAtOnce) {
  vars_.Close();
  SendVarsToAPI(vars_, 7, *ticker_, false, env_);
  EXPECT_THAT(Reports(), IsEmpty());
  EXPECT_EQ(checkins_.Status(kSendVarsName), checkin::kExitedOK);
}

TEST_F(SendVarsTaskTest, StoppedTickerEndsWithAWarningAboutTheUnsentBatch) {
  testsupport::CapturedLog log(logging::kWarn);
  {
    base::MutexLock lock(mu_);
    reply_ = {std::nullopt, base::Err("connection refused")};
  }
  Start();
  vars_.Send({{"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(StepUntil([&] { return !Reports().empty(); }));
  ticker_->Stop();
  tasks_.Wait();
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] error sending variables: connection refused",
                                       "[WARN] exiting SendVarsToAPI with 2 unsent variables"));
  EXPECT_EQ(checkins_.Status(kSendVarsName), checkin::kExited);
}

}  // namespace
}  // namespace sendstuff
