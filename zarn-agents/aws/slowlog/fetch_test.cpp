#include "zarn-agents/aws/slowlog/fetch.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-agents/aws/fake_aws.h"
#include "zarn-core/task/task.h"

namespace aws::slowlog {
namespace {

using std::chrono::seconds;

int64_t ms(task::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The fixture runs the fetcher against the fake on a fake clock; `pass` lets it sleep through
// one wait and `take` collects what it sent.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.PointEnvironmentHere();
    fake_.SetLogFiles(
        {{.name = std::string(kLogFileName), .lastWrittenMs = ms(clock_.Now()), .data = "old 1\nold 2\n"}});
  }
  ~FetchTest() override {
    lines_.Close();
    while (task_ && !done_) {
      if (clock_.Sleepers() > 0) clock_.Advance(seconds(60));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    task_.reset();
  }
  void start() {
    task_.emplace(task::Go("fetch", [this] {
      FetchSlowLogFromRDS({.session = &session_, .instance = "db1", .clock = &clock_}, lines_, syncer_);
      done_ = true;
    }));
  }
  // pass waits until the fetcher sleeps and lets `d` go by.
  void pass(seconds d) {
    if (clock_.WaitForSleepers(1, std::chrono::seconds(5))) clock_.Advance(d);
  }
  // take returns the lines sent so far, once the fetcher sleeps.
  std::vector<std::string> take() {
    EXPECT_TRUE(clock_.WaitForSleepers(1));
    std::vector<std::string> out;
    while (std::optional<std::string> l = lines_.TryRecv()) out.push_back(*l);
    return out;
  }
  void append(const std::string& data) { fake_.AppendToLog(std::string(kLogFileName), data, ms(clock_.Now())); }

  FakeAws fake_;
  task::FakeClock clock_{std::chrono::system_clock::now()};
  Session session_{{.region = "eu-west-1", .retryBase = std::chrono::milliseconds(1)}};
  task::Chan<std::string> lines_{10000};
  task::Chan<bool> syncer_{1};
  std::atomic<bool> done_{false};
  std::optional<task::Task> task_;
};

TEST_F(FetchTest, FollowsTheLogFromItsEndAcrossRotations) {
  start();
  EXPECT_EQ(take(), std::vector<std::string>{""});  // reading starts at the end: nothing old
  append("# Time: 1\nSELECT 1;\n");
  pass(seconds(5));
  EXPECT_EQ(take(), (std::vector<std::string>{"# Time: 1", "SELECT 1;"}));

  // Rotation: the file starts anew, the old one keeps a dated name.
  fake_.SetLogFiles({{.name = std::string(kLogFileName), .lastWrittenMs = ms(clock_.Now()) + 1, .data = "new 1\n"},
                     {.name = std::string(kLogFileName) + ".2027-01-02.10",
                      .lastWrittenMs = ms(clock_.Now()),
                      .data = "old 1\nold 2\n# Time: 1\nSELECT 1;\n"}});
  pass(seconds(5));  // the read finds nothing new and asks for the list again
  pass(seconds(5));
  EXPECT_EQ(take(), (std::vector<std::string>{"", "new 1"}));
  EXPECT_EQ(fake_.BadSignatures(), 0);
}

TEST_F(FetchTest, ThrottlingAddsAWait) {
  testsupport::CapturedLog log(logging::kWarn);
  start();
  take();
  fake_.Throttle("DownloadDBLogFilePortion", 100);
  pass(seconds(5));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Lines()[0].rfind("[WARN] Slow log reading error: DownloadDBLogFilePortion failed: Throttling: ", 0), 0u)
      << log.Lines()[0];
  fake_.Throttle("DownloadDBLogFilePortion", 0);
  append("after\n");
  const int before = fake_.Calls("DownloadDBLogFilePortion");
  pass(seconds(24));
  EXPECT_EQ(fake_.Calls("DownloadDBLogFilePortion"), before);  // still waiting out the throttling
  pass(seconds(1));
  pass(seconds(5));
  for (int i = 0; i < 3 && lines_.Size() == 0; ++i) pass(seconds(5));
  EXPECT_EQ(take(), std::vector<std::string>{"after"});
}

TEST_F(FetchTest, ATruncatedAnswerIsReadAgainFromTheCutLine) {
  start();
  take();
  append("first line\nsecond line is long\nthird\n");
  fake_.TruncateNextPortion(17);  // inside the second line
  pass(seconds(5));
  for (int i = 0; i < 3 && lines_.Size() < 4; ++i) pass(seconds(5));
  EXPECT_EQ(take(), (std::vector<std::string>{"first line", "second line is long", "third"}));
}

TEST_F(FetchTest, BinaryDataIsSkippedAfterFewerLinesFail) {
  testsupport::CapturedLog log(logging::kInfo);
  start();
  take();
  append("x\n");
  fake_.FailNext("DownloadDBLogFilePortion", 5, 400, "InvalidParameterValue",
                 "This file contains binary data and should be downloaded instead of viewed.");
  pass(seconds(5));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  std::vector<std::string> asked;
  for (const FakeAws::Params& p : fake_.Requests("DownloadDBLogFilePortion")) asked.push_back(p.at("NumberOfLines"));
  EXPECT_EQ(asked, (std::vector<std::string>{"1", "10000", "5000", "2500", "1250", "625"}));
  pass(seconds(5));
  pass(seconds(5));
  bool skipped = false, reported = false;
  for (const std::string& l : log.Lines()) {
    skipped |= l.find("will skip 1024 bytes") != std::string::npos;
    reported |= l.find("successfully skipped binary data; skipped 1024 bytes with") != std::string::npos;
  }
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(reported);
}

// A reset request is taken after the lines of a read went out; reading then starts again at
// the end of the newest file.
TEST_F(FetchTest, AResetStartsAgainAtTheEnd) {
  testsupport::CapturedLog log(logging::kInfo);
  start();
  take();
  ASSERT_TRUE(syncer_.TrySend(true));
  append("read before the reset\n");
  pass(seconds(5));
  EXPECT_EQ(take(), (std::vector<std::string>{"read before the reset", ""}));
  const std::vector<FakeAws::Params> asked = fake_.Requests("DownloadDBLogFilePortion");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_FALSE(asked[2].contains("Marker"));  // from the end again
  EXPECT_EQ(fake_.Calls("DescribeDBLogFiles"), 2);
  bool logged = false;
  for (const std::string& l : log.Lines()) logged |= l.starts_with("[INFO] resetting read pointer (was \"0:");
  EXPECT_TRUE(logged);
}

TEST(MarkerTest, Parse) {
  EXPECT_EQ(ParseMarker("3:1024")->offset, 1024);
  EXPECT_EQ(ParseMarker("3:1024")->part, "3");
  EXPECT_EQ(ParseMarker("31024").error().Message(), R"(Marker format not recognized ("31024"))");
  EXPECT_EQ(ParseMarker("1:2:3").error().Message(), R"(Marker format not recognized ("1:2:3"))");
  EXPECT_EQ(ParseMarker("1:x").error().Message(),
            R"(DownloadDBLogFilePortion failed: ParseInt strconv.ParseInt: parsing "x": invalid syntax (1:x))");
}

}  // namespace
}  // namespace aws::slowlog
