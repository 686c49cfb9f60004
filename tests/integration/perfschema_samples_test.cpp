// The statement-sample reader on the private server: the capability check switches the
// history consumers on, and a known statement run between two reads becomes one sample with its
// text, under the query ID the normaliser gives that text.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bm-mysql-metrics/perfschema/samples.h"
#include "bm-mysql-metrics/perfschema/samples_enabled.h"
#include "tests/integration/private_mariadb.h"
#include "tests/integration/test_pool.h"
#include "tests/support/captured_log.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"

namespace {

using namespace mysqlagent::perfschema;

// Marks the reader's own statements. The first test looks for "bmopts" in each sample's text to
// check that they are left out. The trailing space separates the comment from the SQL that
// follows.
constexpr const char* kPrefix = "/*bmopts=sampleexplain*/ ";

// TextProvider looks a server digest's text up in the history and normalises it, as the
// digest reader's provider does from its own table.
class TextProvider final : public QueryIDProvider {
 public:
  // Only a reference is kept, so the pool must outlive the provider; both tests declare it first.
  explicit TextProvider(mysql::Pool& db) : db_(db) {}
  QueryID ID(std::string_view serverDigest) override {
    // The digest is placed between quotes in the SQL below, so only lower-case hex digits get
    // through. Anything else, including an empty digest, gives a default QueryID without asking
    // the server.
    if (serverDigest.empty() || serverDigest.find_first_not_of("0123456789abcdef") != std::string_view::npos) return {};
    // Many rows can share a digest, but their texts differ only in parts the normaliser drops,
    // such as literals, so whichever row LIMIT 1 picks leads to the same ID.
    auto row = db_.QueryRow(std::string(kPrefix) +
                            "SELECT SQL_TEXT FROM performance_schema.events_statements_history_long WHERE DIGEST = '" +
                            std::string(serverDigest) + "' LIMIT 1");
    // Covers a failed query, a digest no longer in the history and a row whose SQL_TEXT is NULL;
    // each gives a default QueryID.
    if (!row || !(*row)[0]) return {};
    digest::Output out = digest::mysql::Digest(digest::ProcessSettings(), *(*row)[0]);
    return {.id = digest::QueryId(out.digest), .verb = out.verb};
  }
  void Close() override {}

 private:
  mysql::Pool& db_;
};

TEST(PerfSchemaSamples, AStatementBetweenTwoReadsBecomesItsSample) {
  testsupport::CapturedLog log(logging::kWarn);
  std::shared_ptr<mysql::Pool> db = testdb::PoolOn(*testdb::PrivateMariaDB::Shared());
  ASSERT_TRUE(db);
  // Starts with both consumers off, so the check below has to switch them on itself, which `force`
  // allows.
  testdb::Exec(*db, "UPDATE performance_schema.setup_consumers SET enabled='NO' WHERE name IN "
                    "('events_statements_current','events_statements_history_long')");
  task::Chan<api::Event> events(10);
  const std::string table =
      PerfSchemaSamplesEnabled({.db = *db, .prefix = kPrefix, .force = true, .events = &events});
  // It has to be the long history, since TextProvider looks its texts up in that table.
  ASSERT_EQ(table, kHistoryLongTable) << ::testing::PrintToString(log.Lines());

  options::Values v;
  v.sample_interval = 1e9;
  v.sample_min_family_time = 0;
  base::Result<filter::FilterChain> chain = SampleChainFrom(v, digest::ProcessSettings(), nullptr);
  ASSERT_TRUE(chain) << chain.error().Message();
  TextProvider provider(*db);
  // The test sends the ticks by hand instead of using a ticker, which lets it place the known
  // statement exactly between two reads.
  task::Chan<task::TimePoint> ticks(1);
  task::Chan<telemetry::Sample> samples(10);
  // Drained only after the reader has ended, so the buffer must have room for everything both
  // reads find.
  task::Chan<api::QuerySample> querySamples(64);
  checkin::Registry checkins;
  std::shared_ptr<checkin::State> state = checkins.StartWithTimeout("GetSamplesPS", checkin::Duration::zero());
  DigestLock digestLock;
  mysqlagent::util::ThreadOrigins origins{[] { return uint64_t{0}; }};
  // The task works on the locals above by reference, so they must stay alive until it is joined.
  task::Task reader = task::Go("GetSamplesPS", [&] {
    GetSamples({.db = *db,
                .prefix = kPrefix,
                .digestLock = digestLock,
                .origins = origins,
                .table = table,
                .ticks = ticks,
                .samples = samples,
                .querySamples = querySamples,
                .chain = *chain,
                .provider = provider,
                .tracked = [](uint64_t) { return true; },
                .checkin = *state,
                .hostId = 3});
  });
  // Sends one tick and waits for the telemetry sample that answers it. This handshake keeps the
  // order strict: the first read is over before the known statement runs, and the second before
  // the channel is closed.
  auto tick = [&] {
    ASSERT_TRUE(ticks.Send(std::chrono::system_clock::now()));
    ASSERT_TRUE(samples.Recv());  // the read is done
  };

  tick();  // the starting point
  const std::string known = "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = 'bm_samples_1'";
  ASSERT_TRUE(db->Query(known));
  tick();
  // Closing the channel ends the reader. After the join nothing more is sent, so an empty
  // querySamples below means the end and not a pause.
  ticks.Close();
  reader.Join();

  // Computed from the statement's text with the same normaliser TextProvider uses. The server's
  // own digest is a different hash and would not match.
  const uint64_t id = digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), known).digest);
  std::optional<api::QuerySample> mine;
  // Goes through all samples rather than stopping at the match, so that the check for the prefix
  // covers each of them.
  while (std::optional<api::QuerySample> s = querySamples.TryRecv()) {
    EXPECT_EQ(s->Text.find("bmopts"), std::string::npos) << s->Text;  // never the agent's own
    if (s->Query == id) mine = s;
  }
  ASSERT_TRUE(mine) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(mine->Text, known);
  EXPECT_EQ(mine->Database, "null_database");
  EXPECT_EQ(mine->Host, 3u);
  EXPECT_FALSE(mine->Truncated);
  EXPECT_GT(mine->Latency, 0);
  // Both times are in seconds, and the tolerance of 5 allows for the time the test takes.
  // Converting to double first keeps a small negative difference from wrapping around.
  EXPECT_NEAR(double(mine->Ts), double(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()),
              5);
  EXPECT_EQ(state->Get(), "OK");
}

