/*
 * Checks the status, variables, replica and Aurora sources, and the free functions they rest on,
 * without a database. Most tests build a mysql::Rows by hand, pass it to Record or to a free
 * function, and compare the stored values, the returned changes or the sample with what they
 * expect. Sources built from `{}` have a null db, so those tests feed Record and leave Update
 * alone; the tests of statement choice go through Update with a FakeQuerier that holds canned
 * answers. Where one source gets several reads, their order matters, as each is compared with the
 * values the one before left.
 */
#include "bm-mysql-metrics/collectors/sources.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mysql/error.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_querier.h"
#include "zarn-core/task/task.h"

namespace mysqlagent::collectors {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// SQL NULL in a cell, which is not the same as "". The sources store it differently: MySQLStatus
// keeps the text "NULL", while MySQLVariables and SlaveStatus keep an empty string.
constexpr std::nullopt_t kNull = std::nullopt;

mysql::Rows Table(std::vector<std::string> columns, std::vector<mysql::Row> rows) {
  return mysql::Rows{std::move(columns), std::move(rows)};
}

// Serves the variables tests too, since SHOW STATUS and SHOW VARIABLES both answer with these two
// columns.
mysql::Rows StatusRows(std::vector<mysql::Row> rows) { return Table({"Variable_name", "Value"}, std::move(rows)); }

// The two lookups take different spellings: IsIgnoredStatus wants the name as the server sends it,
// IsGaugeStatusMetric the lower-case name with its "mysql.status." prefix. Passing one form to the
// other lookup gives false, not an error.
TEST(StatusNamesTest, IgnoredNamesMatchExactlyAndGaugesByFullName) {
  EXPECT_TRUE(IsIgnoredStatus("Ssl_cipher"));
  EXPECT_TRUE(IsIgnoredStatus("validate_password.dictionary_file_last_parsed"));
  EXPECT_FALSE(IsIgnoredStatus("ssl_cipher"));  // case matters
  EXPECT_FALSE(IsIgnoredStatus("Questions"));

  EXPECT_TRUE(IsGaugeStatusMetric("mysql.status.threads_running"));
  EXPECT_TRUE(IsGaugeStatusMetric("mysql.status.wsrep_commit_window"));
  EXPECT_FALSE(IsGaugeStatusMetric("mysql.status.questions"));
  EXPECT_FALSE(IsGaugeStatusMetric("threads_running"));  // not a full metric name

  // MySQL 8.0.26+ renamed gauges stay gauges, renamed texts stay ignored.
  EXPECT_TRUE(IsGaugeStatusMetric("mysql.status.replica_open_temp_tables"));
  EXPECT_TRUE(IsGaugeStatusMetric("mysql.status.rpl_semi_sync_source_clients"));
  EXPECT_TRUE(IsIgnoredStatus("Rpl_semi_sync_source_status"));
  EXPECT_TRUE(IsIgnoredStatus("Rpl_semi_sync_replica_status"));

  EXPECT_TRUE(IsBlacklistedVariable("gtid_binlog_pos"));
  EXPECT_FALSE(IsBlacklistedVariable("max_connections"));
}

TEST(MySQLStatusTest, NumericRowsBecomeMetricsOfTheirKind) {
  MySQLStatus status({}, nullptr);
  telemetry::Sample sample;
  status.Record(100,
                StatusRows({{"Questions", "1234"},
                            {"Threads_running", "3"},
                            {"Ssl_cipher", "AES"},
                            {"Innodb_row_lock_time_avg", "0.5"}}),
                &sample);
  // Kind 'd' is cumulative and 'g' is gauge. Questions is not on the gauge list and so falls to
  // cumulative.
  telemetry::Sample want;
  want.Add("mysql.status.questions", 'd', 1234);
  want.Add("mysql.status.threads_running", 'g', 3);
  want.Add("mysql.status.innodb_row_lock_time_avg", 'g', 0.5);
  EXPECT_TRUE(sample.Equal(want)) << sample.GetNumMetrics();
  EXPECT_EQ(status.GetVariable("Ssl_cipher"), "AES");  // ignored for metrics, kept as a value
}

// The same two bad values arrive at 100 and at 101, yet two log lines are expected in all, not
// four: the source remembers the names it has complained about from one Record to the next. The
// sample is new in each round, so the count of 1 is Uptime alone.
TEST(MySQLStatusTest, NonNumericValueIsLoggedOnceAndNeverAMetric) {
  testsupport::CapturedLog log;
  MySQLStatus status({}, nullptr);
  for (ts::Ts t : {100u, 101u}) {
    telemetry::Sample sample;
    status.Record(t, StatusRows({{"Weird", kNull}, {"Odd", "1.2.3"}, {"Uptime", "9"}}), &sample);
    EXPECT_EQ(sample.GetNumMetrics(), 1u);
    EXPECT_TRUE(sample.Has("mysql.status.uptime"));
  }
  EXPECT_EQ(status.GetVariable("Weird"), "NULL");
  std::vector<std::string> nonNumber;
  // Other lines may be logged as well, so only the complaints are picked out, and their order is
  // left open.
  for (const auto& line : log.Lines()) {
    if (line.find("non-number") != std::string::npos) nonNumber.push_back(line);
  }
  EXPECT_THAT(nonNumber, ::testing::UnorderedElementsAre(HasSubstr("SHOW STATUS non-number [Weird]=[NULL]"),
                                                         HasSubstr("SHOW STATUS non-number [Odd]=[1.2.3]")));
}

// The replica is filled first because Record on the status source asks it for "Slave_running"
// during the call. It is also declared first: locals are destroyed in reverse order, and the
// replica must outlive the status source that points to it.
TEST(MySQLStatusTest, SlaveRunningComesFromTheReplicaWhenTheServerLacksIt) {
  SlaveStatus replica({}, 15);
  ASSERT_TRUE(replica.Record(1, Table({"Slave_IO_Running", "Slave_SQL_Running"}, {{"Yes", "Yes"}})));
  MySQLStatus status({}, &replica);
  // A null sample is allowed; the values and changes are still recorded.
  ChangeMap changes = status.Record(100, StatusRows({{"Uptime", "1"}}), nullptr);
  EXPECT_EQ(status.GetVariable("Slave_running"), "ON");
  EXPECT_EQ(changes.at("Slave_running").Current, "ON");

  status.Record(101, StatusRows({{"Slave_running", "OFF"}}), nullptr);  // the server's own wins
  EXPECT_EQ(status.GetVariable("Slave_running"), "OFF");
}

// One "No" is enough for "OFF", but "ON" needs "Yes" twice. Anything else gives a text in brackets
// that names the threads with a known value, or "(?)" when neither has one.
TEST(SlaveRunningTextTest, DerivesFromBothThreads) {
  struct Case {
    std::optional<std::string> io, sql;
    std::string want;
  };
  const Case cases[] = {
      {kNull, kNull, "(?)"},                                     // no replica
      {"Yes", kNull, "(IO:\"Yes\")"},                            // SQL thread unknown
      {"Yes", "Yes", "ON"},                                      //
      {"No", "Yes", "OFF"},                                      //
      {"Yes", "No", "OFF"},                                      //
      {"Connecting", "Yes", "(IO:\"Connecting\" SQL:\"Yes\")"},  // neither on nor off
  };
  for (const Case& c : cases) EXPECT_EQ(SlaveRunningText(c.io, c.sql), c.want) << c.want;
}

// The two error texts tell which side of a comparison failed. In {"1", "x"} the bad value is the
// challenger and is called "new"; in {"x", "1"} it is the row held as largest so far and is called
// "original". With one row there is no comparison, so even "x" gives index 0.
TEST(LargestDelayRowTest, KeepsTheChannelFurthestBehind) {
  struct Case {
    std::vector<mysql::Cell> delays;
    base::Result<size_t> want;
  };
  const Case cases[] = {
      {{"5", "30"}, 1},       // the later channel is further behind
      {{"30", "5"}, 0},       //
      {{"7", "7"}, 0},        // ties keep the first
      {{kNull, "", "2"}, 2},  // NULL and empty count as 0
      {{"x"}, 0},             // a single row is never compared
      {{"1", "x"}, base::Err(base::Error("unable to parse new Seconds_Behind_Master as float: x"))},
      {{"x", "1"}, base::Err(base::Error("unable to parse original Seconds_Behind_Master as float: x"))},
  };
  for (const Case& c : cases) {
    mysql::Rows rows;
    // The delay is deliberately not the first column, so it has to be found by its name.
    rows.columns = {"Channel_Name", "Seconds_Behind_Master"};
    for (const auto& d : c.delays) rows.rows.push_back({"c", d});
    EXPECT_EQ(LargestDelayRow(rows), c.want);
  }
}

// Channel b wins with 30 against 5, and its whole row is kept, so Master_Host becomes b's NULL,
// stored as "", and not "h1" from channel a.
TEST(SlaveStatusTest, StoresTheWholeRowOfTheSlowestChannel) {
  SlaveStatus replica({}, 15);
  auto first = replica.Record(
      100, Table({"Connection_name", "Seconds_Behind_Master", "Master_Host"}, {{"a", "5", "h1"}, {"b", "30", kNull}}));
  ASSERT_TRUE(first);
  EXPECT_EQ(replica.GetVariables({}),
            (Vars{{"Connection_name", "b"}, {"Seconds_Behind_Master", "30"}, {"Master_Host", ""}}));

  // Replication removed: every value is reported gone.
  auto gone = replica.Record(115, Table({"Seconds_Behind_Master"}, {}));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->size(), 2u);  // Master_Host was empty: vanishing empty is no change
  // The fields are the old value, the new one, the time of the read that gave the old value and
  // the time of the read that found it gone.
  EXPECT_EQ(gone->at("Seconds_Behind_Master"), (VariableChange{"30", "", 100, 115}));
  EXPECT_FALSE(replica.GetVariable("Seconds_Behind_Master"));

