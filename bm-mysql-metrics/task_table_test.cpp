/*
 * Checks which rows of the task table would start for given options and server answers, without
 * starting a task. Each case builds an agent from command-line arguments, lets Inspect probe a
 * fake querier scripted from a Server, then goes through the stages with a callback that only
 * records row names. The names, the events drained afterwards and the final state of one feature
 * are compared with what the case expects. kConditional splits the rows: those in it are listed
 * case by case, and the rest must start in every case.
 */
#include "bm-mysql-metrics/task_table.h"

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bm-mysql-metrics/startup.h"
#include "tests/support/fake_querier.h"
#include "zarn-agents/features/features.h"

namespace mysqlagent {
namespace {

// The rows whose task runs only with some options or some servers; every other row always runs.
const std::set<std::string> kConditional = {
    "profiling",         "explainConnectToDB", "connectToSniffer",  "handleSamples",
    "MonitorCloudWatch", "CloudTags",          "getQueryMetricsHL", "sampleMetricsSL",
    "StackDriver",       "ProcessTags",        "getQueryMetricsPS", "getInnodbStatus",
    "getProcessList",    "getSizeMetrics",     "getMutexMetrics",   "runReplicationChecks",
    "getRowMetrics",     "hostSecurityChecks",
};

// Server is what the monitored server answers to the start-up's and the rows' probes.
struct Server {
  // The defaults describe a server with performance_schema on and mutex rows present, so a case
  // names only the fields it changes, as in {.performanceSchema = false}.
  bool performanceSchema = true;
  bool mutexInstruments = true;  // wait/synch/mutex/innodb/% rows in the wait summary
  bool userStatistics = false;   // information_schema.TABLE_STATISTICS has rows
  bool statsOnMetadata = false;  // innodb_stats_on_metadata is ON
};

// A false mutexInstruments or userStatistics scripts no answer at all for its probe, while
// performanceSchema and statsOnMetadata are always answered, with 1 or 0 and with ON or OFF.
void script(testsupport::FakeQuerier& db, const Server& s) {
  db.Answer("SELECT @@performance_schema", testsupport::OneValue(s.performanceSchema ? "1" : "0"));
  db.Answer("performance_schema.setup_consumers", testsupport::OneValue("15"));
  if (s.mutexInstruments) db.Answer("events_waits_summary_global_by_event_name", testsupport::OneValue("x"));
  if (s.userStatistics) db.Answer("TABLE_STATISTICS", testsupport::OneValue("x"));
  db.Answer("innodb_stats_on_metadata", testsupport::OneValue(s.statsOnMetadata ? "ON" : "OFF"));
  db.Answer("information_schema.TABLES", testsupport::OneValue("120"));
}

// What one run leaves behind. The row names are sets, so the order of starts is not compared; the
// events are a vector, so their order and repeats are.
struct Walk {
  std::set<std::string> started;    // the conditional rows that started
  std::set<std::string> always;     // the other rows that started
  std::vector<std::string> events;  // the types of the events the skipped rows and the start-up sent
  features::ServiceState gcp;       // the "GCP Metrics" feature's state afterwards
};

// walk builds the agent as the start-up does from `args`, inspects `server` and walks every
// stage, noting the rows that would start instead of starting them.
Walk walk(std::vector<std::string> args, const Server& server, metricagent::Credentials creds) {
  Agent a;
  std::ostringstream out;
  // The options shared by all cases go in front of the case's own, so a case with empty args still
  // parses these two.
  args.insert(args.begin(), {"--host-id=7", "--api-token=t"});
  ConfigureRegistry(a.cfg);
  a.cfg.SetProcess(config::Process{std::move(args), {}, &out});
  DeclareAll(a.cfg, a.mysql, a.shared);
  EXPECT_EQ(a.cfg.Parse(), config::ParseOutcome::kRun);
  // The method follows from the parsed options, so this has to come after Parse.
  a.method = QueryMetricsMethod(a.mysql).value();
  a.creds = std::move(creds);
  a.objects.emplace("");
  features::Registry registry;
  for (std::string name : {"GCP Metrics", "Query Metrics", "Query Samples"}) {
    a.features.emplace(name, registry.Register(name, name));
  }
  // A starting state that differs from the usual expectation, kUnsupported, so that a change made
  // during the run shows. Where StackDriver would start, the state stays kInitializing, because
  // the callback below never calls the row's start.
  a.features.at("GCP Metrics")->SetState(features::ServiceState::kInitializing);
  testsupport::FakeQuerier db;
  script(db, server);
  // The server is inspected before the first stage, so the conditions of every row see the same
  // agent, whatever stage they belong to.
  Inspect(a, db);

  Walk w;
  // The stages are listed by hand in enum order. A new stage has to be added here too: otherwise
  // its unconditional rows are missing from Walk::always and every case fails.
  for (Stage stage : {Stage::kProcess, Stage::kSignals, Stage::kCheckins, Stage::kTicking, Stage::kFeatures,
                      Stage::kNoDatabase, Stage::kConnected, Stage::kQuerySource, Stage::kInspected}) {
    // WalkTasks itself calls skipped for the rows that do not run; the callback sees only those
    // that do.
    WalkTasks(a, stage, [&](const TaskRow& row) {
      EXPECT_EQ(row.stage, stage) << row.name;
      const std::string name(row.name);
      (kConditional.contains(name) ? w.started : w.always).insert(name);
    });
  }
  while (std::optional<api::Event> e = a.wiring.events.TryRecv()) w.events.push_back(e->Type);
  w.gcp = a.features.at("GCP Metrics")->Get().state;
  return w;
}

// Guards the table's data. insert().second is false for a repeated name, so two rows cannot share
// one. TaskRow::start defaults to null, so a row written without it still compiles and is caught
// here. The last loop catches a renamed or removed row whose old name stayed in kConditional.
TEST(TaskTableTest, EveryRowIsNamedOnceAndEveryConditionalRowExists) {
  std::set<std::string> names;
  for (const TaskRow& row : TaskTable()) {
    EXPECT_TRUE(names.insert(std::string(row.name)).second) << row.name;
    EXPECT_NE(row.start, nullptr) << row.name;
  }
  for (const std::string& name : kConditional) EXPECT_TRUE(names.contains(name)) << name;
}

TEST(TaskTableTest, RowsStartByOptionsAndServer) {
  using features::ServiceState;
  // Credentials alone do not start StackDriver: of the three cases that use them, only the
  // off-host one without --enable-gcp=false expects it.
  const metricagent::Credentials cloudSql = {{"gcpProjectID", "p"}, {"gcpResourceID", "p:db"}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Server server;
    metricagent::Credentials creds;
    std::set<std::string> started;  // of kConditional
    // These two have defaults so that most cases can stop after `started`. The fields are filled
    // by position, so a case that sets gcp must also write its events, even as {}.
    std::vector<std::string> events = {};
    ServiceState gcp = ServiceState::kUnsupported;
  };
  // Neighbouring cases mostly differ by one decision. At most one of getQueryMetricsPS,
  // getQueryMetricsHL and sampleMetricsSL is expected at a time, and connectToSniffer and
  // hostSecurityChecks appear together, only in the on-host cases. The last two cases use the same
  // server and start the same rows; they differ in that collectors asked for with =true send an
  // event when they cannot run, in the order listed, while those left to auto or the default stay
  // silent.
  const Case cases[] = {
      {"on-host: companion link and host checks, no cloud poller",
       {},
       {},
       {},
       {"explainConnectToDB", "connectToSniffer", "handleSamples", "getInnodbStatus", "getProcessList",
        "getSizeMetrics", "getMutexMetrics", "hostSecurityChecks"}},
      {"on-host with Cloud SQL credentials: still no GCP",
       {"--enable-explains=false"},
       {},
       cloudSql,
       {"connectToSniffer", "getInnodbStatus", "getProcessList", "getSizeMetrics", "getMutexMetrics",
        "hostSecurityChecks"}},
      {"off-host digest summary: the digest reader, tags and CloudWatch",
       {"--enable-perf-schema"},
       {},
       {},
       {"explainConnectToDB", "handleSamples", "MonitorCloudWatch", "ProcessTags", "getQueryMetricsPS",
        "getInnodbStatus", "getProcessList", "getSizeMetrics", "getMutexMetrics"}},
      {"off-host digest summary on Cloud SQL: GCP too",
       {"--enable-perf-schema", "--enable-query-tags=false"},
       {},
       cloudSql,
       {"explainConnectToDB", "handleSamples", "MonitorCloudWatch", "StackDriver", "getQueryMetricsPS",
        "getInnodbStatus", "getProcessList", "getSizeMetrics", "getMutexMetrics"},
       {},
       ServiceState::kInitializing},
      {"Cloud SQL with enable-gcp false",
       {"--enable-perf-schema", "--enable-gcp=false", "--enable-cloudwatch=false"},
       {},
       cloudSql,
       {"explainConnectToDB", "handleSamples", "ProcessTags", "getQueryMetricsPS", "getInnodbStatus", "getProcessList",
        "getSizeMetrics", "getMutexMetrics"}},
      {"history-long: its own source instead of the digest reader",
       {"--enable-perf-schema", "--perf-schema-method=events_statements_history_long"},
       {},
       {},
       {"explainConnectToDB", "handleSamples", "MonitorCloudWatch", "ProcessTags", "getQueryMetricsHL",
        "getInnodbStatus", "getProcessList", "getSizeMetrics", "getMutexMetrics"}},
      {"history-long with performance_schema off: no source, no mutexes, the reason sent",
       {"--enable-perf-schema", "--perf-schema-method=events_statements_history_long"},
       {.performanceSchema = false},
       {},
       {"explainConnectToDB", "handleSamples", "MonitorCloudWatch", "ProcessTags", "getInnodbStatus", "getProcessList",
        "getSizeMetrics"},
       {"PERFORMANCE_SCHEMA Unavailable"}},
      {"slow log read locally",
       {"--slow-log-source=local", "--enable-explains=false"},
       {},
       {},
       {"MonitorCloudWatch", "ProcessTags", "sampleMetricsSL", "getInnodbStatus", "getProcessList", "getSizeMetrics",
        "getMutexMetrics"}},
      {"slow log from RDS",
       {"--slow-log-source=aws", "--enable-explains=false", "--enable-query-tags=false"},
       {},
       {},
       {"MonitorCloudWatch", "sampleMetricsSL", "getInnodbStatus", "getProcessList", "getSizeMetrics",
        "getMutexMetrics"}},
      {"options that switch collectors off",
       {"--enable-explains=false", "--show-innodb-status=0", "--processlist-query=disable",
        "--enable-table-sizes=false", "--enable-mutex-metrics=false"},
       {},
       {},
       {"connectToSniffer", "hostSecurityChecks"}},
      {"options that switch tasks on",
       {"--enable-explains=false", "--repl-heartbeat", "--enable-row-metrics=true", "--enable-cloud-tags",
        "--profiling=cpu"},
       {.userStatistics = true},
       {},
       {"profiling", "connectToSniffer", "CloudTags", "getInnodbStatus", "getProcessList", "getSizeMetrics",
        "getMutexMetrics", "runReplicationChecks", "getRowMetrics", "hostSecurityChecks"}},
      {"asked for, but the server cannot serve: the reasons sent",
       {"--enable-explains=false", "--enable-mutex-metrics=true", "--enable-row-metrics=true",
        "--enable-table-sizes=true"},
       {.mutexInstruments = false, .statsOnMetadata = true},
       {},
       {"connectToSniffer", "getInnodbStatus", "getProcessList", "hostSecurityChecks"},
       {"Mutex Metrics Unavailable", "Row Metrics Unavailable"}},
      {"left to auto, the server cannot serve: nothing sent",
       {"--enable-explains=false", "--enable-row-metrics=auto"},
       {.mutexInstruments = false, .statsOnMetadata = true},
       {},
       {"connectToSniffer", "getInnodbStatus", "getProcessList", "hostSecurityChecks"}},
  };
  // Derived from the table, so a new unconditional row needs no edit here. A new conditional row
  // missing from kConditional is expected everywhere and fails in the cases where its runs says
  // no.
  std::set<std::string> always;
  for (const TaskRow& row : TaskTable()) {
    if (!kConditional.contains(std::string(row.name))) always.insert(std::string(row.name));
  }
  for (const Case& c : cases) {
    // Each case gets a fresh agent, so no state carries over, and the EXPECT checks let the
    // remaining cases run after a mismatch.
    const Walk w = walk(c.args, c.server, c.creds);
    EXPECT_EQ(w.always, always) << c.name;
    EXPECT_EQ(w.started, c.started) << c.name;
    EXPECT_EQ(w.events, c.events) << c.name;
    EXPECT_EQ(w.gcp, c.gcp) << c.name;
  }
}

}  // namespace
}  // namespace mysqlagent