// The starter the digest-table method calls: the task it starts delivers samples each second
// and ends with its ticker.
TEST(PerfSchemaSamples, TheStartedTaskSamplesEverySecondAndEndsWithItsTicker) {
  testsupport::CapturedLog log(logging::kWarn);
  std::shared_ptr<mysql::Pool> db = testdb::PoolOn(*testdb::PrivateMariaDB::Shared());
  ASSERT_TRUE(db);
  options::Values v;
  v.host_id = 4;
  v.sample_interval = 1e9;
  v.sample_min_family_time = 0;
  TextProvider provider(*db);
  std::shared_ptr<polytick::Ticker> oneSec = polytick::New(std::chrono::seconds(1), task::Duration::zero());
  task::Chan<telemetry::Sample> samples(100);
  task::Chan<api::QuerySample> querySamples(64);
  task::Chan<api::Event> events(10);
  DigestLock digestLock;
  mysqlagent::util::ThreadOrigins origins{[] { return uint64_t{0}; }};
  checkin::Registry checkins;
  // Unlike the first test, this leaves the consumer check and the reader's set-up to StartSamples.
  // An empty result means that no task runs, and the captured warnings should then say why.
  std::optional<task::Task> t = StartSamples({.source = {.db = *db,
                                                         .prefix = kPrefix,
                                                         .normaliser = digest::ProcessSettings(),
                                                         .options = v,
                                                         .forceSamples = true,
                                                         .oneSec = oneSec,
                                                         .samples = samples,
                                                         .querySamples = querySamples,
                                                         .events = events,
                                                         .checkins = checkins},
                                              .digestLock = digestLock,
                                              .origins = origins,
                                              .provider = [&]() -> QueryIDProvider& { return provider; },
                                              .tracked = [](uint64_t) { return true; }});
  ASSERT_TRUE(t) << ::testing::PrintToString(log.Lines());
  ASSERT_TRUE(samples.Recv());  // the starting point is set
  // Differs from the first test's statement only in a literal, so both have the same query ID. The
  // comparison of texts below tells them apart, and the first one must count as older than the
  // starting point.
  const std::string known = "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = 'bm_samples_2'";
  ASSERT_TRUE(db->Query(known));
  const uint64_t id = digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), known).digest);
  std::optional<api::QuerySample> mine;
  // The statement need not show up in the very next read, so up to five are awaited, about one
  // second apart. Testing `mine` before Recv avoids waiting for another tick once the sample is
  // found.
  for (int i = 0; i < 5 && !mine && samples.Recv(); ++i) {
    while (std::optional<api::QuerySample> s = querySamples.TryRecv()) {
      if (s->Query == id) mine = s;
    }
  }
  // Join waits for the task to end, and stopping the ticker is what ends it, so the order matters.
  // Both come before the next ASSERT, which could otherwise leave the test while the task still
  // used its locals.
  oneSec->Stop();
  t->Join();
  ASSERT_TRUE(mine) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(mine->Text, known);
  EXPECT_EQ(mine->Host, 4u);
}

}  // namespace
