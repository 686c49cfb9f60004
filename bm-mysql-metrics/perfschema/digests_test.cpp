// The digest-table reader over a fake digest table that filters by the threshold as the server
// does: what it derives and sends, how it reacts to regressions, the overflow row and errors.
#include "bm-mysql-metrics/perfschema/digests.h"

#include <algorithm>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bm-mysql-metrics/collectors/owned_context.h"
#include "platform/mysql/error.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_querier.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"

namespace mysqlagent::perfschema {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr ts::Ts kStart = 1'700'000'000;
constexpr char kDigestA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kDigestB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Row is one row of the fake digest table; every counter not given is 0.
struct Row {
  std::optional<std::string> schema = "shop";
  std::optional<std::string> digest = kDigestA;
  int64_t lastSeen = kStart;
  double count = 0;
  double timeUs = 0;
  double rowsSent = 0;
};

// Table answers the statements the reader sends: the digest rows from its snapshots in turn
// (one per read, the last again once they run out), filtered by the threshold the statement
// carries; everything else from `other`.
class Table final : public mysql::Querier {
 public:
  base::Result<mysql::Rows> Query(std::string_view sql) override {
    statements.emplace_back(sql);
    const size_t at = sql.find("LAST_SEEN >= '");
    if (at == std::string_view::npos) return other.Query(sql);
    if (!sql.starts_with("/*p*/ ")) return base::Err(base::Error("no marker comment"));
    if (rowsError && reads > 0) return base::Err(*rowsError);
    if (withoutSchema && sql.find("IFNULL(SCHEMA_NAME") != std::string_view::npos) {
      return base::Err(mysql::ServerError(1054, "42S22", "Unknown column 'SCHEMA_NAME'"));
    }
    const int64_t since = *ParseLastSeen(sql.substr(at + 14, 19));
    thresholds.push_back(since);
    const std::vector<Row>& snapshot = snapshots.at(std::min(reads++, snapshots.size() - 1));
    last = &snapshot;
    mysql::Rows rows;
    for (Row r : snapshot) {
      r.count -= emptiedAt[key(r)];
      if (r.lastSeen < since || r.count <= 0) continue;
      mysql::Row out{withoutSchema ? std::optional<std::string>("") : r.schema.value_or(""), r.digest,
                     FormatLastSeen(r.lastSeen)};
      for (int i = 0; i < 21; ++i) out.push_back("0");
      out[3] = fmt::format("{}", r.count);
      out[4] = fmt::format("{}", r.timeUs);
      out[9] = fmt::format("{}", r.rowsSent);
      rows.rows.push_back(std::move(out));
    }
    return rows;
  }
  base::Result<mysql::Row> QueryRow(std::string_view sql) override { return other.QueryRow(sql); }
  static std::string key(const Row& r) { return r.schema.value_or("NULL") + "/" + r.digest.value_or("NULL"); }
  base::Result<uint64_t> Exec(std::string_view sql) override {
    statements.emplace_back(sql);
    if (sql.find("TRUNCATE") != std::string_view::npos) {
      if (truncateError) return base::Err(*truncateError);
      ++truncations;
      for (const Row& r : *last) emptiedAt[key(r)] = r.count;
    }
    return 0;
  }

  std::vector<std::vector<Row>> snapshots;
  std::optional<base::Error> rowsError;  // every read after the probe fails with it
  std::optional<base::Error> truncateError;
  bool withoutSchema = false;
  int truncations = 0;  // each restarts the counts from those of the last read
  std::map<std::string, double> emptiedAt;
  const std::vector<Row>* last = nullptr;
  size_t reads = 0;
  std::vector<int64_t> thresholds;
  std::vector<std::string> statements;
  testsupport::FakeQuerier other;
};

// Ids answers from a fixed table of query IDs and counts the lookups.
class Ids final : public QueryIDProvider {
 public:
  QueryID ID(std::string_view serverDigest) override {
    ++lookups[std::string(serverDigest)];
    auto it = ids.find(std::string(serverDigest));
    return it == ids.end() ? QueryID{} : it->second;
  }
  void Close() override {}

