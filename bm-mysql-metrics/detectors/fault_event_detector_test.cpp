/*
 * Feeds FaultEventDetector hand-made status samples and checks what comes out at each of its ends.
 * A scripted detector stands in for the real model: it records the throughput and concurrency it
 * receives and reports faults on cue. Started faults are read from the tracker's channel, ended
 * ones from the events vector and from a count added to the sample. The last case uses the real
 * detectors that Create registers.
 */
#include "bm-mysql-metrics/detectors/fault_event_detector.h"

#include <deque>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"

namespace mysqlagent::detectors {
namespace {

using testsupport::CapturedLog;

// ScriptedDetector records what it is given and reports the severities of its script, one per
// second (0: no fault).
struct ScriptedDetector final : zarn_afd::Detector {
  // The record is not owned and must outlive the detector; the fixture passes its own member.
  ScriptedDetector(std::deque<double> script, std::vector<std::pair<double, double>>* seen)
      : script(std::move(script)), seen(seen) {}
  // Each call uses up one entry of the script, zeros included, so entries stay in step with the
  // samples. Once the script has run out there are no more faults, which is why an empty script
  // suits cases that only look at the rate.
  std::optional<zarn_afd::Fault> Update(double throughput, double concurrency) override {
    seen->emplace_back(throughput, concurrency);
    if (script.empty() || script.front() == 0) {
      if (!script.empty()) script.pop_front();
      return std::nullopt;
    }
    const double s = script.front();
    script.pop_front();
    return zarn_afd::Fault{.Detector = "stall", .Severity = s, .Diagnostics = ""};
  }
  std::deque<double> script;
  std::vector<std::pair<double, double>>* seen;
};

class FaultEventDetectorTest : public ::testing::Test {
 protected:
  // Goes through the constructor instead of Create, so the scripted detector is the only one
  // registered.
  FaultEventDetector Make(std::deque<double> script) {
    auto faults = std::make_shared<afd::FaultDetector>();
    faults->Add("stall", std::make_unique<ScriptedDetector>(std::move(script), &seen_));
    return FaultEventDetector(42, faultsToSend_, faults);
  }

  // Status runs the detector on a sample of second t with these status values (absent when
  // negative) and returns the sample.
  telemetry::Sample Status(FaultEventDetector& d, ts::Ts t, double questions, double running = 0) {
    telemetry::Sample sample{.Host = 42, .Timestamp = t};
    if (questions >= 0) sample.Add("mysql.status.questions", telemetry::kCumulative, questions);
    if (running >= 0) sample.Add("mysql.status.threads_running", telemetry::kGauge, running);
    d(t, sample, events_);
    return sample;
  }

  std::vector<std::pair<double, double>> seen_;  // throughput, concurrency
  task::Chan<api::Event> faultsToSend_{5};
  std::vector<api::Event> events_;
};

// The rate is the rise in questions divided by the seconds since the last reading: 600 to 700 over
// 2 seconds gives 50. A reading that yields 0 is still remembered as the next base. After 500 and
// 600 in the same second, 700 one second later gives 100, not 200; after a counter falls to 20, 50
// gives 30.
TEST_F(FaultEventDetectorTest, ThroughputIsTheRateOfQuestions) {
  struct Reading {
    ts::Ts t;
    double questions, running;
    double wantThroughput;
  };
  struct Case {
    const char* name;
    std::vector<Reading> readings;
  } cases[] = {
      {"the first reading has no rate", {{100, 500, 3, 0}}},
      {"per second over the gap", {{100, 500, 3, 0}, {101, 600, 4, 100}, {103, 700, 5, 50}}},
      {"a counter that went down (restart) gives 0 once", {{100, 500, 0, 0}, {101, 20, 0, 0}, {102, 50, 0, 30}}},
      {"the same second again gives 0", {{100, 500, 0, 0}, {100, 600, 0, 0}, {101, 700, 0, 100}}},
      {"a clock going back gives 0", {{100, 500, 0, 0}, {99, 600, 0, 0}, {100, 700, 0, 100}}},
      {"absent values count as 0", {{100, 500, -1, 0}, {101, -1, -1, 0}, {102, 10, 0, 10}}},
  };
  for (const Case& c : cases) {
    // All cases record into the same member, so the previous case's pairs must go first.
    seen_.clear();
    FaultEventDetector d = Make({});
    std::vector<std::pair<double, double>> want;
    for (const Reading& r : c.readings) {
      Status(d, r.t, r.questions, r.running);
      want.emplace_back(r.wantThroughput, r.running < 0 ? 0 : r.running);
    }
    EXPECT_EQ(seen_, want) << c.name;
  }
}

// The script has one entry per second from 100: the fault starts at 101 with severity 7, peaks at
// 9, and is over at 104. The final event covers 3 seconds and scores the peak, not the last
// severity of 8.
TEST_F(FaultEventDetectorTest, AFaultGoesToTheTrackerWhenItStartsAndToTheServiceWhenItEnds) {
  FaultEventDetector d = Make({0, 7, 9, 8, 0});
  CapturedLog log(logging::kInfo);
  // Only the two metrics put in by Status; a quiet second adds nothing to the sample.
  EXPECT_EQ(Status(d, 100, 10).GetNumMetrics(), 2u);
  Status(d, 101, 10);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[INFO] fault in progress"});
  std::optional<api::Event> started = faultsToSend_.TryRecv();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Start, 101u);
  EXPECT_EQ(started->Host, 42u);
  EXPECT_EQ(started->Type, "MySQL Server Stall");
  EXPECT_EQ(started->Category, "stall");
  EXPECT_EQ(started->Metric, "mysql.status.questions");
  EXPECT_EQ(started->Level, "warn");
  EXPECT_EQ(started->Message, "MySQL Server Stall - Duration 1.00s, Severity 7.00");
  Status(d, 102, 10);
  Status(d, 103, 10);
  EXPECT_FALSE(faultsToSend_.TryRecv());  // forwarded once, when it starts
  EXPECT_TRUE(events_.empty());

