/*
 * Runs the reader against a fake server and checks the events, gauges and window bounds of its
 * passes. Answers are registered by a piece of the statement, mostly the range clause, so the
 * bounds the reader asks for decide which rows it gets. The fixture's Run supplies a fixed number
 * of ticks and calls GetQueryMetrics directly; the events wait in buffered channels until the test
 * looks at them. The last test calls the starter with a server that lacks the long history.
 */
#include "bm-mysql-metrics/perfschemahistorylong/history_long.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mysql/error.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_querier.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"

namespace mysqlagent::perfschemahistorylong {
namespace {

using std::chrono::seconds;

constexpr uint32_t kNow = 1'700'000'000;
// 2^64 - 1, the reader's open upper bound as it appears in the statement.
constexpr std::string_view kMax = "18446744073709551615";

// Cells are text. The defaults make one valid row that took 90 ns (90000 ps) and ended at 100, and
// a test overrides only what it is about.
struct Exec {
  std::string timerStart = "10", timerEnd = "100", timerWait = "90000", lockTime = "5000",
              text = "SELECT c FROM t WHERE id = 1", schema = "shop", errNo = "0", warnings = "0", affected = "0",
              sent = "1", examined = "3", noIndex = "0", noGoodIndex = "0";
};

// The order has to match the SELECT list, as scanRow reads by position. An empty string becomes an
// empty cell, not NULL.
mysql::Rows execs(const std::vector<Exec>& list) {
  mysql::Rows rows{.columns = std::vector<std::string>(13, "c")};
  for (const Exec& e : list) {
    rows.rows.push_back({e.timerStart, e.timerEnd, e.timerWait, e.lockTime, e.text, e.schema, e.errNo, e.warnings,
                         e.affected, e.sent, e.examined, e.noIndex, e.noGoodIndex});
  }
  return rows;
}

// between is the range clause of a read of (lower, upper).
std::string between(std::string_view lower, std::string_view upper) {
  // The closing " AND" ends the number: without it, the clause for 0 to 100 would also be found in
  // one for 0 to 1000.
  return "TIMER_END BETWEEN " + std::string(lower) + " AND " + std::string(upper) + " AND";
}

class NoApi final : public queries::ApiClient {
 public:
  // Reports success for whatever it is given, so the digest queue needs no service.
  base::Status BulkCreate(const std::vector<api::Query>&) override { return {}; }
};

class HistoryLong : public ::testing::Test {
 protected:
  // The digest queue's sender ends with its ticks.
  ~HistoryLong() override {
    // Left to the default order, digests_ would be destroyed while its tick channel was still
    // open.
    digestTicks_.Close();
    digests_.reset();
  }

  // Run reads `ticks` ticks, one a second from kNow, and returns the telemetry samples sent.
  std::vector<telemetry::Sample> Run(int ticks) {
    // Filled and closed before the reader starts: its loop takes the queued ticks and then ends,
    // so no second thread is needed.
    task::Chan<task::TimePoint> tickChan(ticks);
    for (int i = 0; i < ticks; ++i) EXPECT_TRUE(tickChan.TrySend(task::TimePoint(seconds(kNow + i))));
    tickChan.Close();
    // Has more room than a run has ticks, as nobody receives until the reader returns.
    task::Chan<telemetry::Sample> samples(100);
    GetQueryMetrics({.db = db_,
                     .prefix = "/*M*/ ",
                     .normaliser = digest::ProcessSettings(),
                     .samples = samples,
                     .metricsEvents = metrics_,
                     .statsEvents = &stats_,
                     .ticks = tickChan,
                     .digests = digests_.get(),
                     .checkin = *state_,
                     .hostId = 9});
    std::vector<telemetry::Sample> out;
    while (std::optional<telemetry::Sample> s = samples.TryRecv()) out.push_back(std::move(*s));
    return out;
  }

