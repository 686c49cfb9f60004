// The table-size and row collectors against real servers: a pass over 10,000 tables in 50
// schemas, the time-abort, names that are hostile as SQL under either sql_mode, a metadata lock
// that must delay only the size collector, and the user-statistics row counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/open_tables.h"
#include "bm-mysql-metrics/collectors/owned_context.h"
#include "bm-mysql-metrics/collectors/row_metrics.h"
#include "bm-mysql-metrics/collectors/sources.h"
#include "bm-mysql-metrics/collectors/status_task.h"
#include "bm-mysql-metrics/collectors/table_sizes.h"
#include "bm-mysql-metrics/util/objects.h"
#include "platform/mysql/pool.h"
#include "tests/integration/private_mariadb.h"
#include "tests/integration/test_pool.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/task/task.h"

namespace mysqlagent::collectors {
namespace {

using testdb::Exec;
using testdb::PoolOn;

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr std::string_view kPrefix = "/*bmopts-sampleexplain*/ ";
constexpr uint64_t kHost = 42;

// Returns -1 when the query fails or finds nothing, and 0 for a NULL value. The name is used as a
// LIKE pattern, where an underscore matches any one character, and only the first row is read. The
// counters are global, so they cover the statements of all sessions.
double Status(mysql::Pool& db, std::string_view name) {
  auto row = db.QueryRow("SHOW GLOBAL STATUS LIKE '" + std::string(name) + "'");
  return row ? std::stod(row->at(1).value_or("0")) : -1;
}

class SizeCollector : public ::testing::Test {
 protected:
  // Run runs the collector as `task` describes it over `db`, ticking until it publishes a pass
  // or ends. It returns the published sample, if any, and the ticks it took.
  std::pair<std::optional<telemetry::Sample>, int> Run(mysql::Pool& db, SizeOptions options, int maxTicks = 2000) {
    // A run before may have left re-sent samples behind; they are not this run's.
    while (owned_.samples.TryRecv()) {
    }
    const Context ctx = owned_.On(db);
    task::Chan<task::TimePoint> ticks(1);
    auto state = registry_.StartWithTimeout("getSizeMetrics", {});
    std::atomic<bool> ended = false;
    task::Task collector = task::Go("getSizeMetrics", [&] {
      GetSizeMetrics({.ctx = ctx, .ticks = ticks, .checkin = *state, .options = options});
      ended = true;
    });
    task::TimePoint t = task::TimePoint(seconds(1'700'000'000));
    std::optional<telemetry::Sample> published;
    int n = 0;
    while (n < maxTicks && !ended && !published) {
      if (ticks.TrySend(t)) {
        t += seconds(1);
        ++n;
      } else {
        std::this_thread::sleep_for(milliseconds(1));
      }
      published = owned_.samples.TryRecv();
    }
    ticks.Close();
    collector.Join();
    state_ = state->Get();
    if (!published) published = owned_.samples.TryRecv();
    return {published, n};
  }

  checkin::Registry registry_;
  OwnedContext owned_{{.prefix = kPrefix, .hostId = kHost}};
  std::string state_;
};

// Names publishes under `family` ("host.tables." or "host.dbs.").
std::set<std::string> Names(const telemetry::Sample& sample, std::string_view family) {
  // Cuts the metric off at the last dot: with the family "host.tables.",
  // "host.tables.t199.row_count" becomes "t199". The set folds the several metrics of one table
  // into one name.
  std::set<std::string> out;
  for (const auto& [name, specimen] : sample.GetAll()) {
    if (!name.starts_with(family)) continue;
    std::string rest = name.substr(family.size());
    out.insert(rest.substr(0, rest.rfind('.')));
  }
  return out;
}

TEST_F(SizeCollector, PassOverTenThousandTablesPublishesTheTopAndOther) {
  std::shared_ptr<mysql::Pool> db = PoolOn(testdb::PrivateMariaDB::ManyTables());
  ASSERT_TRUE(db);
  // One table holds rows, so it leads by row count.
  Exec(*db,
       "INSERT IGNORE INTO bm_many_49.t199 WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
       "WHERE i < 3000) SELECT i FROM n");
  Exec(*db, "ANALYZE TABLE bm_many_49.t199");
  ASSERT_TRUE(SizeMetricsAvailable(owned_.On(*db), false));

  auto [sample, _] =
      Run(*db, {.excluded = ExcludedSchemas(""), .topTables = 5, .topSchemas = 3, .digestNumbers = false});
  ASSERT_TRUE(sample);
  // A tick per schema for the list, then 4 batches of 50 tables per schema: published on the
  // 250th tick.
  EXPECT_EQ(sample->Timestamp, 1'700'000'000u + 50 + 50 * 4 - 1);
  EXPECT_EQ(state_, "OK");
  const std::set<std::string> tables = Names(*sample, "host.tables.");
  EXPECT_TRUE(tables.contains("t199"));
  EXPECT_TRUE(tables.contains("other"));
  EXPECT_LE(tables.size(), 4u * 5 + 1);
  EXPECT_GE(sample->Get("host.tables.t199.row_count").Value, 1000);
  EXPECT_EQ(sample->Get("host.tables.t199.total_length").Value,
            sample->Get("host.tables.t199.data_length").Value + sample->Get("host.tables.t199.index_length").Value);
  EXPECT_TRUE(Names(*sample, "host.dbs.").contains("bm_many_49"));
  EXPECT_TRUE(Names(*sample, "host.dbs.").contains("other"));
  // Every table is counted once: the schemas' data adds up to the tables'.
  double tablesData = 0, schemasData = 0;
  for (const auto& [name, s] : sample->GetAll()) {
    if (!name.ends_with(".data_length")) continue;
    (name.starts_with("host.tables.") ? tablesData : schemasData) += s.Value;
  }
  EXPECT_EQ(tablesData, schemasData);
}

TEST_F(SizeCollector, SlowReadsOnAverageAbortTheCollector) {
  std::shared_ptr<mysql::Pool> db = PoolOn(testdb::PrivateMariaDB::ManyTables());
  ASSERT_TRUE(db);
  auto [sample, ticks] = Run(*db, {.excluded = ExcludedSchemas(""), .automatic = false, .timeAbort = milliseconds(1)});
  EXPECT_FALSE(sample);
  EXPECT_LT(ticks, 250);  // ended before its first pass
  auto event = owned_.events.TryRecv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Type, "Size Metrics Aborted");
  // The message gives the reads' average run time: beyond the 1 ms limit, far below 10 s here.
  std::smatch lasting;
  ASSERT_TRUE(
      std::regex_match(event->Message, lasting,
                       std::regex("Poll time exceeded, lasting ([0-9.]+)(ms|s)\\. Disabling table size metrics")))
      << event->Message;
  const double seconds = std::stod(lasting[1]) * (lasting[2] == "ms" ? 1e-3 : 1);
  EXPECT_GT(seconds, 0.001);
  EXPECT_LT(seconds, 10);
  EXPECT_EQ(state_, "Error");
}

// Names that break naive quoting: a backquote, a quote, a backslash and a semicolon.
constexpr std::string_view kHostileSchema = "bm`q'b\\s;";
// In C++ the doubled backslash is a single one, so the name reads t`'\;x. Both constants must
// spell the names that the CREATE statements below produce.
constexpr std::string_view kHostileTable = "t`'\\;x";

TEST_F(SizeCollector, HostileNamesAreReadUnderEitherSqlMode) {
  testdb::PrivateMariaDB& server = *testdb::PrivateMariaDB::Shared();
  std::shared_ptr<mysql::Pool> admin = PoolOn(server);
  ASSERT_TRUE(admin);
  // Inside backquotes only the backquote is special and is written twice; the backslash stands for
  // itself.
  Exec(*admin, "CREATE DATABASE IF NOT EXISTS `bm``q'b\\s;`");
  Exec(*admin, "CREATE TABLE IF NOT EXISTS `bm``q'b\\s;`.`t``'\\;x` (id INT PRIMARY KEY)");
  Exec(*admin, "CREATE TABLE IF NOT EXISTS `bm``q'b\\s;`.keep (id INT PRIMARY KEY)");
  // Remembered so that the shared server can be put back for the tests that follow.
  auto mode = admin->QueryRow("SELECT @@GLOBAL.sql_mode");
  ASSERT_TRUE(mode);
  const std::string original = mode->at(0).value_or("");

  // The names are turned into metric components with the collectors' own function, so the lookups
  // below use the published spelling.
  const std::string schemaKey = ObjectNameToMetricComponent(kHostileSchema, true);
  const std::string tableKey = ObjectNameToMetricComponent(kHostileTable, true);
  // In the second mode a backslash is an ordinary character in strings and double quotes enclose
  // identifiers. Quoting that relies on backslash escapes or on double-quoted strings would break
  // there.
  for (const std::string& sqlMode : {original, std::string("NO_BACKSLASH_ESCAPES,ANSI_QUOTES")}) {
    Exec(*admin, "SET GLOBAL sql_mode = '" + sqlMode + "'");
    std::shared_ptr<mysql::Pool> db = PoolOn(server);  // its sessions take the global mode
    ASSERT_TRUE(db);
    // A name that escaped its quoting could run a statement of its own. These counters are
    // compared after both runs to show that nothing was dropped.
    const double drops = Status(*db, "Com_drop_table") + Status(*db, "Com_drop_db");
    // A batch of one reads each table by itself; a batch of 50 puts the hostile name next to
    // others in the same read.
    for (int batch : {1, 50}) {
      auto [sample, _] = Run(*db, {.excluded = ExcludedSchemas(""), .maxBatch = batch});
      ASSERT_TRUE(sample) << sqlMode << " batch " << batch;
      EXPECT_EQ(state_, "OK") << sqlMode << " batch " << batch;
      // The tables are empty, but InnoDB still reports the page it allocates for each, so a size
      // of 0 would mean that the name was not matched.
      EXPECT_GT(sample->Get("host.dbs." + schemaKey + ".data_length").Value, 0) << sqlMode << " batch " << batch;
      EXPECT_GT(sample->Get("host.tables." + tableKey + ".data_length").Value, 0) << sqlMode << " batch " << batch;
    }
    EXPECT_EQ(Status(*db, "Com_drop_table") + Status(*db, "Com_drop_db"), drops) << sqlMode;
  }
  Exec(*admin, "SET GLOBAL sql_mode = '" + original + "'");
  // The C++ literal sends two backslashes, which the SQL string reads as one, and the doubled
  // quote as a single quote. The two rows expected are the hostile table and "keep".
  auto kept = admin->Query("SELECT table_name FROM information_schema.TABLES WHERE table_schema = 'bm`q''b\\\\s;'");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->rows.size(), 2u);
}

TEST_F(SizeCollector, HeldMetadataLockDelaysOnlyTheSizeCollector) {
  testdb::PrivateMariaDB& server = *testdb::PrivateMariaDB::Shared();
  std::shared_ptr<mysql::Pool> db = PoolOn(server);
  std::shared_ptr<mysql::Pool> holder = PoolOn(server);
  ASSERT_TRUE(db && holder);
  Exec(*db, "CREATE DATABASE IF NOT EXISTS bm_locked");
  Exec(*db, "DROP TABLE IF EXISTS bm_locked.slow");
  Exec(*db, "CREATE TABLE IF NOT EXISTS bm_locked.t (id INT PRIMARY KEY)");
  // The table being created holds its exclusive metadata lock while the SELECT sleeps.
  task::Task hold = task::Go(
      "holder", [&] { (void)holder->Exec("CREATE TABLE bm_locked.slow ENGINE=InnoDB AS SELECT SLEEP(4) AS x"); });
  std::this_thread::sleep_for(milliseconds(300));

  // The status collector ticks beside the size collector on the same pool.
  OwnedContext statusOwned({.prefix = kPrefix, .hostId = kHost, .samples = 10});
  SourceSettings settings{.db = db, .prefix = std::string(kPrefix)};
  SlaveStatus replica(settings, 15);
  MySQLStatus status(settings, &replica);
  auto statusState = registry_.StartWithTimeout("getStatus", {});
  task::Chan<task::TimePoint> statusTicks(1);
  const Context statusCtx = statusOwned.On(*db);
  task::Task statusTask = task::Go("getStatus", [&] {
    GetStatus({.ctx = statusCtx, .status = status, .replica = replica, .ticks = statusTicks, .checkin = *statusState});
  });
  std::atomic<bool> sizesDone = false;
  std::chrono::steady_clock::duration slowest{};
  task::Task ticker = task::Go("statusTicker", [&] {
    for (int i = 0; !sizesDone && i < 100; ++i) {
      const auto start = std::chrono::steady_clock::now();
      statusTicks.Send(task::TimePoint(seconds(1'700'000'000 + i)));
      if (!statusOwned.samples.Recv()) return;
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      std::this_thread::sleep_for(milliseconds(100));
    }
  });

  const auto start = std::chrono::steady_clock::now();
  auto [sample, _] = Run(*db, {.excluded = ExcludedSchemas("")});
  const auto took = std::chrono::steady_clock::now() - start;
  sizesDone = true;
  ticker.Join();
  statusTicks.Close();
  statusTask.Join();
  hold.Join();

  ASSERT_TRUE(sample);
  EXPECT_GE(took, milliseconds(900));  // it waited for the lock, a second at most per batch
  EXPECT_GT(sample->Get("host.dbs.bm_locked.data_length").Value, 0);
  EXPECT_LT(slowest, milliseconds(500));
}

TEST_F(SizeCollector, TablesDroppedWhileBeingMeasuredAreLeftOut) {
  std::shared_ptr<mysql::Pool> db = PoolOn(*testdb::PrivateMariaDB::Shared());
  ASSERT_TRUE(db);
  Exec(*db, "CREATE DATABASE IF NOT EXISTS bm_gone");
  for (std::string_view table : {"gone_a", "gone_b", "gone_z"}) {
    Exec(*db, "CREATE TABLE IF NOT EXISTS bm_gone." + std::string(table) + " (id INT PRIMARY KEY)");
  }
  const std::vector<std::string> excluded = ExcludedSchemas("");
  std::string list;
  for (const std::string& name : excluded) list += (list.empty() ? "" : ",") + SqlString(name);
  auto schemas =
      db->Query("SELECT schema_name FROM information_schema.SCHEMATA WHERE schema_name NOT IN (" + list + ")");
  ASSERT_TRUE(schemas);

  const Context ctx = owned_.On(*db);
  task::Chan<task::TimePoint> ticks(1);
  auto state = registry_.StartWithTimeout("getSizeMetrics", {});
  task::Task collector = task::Go("getSizeMetrics", [&] {
    GetSizeMetrics({.ctx = ctx, .ticks = ticks, .checkin = *state, .options = {.excluded = excluded, .maxBatch = 1}});
  });
  task::TimePoint t{seconds(1'700'000'000)};
  // A tick per schema reads the list; the next one is taken once the list is complete, and a
  // batch of one table per tick measures gone_z two ticks after the schema's first at the soonest.
  for (size_t i = 0; i <= schemas->rows.size(); ++i, t += seconds(1)) ticks.Send(t);
  Exec(*db, "DROP TABLE bm_gone.gone_z");
  std::optional<telemetry::Sample> sample;
  for (int i = 0; i < 1000 && !sample; ++i, t += seconds(1)) {
    ticks.Send(t);
    sample = owned_.samples.TryRecv();
  }
  ticks.Close();
  collector.Join();
  if (!sample) sample = owned_.samples.TryRecv();
  ASSERT_TRUE(sample);
  EXPECT_TRUE(Names(*sample, "host.tables.").contains("gone_a"));
  EXPECT_FALSE(Names(*sample, "host.tables.").contains("gone_z"));
  EXPECT_EQ(sample->Get("host.dbs.bm_gone.data_length").Value, 2 * sample->Get("host.tables.gone_a.data_length").Value);
  EXPECT_EQ(state->Get(), "OK");
  Exec(*db, "DROP DATABASE bm_gone");
}

TEST(RowMetrics, UserStatisticsCountRowsPerTable) {
  testdb::PrivateMariaDB& server = *testdb::PrivateMariaDB::Shared();
  std::shared_ptr<mysql::Pool> db = PoolOn(server);
  ASSERT_TRUE(db);
  Exec(*db, "SET GLOBAL userstat = 1");
  Exec(*db, "CREATE DATABASE IF NOT EXISTS bm_rows");
  Exec(*db, "CREATE OR REPLACE TABLE bm_rows.orders_2024 (id INT PRIMARY KEY)");
  Exec(*db, "INSERT INTO bm_rows.orders_2024 VALUES (1), (2), (3)");
  ASSERT_TRUE(db->Query("SELECT * FROM bm_rows.orders_2024"));

  OwnedContext owned({.prefix = kPrefix, .hostId = kHost, .samples = 10, .events = 10});
  const Context ctx = owned.On(*db);
  EXPECT_TRUE(RowMetricsAvailable(ctx));
  checkin::Registry registry;
  auto state = registry.StartWithTimeout("getRowMetrics", {});
  task::Chan<task::TimePoint> ticks(1);
  task::Task collector =
      task::Go("getRowMetrics", [&] { GetRowMetrics({.ctx = ctx, .ticks = ticks, .checkin = *state}); });
  ticks.Send(task::TimePoint(seconds(1'700'000'000)));
  auto first = owned.samples.Recv();
  ticks.Send(task::TimePoint(seconds(1'700'000'001)));  // in between: the same values again
  auto again = owned.samples.Recv();
  ticks.Close();
  collector.Join();
  Exec(*db, "SET GLOBAL userstat = 0");

  ASSERT_TRUE(first && again);
  EXPECT_GE(first->Get("host.tables.orders_?.rows_read").Value, 3);
  EXPECT_GE(first->Get("host.tables.orders_?.rows_changed").Value, 3);
  EXPECT_EQ(again->Get("host.tables.orders_?.rows_read").Value, first->Get("host.tables.orders_?.rows_read").Value);
  EXPECT_EQ(again->Timestamp, 1'700'000'001u);
  EXPECT_EQ(state->Get(), "OK");
}

}  // namespace
}  // namespace mysqlagent::collectors
