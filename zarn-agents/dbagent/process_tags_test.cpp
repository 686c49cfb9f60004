/*
 * Drives ProcessTags by calling Add and Tick directly with time points counted from kStart, so
 * minutes pass without waiting and no channel loop runs. Batches serves as the reporter and keeps
 * a copy of each batch, which is how the tests see what went out. The send itself runs in its own
 * task, so only OneSendAtATime, which controls the sender, checks its progress.
 */
#include "zarn-agents/dbagent/process_tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarn-core/digest/digest.h"
#include "zarn-core/task/notice.h"

namespace dbagent {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::Pair;

const task::TimePoint kStart = task::TimePoint(seconds(1'700'000'000));

struct Batches final : ResultReporter {
  void Report(const std::vector<api::Query>& batch) override { reported.push_back(batch); }
  std::vector<std::vector<api::Query>> reported;
};

struct TagsTest : ::testing::Test {
  // The tag lists sit in process-wide settings, so a list left behind would filter the tags of the
  // tests that run next.
  void TearDown() override {
    digest::ProcessSettings().SetAllowlistedTags({});
    digest::ProcessSettings().SetDenylistedTags({});
  }
  std::unique_ptr<ProcessTags> make(TagSender send = [](const std::vector<api::Query>&) { return api::Reply{}; }) {
    auto made = ProcessTags::New({.hostId = 7, .programName = "bm-mysql-metrics", .maxTagSlots = 10000},
                                 digest::ProcessSettings(), std::move(send), batches, kStart);
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }
  Batches batches;
};

TEST_F(TagsTest, TriplesGoOutOncePerQueryInABatchAMinuteAfterStart) {
  std::unique_ptr<ProcessTags> tags = make();
  tags->Add({1, "app", "shop"});
  tags->Add({1, "app", "admin"});
  tags->Add({2, "db", "sales"});
  std::optional<telemetry::Sample> s = tags->Tick(kStart + seconds(1));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Get("agents.bm_mysql_metrics.querytag.sketch.never_seen.tput").Value, 3);
  EXPECT_TRUE(batches.reported.empty());  // not due yet

  tags->Add({1, "app", "shop"});  // already pending: the sketch has it
  s = tags->Tick(kStart + seconds(60));
  ASSERT_EQ(batches.reported.size(), 1u);
  std::vector<api::Query> batch = batches.reported[0];
  // The batch comes out of an unordered map, so it needs sorting before it is read by position.
  std::ranges::sort(batch, {}, &api::Query::Id);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].Id, 1u);
  EXPECT_THAT(*batch[0].Tags, ElementsAre(Pair("app", ElementsAre("shop", "admin"))));
  EXPECT_THAT(*batch[1].Tags, ElementsAre(Pair("db", ElementsAre("sales"))));
  EXPECT_EQ(s->Get("agents.bm_mysql_metrics.querytag.new.tput").Value, 3);
  EXPECT_EQ(s->Get("agents.bm_mysql_metrics.querytag.sketch.definitely_seen.tput").Value, 1);
  EXPECT_EQ(tags->BatchCapacity(), ProcessTags::kFirstBatch + 45);

  // Sent triples are not sent again; nothing new, no batch.
  tags->Add({2, "db", "sales"});
  // The first batch left at 60 s, so the next is due by 126 s at the latest; at 200 s only the
  // lack of pending triples holds it back.
  tags->Tick(kStart + seconds(200));
  EXPECT_EQ(batches.reported.size(), 1u);
}

TEST_F(TagsTest, TheBatchIsBoundedAndTheTagListsApply) {
  digest::ProcessSettings().SetDenylistedTags(std::vector<std::string>{"uuid"});
  std::unique_ptr<ProcessTags> tags = make();
  tags->Add({1, "uuid", "x"});  // denied
  // 305 triples meet a capacity of 300, so 5 are discarded; the denied one before them took no
  // slot and shows in no counter.
  for (uint64_t q = 0; q < ProcessTags::kFirstBatch + 5; ++q) tags->Add({q, "app", "a"});
  std::optional<telemetry::Sample> s = tags->Tick(kStart + seconds(1));
  EXPECT_EQ(s->Get("agents.bm_mysql_metrics.querytag.discarded.tput").Value, 5);
  EXPECT_EQ(s->Get("agents.bm_mysql_metrics.querytag.sketch.never_seen.tput").Value, ProcessTags::kFirstBatch);

  // With an allowlist, only its names pass; the denylist is not consulted.
  digest::ProcessSettings().SetAllowlistedTags(std::vector<std::string>{"uuid"});
  std::unique_ptr<ProcessTags> allowed = make();
  allowed->Add({1, "uuid", "x"});
  allowed->Add({1, "app", "a"});
  s = allowed->Tick(kStart + seconds(1));
  EXPECT_EQ(s->Get("agents.bm_mysql_metrics.querytag.sketch.never_seen.tput").Value, 1);
}

TEST_F(TagsTest, OneSendAtATime) {
  // Both objects are declared before the processor because the sender uses them until the
  // processor's destructor has joined it.
  task::Notice release;
  task::Chan<int> sends{10};
  std::unique_ptr<ProcessTags> tags = make([&](const std::vector<api::Query>&) {
    sends.Send(1);
    release.Wait();
    return api::Reply{};
  });
  tags->Add({1, "app", "a"});
  tags->Tick(kStart + seconds(60));
  ASSERT_TRUE(sends.Recv().has_value());  // the send is in flight
  tags->Add({2, "app", "b"});
  std::optional<telemetry::Sample> s = tags->Tick(kStart + seconds(200));
  EXPECT_EQ(s->Get("agents.bm_mysql_metrics.querytag.send_wait.tput").Value, 1);
  EXPECT_EQ(batches.reported.size(), 1u);
  // Without this the sender would still be waiting when the processor's destructor joins it, and
  // the test would hang.
  release.Close();
}

}  // namespace
}  // namespace dbagent