  // Returns the value of one of the agent's own metrics and checks that it was written as a gauge.
  static double gauge(const telemetry::Sample& s, std::string_view suffix) {
    telemetry::Specimen sp = s.Get("agents.bm_mysql_metrics" + std::string(suffix));
    EXPECT_EQ(sp.Type, telemetry::kGauge) << suffix;
    return sp.Value;
  }

  bool Logged(std::string_view text) const {
    for (const std::string& l : log_.Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testsupport::CapturedLog log_{logging::kInfo};
  testsupport::FakeQuerier db_;
  // A send into a full metrics_ would block for good, since the test drains it only after Run; 64
  // is well above the rows used here.
  task::Chan<dbagent::EventPtr> metrics_{64}, stats_{64};
  checkin::Registry checkins_;
  task::Chan<task::TimePoint> digestTicks_{1};
  // Declared after checkins_ and digestTicks_, which it is built from, because members are
  // initialised in order of declaration.
  std::unique_ptr<queries::DigestQueue> digests_ =
      queries::NewDigestQueue(16, 100, 0, std::make_unique<NoApi>(), digestTicks_, nullptr, checkins_).value();
  std::shared_ptr<checkin::State> state_ = checkins_.StartWithTimeout("getQueryMetricsHL", checkin::Duration::zero());
};

TEST_F(HistoryLong, TheFirstPassQueuesDigestsThenNewRowsBecomeEventsAndAQuietTableIsTruncatedOnce) {
  // "SELECT " has 7 bytes, and 7 + 1014 is the lowest length that serverTruncated takes as cut.
  const std::string longText = "SELECT " + std::string(1014, 'x');  // 1021 bytes: the server may have cut it
  db_.Answer("TRUNCATE performance_schema.events_statements_history_long", mysql::Rows{});
  db_.AnswerOnce(between("0", kMax), execs({{.text = "select 1 from first_pass"}}));
  // The same window a second time, as the first pass emptied the table and lower stayed 0. The
  // largest TIMER_END, 300, comes first, so the next bound has to come from the maximum and not
  // from the last row. The empty TIMER_WAIT makes the last row fail to parse.
  db_.AnswerOnce(between("0", kMax),
                 execs({{.timerEnd = "300"},
                        {.timerEnd = "200", .timerWait = "1000000000000", .text = longText, .schema = "",
                         .errNo = "1146", .warnings = "2", .noIndex = "1", .noGoodIndex = "1"},
                        {.timerEnd = "250", .text = "/* only a comment */"},
                        {.timerEnd = "260", .text = "/*M*/ EXPLAIN format=json SELECT c FROM t WHERE id = 1"},
                        {.timerWait = "", .text = "select broken"}}));
  // 300 + 1 is the new lower bound.
  db_.Answer(between("301", kMax), execs({}));
  db_.Answer(between("0", kMax), execs({}));

  std::vector<telemetry::Sample> sent = Run(4);
  // The first pass: a digest queued, the table truncated, nothing sent.
  EXPECT_EQ(digests_->QueueQueryDigest(
                digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), "select 1 from first_pass").digest), 0,
                "", "x", std::nullopt),
            queries::QueueStatus::kKnown);
  // Four ticks give three samples, since the first pass sends none.
  ASSERT_EQ(sent.size(), 3u);

  EXPECT_EQ(sent[0].Timestamp, kNow + 1);
  // All five rows count here: the broken one, the bare comment and the agent's own statement as
  // well.
  EXPECT_EQ(gauge(sent[0], ".rds.row_count"), 5);
  EXPECT_EQ(gauge(sent[0], ".rds.row_parse_failed"), 1);
  EXPECT_EQ(gauge(sent[0], ".rds.text_truncated"), 1);
  EXPECT_EQ(gauge(sent[0], ".rds.text_blank"), 1);
  EXPECT_TRUE(sent[0].Has("agents.bm_mysql_metrics.rds.total_time_us"));
  EXPECT_TRUE(Logged("[WARN] GetQueryMetrics parse failed: "));

