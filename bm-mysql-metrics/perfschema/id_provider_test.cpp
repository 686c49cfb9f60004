// The query ID provider over a scripted server: one lookup per digest however many ask, the
// failure counts and the cleanup on an injected uptime, and the warm-up.
#include "bm-mysql-metrics/perfschema/id_provider.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tests/support/fake_querier.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"

namespace mysqlagent::perfschema {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Has the 32 hex digits of a server digest, so the provider really sends a statement for it.
constexpr char kDigest[] = "0123456789abcdef0123456789abcdef";

// Pads the number in hex to 32 digits, so each n gives a distinct well-formed digest: 255 becomes
// thirty zeros and ff.
std::string digestN(int n) { return fmt::format("{:032x}", n); }

// The part of the lookup statement that names the digest, used as the key for scripting its
// answer.
std::string fetchOf(std::string_view serverDigest) { return fmt::format("WHERE DIGEST = '{}'", serverDigest); }

// Builds rows in the column order of the warm-up statement, digest first, since Warmup reads them
// by position.
mysql::Rows warmupRows(std::vector<std::pair<std::string, std::string>> rows) {
  mysql::Rows out{.columns = {"DIGEST", "MAX(DIGEST_TEXT)"}};
  for (auto& [d, text] : rows) out.rows.push_back({std::move(d), std::move(text)});
  return out;
}

// Looks for a part of a line, so a test need not spell out what the logger puts around the
// message.
bool hasLine(const testsupport::CapturedLog& log, std::string_view text) {
  for (const std::string& line : log.Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Provider is a provider over `db` with an uptime the test sets; notified digests are recorded.
struct Provider {
  // The warm-up answer is scripted here because Make already runs the warm-up; other answers can
  // be added between the two.
  explicit Provider(mysql::Rows warmup = {}) {
    db.Answer("GROUP BY DIGEST", std::move(warmup));
  }
  IdProvider& Make() {
    ids = NewQueryIDProvider({.db = db,
                              .prefix = "/*p*/ ",
                              .digestLock = digestLock,
                              .normaliser = digest::ProcessSettings(),
                              .notify =
                                  [this](uint64_t id, std::string_view digest) {
                                    // Called on the test's thread during the warm-up and on the
                                    // provider's task afterwards, hence the mutex.
                                    base::MutexLock lock(mu);
                                    notified.emplace_back(id, digest);
                                    return queries::QueueStatus::kQueued;
                                  },
                              .uptime = [this] { return uptime.load(); }});
    return *ids;
  }
  std::vector<std::pair<uint64_t, std::string>> Notified() {
    base::MutexLock lock(mu);
    return notified;
  }

  testsupport::FakeQuerier db;
  DigestLock digestLock;
  std::atomic<uint64_t> uptime = 0;
  base::Mutex mu;
  std::vector<std::pair<uint64_t, std::string>> notified GUARDED_BY(mu);
  // Declared last and so destroyed first: its destructor joins the task while the querier, lock,
  // uptime and mutex that the task uses still exist.
  std::unique_ptr<IdProvider> ids;
};

TEST(IdProviderTest, LooksEachDigestUpOnceAndOffersItsDigest) {
  Provider p;
  p.db.Answer(fetchOf(kDigest), testsupport::OneValue("SELECT * FROM orders WHERE id = 7"));
  IdProvider& ids = p.Make();
  const std::string digestText =
      digest::mysql::Digest(digest::ProcessSettings(), "SELECT * FROM orders WHERE id = 7").digest;

  // Sized before the threads start, so each thread writes its own element and none moves.
  std::vector<QueryID> got(8);
  std::vector<std::thread> callers;
  for (QueryID& q : got) callers.emplace_back([&] { q = ids.ID(kDigest); });
  for (std::thread& t : callers) t.join();

  for (const QueryID& q : got) {
    EXPECT_EQ(q.id, digest::QueryId(digestText));
    EXPECT_EQ(q.verb, "select");
    EXPECT_FALSE(q.sensitive);
  }
  // Holds for any interleaving: a caller either joins the pending node or finds the stored answer.
  EXPECT_EQ(p.db.Count("WHERE DIGEST ="), 1);
  EXPECT_THAT(p.db.Statements(),
              Contains(fmt::format("/*p*/ SELECT DIGEST_TEXT FROM performance_schema.events_statements_summary_by_digest "
                                   "WHERE DIGEST = '{}' LIMIT 1",
                                   kDigest)));
  EXPECT_THAT(p.Notified(), ElementsAre(Pair(digest::QueryId(digestText), digestText)));
}

TEST(IdProviderTest, MarksSensitiveTextsAndNeverPutsAMalformedDigestInAStatement) {
  Provider p;
  p.db.Answer(fetchOf(kDigest), testsupport::OneValue("SET PASSWORD FOR app = 'secret'"));
  IdProvider& ids = p.Make();

  EXPECT_TRUE(ids.ID(kDigest).sensitive);
  // Refused before a statement is built, yet handled like a lookup without a text: the caller is
  // woken with ID 0.
  EXPECT_EQ(ids.ID("0123456789abcdef' OR '1'='1' -- x").id, 0u);
  EXPECT_EQ(p.db.Count("OR '1'"), 0);
}

TEST(IdProviderTest, FailedLookupsAreRetriedAfterTenMinutesAndGivenUpAfterFour) {
  Provider p;
  p.db.Answer(fetchOf(kDigest), mysql::Rows{});  // the row is gone
  IdProvider& ids = p.Make();
  testsupport::CapturedLog log;

  // Each round is one lookup and one counted failure. The lookups fall at uptimes 0, 601, 1202 and
  // 1803; the last cleanup, at 2404, brings the count to 4.
  for (int failure = 1; failure <= 4; ++failure) {
    EXPECT_EQ(ids.ID(kDigest).id, 0u);
    EXPECT_EQ(ids.ID(kDigest).id, 0u);  // remembered: no second lookup
    EXPECT_EQ(p.db.Count("WHERE DIGEST ="), failure);
    ids.Cleanup();  // too recent to forget
    EXPECT_EQ(ids.Counts().failed, 1u);
    p.uptime += 601;
    // In the first round the cutoff is 601 - 600 = 1, and the failure from second 0 lies below it.
    ids.Cleanup();
    EXPECT_EQ(ids.Counts().failed, 0u);
  }
  // The digest is now in neither ready_ nor pending_; its count of 4 alone makes ID return at
  // once.
  EXPECT_EQ(ids.ID(kDigest).id, 0u);
  EXPECT_EQ(p.db.Count("WHERE DIGEST ="), 4);  // given up for good
  EXPECT_EQ(ids.Counts().permanent, 1u);
  // The first three rounds log this line: a count up to 3 is listed in failed_ but is not yet a
  // perma-error.
  EXPECT_TRUE(hasLine(log, "IDProvider discarded 0+1=1 items [0+1=1 -> 0+0=0]; 0 perma-errors [0 new]"));
  EXPECT_TRUE(hasLine(log, "IDProvider discarded 0+1=1 items [0+1=1 -> 0+0=0]; 1 perma-errors [1 new]"));
}

TEST(IdProviderTest, ATextThatDigestsToNothingIsNeverAskedAgain) {
  Provider p;
  p.db.Answer(fetchOf(kDigest), testsupport::OneValue("/* nothing but a comment */"));
  IdProvider& ids = p.Make();

  EXPECT_EQ(ids.ID(kDigest).id, 0u);
  // Far beyond the 600 s, yet there is nothing to expire: such a digest goes straight to failed_
  // with no entry in ready_.
  p.uptime += 10000;
  ids.Cleanup();
  EXPECT_EQ(ids.ID(kDigest).id, 0u);
  EXPECT_EQ(p.db.Count("WHERE DIGEST ="), 1);
  EXPECT_TRUE(p.Notified().empty());
}

TEST(IdProviderTest, WarmsUpFromTheTableAndForgetsUnusedEntriesOnlyInALargeMap) {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"short", "SELECT 1"},            // not a digest
      {digestN(999999), ""},            // no text
      {digestN(999998), "/* none */"},  // digests to nothing
  };
  for (int i = 0; i < 20000; ++i) rows.emplace_back(digestN(i), fmt::format("SELECT c{} FROM t", i));
  Provider p(warmupRows(std::move(rows)));
  // Captures before Make, since the warm-up logs its summary inside it.
  testsupport::CapturedLog log;
  IdProvider& ids = p.Make();

  // Of 3 + 20000 rows, the malformed digest and the empty text are not valid, leaving 20001. The
  // comment-only text is valid but given up, so 20000 nodes remain. The recorder always accepts,
  // so no sleep is used.
  EXPECT_TRUE(hasLine(log, "IdProvider warmup: 20003 rows fetched, 20001 valid, 20000 nodes, 100 unused sleeps, "
                           "0 unsent digests"));
  EXPECT_EQ(p.Notified().size(), 20000u);
  EXPECT_EQ(ids.ID(digestN(7)).verb, "select");
  EXPECT_EQ(p.db.Count("WHERE DIGEST ="), 0);  // known from the warm-up
  EXPECT_EQ(ids.Counts().permanent, 1u);

  // The map has exactly the 20000 entries that count as large, but the uptime must exceed 4200,
  // not equal it.
  p.uptime = 4200;  // not yet past the age limit
  ids.Cleanup();
  EXPECT_EQ(ids.Counts().valid, 20000u);
  // Entries last seen at 0 expire, as 0 + 4200 < 8401. Asking for number 7 moves its time to 8401,
  // which saves it.
  p.uptime = 8401;
  (void)ids.ID(digestN(7));  // asked for recently: kept
  ids.Cleanup();
  EXPECT_EQ(ids.Counts().valid, 1u);
  EXPECT_TRUE(hasLine(log, "IDProvider discarded 19999+0=19999 items [20000+0=20000 -> 1+0=1]; 1 perma-errors [0 new]"));
  // The entry is old enough, 8401 + 4200 = 12601 < 20000, but one entry is far from a large map.
  p.uptime = 20000;
  ids.Cleanup();  // a small map keeps even old entries
  EXPECT_EQ(ids.Counts().valid, 1u);
}

TEST(IdProviderTest, AFailedWarmupIsWarnedAndTheProviderServesAnyway) {
  testsupport::FakeQuerier db;
  db.Answer("GROUP BY DIGEST", base::Err(base::Error("Table 'performance_schema.x' doesn't exist")));
  db.Answer(fetchOf(kDigest), testsupport::OneValue("SELECT 1"));
  testsupport::CapturedLog log;
  DigestLock digestLock;
  std::unique_ptr<IdProvider> ids = NewQueryIDProvider(
      {.db = db, .prefix = "", .digestLock = digestLock, .normaliser = digest::ProcessSettings(), .uptime = [] {
         return uint64_t{0};
       }});

  // The counters are still zero because Warmup returns before reading a row; the later lookup
  // shows that the task was started all the same.
  EXPECT_TRUE(hasLine(log, "[WARN] IdProvider warmup: 0 rows fetched, 0 valid, 0 nodes. Error: Table"));
  EXPECT_EQ(ids->ID(kDigest).verb, "select");
  ids->Close();
  // The first call joined and reset the task, so this one finds nothing to join; the destructor
  // then closes once more.
  ids->Close();  // twice is harmless
}

}  // namespace
}  // namespace mysqlagent::perfschema
