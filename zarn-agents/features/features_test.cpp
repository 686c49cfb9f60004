/*
 * Checks feature states, their mirroring from checkins, the sender's timing and the literal-list
 * text, with a fake clock in place of real time. The table-driven tests run their rows in order
 * against one feature, so a row starts from the state the row before it left. The sender tests
 * call OnTick directly instead of SendLoop and collect each published list in a vector, whose
 * length shows whether a tick published.
 */
#include "zarn-agents/features/features.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/captured_log.h"

namespace features {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using S = ServiceState;
using V = ServiceStateSeverity;

// Expected times are written as offsets from this second, so it must agree with the fake clock's
// own start or the time comparisons fail.
constexpr ts::Ts kStart = 1'700'000'000;  // FakeClock's default start

// Valid states run from 1 to 9, so 0 and 10 probe just outside both ends; for severities, 4 is the
// first value past kError.
TEST(TextTest, StatesAndSeverities) {
  EXPECT_EQ(StateText(S::kUninitialized), "Uninitialized");
  EXPECT_EQ(StateText(S::kTemporaryFailure), "TemporaryFailure");
  EXPECT_EQ(StateText(S{0}), "?");
  EXPECT_EQ(StateText(S{10}), "?");
  EXPECT_EQ(SeverityText(V::kWarn), "warn");
  EXPECT_EQ(SeverityText(V::kDefault), "?");
  EXPECT_EQ(SeverityText(V{4}), "?");
}

// Fixture: a registry on a fake clock with one feature, "Query Samples".
class FeatureTest : public ::testing::Test {
 protected:
  Feature::Current current() const { return feature_->Get(); }

