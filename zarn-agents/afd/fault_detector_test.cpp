/*
 * Tests the detector factory and the life of fault events. Scripted detectors feed AddObservation
 * a known severity per second, so event lengths, scores and list limits can be worked out by hand;
 * real detectors are used where names and registration are checked. The last test fills a small
 * queue to see how ForwardFaults divides its wait.
 */
#include "zarn-agents/afd/fault_detector.h"

#include <deque>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-afd/detector/pile_up.h"
#include "zarn-afd/detector/stall.h"

namespace afd {
namespace {

using testsupport::CapturedLog;

// ScriptedDetector reports the severities it is given, one per second; 0 is no fault.
class ScriptedDetector final : public zarn_afd::Detector {
 public:
  // The script belongs to the test and must outlive the detector, which consumes one entry per
  // Update and reports no fault once it is empty.
  explicit ScriptedDetector(std::deque<double>* severities) : severities_(severities) {}
  std::optional<zarn_afd::Fault> Update(double, double) override {
    if (severities_->empty()) return std::nullopt;
    const double s = severities_->front();
    severities_->pop_front();
    if (s == 0) return std::nullopt;
    return zarn_afd::Fault{.Detector = "scripted", .Severity = s, .Diagnostics = ""};
  }

 private:
  std::deque<double>* severities_;
};

TEST(CreateDetectorTest, NamesAndConfigurations) {
  struct Case {
    const char* name;
    const char* wantError;  // null: made
    // The number of throughput models tells the variants apart: 40 for "disk", 25 for the default.
    // Zero marks a case that expects a pile-up detector or an error.
    size_t wantGrid = 0;    // for a stall detector
  } cases[] = {
      {"stall", nullptr, 25},
      {"stall:disk", nullptr, 40},
      {"stall:other", nullptr, 25},
      {"stall:disk:x", "afd: unknown detector \"stall:disk:x\""},  // two colons: no split
      {"pile-up", nullptr},
      {"pile-up:anything", nullptr},
      {"spike", "afd: unknown detector \"spike\""},
      {"", "afd: unknown detector \"\""},
  };
  for (const Case& c : cases) {
    base::Result<std::unique_ptr<zarn_afd::Detector>> d = CreateDetector(c.name);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(d) << c.name;
    if (c.wantGrid != 0) {
      auto* stall = dynamic_cast<zarn_afd::detector::StallDetector*>(d->get());
      ASSERT_NE(stall, nullptr) << c.name;
      EXPECT_EQ(stall->Throughput().Models().size(), c.wantGrid) << c.name;
    } else {
      EXPECT_NE(dynamic_cast<zarn_afd::detector::PileUpDetector*>(d->get()), nullptr) << c.name;
    }
  }
}

TEST(FaultDetectorTest, RegisterAddsNothingWhenOneNameIsUnknown) {
  FaultDetector faults;
  EXPECT_EQ(faults.Register({"pile-up", "bogus"}).error().Message(), "afd: unknown detector \"bogus\"");
  // A registered pile-up detector reports this load on its 60th observation, as the lines below
  // show, so 70 quiet seconds prove that the failed call added nothing.
  for (int i = 0; i < 70; ++i) EXPECT_FALSE(faults.AddObservation(i, 0, 500));
  ASSERT_TRUE(faults.Register({"pile-up"}));
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(faults.AddObservation(i, 0, 500));
  EXPECT_TRUE(faults.AddObservation(60, 0, 500));
}

TEST(FaultDetectorTest, OneEventPerFaultWithItsLengthAndHighestSeverity) {
  // Seconds 100 to 105 read one entry each: the fault covers 101 to 103, giving Duration 3 and the
  // highest severity, 9.
  std::deque<double> script{0, 7, 9, 8, 0, 0};
  FaultDetector faults;
  faults.Add("stall", std::make_unique<ScriptedDetector>(&script));

  EXPECT_FALSE(faults.AddObservation(100, 0, 0));
  EXPECT_TRUE(faults.AddObservation(101, 0, 0));
  std::vector<std::shared_ptr<api::Event>> started = faults.TakeStarted();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->Start, 101u);
  EXPECT_EQ(started[0]->UUID.size(), 32u);
  EXPECT_EQ(started[0]->Category, "stall");
  EXPECT_EQ(started[0]->Duration, 1);
  EXPECT_EQ(started[0]->Score, 7);
  EXPECT_TRUE(faults.AddObservation(102, 0, 0));
  EXPECT_TRUE(faults.AddObservation(103, 0, 0));
  // A running fault is listed as started once; its later seconds only change the event already
  // taken.
  EXPECT_TRUE(faults.TakeStarted().empty());
  EXPECT_TRUE(faults.TakeFinished().empty());

  EXPECT_FALSE(faults.AddObservation(104, 0, 0));
  std::vector<std::shared_ptr<api::Event>> finished = faults.TakeFinished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], started[0]);  // the same event, grown
  EXPECT_EQ(finished[0]->Duration, 3);
  EXPECT_EQ(finished[0]->Score, 9);
  EXPECT_FALSE(faults.AddObservation(105, 0, 0));
  EXPECT_TRUE(faults.TakeFinished().empty());
}

TEST(FaultDetectorTest, ListsKeepTheLatestFifteen) {
  std::deque<double> script;
  // Each pair is one second of fault and one without, so 20 faults start at the even seconds 0, 2,
  // up to 38.
  for (int i = 0; i < 20; ++i) script.insert(script.end(), {6, 0});
  FaultDetector faults;
  faults.Add("stall", std::make_unique<ScriptedDetector>(&script));
  for (ts::Ts t = 0; t < 40; ++t) faults.AddObservation(t, 0, 0);
  std::vector<std::shared_ptr<api::Event>> started = faults.TakeStarted();
  std::vector<std::shared_ptr<api::Event>> finished = faults.TakeFinished();
  ASSERT_EQ(started.size(), 15u);
  ASSERT_EQ(finished.size(), 15u);
  // The five oldest of 20 are dropped, those starting at 0, 2, 4, 6 and 8, which leaves 10 in
  // front.
  EXPECT_EQ(started.front()->Start, 10u);
  EXPECT_EQ(finished.back()->Start, 38u);
}

TEST(FaultDetectorTest, ForwardFaultsDecoratesAndDropsWhatFindsNoRoom) {
  CapturedLog log;
  std::vector<std::shared_ptr<api::Event>> events;
  for (const char* id : {"a", "b", "c"}) events.push_back(std::make_shared<api::Event>(api::Event{.UUID = id}));
  // Room for two of the three events makes the last one wait out its share, about 166 ms, and then
  // be dropped.
  task::Chan<api::Event> queue(2);
  const auto decorate = [](api::Event& e) { e.Type = "decorated"; };

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(FaultDetector::ForwardFaults(events, queue, "tracker", decorate));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(450));  // a third of 500 ms
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[WARN] unable to send fault event c to tracker"});
  // Decoration changes the shared event before the send is tried, so it shows even on the dropped
  // one.
  EXPECT_EQ(events[2]->Type, "decorated");
  EXPECT_EQ(queue.Recv()->Type, "decorated");
  EXPECT_EQ(queue.Recv()->UUID, "b");
  // No events counts as success, even without a look at the queue.
  EXPECT_TRUE(FaultDetector::ForwardFaults({}, queue, "tracker", decorate));
}

}  // namespace
}  // namespace afd