  std::map<std::string, QueryID> ids{{kDigestA, {0xa1, "select", false}}, {kDigestB, {0xb2, "update", false}}};
  std::map<std::string, int> lookups;
};

// ReaderRun is one run of the reader over kStart, kStart + 1, ... (one tick per snapshot after the
// probe's, unless told otherwise).
struct ReaderRun {
  // Read runs the reader over `ticks` ticks; unless `closeTicks`, the tick queue stays open and
  // the reader must end by itself.
  void Read(size_t ticks, bool closeTicks = true) {
    task::Chan<task::TimePoint> tickChan(ticks);
    for (size_t i = 0; i < ticks; ++i) tickChan.TrySend(task::TimePoint(std::chrono::seconds(kStart + i)));
    if (closeTicks) tickChan.Close();
    const collectors::Context ctx = owned.On(table);
    GetQueryMetrics({.ctx = ctx,
                     .digestLock = digestLock,
                     .ids = ids,
                     .verbs = verbs,
                     .ticks = tickChan,
                     .checkin = *state,
                     .tags = &tags,
                     .sleepTime = sleepTime,
                     .truncate = truncate,
                     .othersTolerance = 0.5,
                     .trackPrepStmt = prepared,
                     .clock = &clock});
  }
  // Value is the metric `name` of the sample at `t`; nothing when absent.
  std::optional<double> Value(ts::Ts t, std::string_view name) {
    drain();
    for (const telemetry::Sample& s : sent) {
      if (s.Timestamp != t) continue;
      if (s.Has(name)) return s.Get(name).Value;
    }
    return std::nullopt;
  }
  std::vector<ts::Ts> Times() {
    drain();
    std::vector<ts::Ts> times;
    for (const telemetry::Sample& s : sent) times.push_back(s.Timestamp);
    return times;
  }
  std::vector<api::Event> Events() {
    std::vector<api::Event> all;
    while (auto e = owned.events.TryRecv()) all.push_back(std::move(*e));
    return all;
  }
  void drain() {
    while (auto s = owned.samples.TryRecv()) sent.push_back(std::move(*s));
  }

