// Row handling and decisions of the InnoDB metrics, open-tables and mutex collectors.
#include <gtest/gtest.h>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/innodb_metrics.h"
#include "bm-mysql-metrics/collectors/owned_context.h"
#include "bm-mysql-metrics/collectors/mutexes.h"
#include "bm-mysql-metrics/collectors/open_tables.h"
#include "bm-mysql-metrics/collectors/status_task.h"
#include "bm-mysql-metrics/collectors/variables_task.h"
#include "bm-mysql-metrics/util/query_method.h"
#include "platform/mysql/error.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_querier.h"

namespace mysqlagent::collectors {
namespace {

// Stands for a SQL NULL cell in the scripted rows, which is not the same as an empty string.
constexpr std::nullopt_t kNull = std::nullopt;

// The steps share one tracker and must stay in this order, because each result depends on the
// state the step before left. 995 reports off only because 1005 switched tracking off; on a fresh
// tracker the same count would lie below the cap. `switched` is what Observe returns, true just on
// the step that changes the state.
TEST(OpenTablesTrackingTest, StopsAboveTheCapAndResumesBelowTheLeeway) {
  OpenTablesTracking tracking(1000, 10);
  struct Step {
    double open;
    bool switched, on;
  };
  const Step steps[] = {
      {1000, false, true},  // at the cap: still tracking
      {1005, true, false},  // above: stops
      {995, false, false},  // below the cap, within the leeway: stays stopped
      {990, true, true},    // at cap - leeway: starts again
      {989, false, true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(tracking.Observe(s.open), s.switched) << s.open;
    EXPECT_EQ(tracking.On(), s.on) << s.open;
  }
}

TEST(OpenTablesTest, ObjectNamesBecomeOneNameComponent) {
  struct Case {
    std::string_view name;
    bool digest;
    std::string want;
  };
  const Case cases[] = {
      {"Sales", false, "sales"},         // lower case
      {" a.b ", false, "a_b"},           // trimmed, dot scrubbed
      {"log_2024_01", true, "log_?_?"},  // digit runs digested
      {"log_2024_01", false, "log_2024_01"},
      {"***", false, "_"},  // nothing left
  };
  for (const Case& c : cases) EXPECT_EQ(ObjectNameToMetricComponent(c.name, c.digest), c.want) << c.name;
}

// Each row counts as one open table, and In_use and Name_locked are added up under the resulting
// name. With digesting on, t_1 and t_2 both become t_?, giving count 2, used 1 + 2 = 3 and locked
// 0 + 1 = 1. The second row of u has a NULL In_use: it still raises the count to 2 but adds
// nothing to used.
TEST(OpenTablesTest, RowsAreSummedPerTable) {
  mysql::Rows rows{{"Database", "Table", "In_use", "Name_locked"},
                   {{"db", "t_1", "1", "0"}, {"db", "t_2", "2", "1"}, {"db", "u", "0", "0"}, {"db", "u", kNull, "0"}}};
  telemetry::Sample sample;
  AddOpenTables(rows, true, sample);
  telemetry::Sample want;
  want.Add("mysql.tables.db_t_?.open.count", 'g', 2);  // t_1 and t_2 share a digested name
  want.Add("mysql.tables.db_t_?.open.used", 'g', 3);
  want.Add("mysql.tables.db_t_?.open.locked", 'g', 1);
  want.Add("mysql.tables.db_u.open.count", 'g', 2);
  want.Add("mysql.tables.db_u.open.used", 'g', 0);
  want.Add("mysql.tables.db_u.open.locked", 'g', 0);
  EXPECT_TRUE(sample.Equal(want));
}

// A TYPE of "value" gives kind 'g' in either letter case, and "counter" gives 'd'. Odd.Name shows
// that the name is lowercased and its dot scrubbed. The last three rows, with a NULL name, a NULL
// count and a count that is no number, must each be dropped without losing the rows before them.
TEST(InnodbMetricsTest, KindFollowsTypeAndBadRowsAreSkipped) {
  mysql::Rows rows{{"NAME", "COUNT", "TYPE"},
                   {{"buffer_pool_size", "134217728", "value"},
                    {"lock_deadlocks", "3", "counter"},
                    {"Odd.Name", "1", "VALUE"},
                    {kNull, "1", "value"},
                    {"no_count", kNull, "value"},
                    {"bad_count", "x", "value"}}};
  telemetry::Sample sample;
  AddInnodbMetrics(rows, sample);
  telemetry::Sample want;
  want.Add("mysql.status.i_s_innodb_metrics.buffer_pool_size", 'g', 134217728);
  want.Add("mysql.status.i_s_innodb_metrics.lock_deadlocks", 'd', 3);
  want.Add("mysql.status.i_s_innodb_metrics.odd_name", 'g', 1);
  EXPECT_TRUE(sample.Equal(want));
}

// The count and the wait are judged separately. A zero count drops the whole row, so trx_mutex
// sends nothing despite its wait of 3. A NULL or zero wait drops just the wait, so log_sys_mutex
// and fil_system_mutex still send their counts.
TEST(MutexMetricsTest, CountsAndPositiveWaits) {
  mysql::Rows rows{{"e", "COUNT_STAR", "wait_us"},
                   {{"buf_pool_mutex", "10", "12.5000"},
                    {"log_sys_mutex", "4", kNull},
                    {"trx_mutex", "0", "3"},
                    {"fil_system_mutex", "2", "0.0000"}}};
  telemetry::Sample sample;
  AddMutexMetrics(rows, sample);
  telemetry::Sample want;
  want.Add("mysql.mutex.innodb.buf_pool_mutex.count", 'd', 10);
  want.Add("mysql.mutex.innodb.buf_pool_mutex.wait_us", 'd', 12.5);
  want.Add("mysql.mutex.innodb.log_sys_mutex.count", 'd', 4);
  want.Add("mysql.mutex.innodb.fil_system_mutex.count", 'd', 2);
  EXPECT_TRUE(sample.Equal(want));
}

// InnodbMetricsRun is one collector over a scripted server, with verbs: Script the server's
// objects, Collect over a number of ticks, count the Samples sent.
struct InnodbMetricsRun {
  // ScriptColumn makes INFORMATION_SCHEMA.INNODB_METRICS exist with the state column `column`.
  void ScriptColumn(const std::string& column) {
    db.Answer("SHOW DATABASES", testsupport::OneValue("information_schema"));
    db.Answer("SHOW TABLES", testsupport::OneValue("INNODB_METRICS"));
    // Just the lookup for `column` finds a match; a lookup for another column falls to the empty
    // answer below, which means that the column does not exist. The specific answer has to be
    // registered before the general one.
    db.Answer("LIKE '" + column + "'", testsupport::OneValue(column));
    db.Answer("SHOW COLUMNS", mysql::Rows{});
  }

  // Collect runs the collector over `ticks` ticks, then the end of the ticks.
  void Collect(int ticks) {
    task::Chan<task::TimePoint> chan(ticks);
    for (int i = 0; i < ticks; ++i) chan.TrySend(task::TimePoint(std::chrono::seconds(1'700'000'000 + i)));
    chan.Close();
    GetInnodbMetrics({.ctx = owned.On(db), .ticks = chan, .checkin = *state});
  }

  int Samples() {
    int n = 0;
    while (owned.samples.TryRecv()) ++n;
    return n;
  }

  testsupport::FakeQuerier db;
  OwnedContext owned{{.prefix = "/*p*/ ", .samples = 8, .events = 8}};
  checkin::Registry registry;
  // Has to be declared after `registry`, which its initialiser calls. The name must stay the
  // collector's, and the state reads "Started" until the collector reports something.
  std::shared_ptr<checkin::State> state = registry.StartWithTimeout("getInnodbMetrics", {});
};

TEST(InnodbMetricsTest, ErrorsStopTheCollectorForGoodOrForOneTick) {
  struct Case {
    const char* name;
    int number;
    int queries;        // of three ticks
    std::string state;  // the check-in afterwards
    bool event;         // a missing-privilege event
  };
  const Case cases[] = {
      {"table missing", 1109, 1, "Started", false},     // stops quietly
      {"no PROCESS privilege", 1227, 1, "Warn", true},  // reported once, then stops
      {"anything else", 1146, 3, "Error", false},       // tried again on every tick
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InnodbMetricsRun run;
    run.ScriptColumn("STATUS");
    run.db.Answer("INNODB_METRICS WHERE", base::Err(mysql::ServerError(c.number, "HY000", "refused")));
    run.Collect(3);
    EXPECT_EQ(run.db.Count("INNODB_METRICS WHERE"), c.queries);
    EXPECT_EQ(run.state->Get(), c.state);
    EXPECT_EQ(run.owned.events.TryRecv().has_value(), c.event);
    EXPECT_EQ(run.owned.privileges.HasPrivilege(kProcessPrivilegeKey), !c.event);
    EXPECT_EQ(run.Samples(), 0);
  }
}

TEST(InnodbMetricsTest, ServerWithOnlyAnEnabledColumnIsReadByIt) {
  InnodbMetricsRun run;
  run.ScriptColumn("ENABLED");  // a shape MariaDB never has: it always has STATUS
  run.db.Answer("INNODB_METRICS WHERE ENABLED = 1",
                mysql::Rows{{"NAME", "COUNT", "TYPE"}, {{"buffer_pool_reads", "7", "status_counter"}}});
  run.Collect(2);
  EXPECT_EQ(run.db.Count("WHERE ENABLED = 1"), 2);
  // Two lookups over two ticks mean that the result is remembered; repeating both on each tick
  // would make four.
  EXPECT_EQ(run.db.Count("SHOW COLUMNS"), 2) << "the missing STATUS column, then ENABLED";
  EXPECT_EQ(run.Samples(), 2);
  EXPECT_EQ(run.state->Get(), "OK");
}

// The flag matters for the digest method, whose list is empty without it. The slow log's list is
// returned even with the flag false, and the on-host method has none even with it true.
TEST(RestartVariablesTest, EachMethodRestartsOnTheVariablesItsSourceWasSetUpFor) {
  const std::vector<std::string> perfSchema = {
      "performance_schema_statements_digest", "performance_schema_events_statements_current",
      "performance_schema_events_statements_history", "performance_schema_events_statements_history_long"};
  EXPECT_EQ(RestartVariables(util::kDigestSummary, true), perfSchema);
  EXPECT_EQ(RestartVariables(util::kHistoryLong, true), perfSchema);
  EXPECT_TRUE(RestartVariables(util::kDigestSummary, false).empty());  // no source was set up
  EXPECT_EQ(RestartVariables(util::kSlowLog, false),
            (std::vector<std::string>{"slow_query_log", "long_query_time", "log_output"}));
  EXPECT_TRUE(RestartVariables(util::kOnHost, true).empty());
}

// A server that refuses SHOW SLAVE STATUS for want of REPLICATION CLIENT / SLAVE MONITOR (MariaDB
// 10.5.9 and later ask for the latter): warned about once, one privilege event, and the check-in
// names it while the status metrics keep coming.
TEST(StatusTaskTest, MissingReplicationPrivilegeIsReportedOnce) {
  auto db = std::make_shared<testsupport::FakeQuerier>();
  db->Answer("SHOW SLAVE STATUS",
             base::Err(mysql::ServerError(1227, "42000",
                                          "Access denied; you need (at least one of) the SUPER, SLAVE MONITOR "
                                          "privilege(s) for this operation")));
  db->Answer("STATUS", mysql::Rows{{"Variable_name", "Value"}, {{"Uptime", "100"}}});
  OwnedContext owned({.prefix = "/*p*/ ", .samples = 8, .events = 8});
  checkin::Registry registry;
  std::shared_ptr<checkin::State> state = registry.StartWithTimeout("getStatus", {});
  const SourceSettings settings{.db = db, .prefix = "/*p*/ ", .events = &owned.events, .hostId = 42};
  SlaveStatus replica(settings, 1);
  MySQLStatus status(settings, &replica);
  task::Chan<task::TimePoint> ticks(3);
  for (int i = 0; i < 3; ++i) ticks.TrySend(task::TimePoint(std::chrono::seconds(1'700'000'000 + i)));
  ticks.Close();
  const Context ctx = owned.On(*db);
  testsupport::CapturedLog log(logging::kWarn);

  GetStatus({.ctx = ctx, .status = status, .replica = replica, .ticks = ticks, .checkin = *state});

  EXPECT_EQ(db->Count("SHOW SLAVE STATUS"), 3);
  ASSERT_TRUE(owned.events.TryRecv().has_value());
  EXPECT_FALSE(owned.events.TryRecv().has_value());
  EXPECT_FALSE(owned.privileges.HasPrivilege(kReplicationPrivilegeKey));
  EXPECT_EQ(state->Get(), "Warn");
  EXPECT_EQ(log.Lines().size(), 1u) << testing::PrintToString(log.Lines());
  int sent = 0;
  while (owned.samples.TryRecv()) ++sent;
  EXPECT_EQ(sent, 3);
}

}  // namespace
}  // namespace mysqlagent::collectors

namespace mysqlagent::collectors {
namespace {

// While the server stays down, the ticks on which no reading is due are no recovery: only a
// reading that works ends the error.
TEST(VariablesTaskTest, ARecoveryIsLoggedOnlyAfterAReading) {
  auto db = std::make_shared<testsupport::FakeQuerier>();
  db->Answer("VARIABLES", base::Err(mysql::ClientError(2002, "HY000", "Can't connect to MySQL server")));
  OwnedContext owned({.prefix = "/*p*/ ", .samples = 8, .events = 8});
  checkin::Registry registry;
  std::shared_ptr<checkin::State> state = registry.StartWithTimeout("getVariables", {});
  MySQLVariables variables({.db = db, .prefix = "/*p*/ ", .events = &owned.events, .hostId = 42}, 15, false);
  task::Chan<task::TimePoint> ticks(40);
  for (int i = 0; i < 40; ++i) ticks.TrySend(task::TimePoint(std::chrono::seconds(1'700'000'000 + i)));
  ticks.Close();
  task::Chan<std::map<std::string, std::string>> hostVars(4);
  const Context ctx = owned.On(*db);
  testsupport::CapturedLog log(logging::kInfo);

  GetVariables({.ctx = ctx, .variables = variables, .ticks = ticks, .hostVars = hostVars, .checkin = *state});

  EXPECT_GE(db->Count("VARIABLES"), 2);  // the first tick, and the one due in each window
  ASSERT_EQ(log.Lines().size(), 1u) << testing::PrintToString(log.Lines());
  EXPECT_EQ(log.Lines()[0].rfind("[WARN] couldn't update MySQL variables: ", 0), 0u) << log.Lines()[0];
}

}  // namespace
}  // namespace mysqlagent::collectors