  const telemetry::Sample ended = Status(d, 104, 10);
  ASSERT_EQ(events_.size(), 1u);
  // The same identifier ties the finished event to the one the tracker received at the start.
  EXPECT_EQ(events_[0].UUID, started->UUID);
  EXPECT_EQ(events_[0].Duration, 3);
  EXPECT_EQ(events_[0].Score, 9);
  EXPECT_EQ(events_[0].Message, "MySQL Server Stall - Duration 3.00s, Severity 9.00");
  EXPECT_EQ(ended.Get("mysql.status.brindlemoss_faults"),
            (telemetry::Specimen{"mysql.status.brindlemoss_faults", 1, telemetry::kCount}));
  // The count belongs only to the sample in which the fault ended. Get gives a specimen with an
  // empty name for a metric that is absent.
  EXPECT_EQ(Status(d, 105, 10).Get("mysql.status.brindlemoss_faults").Name, "");
}

// The status task's body gets a copy of the one detector each time it restarts: a fault seen
// through the first copy ends through the next, and the rate goes on from the last reading.
TEST_F(FaultEventDetectorTest, CopiesShareOneModel) {
  // Both copies are taken from this object, the second after the first has run. The last rate is
  // (50 - 30) / 1 = 20; with a last reading of its own, the second copy would have started at 0.
  const FaultEventDetector once = Make({0, 7, 0});
  FaultEventDetector before = once;
  Status(before, 100, 10);
  Status(before, 101, 30);
  ASSERT_TRUE(faultsToSend_.TryRecv());
  FaultEventDetector after = once;
  Status(after, 102, 50);
  ASSERT_EQ(events_.size(), 1u) << "the fault started before the restart ends after it";
  EXPECT_EQ(seen_, (std::vector<std::pair<double, double>>{{0, 0}, {20, 0}, {20, 0}}));
}

// Questions stay at 0 while 150 threads run, for 60 seconds. The stall detector alone reports
// nothing for this, so a fault can only come from the pile-up detector.
TEST_F(FaultEventDetectorTest, CreateRegistersThePileUpDetectorOnlyWhenAsked) {
  for (bool pileUp : {false, true}) {
    FaultEventDetector d = FaultEventDetector::Create(1, faultsToSend_, pileUp).value();
    bool faulted = false;
    for (ts::Ts t = 0; t < 60; ++t) {
      Status(d, t, 0, 150);
      // Received every second, so the channel does not fill up and nothing is left over for the
      // next round.
      faulted = faulted || faultsToSend_.TryRecv().has_value();
    }
    EXPECT_EQ(faulted, pileUp);
  }
}

}  // namespace
}  // namespace mysqlagent::detectors