  // The declaration order matters: registry_ refers to clock_ and feature_ refers to registry_.
  // Members are destroyed in reverse, so whatever is referred to outlives its user.
  task::FakeClock clock_;
  Registry registry_{clock_};
  std::shared_ptr<Feature> feature_ = registry_.Register("Query Samples", "query samples sent to the service");
};

// Rows can't be reordered or dropped alone: "a new text alone is no change" expects "first"
// because the row before it stored that text with the same state and severity.
TEST_F(FeatureTest, StateChanges) {
  struct Step {
    const char* what;
    std::function<void(Feature&)> report;
    S state;
    V severity;
    std::string extra;
  } steps[] = {
      {"default severity of a state", [](Feature& f) { f.SetState(S::kInitializing); }, S::kInitializing, V::kInfo, ""},
      {"failure with a text", [](Feature& f) { f.SetStateExtra(S::kTemporaryFailure, V::kDefault, "first"); },
       S::kTemporaryFailure, V::kWarn, "first"},
      {"a new text alone is no change",
       [](Feature& f) { f.SetStateExtra(S::kTemporaryFailure, V::kDefault, "second"); }, S::kTemporaryFailure, V::kWarn,
       "first"},
      {"a new severity is a change", [](Feature& f) { f.SetStateExtra(S::kTemporaryFailure, V::kError, "third"); },
       S::kTemporaryFailure, V::kError, "third"},
      {"Ok drops the text", [](Feature& f) { f.SetStateExtra(S::kOk, V::kDefault, "ignored"); }, S::kOk, V::kInfo, ""},
      {"If with another state does nothing",
       [](Feature& f) { f.SetStateIf(S::kInitializing, S::kFailed, V::kDefault, "x"); }, S::kOk, V::kInfo, ""},
      {"If with the current state applies",
       [](Feature& f) { f.SetStateIf(S::kOk, S::kSetupRequired, V::kDefault, "grant"); }, S::kSetupRequired, V::kWarn,
       "grant"},
      {"IfNot with the current state does nothing",
       [](Feature& f) { f.SetStateIfNot(S::kSetupRequired, S::kFailed, V::kDefault, "x"); }, S::kSetupRequired,
       V::kWarn, "grant"},
      {"IfNot with another state applies", [](Feature& f) { f.SetStateIfNot(S::kOk, S::kFailed, V::kDefault, "gone"); },
       S::kFailed, V::kError, "gone"},
      {"the ok-override replaces Ok",
       [](Feature& f) {
         // Setting the override leaves the current Failed in place; it is the report of Ok after
         // it that turns into Disabled with the override's text.
         f.OverrideOkState(S::kDisabled, V::kInfo, "turned off");
         f.SetState(S::kOk);
       },
       S::kDisabled, V::kInfo, "turned off"},
      {"Uninitialized removes the override",
       [](Feature& f) {
         // The feature still shows Disabled after the removal, so a new report is needed to see
         // that Ok gets through again.
         f.OverrideOkState(S::kUninitialized, V::kDefault, "");
         f.SetState(S::kOk);
       },
       S::kOk, V::kInfo, ""},
  };
  for (const Step& step : steps) {
    // The row's name is streamed into each check, since the line of a failed check is the same for
    // all rows.
    step.report(*feature_);
    const Feature::Current c = current();
    EXPECT_EQ(c.state, step.state) << step.what;
    EXPECT_EQ(c.severity, step.severity) << step.what;
    EXPECT_EQ(c.extra, step.extra) << step.what;
  }
}

TEST_F(FeatureTest, TimesAndReports) {
  clock_.Advance(seconds(10));
  feature_->SetState(S::kInitializing);
  clock_.Advance(seconds(10));
  feature_->SetState(S::kInitializing);  // a report, not a change
  // The state began at second 10 and was reported again at 20, so the start stays at 10, the last
  // report moves to 20 and both calls count.
  EXPECT_EQ(current(), (Feature::Current{S::kInitializing, V::kInfo, "", kStart + 10, kStart + 20, 2}));

  clock_.Advance(seconds(10));
  feature_->SetStateIf(S::kOk, S::kFailed, V::kDefault, "");  // not applied: not a report
  feature_->SetAttribute("dyn", "allowed");                   // an attribute is seen at once
  // The attribute moves the last time to 30, but the count stays at 2 and the start at 10.
  EXPECT_EQ(current(), (Feature::Current{S::kInitializing, V::kInfo, "", kStart + 10, kStart + 30, 2}));
}

TEST_F(FeatureTest, ProgrammingErrors) {
  // Uninitialized is a named state, yet reporting it throws: a feature gets it at registration,
  // and OverrideOkState takes it as the sign to remove the override.
  EXPECT_THROW(feature_->SetState(S::kUninitialized), std::invalid_argument);
  EXPECT_THROW(feature_->SetState(S{10}), std::invalid_argument);
  EXPECT_THROW(feature_->SetStateExtra(S::kOk, V{4}, ""), std::invalid_argument);
  // The feature is still Uninitialized, so the condition holds and state 0 can't be passed over as
  // a report that doesn't apply.
  EXPECT_THROW(feature_->SetStateIf(S::kUninitialized, S{0}, V::kDefault, ""), std::invalid_argument);
  EXPECT_THROW(feature_->OverrideOkState(S{0}, V::kDefault, ""), std::invalid_argument);
  // Caught by hand because the message is checked too, which EXPECT_THROW doesn't do.
  try {
    feature_->SetAttribute("", "x");
    FAIL() << "a blank key must fault";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "blank attributes not allowed");
  }
  EXPECT_EQ(current().state, S::kUninitialized);  // nothing was applied
}

TEST_F(FeatureTest, MirrorsCheckinStatuses) {
  checkin::Registry checkins(clock_);
  std::shared_ptr<checkin::State> task = checkins.StartWithTimeout("sendQuerySamplesToAPI", task::Duration::zero());
  feature_->MirrorCheckin(*task);
  // The extra column shows when a text is stored. Unfinished after Warn keeps the empty text,
  // while the same call after Ok stores its fixed text, which isn't the task's own message. Error
  // then keeps that text, as state and severity are unchanged.
  struct Step {
    std::function<void()> report;
    S state;
    std::string extra;
  } steps[] = {
      {[&] { task->Ok(); }, S::kOk, ""},
      {[&] { task->Warn("slow"); }, S::kTemporaryFailure, ""},
      {[&] { task->Unfinished("no credentials"); }, S::kTemporaryFailure, ""},  // same state: text kept
      {[&] { task->Ok(); }, S::kOk, ""},
      {[&] { task->Unfinished("no credentials"); }, S::kTemporaryFailure, "incorrect or missing db credentials"},
      {[&] { task->Error("boom"); }, S::kTemporaryFailure, "incorrect or missing db credentials"},
      {[&] { task->Exit(); }, S::kFailed, ""},  // "Exited" after an error
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].report();
    EXPECT_EQ(current().state, steps[i].state) << "step " << i;
    EXPECT_EQ(current().extra, steps[i].extra) << "step " << i;
  }
}