  Table table;
  DigestLock digestLock;
  Ids ids;
  VerbMap verbs;
  task::FakeClock clock;
  std::chrono::nanoseconds sleepTime = std::chrono::seconds(3);
  bool truncate = false;
  bool prepared = false;
  collectors::OwnedContext owned{{.prefix = "/*p*/ ", .samples = 500, .events = 100}};
  task::Chan<dbagent::QueryTag> tags{100};
  std::vector<telemetry::Sample> sent;
  checkin::Registry registry{clock};
  std::shared_ptr<checkin::State> state = registry.StartWithTimeout("getQueryMetricsPS", checkin::Duration::zero());
};

// Text is the log as one text; Count the lines that contain `text`.
std::string Text(const testsupport::CapturedLog& log) {
  std::string all;
  for (const std::string& line : log.Lines()) all += line + "\n";
  return all;
}
int Count(const testsupport::CapturedLog& log, std::string_view text) {
  return static_cast<int>(std::ranges::count_if(log.Lines(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

const std::string kQueryA = "host.queries.q." + digest::FormatQueryId(0xa1);
const std::string kQueryB = "host.queries.q." + digest::FormatQueryId(0xb2);

TEST(GetQueryMetricsTest, DerivesPerSecondRatesFromTheChangedRows) {
  ReaderRun run;
  run.table.snapshots = {
      {},                                                                      // the probe
      {{.lastSeen = kStart - 50, .count = 100, .timeUs = 1000}},               // t0: a baseline only
      {{.lastSeen = kStart + 1, .count = 110, .timeUs = 1500, .rowsSent = 4},  // t1: +10
       {.schema = "", .digest = kDigestB, .lastSeen = kStart + 1, .count = 7}},  // first seen: all of it
      {{.lastSeen = kStart + 1, .count = 110, .timeUs = 1500, .rowsSent = 4},  // t2: no change
       {.schema = "", .digest = kDigestB, .lastSeen = kStart + 2, .count = 9}},
  };
  run.Read(3);

  EXPECT_THAT(run.Times(), ElementsAre(kStart, kStart + 1, kStart + 2));
  EXPECT_EQ(run.Value(kStart, kQueryA + ".tput"), 0);  // nothing on the first tick
  EXPECT_EQ(run.Value(kStart + 1, kQueryA + ".tput"), 10);
  EXPECT_EQ(run.Value(kStart + 1, kQueryA + ".time_us"), 500);
  EXPECT_EQ(run.Value(kStart + 1, kQueryA + ".rows_sent.tput"), 4);
  EXPECT_EQ(run.Value(kStart + 1, kQueryA + ".lock_time_us"), std::nullopt);  // only when positive
  EXPECT_EQ(run.Value(kStart + 1, kQueryB + ".tput"), 7);
  EXPECT_EQ(run.Value(kStart + 1, kQueryB + ".time_us"), 1);  // counted but timeless
  EXPECT_EQ(run.Value(kStart + 1, "host.dbs.shop.tput"), 10);
  EXPECT_EQ(run.Value(kStart + 1, "host.dbs.null_database.tput"), 7);
  EXPECT_EQ(run.Value(kStart + 1, "host.verbs.select.tput"), 10);
  EXPECT_EQ(run.Value(kStart + 1, "host.verbs.update.tput"), 7);
  EXPECT_EQ(run.Value(kStart + 1, "host.totals.queries.tput"), 17);
  EXPECT_EQ(run.Value(kStart + 2, kQueryA + ".tput"), 0);
  EXPECT_EQ(run.Value(kStart + 2, kQueryB + ".tput"), 2);
  EXPECT_EQ(run.Value(kStart + 2, "agents.bm_mysql_metrics.queries.tracked_count"), 2);

  // Each digest is looked up once; the threshold follows the newest row, less a second.
  EXPECT_EQ(run.ids.lookups, (std::map<std::string, int>{{kDigestA, 1}, {kDigestB, 1}}));
  EXPECT_THAT(run.table.thresholds, ElementsAre(0, 1346367600, kStart - 51, kStart));
  EXPECT_THAT(run.table.statements, Not(Contains(HasSubstr("prepared_statements_instances"))));
  std::vector<dbagent::QueryTag> tags;
  while (auto t = run.tags.TryRecv()) tags.push_back(*t);
  EXPECT_THAT(tags, ElementsAre(dbagent::QueryTag{0xa1, "db", "shop"}, dbagent::QueryTag{0xb2, "db", "null_database"}));
  EXPECT_EQ(run.state->Get(), checkin::kOK);
}

TEST(GetQueryMetricsTest, ALowerCountIsARegressionReportedAsTheNewCount) {
  ReaderRun run;
  run.table.snapshots = {{},
                         {{.count = 500}},
                         {{.lastSeen = kStart + 1, .count = 520}},
                         {{.lastSeen = kStart + 2, .count = 3}}};  // evicted and re-created
  testsupport::CapturedLog log;
  run.Read(3);

  EXPECT_EQ(run.Value(kStart + 1, kQueryA + ".tput"), 20);
  EXPECT_EQ(run.Value(kStart + 1, "agents.bm_mysql_metrics.rds.regressions"), std::nullopt);
  EXPECT_EQ(run.Value(kStart + 2, kQueryA + ".tput"), 3);
  EXPECT_EQ(run.Value(kStart + 2, "agents.bm_mysql_metrics.rds.regressions"), 1);
  EXPECT_THAT(Text(log), HasSubstr(fmt::format("REG: digest={} schema=shop", kDigestA)));
  EXPECT_THAT(Text(log), HasSubstr("bmid=00000000000000a1 prev=520 new=3\n"));
}

TEST(GetQueryMetricsTest, IgnoresRowsThatDoNotDescribeAQuery) {
  ReaderRun run;
  run.ids.ids["cccccccccccccccccccccccccccccccc"] = {0xc3, "select", false};
  run.table.snapshots = {{},
                         {
                             {.digest = "abc", .count = 5},                                      // short digest
                             {.digest = std::string(33, 'a'), .count = 5},                       // neither 32 nor 64
                             {.digest = "gggggggggggggggggggggggggggggggg", .count = 5},         // not hexadecimal
                             {.digest = std::nullopt, .count = 5},                               // NULL with a schema
                             {.digest = "cccccccccccccccccccccccccccccccc", .count = 0},         // never ran
                             {.digest = "dddddddddddddddddddddddddddddddd", .count = 5},         // no query ID
                             {.schema = "", .digest = std::nullopt, .count = 40},                // the overflow row
                             {.count = 1},
                         },
                         {{.schema = "", .digest = std::nullopt, .lastSeen = kStart + 1, .count = 46},
                          {.lastSeen = kStart + 1, .count = 2}}};
  run.Read(2);

  EXPECT_EQ(run.Value(kStart + 1, kQueryA + ".tput"), 1);
  EXPECT_EQ(run.Value(kStart + 1, "host.queries.q.0000000000000000.tput"), std::nullopt);
  EXPECT_EQ(run.Value(kStart + 1, "host.dbs.unknown_database.tput"), 6);
  EXPECT_EQ(run.Value(kStart + 1, "host.totals.queries.tput"), 7);  // the overflow row counts
  EXPECT_EQ(run.Value(kStart + 1, "agents.bm_mysql_metrics.rds.others_ratio"), 6.0 / 7.0);
  EXPECT_EQ(run.ids.lookups.size(), 2u);  // kDigestA and the one without an ID
}

TEST(GetQueryMetricsTest, ServersWithoutSchemaColumnGetTheOldStatement) {
  ReaderRun run;
  run.table.withoutSchema = true;
  run.table.snapshots = {{}, {{.count = 1}}, {{.lastSeen = kStart + 1, .count = 4}}};
  testsupport::CapturedLog log;
  run.Read(2);

  EXPECT_THAT(Text(log), HasSubstr("GetQueryMetrics: using pre-5.6.9 query"));
  EXPECT_EQ(run.Value(kStart + 1, "host.dbs.null_database.tput"), 3);
}

TEST(GetQueryMetricsTest, AFailingReadCostsItsTickOnly) {
  ReaderRun run;
  run.table.snapshots = {{}, {{.count = 1}}};
  run.table.rowsError = mysql::ServerError(1142, "42000", "SELECT command denied");
  testsupport::CapturedLog log;
  run.Read(3);

  EXPECT_THAT(run.Times(), IsEmpty());
  EXPECT_EQ(run.table.reads, 1u);
  EXPECT_EQ(run.state->Get(), checkin::kError);
  // Reported once, not once per tick.
  EXPECT_EQ(Count(log, "PS metrics query failed: "), 1) << Text(log);
}

TEST(GetQueryMetricsTest, TheProbeGivesUpAfterTenFailures) {
  ReaderRun run;
  run.table.withoutSchema = true;
  run.table.snapshots = {{}};
  // The variant without schema fails as well: every probe fails.
  run.table.rowsError = mysql::ServerError(1146, "42S02", "Table doesn't exist");
  run.table.reads = 1;
  std::thread advance([&] {
    for (int i = 0; i < 9; ++i) {
      ASSERT_TRUE(run.clock.WaitForSleepers(1, std::chrono::seconds(10)));
      run.clock.Advance(std::chrono::seconds(30));
    }
  });
  testsupport::CapturedLog log;
  run.Read(5, /*closeTicks=*/false);
  advance.join();

  EXPECT_EQ(Count(log, "GetQueryMetrics error: "), 10);
  EXPECT_THAT(run.Times(), IsEmpty());
}

TEST(GetQueryMetricsTest, TheProbesBackOffEndsWithTheTicks) {
  ReaderRun run;
  run.table.withoutSchema = true;
  run.table.snapshots = {{}};
  run.table.rowsError = mysql::ServerError(1146, "42S02", "Table doesn't exist");
  run.table.reads = 1;
  testsupport::CapturedLog log;
  run.Read(3);  // closed ticks: no 30-second wait
  EXPECT_EQ(Count(log, "GetQueryMetrics error: "), 1);
}

// SlowTable takes 900 ms of the fake clock for every read.
class SlowTable final : public mysql::Querier {
 public:
  SlowTable(Table& table, task::FakeClock& clock) : table_(table), clock_(clock) {}
  base::Result<mysql::Rows> Query(std::string_view sql) override {
    clock_.Advance(std::chrono::milliseconds(900));
    return table_.Query(sql);
  }
  base::Result<mysql::Row> QueryRow(std::string_view sql) override { return table_.QueryRow(sql); }
  base::Result<uint64_t> Exec(std::string_view sql) override { return table_.Exec(sql); }

 private:
  Table& table_;
  task::FakeClock& clock_;
};

TEST(GetQueryMetricsTest, SlowReadsBackOffForTheSleepTime) {
  ReaderRun run;
  run.table.snapshots = {{}, {{.count = 1}}};
  SlowTable slow(run.table, run.clock);
  task::Chan<task::TimePoint> ticks(30);
  for (int i = 0; i < 30; ++i) ticks.TrySend(task::TimePoint(std::chrono::seconds(kStart + i)));
  ticks.Close();
  const collectors::Context ctx = run.owned.On(slow);
  testsupport::CapturedLog log;
  GetQueryMetrics({.ctx = ctx,
                   .digestLock = run.digestLock,
                   .ids = run.ids,
                   .verbs = run.verbs,
                   .ticks = ticks,
                   .checkin = *run.state,
                   .sleepTime = std::chrono::seconds(3),
                   .clock = &run.clock});

  // The average warms up on 10 reads and passes 800 ms on the 11th: 3 ticks are skipped. Reset
  // to 0, it then climbs back slowly.
  EXPECT_EQ(Count(log, "temporarily disabling PERFORMANCE_SCHEMA: runtime = 900.000ms"), 1) << Text(log);
  EXPECT_EQ(run.table.reads, 1u + 30 - 3);
  EXPECT_THAT(run.Times(), Not(Contains(kStart + 11)));
  EXPECT_THAT(run.Times(), Contains(kStart + 14));
}

// OverflowRun has a table whose overflow row catches 90% of 100 statements a second.
struct OverflowRun : ReaderRun {
  explicit OverflowRun(size_t ticks) {
    table.snapshots.push_back({});
    for (size_t i = 0; i <= ticks; ++i) {
      const int64_t t = kStart + static_cast<int64_t>(i);
      table.snapshots.push_back({{.schema = "", .digest = std::nullopt, .lastSeen = t, .count = 90.0 * (i + 1)},
                                 {.lastSeen = t, .count = 10.0 * (i + 1)}});
    }
  }
  int EventsOf(std::string_view type) {
    return static_cast<int>(std::ranges::count_if(Events(), [&](const api::Event& e) { return e.Type == type; }));
  }
};

TEST(GetQueryMetricsTest, AFullTableIsReportedOnceAfterAMinute) {
  OverflowRun run(130);
  run.Read(130);
  const std::vector<api::Event> events = run.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "PERFORMANCE_SCHEMA configuration");
  EXPECT_EQ(events[0].Message,
            "Default row catching about 90% of all queries. Consider increasing value of "
            "performance_schema_digests_size.");
  EXPECT_EQ(run.table.truncations, 0);
}

TEST(GetQueryMetricsTest, AFullTableIsTruncatedWhenAllowedAndTheReaderStartsAfresh) {
  OverflowRun run(70);
  run.truncate = true;
  run.Read(70);

  EXPECT_EQ(run.table.truncations, 1);
  EXPECT_EQ(run.EventsOf("PERFORMANCE_SCHEMA configuration"), 0);
  EXPECT_EQ(run.Value(kStart + 59, "agents.bm_mysql_metrics.rds.events_truncated"), std::nullopt);
  EXPECT_EQ(run.Value(kStart + 60, "agents.bm_mysql_metrics.rds.events_truncated"), 1);
  EXPECT_EQ(run.Value(kStart + 60, "agents.bm_mysql_metrics.queries.tracked_count"), 0);  // rebuilt empty
  // The emptied table counts from 0 again: fresh derivers report all of it, and the digest is
  // asked for again.
  EXPECT_EQ(run.Value(kStart + 61, kQueryA + ".tput"), 10);
  EXPECT_EQ(run.Value(kStart + 61, "host.totals.queries.tput"), 100);
  EXPECT_EQ(run.Value(kStart + 61, "agents.bm_mysql_metrics.rds.regressions"), std::nullopt);
  EXPECT_EQ(run.ids.lookups[kDigestA], 2);
  EXPECT_THAT(run.table.statements, Contains("/*p*/ TRUNCATE performance_schema.events_statements_summary_by_digest"));
}

TEST(GetQueryMetricsTest, ARefusedTruncateIsReportedOnceAsMissingPrivilege) {
  OverflowRun run(200);
  run.truncate = true;
  run.table.truncateError = mysql::ServerError(1142, "42000", "DROP command denied");
  run.Read(200);

  const std::vector<api::Event> events = run.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "MySQL User Lacks Privileges");
  EXPECT_THAT(events[0].Message, HasSubstr("90% of all queries. Consider increasing value of "
                                           "performance_schema_digests_size. TRUNCATE "
                                           "P_S.events_statements_summary_by_digest failed, disabling feature: "));
  EXPECT_THAT(events[0].Message, HasSubstr("DROP command denied"));
  EXPECT_EQ(std::ranges::count_if(run.table.statements, [](auto& s) { return s.find("TRUNCATE") != s.npos; }), 1);
}

TEST(GetQueryMetricsTest, PreparedStatementsAddToTheirQueryAndVerb) {
  ReaderRun run;
  run.prepared = true;
  run.table.snapshots = {{}, {{.count = 1}}, {{.lastSeen = kStart + 1, .count = 1}}, {{.lastSeen = kStart + 1, .count = 1}}};
  const auto prepRow = [](std::string instance, std::string text, std::string count) {
    mysql::Row row{std::move(instance), std::move(text), std::move(count)};
    for (int i = 0; i < 20; ++i) row.push_back("0");
    return row;
  };
  // The first answer wins: the fake gives the same rows every time, so the first reading is
  // the baseline and the second has no change. A statement that is not one is skipped.
  run.table.other.Answer("prepared_statements_instances",
                         mysql::Rows{.columns = {}, .rows = {prepRow("140", "SELECT * FROM t WHERE id = ?", "6"),
                                                             prepRow("141", "   ", "9")}});
  run.Read(3);

  const uint64_t id =
      digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), "SELECT * FROM t WHERE id = ?").digest);
  const std::string name = "host.queries.q." + digest::FormatQueryId(id) + ".tput";
  EXPECT_EQ(run.Value(kStart + 1, name), 0);  // first sight: no rate
  EXPECT_EQ(run.Value(kStart + 2, name), 0);
  EXPECT_EQ(run.Value(kStart + 2, "agents.bm_mysql_metrics.queries.tracked_count"), 2);
  EXPECT_EQ(run.state->Get(), checkin::kOK);
}

