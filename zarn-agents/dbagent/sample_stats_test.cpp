/*
 * Feeds hand-made query events to the sampling engine and checks what comes out: the log records
 * for new digests, the queued samples and the count of lost ones. A test builds its engine through
 * the fixture's make, calls Add for each event, and then reads the log file or empties the sample
 * queue with drain. Engines made in one test share that queue, so a check that counts samples
 * depends on what earlier steps left in it. FormatTime is checked apart, without the fixture.
 */
#include "zarn-agents/dbagent/sample_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zarn-agents/dbagent/fake_query_event.h"
#include "tests/support/temp_dir.h"

namespace dbagent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// This is 2023-11-14 22:13:20 UTC, the time spelled out in the expected strings below.
constexpr uint32_t kNow = 1'700'000'000;
// The quarter second shows that trailing zeros are trimmed: 250 ms is written as ".25".
const auto kWhen = std::chrono::system_clock::time_point(seconds(kNow)) + milliseconds(250);

// Accepts every batch, so the digest queue's sender never meets a failed delivery.
struct NoApi final : queries::ApiClient {
  base::Status BulkCreate(const std::vector<api::Query>&) override { return {}; }
};

struct StatsTest : ::testing::Test {
  // The digest queue's sender ends when its ticks close.
  void TearDown() override { ticks.Close(); }
  // The fixture keeps ownership and the caller borrows the pointer. A second call in one test
  // would destroy the queue that an earlier engine still points to.
  queries::DigestQueue* digestQueue() {
    auto q = queries::NewDigestQueue(16, 100, 0, std::make_unique<NoApi>(), ticks, nullptr, checkins);
    EXPECT_TRUE(q.has_value());
    digests = std::move(*q);
    return digests.get();
  }
  // The parameter hides the member of the same name: without an argument the engine gets no digest
  // queue, even after digestQueue() was called.
  SampleStats make(StatsSettings settings, queries::DigestQueue* digests = nullptr) {
    auto s = SampleStats::New(std::move(settings), digests, &samples);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  // Takes what is queued without waiting, and so also frees the slots for later steps of the test.
  std::vector<api::QuerySample> drain() {
    std::vector<api::QuerySample> out;
    while (auto s = samples.TryRecv()) out.push_back(std::move(*s));
    return out;
  }

  testsupport::TempDir dir;
  task::Chan<task::TimePoint> ticks{1};
  checkin::Registry checkins;
  // Declared after the ticks and the check-ins it is built with, so it is destroyed before them.
  std::unique_ptr<queries::DigestQueue> digests;
  task::Chan<api::QuerySample> samples{4};
};

TEST_F(StatsTest, NewDigestsAreQueuedAndLoggedOnce) {
  const std::string log = (dir.Path() / "queries.csv").string();
  queries::DigestQueue* digests = digestQueue();
  SampleStats stats = make({.queryLog = log}, digests);
  // All three events share one digest text, yet two records are expected: newness goes by query
  // ID, and the third event repeats ID 1.
  for (uint64_t id : {1, 2, 1}) {
    stats.Add(FakeQueryEvent({.digest = "select ?, ?", .queryId = id, .text = "select \"a\",\n 1", .timestamp = kWhen}),
              kNow);
  }
  stats.Add(FakeQueryEvent({.digest = "", .queryId = 3}), kNow);  // no digest: nothing to queue
  // The engine still has the log open here; the records are readable because each write is
  // flushed.
  std::ifstream in(log);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(),
            "2023-11-14 22:13:20.25 +0000 UTC,1,\"select ?, ?\",\"select \"\"a\"\",\n 1\"\n"
            "2023-11-14 22:13:20.25 +0000 UTC,2,\"select ?, ?\",\"select \"\"a\"\",\n 1\"\n");
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  // A dry run queues nothing, so it logs nothing.
  SampleStats dry = make({.dryRun = true, .queryLog = log}, digests);
  dry.Add(FakeQueryEvent({.queryId = 4}), kNow);
  // ID 4 is still new to the queue, which shows that the dry run did not pass it on.
  EXPECT_EQ(digests->QueueQueryDigest(4, 0, "", "select ?", std::nullopt), queries::QueueStatus::kQueued);
}