TEST_F(FeatureTest, MirroredTimeoutClearsWithTheNextOk) {
  checkin::Registry checkins(clock_);
  std::shared_ptr<checkin::State> task = checkins.StartWithTimeout("getStatus", seconds(30));
  feature_->MirrorCheckin(*task);
  task->Ok();
  // The watchdog must be asleep before the clock moves, or its 30 seconds might start from the
  // later time and the timeout would not come.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(30));
  // Without this second wait the checks below could run before the watchdog has stored the
  // timeout.
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the watchdog looked and parked again
  EXPECT_EQ(current().state, S::kTemporaryFailure);
  EXPECT_EQ(current().extra, "timeout");

  task->Ok();
  EXPECT_EQ(current().state, S::kOk);
  // An exit after Ok gives Cancelled, where the exit after an error in the test above gave Failed.
  task->Exit();
  EXPECT_EQ(current().state, S::kCancelled);  // "ExitedOK"
}

// Fixture: a sender over a registry on a fake clock whose publications are collected.
class SenderTest : public ::testing::Test {
 protected:
  // Tick runs the sender at `offset` seconds after the start.
  void Tick(ts::Ts offset) {
    // Features take their times from the registry's clock while OnTick gets its time as an
    // argument, so both are moved together: Tick(63) sets each to kStart + 63.
    clock_.Set(task::FakeClock::kDefaultStart + seconds(offset));
    sender_.OnTick(kStart + offset);
  }

  task::FakeClock clock_;
  Registry registry_{clock_};
  std::shared_ptr<Feature> samples_ = registry_.Register("Query Samples", "samples");
  std::shared_ptr<Feature> digests_ = registry_.Register("Query Digests", "digests");
  std::vector<std::vector<api::AgentFeature>> published_;
  // An empty Status is success; a test stores an error here to make publications fail.
  base::Status result_;
  // Comes last because its constructor needs registry_ and its callback uses published_ and
  // result_. Built at the start time, it takes its first look at second 15.
  Sender sender_{registry_, "bm-mysql-metrics", 42,
                 [this](uint64_t host, const std::string& agent, const std::vector<api::AgentFeature>& list) {
                   EXPECT_EQ(host, 42u);
                   EXPECT_EQ(agent, "bm-mysql-metrics");
                   published_.push_back(list);
                   return result_;
                 }};
};

TEST_F(SenderTest, PublishesOnlyAfterAChange) {
  samples_->SetState(S::kInitializing);
  Tick(14);
  EXPECT_TRUE(published_.empty());  // before the start delay
  Tick(15);
  ASSERT_EQ(published_.size(), 1u);  // the registrations, at once
  // Lists are ordered by name, so "Query Digests" is at index 0 although it was registered second.
  // Both ts are the start time, since the registrations and SetState ran before the first Tick
  // moved the clock.
  EXPECT_EQ(nlohmann::json(published_[0]), nlohmann::json::parse(R"([
      {"name": "Query Digests", "description": "digests", "state": "Uninitialized", "severity": "info",
       "extra": "", "ts": 1700000000},
      {"name": "Query Samples", "description": "samples", "state": "Initializing", "severity": "info",
       "extra": "", "ts": 1700000000}])"));

  for (ts::Ts t = 16; t < 60; ++t) Tick(t);
  EXPECT_EQ(published_.size(), 1u);  // nothing changed

  samples_->SetState(S::kOk);  // after a quiet period: settles for three seconds
  Tick(60);
  Tick(61);
  // Falls inside the settling time and doesn't extend it: the first change was seen at 60, so both
  // go out at 60 + 3 = 63.
  digests_->SetStateExtra(S::kFailed, V::kDefault, "no digest table");
  Tick(62);
  EXPECT_EQ(published_.size(), 1u);
  Tick(63);
  ASSERT_EQ(published_.size(), 2u);  // both changes in one request
  EXPECT_EQ(published_[1][0].State, "Failed");
  EXPECT_EQ(published_[1][1].State, "Ok");
}