// A truncation of the digest table empties the verb map: a known prepared statement is then
// skipped until its verb is known again, but keeps its query ID and its rate, which covers the
// skipped second too.
TEST(GetQueryMetricsTest, APreparedStatementWithoutVerbKeepsItsRate) {
  ReaderRun run;
  run.prepared = true;
  run.truncate = true;
  const std::string text = "SELECT * FROM t WHERE id = ?";
  const uint64_t id = digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), text).digest);
  run.ids.ids[kDigestB] = {id, "select", false};
  // Each second a query and a hundred in the overflow row, which is truncated after a minute
  // (second 60); at second 62 the statement's verb comes back with its digest row.
  constexpr int kTruncatedAt = 60, kSeconds = 63;
  run.table.snapshots.push_back({});  // the probe
  for (int t = 0; t < kSeconds; ++t) {
    std::vector<Row> snapshot = {
        {.lastSeen = kStart + t, .count = double(t + 1)},
        {.schema = std::nullopt, .digest = std::nullopt, .lastSeen = kStart + t, .count = 100.0 * (t + 1)}};
    if (t == kTruncatedAt + 2) snapshot.push_back({.digest = kDigestB, .lastSeen = kStart + t, .count = 1});
    run.table.snapshots.push_back(std::move(snapshot));
    mysql::Row row{"140", text, std::to_string(2 * t)};
    for (int i = 0; i < 20; ++i) row.push_back("0");
    run.table.other.AnswerOnce("prepared_statements_instances", mysql::Rows{.columns = {}, .rows = {row}});
  }
  run.Read(kSeconds);

  const std::string name = "host.queries.q." + digest::FormatQueryId(id) + ".tput";
  ASSERT_EQ(run.table.truncations, 1);
  EXPECT_EQ(run.Value(kStart + kTruncatedAt, name), 2);
  EXPECT_EQ(run.Value(kStart + kTruncatedAt + 1, name), std::nullopt) << "no verb: skipped";
  EXPECT_EQ(run.Value(kStart + kTruncatedAt + 2, name), 1 + 2) << "the digest row's first sight, and 4 in 2 s";
}