  // A bad delay fails the read and keeps nothing.
  EXPECT_FALSE(replica.Record(130, Table({"Seconds_Behind_Master"}, {{"1"}, {"bad"}})));
  EXPECT_EQ(replica.GetVariables({}), Vars{});
}

// Renaming works on whole words between underscores: Read_Source_Log_Pos splits into Read, Source,
// Log and Pos, and only Source changes. Old names must come through untouched because Record
// renames the columns of every read, whichever statement produced it.
TEST(SlaveStatusColumnTest, ReplicaNamesReadAsSlaveNamesAndOthersStay) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Replica_IO_State", "Slave_IO_State"},
      {"Source_Host", "Master_Host"},
      {"Read_Source_Log_Pos", "Read_Master_Log_Pos"},
      {"Relay_Source_Log_File", "Relay_Master_Log_File"},
      {"Replica_SQL_Running", "Slave_SQL_Running"},
      {"Seconds_Behind_Source", "Seconds_Behind_Master"},
      {"Source_SSL_Verify_Server_Cert", "Master_SSL_Verify_Server_Cert"},
      {"Replica_SQL_Running_State", "Slave_SQL_Running_State"},
      {"Source_public_key_path", "Master_public_key_path"},
      {"Get_Source_public_key", "Get_master_public_key"},  // the old name has a lower-case m
      // Words that only begin with a renamed one, and the columns that were never renamed.
      {"Replicate_Do_DB", "Replicate_Do_DB"},
      {"Slave_IO_Running", "Slave_IO_Running"},
      {"Gtid_Slave_Pos", "Gtid_Slave_Pos"},
      {"Channel_Name", "Channel_Name"},
      {"Sources", "Sources"},
      {"", ""},
  };
  for (const auto& [column, want] : cases) EXPECT_EQ(SlaveStatusColumn(column), want) << column;
}