TEST_F(SenderTest, ChangesUndoneBeforeTheyGoOutAreNotPublished) {
  samples_->SetState(S::kInitializing);
  Tick(15);
  ASSERT_EQ(published_.size(), 1u);
  samples_->SetState(S::kFailed);
  samples_->SetState(S::kInitializing);  // back to what the service has
  // Initializing began anew at second 15, while the published record has second 0, and still
  // nothing is sent: a new start time alone doesn't count as a difference.
  for (ts::Ts t = 30; t < 60; ++t) Tick(t);
  EXPECT_EQ(published_.size(), 1u);
}

TEST_F(SenderTest, AttributesArePublished) {
  samples_->SetAttribute("dyn", "allowed");
  Tick(15);
  ASSERT_EQ(published_.size(), 1u);
  nlohmann::json samples = published_[0][1];
  EXPECT_EQ(samples["attributes"], nlohmann::json::parse(R"({"dyn": "allowed"})"));
  EXPECT_FALSE(nlohmann::json(published_[0][0]).contains("attributes"));  // none yet

  samples_->SetAttribute("dyn", "allowed");  // the same value: no change
  Tick(30);
  Tick(45);
  EXPECT_EQ(published_.size(), 1u);
  samples_->SetAttribute("dyn", "enabled");
  // The new value is first seen here, so it is due at 46 + 3 = 49.
  Tick(46);
  Tick(49);
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(published_[1][1].Attributes.at("dyn"), "enabled");
}

TEST_F(SenderTest, AFailedPublicationIsRetriedWithTheFullList) {
  result_ = base::Err("503 Service Unavailable");
  testsupport::CapturedLog log(logging::kInfo);
  Tick(15);
  // The callback collects the list before it returns the error, so the size counts attempts, not
  // successes.
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_THAT(log.Lines(), ElementsAre(HasSubstr("[INFO] features.SendLoop: []api.AgentFeature{"),
                                       "[WARN] SendLoop error: 503 Service Unavailable"));

  result_ = {};
  // The failure at 15 holds the next attempt back until 15 + 37 = 52, so this tick is one second
  // early.
  Tick(51);
  EXPECT_EQ(published_.size(), 1u);  // retried 37 s later
  Tick(52);
  ASSERT_EQ(published_.size(), 2u);
  // Both features go out again although neither changed since the failed attempt.
  EXPECT_EQ(published_[1].size(), 2u);

  samples_->SetState(S::kFailed);
  // The change is seen at 52 + 15 = 67, one period after the successful retry, and goes out at 67
  // + 3 = 70.
  Tick(67);
  Tick(70);
  ASSERT_EQ(published_.size(), 3u);
  // The line begins with Query Samples although Query Digests sorts before it: this log text holds
  // the changed features, not the full list.
  EXPECT_THAT(log.Lines().back(), HasSubstr("[INFO] features.SendLoop changed: []api.AgentFeature{api.AgentFeature{"
                                            "Name:\"Query Samples\", Description:\"samples\", State:\"Failed\""));
}

// Ts is written in hexadecimal, 255 as 0xff and an unset one as 0x0. Attributes that were never
// set show as a nil map, and a quote inside a name is escaped.
TEST(FormatGoSyntaxTest, LiteralList) {
  api::AgentFeature plain;
  plain.Name = "a";
  plain.Description = "b";
  plain.State = "Ok";
  plain.Severity = "info";
  plain.Ts = 255;
  api::AgentFeature quoted;
  quoted.Name = "q\"";
  quoted.Attributes = {{"k", "v"}, {"l", "w"}};
  EXPECT_EQ(FormatGoSyntax({plain, quoted}),
            "[]api.AgentFeature{api.AgentFeature{Name:\"a\", Description:\"b\", State:\"Ok\", Severity:\"info\", "
            "StateExtra:\"\", Attributes:map[string]string(nil), Ts:0xff}, api.AgentFeature{Name:\"q\\\"\", "
            "Description:\"\", State:\"\", Severity:\"\", StateExtra:\"\", "
            "Attributes:map[string]string{\"k\":\"v\", \"l\":\"w\"}, Ts:0x0}}");
}

}  // namespace
}  // namespace features