  std::vector<dbagent::EventPtr> events;
  while (auto e = metrics_.TryRecv()) events.push_back(*e);
  ASSERT_EQ(events.size(), 2u);  // not the agent's own EXPLAIN, nor is its digest queued
  EXPECT_EQ(stats_.Size(), 2u);
  const auto& plain = static_cast<const QueryEvent&>(*events[0]).fields();
  const digest::Output d = digest::mysql::Digest(digest::ProcessSettings(), "SELECT c FROM t WHERE id = 1");
  EXPECT_EQ(plain.queryId, digest::QueryId(d.digest));
  EXPECT_EQ(plain.digest, d.digest);
  EXPECT_EQ(plain.verb, "select");
  EXPECT_EQ(plain.database, "shop");
  const digest::Output own =
      digest::mysql::Digest(digest::ProcessSettings(), "EXPLAIN format=json SELECT c FROM t WHERE id = 1");
  // kQueued shows that the queue had not met this digest before this call.
  EXPECT_EQ(digests_->QueueQueryDigest(digest::QueryId(own.digest), 0, "", own.digest, std::nullopt),
            queries::QueueStatus::kQueued);
  // 90000 ps and, below, 5000 ps, each divided by 1000.
  EXPECT_EQ(plain.duration, std::chrono::nanoseconds(90));
  EXPECT_EQ(plain.lockTime, std::chrono::nanoseconds(5));
  EXPECT_EQ(plain.timestamp, task::TimePoint(seconds(kNow + 1)));
  EXPECT_EQ(plain.rowsSent, 1u);
  EXPECT_EQ(plain.rowsExamined, 3u);
  EXPECT_FALSE(plain.digestTrunc);
  EXPECT_EQ(events[0]->Error(), "");
  EXPECT_FALSE(events[0]->SlowQueryFlag());
  // 1000000000000 ps are 1000000000 ns, just one above the 999999999 that SlowQueryFlag compares
  // with.
  const QueryEvent& slow = static_cast<const QueryEvent&>(*events[1]);
  EXPECT_TRUE(slow.SlowQueryFlag());  // exactly one second
  EXPECT_EQ(slow.Error(), "1146");
  EXPECT_TRUE(slow.DigestIsTruncated());
  EXPECT_TRUE(slow.BadIndexFlag() && slow.NoIndexFlag());
  EXPECT_EQ(slow.Warnings(), 2u);
  EXPECT_EQ(slow.Text(), longText);