TEST(PerfSchemaDigestsEnabledTest, ChecksTheConsumerAndTheTable) {
  const mysql::Rows yes = testsupport::OneValue("YES");
  const mysql::Rows no = testsupport::OneValue("NO");
  const base::Error denied = mysql::ServerError(1142, "42000", "SELECT command denied");
  struct Case {
    std::string name;
    base::Result<mysql::Rows> consumer;
    base::Result<mysql::Rows> table;
    bool force;
    std::string reason;  // empty: enabled
  };
  const std::vector<Case> cases = {
      {"on, readable", yes, yes, false, ""},
      {"no consumer row", mysql::Rows{}, yes, false, "statements_digest consumer not available"},
      {"consumer unreadable", base::Err(denied), yes, false, "Error reading statements_digest status: "},
      {"off", no, yes, false, "statements_digest consumer not enabled"},
      {"off, forcing does not take", no, yes, true, "statements_digest consumer not enabled"},
      {"on, table unreadable", yes, base::Err(denied),
       false, "mysql_upgrade needed? Error reading P_S.events_statements_summary_by_digest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeQuerier db;
    db.Answer("WHERE NAME = 'statements_digest'", c.consumer);
    db.Answer("SELECT 'YES' FROM", c.table);
    db.Answer("UPDATE performance_schema.setup_consumers", mysql::Rows{});
    collectors::OwnedContext owned({.prefix = "/*p*/ ", .hostId = 0, .samples = 1, .events = 5});
    const collectors::Context ctx = owned.On(db);
    features::Registry features;
    features::Feature& feature = *features.Register("Query Metrics", "Off-host query metrics");
    testsupport::CapturedLog log;

    EXPECT_EQ(PerfSchemaDigestsEnabled(ctx, c.force, &feature), c.reason.empty());
    EXPECT_EQ(db.Count("UPDATE performance_schema.setup_consumers SET enabled='YES' WHERE name='statements_digest'"),
              c.force ? 1 : 0);
    if (c.force) {
      EXPECT_THAT(Text(log), HasSubstr("digest consumer already enabled"));
    }
    std::optional<api::Event> event = owned.events.TryRecv();
    if (c.reason.empty()) {
      EXPECT_FALSE(event);
      continue;
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Type, "Query Metrics Unavailable");
    EXPECT_THAT(event->Message, ::testing::StartsWith(c.reason));
    EXPECT_EQ(feature.Get().state, features::ServiceState::kSetupRequired);
  }
}

TEST(LastSeenTest, ReadsAndWritesTimesOfDay) {
  EXPECT_EQ(ParseLastSeen("2023-11-14 22:13:20"), 1'700'000'000);
  EXPECT_EQ(ParseLastSeen("2023-11-14 22:13:20.123456"), 1'700'000'000);
  EXPECT_EQ(ParseLastSeen("2023-02-30 00:00:00"), std::nullopt);
  EXPECT_EQ(ParseLastSeen("yesterday"), std::nullopt);
  EXPECT_EQ(FormatLastSeen(1'700'000'000), "2023-11-14 22:13:20");
  EXPECT_EQ(FormatLastSeen(0), "1970-01-01 00:00:00");
}

}  // namespace
}  // namespace mysqlagent::perfschema