// A plain "at least 8.0.22" would not do: 10.5.1 and 11.4.2 are higher numbers but belong to
// MariaDB and must give false, while 9.1.0 must give true. Suffixes such as "-28" do not disturb
// the comparison.
TEST(AnswersShowReplicaStatusTest, MySQLFrom8022Only) {
  const std::pair<std::string_view, bool> cases[] = {
      {"5.7.44-log", false},
      {"8.0.21", false},
      {"8.0.22", true},
      {"8.0.36-28", true},  // Percona Server
      {"8.4.3", true},
      {"9.1.0", true},
      {"10.5.1-MariaDB", false},  // MariaDB answers both; SHOW SLAVE STATUS stays
      {"10.11.19-MariaDB-0+deb12u1-log", false},
      {"11.4.2-MariaDB", false},
      {"", false},
      {"unknown", false},
  };
  for (const auto& [version, want] : cases) EXPECT_EQ(AnswersShowReplicaStatus(version), want) << version;
}

// The statement follows the server's version; a syntax error switches to the other one at once
// and for good, whichever way the version misled.
TEST(SlaveStatusTest, SyntaxErrorSwitchesToTheOtherStatementForGood) {
  struct Case {
    std::string_view version;  // "" when the variables are not read yet
    std::string_view has;      // the statement the server knows
    int refusedReads;          // reads of the other one
  };
  const Case cases[] = {
      {"8.4.0", kShowReplicaStatusSQL, 0},
      {"", kShowReplicaStatusSQL, 1},  // MySQL 8.4 before the version is known
      {"5.7.44", kShowSlaveStatusSQL, 0},
      {"8.0.36", kShowSlaveStatusSQL, 1},  // a server that misstates its version
  };
  for (const Case& c : cases) {
    auto db = std::make_shared<testsupport::FakeQuerier>();
    const std::string_view other = c.has == kShowSlaveStatusSQL ? kShowReplicaStatusSQL : kShowSlaveStatusSQL;
    // Answers are registered under the bare statement, although the source sends it behind its
    // prefix.
    db->Answer(std::string(other),
               base::Err(mysql::ServerError(1064, "42000", "You have an error in your SQL syntax")));
    db->Answer(std::string(c.has), Table({"Seconds_Behind_Master"}, {{"4"}}));
    // Declared before the replica source, which keeps a pointer to it. It has no db and gets its
    // version only through Record; for the "" case it stays empty, so the replica source starts
    // with SHOW SLAVE STATUS.
    MySQLVariables variables({}, 15, false);
    if (!c.version.empty()) {
      variables.Record(1, StatusRows({{"version", std::string(c.version)}}), nullptr, true);
    }
    SlaveStatus replica({.db = db, .prefix = "/*p*/ "}, 1, &variables);
    // Consecutive seconds, a frequency of 1 and force make each of the three calls a real read.
    // With version "" the first call sends SHOW SLAVE STATUS, gets error 1064 and sends SHOW
    // REPLICA STATUS; the next two send only the latter. That gives the counts 3 and 1 below.
    for (ts::Ts t = 100; t < 103; ++t) {
      auto r = replica.Update(t, nullptr, true);
      ASSERT_TRUE(r) << c.version << ": " << r.error().Message();
    }
    EXPECT_EQ(db->Count(c.has), 3) << c.version << " " << c.has;
    EXPECT_EQ(db->Count(other), c.refusedReads) << c.version << " " << c.has;
    EXPECT_EQ(replica.GetVariable("Seconds_Behind_Master"), "4");
  }
}