  // The next read starts above the largest TIMER_END; finding nothing there truncates the table
  // once, and a server that stays quiet changes nothing more.
  EXPECT_EQ(gauge(sent[1], ".rds.wrap_eof"), 1);
  // The window is already 0 to maximum, so another empty read has nothing to reset.
  EXPECT_FALSE(sent[2].Has("agents.bm_mysql_metrics.rds.wrap_eof"));
  // Once on the first pass and once at wrap_eof.
  EXPECT_EQ(db_.Count("TRUNCATE"), 2);
  EXPECT_TRUE(Logged("[INFO] events_statements_history_long reset/wrap G(301..18446744073709551615) "
                     "passMaxTimerEnd=0 rowCount=0"));
  // The last read found no rows, which is a warning and not an error.
  EXPECT_EQ(state_->Get(), "Warn");
}

TEST_F(HistoryLong, AFailedTruncateKeepsTheReaderAboveTheRowsItHasRead) {
  db_.Answer("TRUNCATE", base::Err(mysql::ServerError(1142, "42000", "DROP command denied")));
  // The refused truncation of the first pass moves lower to 100 + 1.
  db_.AnswerOnce(between("0", kMax), execs({{.timerEnd = "100"}}));
  db_.Answer(between("101", kMax), execs({}));  // eof: read what lies below the old bound next
  db_.Answer(between("0", "100"), execs({}));   // mid: then above it again
  std::vector<telemetry::Sample> sent = Run(4);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(gauge(sent[0], ".rds.wrap_eof"), 1);
  EXPECT_EQ(gauge(sent[1], ".rds.wrap_mid"), 1);
  // The four ticks read 0 to maximum, 101 to maximum, 0 to 100, and 101 to maximum again.
  EXPECT_EQ(db_.Count(between("101", kMax)), 2);
  EXPECT_EQ(db_.Count(between("0", "100")), 1);
  // Three refusals, reported once.
  EXPECT_EQ(std::ranges::count_if(log_.Lines(),
                                  [](const std::string& l) { return l.starts_with("[WARN] TRUNCATE P_S.history_long"); }),
            1);
}

TEST_F(HistoryLong, AFailedReadIsReportedAndChangesNothing) {
  db_.AnswerOnce(between("0", kMax), base::Err(mysql::ServerError(3024, "HY000", "maximum statement execution time")));
  db_.Answer(between("0", kMax), execs({}));
  db_.Answer("TRUNCATE", mysql::Rows{});
  // The first tick fails, the second becomes the first pass and sends nothing, and the third reads
  // the full window again.
  std::vector<telemetry::Sample> sent = Run(3);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(gauge(sent[0], ".rds.query_failed"), 1);
  // The failure gauge stands alone, as the reader goes on to the next tick before the others are
  // set.
  EXPECT_EQ(sent[0].GetNumMetrics(), 1u);
  EXPECT_FALSE(sent[1].Has("agents.bm_mysql_metrics.rds.query_failed"));  // the first pass came after it
  // rfind with position 0 can match only at the start, so this also checks that the marker comes
  // before the statement.
  EXPECT_EQ(db_.Statements().front().rfind("/*M*/ SELECT /*+ MAX_EXECUTION_TIME(3000) */ TIMER_START,", 0), 0u);
}

TEST(StartHistoryLong, WithoutTheLongHistoryNothingStartsAndTheReasonIsSent) {
  testsupport::CapturedLog log(logging::kInfo);
  testsupport::FakeQuerier db;
  // The long table is off and the short one is on, so the check does return a table name, only not
  // the one this method needs.
  db.Answer("NAME = 'events_statements_history_long'", testsupport::OneValue("NO"));
  db.Answer("NAME = 'events_statements_current'", testsupport::OneValue("YES"));
  db.Answer("NAME = 'events_statements_history'", testsupport::OneValue("YES"));  // the short one will not do
  options::Values v;
  v.host_id = 9;
  task::Chan<telemetry::Sample> samples(1);
  task::Chan<api::QuerySample> querySamples(1);
  // Room for two, so a second, unwanted event would be found by the last TryRecv.
  task::Chan<api::Event> events(2);
  checkin::Registry checkins;
  metricagent::Checkpoint alive;
  EXPECT_TRUE(StartMonitoringPerfSchemaHistoryLong({.source = {.db = db,
                                                               .prefix = "",
                                                               .normaliser = digest::ProcessSettings(),
                                                               .options = v,
                                                               .samples = samples,
                                                               .querySamples = querySamples,
                                                               .events = events,
                                                               .checkins = checkins},
                                                    .programName = "bm-mysql-metrics",
                                                    .alive = alive})
                  .empty());
  // The table name appears in double quotes, and the event and the log line carry the same text.
  const std::string text =
      "perf-schema-method=events_statements_history_long but P_S table isn't available "
      "(\"performance_schema.events_statements_history\")";
  std::optional<api::Event> e = events.TryRecv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "Query Metrics Unavailable");
  EXPECT_EQ(e->Level, "warn");
  EXPECT_EQ(e->Host, 9u);
  EXPECT_EQ(e->Message, text);
  EXPECT_FALSE(events.TryRecv());  // the capability check itself is quiet
  EXPECT_EQ(log.Lines().back(), "[WARN] " + text);
}

}  // namespace
}  // namespace mysqlagent::perfschemahistorylong
