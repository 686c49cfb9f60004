/*
 * Checks the clean-up rules directly, and the syncer through its interface with a real ticker and
 * real tasks. The fixture's callback stands in for the service: it records each payload under mu_
 * and answers 200, or 500 when fail_ is set. Tests send on the source channels, wait for a number
 * of publications, and let more checks pass to show that nothing else is sent. A test must close
 * its sources before it ends, because TearDown destroys the syncer and that waits for their tasks.
 */
#include "zarn-agents/tags/syncer.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"

namespace tags {
namespace {

using std::chrono::milliseconds;

std::vector<api::Tag> T(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<api::Tag> out;
  for (const auto& [k, v] : list) out.push_back({k, v});
  return out;
}

api::TagsPayload P(std::initializer_list<std::pair<const char*, const char*>> list) { return {.Additions = T(list)}; }

TEST(CleanupTest, Rules) {
  // The greatest value wins wherever it stands in the list; here it is in the middle.
  EXPECT_EQ(cleanupTagNameValue(T({{"env", "prod"}, {"env", "stage"}, {"env", "dev"}})), T({{"env", "stage"}}));
  EXPECT_EQ(cleanupTagNameValue(T({{"my key", "a/b"}, {"", "dropped"}, {"ok.,:_#-", "é"}})),
            T({{"my_key", "a_b"}, {"ok.,:_#-", "_"}}));
  // One "_" per character: a UTF-8 sequence of two, three or four bytes, or a byte of none.
  EXPECT_EQ(cleanupTagNameValue(T({{"Größe", "東京"}, {"emoji", "a\U0001F600b"}, {"bad", "a\xFF\xC3z"}})),
            T({{"Gr__e", "__"}, {"bad", "a__z"}, {"emoji", "a_b"}}));
}

// The fixture runs a syncer on a fast ticker (60 ticks is a publication check) and records
// what it publishes.
class SyncerTest : public ::testing::Test {
 protected:
  Syncer* syncer(const std::string& mode) {
    syncer_ = NewSyncer(
        7, ticker_->Subscribe("TagSyncer"),
        [this](uint64_t host, const api::TagsPayload& p) {
          EXPECT_EQ(host, 7u);
          base::MutexLock lock(mu_);
          // Recorded before the answer is chosen, so failed publications count in waitFor too.
          published_.push_back(p);
          if (fail_) return api::Reply{.response = api::ApiResponse(500, "500 Internal Server Error"), .status = {}};
          return api::Reply{.response = api::ApiResponse(200, "200 OK"), .status = {}};
        },
        mode);
    return syncer_.get();
  }
  std::vector<api::TagsPayload> published() {
    base::MutexLock lock(mu_);
    return published_;
  }
  // settle lets a few publication checks go by.
  void settle() { std::this_thread::sleep_for(milliseconds(5 * 60 * 3)); }
  // waitFor waits until `n` publications were made.
  void waitFor(size_t n) {
    // Gives up after 2000 waits of 5 ms, about 10 seconds, without failing by itself. The size
    // checks in the tests report a missing publication.
    for (int i = 0; i < 2000 && published().size() < n; ++i) std::this_thread::sleep_for(milliseconds(5));
  }
  void TearDown() override {
    // The ticks must stop first: the syncer's own task ends only with them, and the reset waits
    // for it.
    ticker_->Stop();
    syncer_.reset();  // its tasks end with the ticks and the closed sources
  }

  // With a tick every 5 ms, 60 ticks make a check about every 300 ms, and settle's 900 ms cover
  // about three.
  std::shared_ptr<polytick::Ticker> ticker_ = polytick::New(milliseconds(5), milliseconds(-1), task::RealClock());
  base::Mutex mu_;
  std::vector<api::TagsPayload> published_;
  // Set it before syncer() starts the task that reads it, since the test writes it without mu_.
  bool fail_ = false;
  std::shared_ptr<Syncer> syncer_;
};

TEST_F(SyncerTest, MergePublishesChangesOnly) {
  auto s = syncer("merge");
  std::shared_ptr<Source> a = s->AddSource("a"), b = s->AddSource("b");
  a->Send(P({{"env", "prod"}, {"role", "db"}}));
  // Without this wait one check could see both sources' tags and publish once instead of twice.
  waitFor(1);
  b->Send(P({{"env", "stage"}}));
  waitFor(2);
  settle();
  b->Send(P({{"env", "stage"}}));  // the same again: nothing to do
  settle();
  ASSERT_EQ(published().size(), 2u);
  EXPECT_EQ(published()[0], P({{"env", "prod"}, {"role", "db"}}));
  EXPECT_EQ(published()[1], P({{"env", "stage"}, {"role", "db"}}));  // the greater value wins
  a->Close();
  b->Close();
}

TEST_F(SyncerTest, MirrorWaitsForEverySourceAndRemovesTheRest) {
  auto s = syncer("mirror");
  // Both are registered before the first Send; otherwise a check in between could find only "a"
  // and publish its tags alone.
  std::shared_ptr<Source> a = s->AddSource("a"), b = s->AddSource("b");
  a->Send(P({{"x", "1"}}));
  // Checks have had time to run with only "a" heard from, so an empty record shows that sync held
  // back.
  settle();
  EXPECT_TRUE(published().empty());
  b->Send(P({{"y", "2"}}));
  waitFor(1);
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].Additions, T({{"x", "1"}, {"y", "2"}}));
  EXPECT_EQ(published()[0].Removals, std::vector<std::string>{"*"});
  a->Close();
  b->Close();
}

TEST_F(SyncerTest, ASourceClosedWithoutTagsIsForgotten) {
  auto s = syncer("mirror");
  std::shared_ptr<Source> a = s->AddSource("a"), b = s->AddSource("b");
  a->Send(P({{"x", "1"}}));
  // Closing erases the name, whichever of the two source tasks runs first, so sync waits for "a"
  // alone.
  b->Close();  // never spoke
  waitFor(1);
  ASSERT_EQ(published().size(), 1u);
  a->Close();
}

TEST_F(SyncerTest, AFailedPublicationWaitsForAChange) {
  testsupport::CapturedLog log(logging::kWarn);
  fail_ = true;
  auto s = syncer("merge");
  std::shared_ptr<Source> a = s->AddSource("a");
  a->Send(P({{"x", "1"}}));
  waitFor(1);
  // The failed set was still stored as the published one, so these checks find no difference and
  // do not try again.
  settle();
  EXPECT_EQ(published().size(), 1u);
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Lines()[0], "[WARN] can't update tags: HTTP 500");
  // A new value makes the sets differ, which is enough for another attempt although the service
  // still fails.
  a->Send(P({{"x", "2"}}));
  waitFor(2);
  EXPECT_EQ(published().size(), 2u);
  a->Close();
}

}  // namespace
}  // namespace tags