// Error 1227 carries the same SQLSTATE, 42000, as the syntax error in the test above, so the
// switch has to depend on the number 1064 and not on the state. Without a variables source the
// version is unknown and SHOW SLAVE STATUS goes first.
TEST(SlaveStatusTest, OtherErrorsAreReturnedWithoutTheOtherStatement) {
  auto db = std::make_shared<testsupport::FakeQuerier>();
  db->Answer("SHOW SLAVE STATUS", base::Err(mysql::ServerError(1227, "42000", "Access denied")));
  SlaveStatus replica({.db = db, .prefix = "/*p*/ "}, 1);
  auto r = replica.Update(100, nullptr, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(mysql::Number(r.error()), 1227);
  // The full list of statements is compared, so a second attempt would show up as an extra entry.
  EXPECT_EQ(db->Statements(), std::vector<std::string>{"/*p*/ SHOW SLAVE STATUS"});
}

// The row whose Session_id is MASTER_SESSION_ID is the primary; the others count as replicas. A
// replica with unreadable cells still counts in the divisor: average CPU is (10 + 0) / 2 = 5 and
// average replay latency is (100 + 0) / 2 = 50.
TEST(AuroraTest, SummarisesPrimaryAndReplicas) {
  mysql::Rows rows = Table({"Server_id", "Session_id", "Cpu", "Replica_lag_in_msec", "Current_replay_latency_in_usec"},
                           {{"writer", "MASTER_SESSION_ID", "50", "0", "0"},
                            {"r1", "abc", "10", "20", "100"},
                            {"r2", "def", "bad", "40", kNull}});
  AuroraSummary s = SummariseAurora(rows);
  EXPECT_EQ(s.Variables(), (Vars{{"current_primary", "writer"}, {"num_replicas", "2"}}));
  telemetry::Sample sample;
  s.AddTo(sample);
  telemetry::Sample want;
  want.Add("aurora.status.primary.cpu", 'g', 50);
  want.Add("aurora.status.replicas.avg_cpu", 'g', 5);      // an unreadable Cpu counts as 0
  want.Add("aurora.status.replicas.avg_lag_ms", 'g', 30);  // lag over all rows / replicas
  want.Add("aurora.status.replicas.max_lag_ms", 'g', 40);
  want.Add("aurora.status.replicas.avg_replay_latency_us", 'g', 50);
  EXPECT_TRUE(sample.Equal(want));
}

// The averages would divide by zero replicas, so they are left out, while the maximum lag needs no
// division and is reported as 0. The lag and latency columns are missing from this table, which is
// no error either.
TEST(AuroraTest, NoReplicasReportsNoAverages) {
  AuroraSummary s = SummariseAurora(Table({"Server_id", "Session_id", "Cpu"}, {{"w", "MASTER_SESSION_ID", "12"}}));
  telemetry::Sample sample;
  s.AddTo(sample);
  telemetry::Sample want;
  want.Add("aurora.status.primary.cpu", 'g', 12);
  want.Add("aurora.status.replicas.max_lag_ms", 'g', 0);
  EXPECT_TRUE(sample.Equal(want));
}

TEST(MySQLVariablesTest, BlacklistedValuesAreKeptApartFromChangeTracking) {
  MySQLVariables variables({}, 15, true);
  const mysql::Rows consumers = Table({"NAME", "ENABLED"}, {{"events_statements_history", "YES"}});
  // The two changes are max_connections and the consumer row, whose NAME is stored behind
  // "performance_schema_" with ENABLED as its value.
  ChangeMap changes =
      variables.Record(100, StatusRows({{"max_connections", "151"}, {"gtid_binlog_pos", "0-1-5"}, {"sql_mode", kNull}}),
                       &consumers, true);
  EXPECT_EQ(changes.size(), 2u);  // sql_mode appears empty: no change
  EXPECT_FALSE(changes.contains("gtid_binlog_pos"));
  EXPECT_EQ(changes.at("performance_schema_events_statements_history").Current, "YES");
  EXPECT_EQ(variables.GetVariable("sql_mode"), "");
  EXPECT_EQ(variables.GetVariable("gtid_binlog_pos"), "0-1-5");
  // An empty list of names asks for all variables. The blacklisted one is missing from that
  // listing and can only be had by its name, as above.
  EXPECT_FALSE(variables.GetVariables({}).contains("gtid_binlog_pos"));

  variables.SetBlacklistedVariable("gtid_binlog_pos", "0-1-9");
  variables.SetBlacklistedVariable("max_connections", "1");  // not blacklisted: ignored
  EXPECT_EQ(variables.GetVariable("gtid_binlog_pos"), "0-1-9");
  EXPECT_EQ(variables.GetVariable("max_connections"), "151");
}

// The waiter blocks in its own task, hence the atomic flag. The first read is passed as complete
// but has no named row, so it must not release Wait; the second has one and does.
TEST(MySQLVariablesTest, WaitReturnsOnlyAfterACompleteRead) {
  MySQLVariables variables({}, 15, false);
  std::atomic<bool> released = false;
  task::Task waiter = task::Go("wait", [&] {
    variables.Wait();
    released = true;
  });
  variables.Record(100, StatusRows({{kNull, "x"}}), nullptr, true);  // a row without a name
  EXPECT_FALSE(released.load());
  variables.Record(115, StatusRows({{"a", "1"}}), nullptr, true);
  // Join returns only after Wait has, so the flag is certain to be set afterwards. If the second
  // read failed to release Wait, the test would hang here.
  waiter.Join();
  EXPECT_TRUE(released.load());
}

TEST(VariableCheckerTest, WaitIsUnsupportedBesideTheVariablesSource) {
  MySQLStatus status({}, nullptr);
  // The inner catch checks the message and then rethrows; if it swallowed the exception,
  // EXPECT_THROW would see none and fail.
  EXPECT_THROW(
      {
        try {
          status.Wait();
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "unsupported");
          throw;
        }
      },
      std::logic_error);
}

}  // namespace
}  // namespace mysqlagent::collectors