TEST_F(StatsTest, SamplesCarryTheExecutionAndAreCutToTheirLimit) {
  // With limits of 10 and 20 and a text of 30 characters, the length of a cut text tells which
  // limit applied.
  SampleStats stats = make({.hostId = 7, .maxSampleLength = 10, .maxImportantSampleLength = 20});
  const std::string text(30, 'x');
  // A new family is sampled; one with an error is an important sample.
  stats.Add(FakeQueryEvent({.applicationName = "shop", .connectionId = "12", .database = "db",
                            .duration = milliseconds(1500), .origin = "10.0.0.1", .queryId = 1, .text = text,
                            .timestamp = kWhen, .user = "u", .plan = R"({"query_block":{}})",
                            .internal = {{"k", "v"}}}),
            kNow);
  stats.Add(FakeQueryEvent({.error = "1064", .queryId = 2, .text = text, .warnings = 3}), kNow);
  stats.Add(FakeQueryEvent({.queryId = 3, .text = "short", .plan = "not json"}), kNow);
  std::vector<api::QuerySample> got = drain();
  ASSERT_EQ(got.size(), 3u);

  EXPECT_EQ(got[0].Query, 1u);
  EXPECT_EQ(got[0].Host, 7u);
  EXPECT_EQ(got[0].Ts, kNow);
  EXPECT_DOUBLE_EQ(got[0].Latency, 1.5);
  EXPECT_EQ(got[0].Database, "db");
  EXPECT_EQ(got[0].User, "u");
  EXPECT_EQ(got[0].Origin, "10.0.0.1");
  EXPECT_EQ(got[0].ApplicationName, "shop");
  EXPECT_EQ(got[0].ConnectionId, "12");
  // Longer than a second: an important sample, cut at the longer limit.
  EXPECT_EQ(got[0].Text, text.substr(0, 20));
  EXPECT_TRUE(got[0].Truncated);
  EXPECT_EQ(got[0].Plan, nlohmann::json::parse(R"({"query_block":{}})"));
  EXPECT_EQ(got[0].Internal, (std::map<std::string, std::string>{{"k", "v"}}));

  EXPECT_EQ(got[1].Text, text.substr(0, 20));
  EXPECT_EQ(got[1].SampleError, "1064");
  EXPECT_EQ(got[1].SampleWarnings, 3u);

  EXPECT_EQ(got[2].Text, "short");
  EXPECT_FALSE(got[2].Truncated);
  // A plan that does not parse as JSON is kept as a plain JSON string.
  EXPECT_EQ(got[2].Plan, "not json");
}

TEST_F(StatsTest, WhatIsNeverSampled) {
  SampleStats stats = make({.markTruncatedDigests = true});
  stats.Add(FakeQueryEvent({.applicationName = "ZARN", .queryId = 1}), kNow);
  stats.Add(FakeQueryEvent({.blacklisted = true, .queryId = 2}), kNow);
  stats.Add(FakeQueryEvent({.queryId = 0}), kNow);
  stats.Add(FakeQueryEvent({.action = "prepare", .queryId = 4}), kNow);
  EXPECT_TRUE(drain().empty());

  // A truncated digest marks the text, which stays whole.
  stats.Add(FakeQueryEvent({.digestTruncated = true, .queryId = 5, .text = "select 1"}), kNow);
  std::vector<api::QuerySample> got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "select 1");
  EXPECT_TRUE(got[0].Truncated);

  // A full queue loses the sample and counts it.
  // (A second each: the chain samples only a few new families a second.)
  for (uint64_t id = 10; id < 20; ++id) stats.Add(FakeQueryEvent({.queryId = id}), kNow + id);
  // The drain above left the queue empty, so of the ten samples four fill its slots and the other
  // six are refused.
  EXPECT_EQ(drain().size(), 4u);
  EXPECT_EQ(stats.Lost(), 6u);
}

TEST(FormatTimeTest, Table) {
  using std::chrono::system_clock;
  // A single nanosecond needs all nine digits, leading zeros included, while 100 ms shrinks to
  // ".1" and a whole second has no point at all.
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {system_clock::time_point(seconds(0)), "1970-01-01 00:00:00 +0000 UTC"},
      {system_clock::time_point(seconds(kNow)) + std::chrono::nanoseconds(1), "2023-11-14 22:13:20.000000001 +0000 UTC"},
      {system_clock::time_point(seconds(kNow)) + milliseconds(100), "2023-11-14 22:13:20.1 +0000 UTC"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(FormatTime(t), want);
}

}  // namespace
}  // namespace dbagent
