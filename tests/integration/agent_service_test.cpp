// Runs the real agent program against the real bm-sink program, which stands in for both the
// aggregator (a Unix socket) and the monitoring service's API (HTTP on loopback, with the token
// checked on every request), and reads what the agent told the service over its life.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/integration/cuttable_link.h"
#include "tests/integration/private_mariadb.h"
#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"
#include "zarn-agents/gcp/fake_google.h"
#include "zarn-api-client/records_codec.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

fs::path agentProgram() { return BM_AGENT_BINARY; }

fs::path sinkProgram() { return BM_SINK_PROGRAM; }

constexpr const char* kToken = "t0ken-never-logged";
constexpr const char* kAgentPath = "/v2/hosts/1/agents/bm-mysql-metrics";

// Fixture verbs: StartSink with a rules file, StartAgent with extra arguments, Requests as the
// sink recorded them, WaitForRequest, Log of the agent, Terminate it and WaitExit.
class AgentService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(agentProgram())) << agentProgram();
    ASSERT_TRUE(fs::exists(sinkProgram())) << sinkProgram();
  }

  void TearDown() override {
    for (pid_t pid : {agent_, sink_}) {  // a failed test left it running
      if (pid <= 0) continue;
      testproc::Kill(pid);
    }
  }

  void StartSink(const std::string& rules) {
    std::ofstream(dir_ / "rules.json") << rules;
    sink_ =
        testproc::Spawn(sinkProgram(),
                        {"--http", "0", "--token", kToken, "--rules", (dir_ / "rules.json").string(), "--requests-out",
                         (dir_ / "requests").string(), "--unix", (dir_ / "aggr.sock").string(), "--json-out",
                         (dir_ / "observations").string(), "--pid-file", (dir_ / "sink.pid").string()},
                        {.err = dir_ / "sink.err"});
    ASSERT_GT(sink_, 0);
    const int port = testproc::SinkHttpPort(dir_ / "sink.pid", dir_ / "sink.err");
    ASSERT_GT(port, 0) << testproc::ReadFile(dir_ / "sink.err");
    apiUri_ = "http://127.0.0.1:" + std::to_string(port);
  }

  void StartAgent(const std::vector<std::string>& extra) {
    std::vector<std::string> args{
        "--host-id=1",       std::string("--api-token=") + kToken,     "--api-uri=" + apiUri_,
        "--log-type=stderr", "--lock-dir=" + (dir_ / "lock").string(), "--aggr-uri=" + (dir_ / "aggr.sock").string(),
        "--run-dir=" + (dir_ / "run").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = testproc::Spawn(agentProgram(), args, {.err = dir_ / "agent.err"}, {"__BM_SUPERVISOR"});
    ASSERT_GT(agent_, 0);
  }

  std::string Log() const { return testproc::ReadFile(dir_ / "agent.err"); }

  // Requests: what the service side recorded, one object per request.
  std::vector<json> Requests() const { return jsonLines(dir_ / "requests"); }

  // Observations: what the aggregator side received, {"host", "ts", "name", "type", "value"}.
  std::vector<json> Observations() const { return jsonLines(dir_ / "observations"); }

  // Credentials: the argument that points the agent at the shared private server.
  std::string Credentials() const {
    return testdb::WriteCredentialsFile(dir_ / "creds.json", *testdb::PrivateMariaDB::Shared());
  }

  // Find: the first recorded request with this method and path whose body satisfies `match`.
  std::optional<json> Find(
      const std::string& method, const std::string& path,
      const std::function<bool(const json&)>& match = [](const json&) { return true; }) const {
    for (const json& r : Requests()) {
      if (r["method"] == method && r["path"] == path && match(r["body"])) return r;
    }
    return std::nullopt;
  }

  std::optional<json> WaitForRequest(const std::string& method, const std::string& path,
                                     std::chrono::milliseconds limit = 10s) const {
    std::optional<json> found;
    testproc::Eventually([&] { return (found = Find(method, path)).has_value(); }, limit);
    return found;
  }

  ::testing::AssertionResult WaitForLog(const std::string& text) const {
    if (testproc::Eventually([&] { return Log().find(text) != std::string::npos; }, 10s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << text << "\" in:\n" << Log();
  }

  // WaitExit: the agent's exit status, or -1 when it did not exit normally within `limit`.
  int WaitExit(std::chrono::milliseconds limit) {
    int status = 0;
    if (!testproc::Eventually([&] { return waitpid(agent_, &status, WNOHANG) == agent_; }, limit)) return -1;
    agent_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // TerminateCleanly stops the agent with SIGTERM and expects the clean final line.
  void TerminateCleanly() {
    ASSERT_TRUE(WaitForLog("Query Metrics method:"));  // the signal handler is installed before it
    ASSERT_EQ(kill(agent_, SIGTERM), 0);
    ASSERT_EQ(WaitExit(10s), 0) << Log();
    EXPECT_NE(Log().find("bm-mysql-metrics version 1.9.124 exiting on terminated [event:sent] [extra:clean]"),
              std::string::npos)
        << Log();
  }

  // ExpectTokenOnlyInHeaders: every request carried the bearer token (the sink answers 401
  // without it) and the token appears in no request body and nowhere in the agent's log.
  void ExpectTokenOnlyInHeaders() const {
    const std::vector<json> requests = Requests();
    ASSERT_FALSE(requests.empty());
    for (const json& r : requests) {
      EXPECT_NE(r["status"], 401) << r.dump();
      EXPECT_TRUE(r["headers"].contains("Authorization")) << r.dump();
    }
    EXPECT_EQ(testproc::ReadFile(dir_ / "requests").find(kToken), std::string::npos);
    EXPECT_EQ(Log().find(kToken), std::string::npos) << Log();
  }

  // SetGlobal runs "SET GLOBAL <assignment>" on the shared server as its administrator.
  static bool SetGlobal(const std::string& assignment) {
    base::Result<MYSQL*> conn = testdb::PrivateMariaDB::Shared()->Connect();
    if (!conn) return false;
    const bool done = mysql_query(*conn, ("SET GLOBAL " + assignment).c_str()) == 0;
    mysql_close(*conn);
    return done;
  }

  // jsonLines reads the complete lines of a file the sink is still writing.
  static std::vector<json> jsonLines(const fs::path& file) {
    std::vector<json> out;
    std::istringstream lines(testproc::ReadFile(file));
    for (std::string line; std::getline(lines, line) && !lines.eof();) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  testsupport::TempDir tmp_{"bm-agent-svc"};
  const fs::path dir_ = tmp_.Path();
  std::string apiUri_;
  pid_t sink_ = -1;
  pid_t agent_ = -1;
};

TEST_F(AgentService, ReportsItsLifeToTheService) {
  StartSink("[]");
  StartAgent({"--fetch-config=false", Credentials()});

  const std::optional<json> startup = WaitForRequest("POST", "/v2/events");
  ASSERT_TRUE(startup) << Log();
  EXPECT_EQ(startup->at("body")["type"], "Agent Startup");
  EXPECT_EQ(startup->at("body")["message"], "bm-mysql-metrics starting version 1.9.124");
  EXPECT_EQ(startup->at("body")["host"], 1);

  const std::optional<json> checkin = WaitForRequest("POST", std::string(kAgentPath) + "/checkin");
  ASSERT_TRUE(checkin) << Log();
  EXPECT_EQ(checkin->at("body")["version"], "1.9.124");
  EXPECT_EQ(checkin->at("body")["pid"], agent_);

  // Features are published once they have settled, 15 seconds after the start.
  const std::optional<json> features = WaitForRequest("POST", std::string(kAgentPath) + "/features", 30s);
  ASSERT_TRUE(features) << Log();
  std::map<std::string, json> byName;
  for (const json& f : features->at("body")) byName[f.at("name").get<std::string>()] = f;
  EXPECT_EQ(byName.size(), 8u);
  EXPECT_EQ(byName["DB Connection"]["state"], "Ok");
  EXPECT_EQ(byName["Query Metrics"]["state"], "Disabled");  // on-host
  EXPECT_EQ(byName["Query Samples"]["attributes"],
            (json{{"default", "enabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}));

  TerminateCleanly();
  const std::optional<json> shutdown =
      Find("POST", "/v2/events", [](const json& body) { return body["type"] == "Agent Shutdown"; });
  ASSERT_TRUE(shutdown) << Log();
  EXPECT_EQ(shutdown->at("body")["message"], "bm-mysql-metrics 1.9.124 stopped: signal received (terminated)");
  EXPECT_FALSE(Find("PUT", std::string(kAgentPath) + "/config/current")) << "reported without fetch-config";
  ExpectTokenOnlyInHeaders();
}

// Each profile kind the agent can give reaches the service; the CPU profile of the running agent
// reads in google-pprof; the kinds it cannot give are said so in the log.
TEST_F(AgentService, UploadsProfilesOfEachKind) {
  StartSink("[]");
  const struct {
    std::string kind;
    std::string start;  // what the profile begins with
  } kinds[] = {{"cpu", ""}, {"heap", "<malloc version="}, {"tasks", "thread "}, {"threads", "thread "}};
  for (const auto& k : kinds) {
    StartAgent({"--fetch-config=false", "--profiling=" + k.kind + "/1s", Credentials()});
    const std::string path = std::string(kAgentPath) + "/profiles/" + k.kind;
    const std::optional<json> upload = WaitForRequest("POST", path);
    ASSERT_TRUE(upload) << k.kind << "\n" << Log();
    const std::optional<std::string> profile = api::codec::DecodeBase64(upload->at("body").get<std::string>());
    ASSERT_TRUE(profile) << k.kind;
    EXPECT_TRUE(profile->starts_with(k.start)) << k.kind << ": " << profile->substr(0, 200);
    EXPECT_TRUE(WaitForLog("sent " + k.kind + " profile"));
    if (k.kind == "cpu") {
      std::ofstream(dir_ / "cpu.prof", std::ios::binary) << *profile;
      const std::string command = "google-pprof --raw " + agentProgram().string() + " " + (dir_ / "cpu.prof").string() +
                                  " >" + (dir_ / "pprof.out").string() + " 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0) << testproc::ReadFile(dir_ / "pprof.out");
    }
    testproc::Kill(agent_);
    agent_ = -1;
  }

  StartAgent({"--fetch-config=false", "--profiling=mutex/1s", Credentials()});
  EXPECT_TRUE(WaitForLog("prof: this build cannot give mutex profiles: the agent's locks keep no wait timings"));
}

// A profiling option the agent cannot read (an interval of zero would upload without pause) stops
// it at start, naming the option.
TEST_F(AgentService, RefusesAProfilingOptionItCannotRead) {
  StartSink("[]");
  StartAgent({"--fetch-config=false", "--profiling=cpu/0s", Credentials()});
  EXPECT_EQ(WaitExit(10s), 1) << Log();
  EXPECT_THAT(Log(), ::testing::HasSubstr("[FATAL]"));
  EXPECT_THAT(Log(), ::testing::HasSubstr("] invalid value \"cpu/0s\" for option profiling: prof: bad duration in "
                                          "option 'cpu/0s': the interval must be above zero"));
  EXPECT_FALSE(Find("POST", std::string(kAgentPath) + "/profiles/cpu"));
}

// Credentials of a Cloud SQL server start the StackDriver task: against the fake of Google's
// services it lists the server's metrics; with a key file that is missing it fails, the log says
// why and the "GCP Metrics" feature reads Failed.
TEST_F(AgentService, MonitorsACloudSqlServersOwnMetrics) {
  gcp::FakeGoogle google(task::RealClock());
  google.AddDescriptor({"cloudsql.googleapis.com/database/up", "1", "INT64", "GAUGE"});
  google.AddDescriptor({"cloudsql.googleapis.com/database/uptime", "s", "INT64", "CUMULATIVE"});
  google.SetSeries([](const std::string&, int64_t, int64_t) { return json::array(); });
  ::setenv("GCP_ENDPOINT_URL_MONITORING", google.Url().c_str(), 1);
  ::setenv("GCE_METADATA_HOST", google.Url().substr(std::string_view("http://").size()).c_str(), 1);
  StartSink("[]");
  (void)Credentials();
  json creds = json::parse(testproc::ReadFile(dir_ / "creds.json"));
  creds["gcpProjectID"] = "fake-project";
  creds["gcpResourceID"] = "db1";
  std::ofstream(dir_ / "cloudsql.json") << creds.dump();
  const std::vector<std::string> args = {"--fetch-config=false", "--enable-perf-schema=true",
                                         "--credentials-file=" + (dir_ / "cloudsql.json").string()};

  std::vector<std::string> good = args;
  good.push_back("--gcp-acct-credentials-file=" + google.WriteKeyFile(dir_));
  StartAgent(good);
  EXPECT_TRUE(WaitForLog("StackDriver: found 2 metrics; monitoring 2 of them"));
  testproc::Kill(agent_);
  agent_ = -1;

  std::vector<std::string> missing = args;
  const std::string keyFile = (dir_ / "absent.json").string();
  missing.push_back("--gcp-acct-credentials-file=" + keyFile);
  StartAgent(missing);
  EXPECT_TRUE(WaitForLog("StackDriver failed: StackDriver NewMetricClient failed: credentials file \"" +
                         keyFile + "\" is missing"));
  const auto gcpFailed = [](const json& body) {
    for (const json& f : body) {
      if (f.value("name", "") == "GCP Metrics") return f.value("state", "") == "Failed";
    }
    return false;
  };
  EXPECT_TRUE(testproc::Eventually([&] { return Find("POST", std::string(kAgentPath) + "/features", gcpFailed).has_value(); },
                                   30s))
      << Log();
  ::unsetenv("GCP_ENDPOINT_URL_MONITORING");
  ::unsetenv("GCE_METADATA_HOST");
}

TEST_F(AgentService, ConnectsAndShipsServerMetricsEverySecond) {
  StartSink(R"([{"method": "GET", "path": "/v2/hosts",
                 "body": {"data": [{"id": 1, "name": "db1", "description": "MySQL on db1"}]}}])");
  StartAgent({Credentials(), "--show-variables=1", "--enable-mutex-metrics=true",
              "--binding=127.0.0.1:" + std::to_string(testdb::PrivateMariaDB::Shared()->port())});

  // The service had no credentials ({}), the file had them: the connection is asserted.
  const std::optional<json> connected = WaitForRequest("POST", "/v2/asserts/asserts");
  ASSERT_TRUE(connected) << Log();
  EXPECT_EQ(connected->at("body")[0]["message"], "Connected to the database successfully.");
  EXPECT_EQ(connected->at("body")[0]["passed"], true);

  // Status metrics every second, with their kinds, and the InnoDB metrics beside them.
  std::map<std::string, std::set<int64_t>> secondsByName;
  std::map<std::string, std::string> kindByName;
  const bool threeSeconds = testproc::Eventually(
      [&] {
        for (const json& o : Observations()) {
          secondsByName[o["name"]].insert(o["ts"].get<int64_t>());
          kindByName[o["name"]] = o["type"];
        }
        return secondsByName["mysql.status.uptime"].size() >= 3;
      },
      20s);
  ASSERT_TRUE(threeSeconds) << Log();
  EXPECT_EQ(kindByName["mysql.status.uptime"], "g");
  EXPECT_EQ(kindByName["mysql.status.questions"], "d");
  EXPECT_EQ(kindByName["mysql.status.threads_running"], "g");
  EXPECT_TRUE(std::any_of(kindByName.begin(), kindByName.end(), [](const auto& entry) {
    return entry.first.starts_with("mysql.status.i_s_innodb_metrics.");
  })) << "no InnoDB metrics";

  // Mutex metrics were asked for, but the server's mutex instruments are off (its default).
  const std::optional<json> noMutexes =
      Find("POST", "/v2/events", [](const json& body) { return body["type"] == "Mutex Metrics Unavailable"; });
  ASSERT_TRUE(noMutexes) << Log();
  EXPECT_EQ(noMutexes->at("body")["message"], "Try enabling 'wait/synch/mutex/innodb/%' in P_S.setup_instruments");
  EXPECT_EQ(noMutexes->at("body")["level"], "warn");

  // A changed global variable becomes a configuration event at the service.
  ASSERT_TRUE(SetGlobal("net_read_timeout = 31"));
  const bool changed = testproc::Eventually(
      [&] {
        return Find("POST", "/v2/events",
                    [](const json& body) {
                      return body["type"] == "Database Configuration Change" &&
                             body["message"] ==
                                 "MySQL Configuration Change: net_read_timeout changed from '30' to '31'";
                    })
            .has_value();
      },
      15s);
  EXPECT_TRUE(SetGlobal("net_read_timeout = 30"));
  EXPECT_TRUE(changed) << Log();
  // The host's variables reach the service in one batch, a few seconds after the first read.
  const std::optional<json> variables = WaitForRequest("PUT", "/v2/hosts/1/variables", 15s);
  ASSERT_TRUE(variables) << Log();
  EXPECT_TRUE(variables->at("body").contains("version")) << variables->dump();

  // The description given at discovery is replaced by what the server says of itself.
  const std::optional<json> described = Find("PUT", "/v2/hosts/1");
  ASSERT_TRUE(described) << Log();
  const std::string description = described->at("body")["Description"];
  EXPECT_NE(description.find(" version "), std::string::npos) << description;
  EXPECT_TRUE(
      description.ends_with(" listening on 127.0.0.1:" + std::to_string(testdb::PrivateMariaDB::Shared()->port())))
      << description;

  TerminateCleanly();
  ExpectTokenOnlyInHeaders();
}

TEST_F(AgentService, TakesItsConfigurationFromTheServiceAndReportsIt) {
  StartSink(R"([{"method": "GET", "path": "/v2/hosts/1/agents/bm-mysql-metrics/config",
                 "body": {"host-tags": "from-api", "dyn-sample-text": "true", "host-id": "9"}}])");
  StartAgent({Credentials()});

  ASSERT_TRUE(WaitForLog("Host tagged as: [from-api]"));
  const std::optional<json> report = WaitForRequest("PUT", std::string(kAgentPath) + "/config/current");
  ASSERT_TRUE(report) << Log();
  EXPECT_EQ(report->at("query"), "version=1");
  const json& elems = report->at("body")["Elems"];
  EXPECT_EQ(elems["host-tags"], (json{{"value", "from-api"}, {"source", "api"}}));
  EXPECT_EQ(elems["dyn-sample-text"], (json{{"value", "false"}}));  // never taken from the service
  EXPECT_EQ(elems["host-id"], (json{{"value", "1"}, {"source", "cmdline"}}));
  EXPECT_EQ(elems["api-token"], (json{{"value", "<sensitive>"}, {"source", "cmdline"}, {"sensitive", true}}));

  TerminateCleanly();
  ExpectTokenOnlyInHeaders();
}

TEST_F(AgentService, EveryStatementCarriesTheConfiguredQueryComment) {
  const fs::path general = dir_ / "general.log";
  ASSERT_TRUE(SetGlobal("general_log_file = '" + general.string() + "'"));
  ASSERT_TRUE(SetGlobal("general_log = 1"));
  StartSink("[]");
  StartAgent({Credentials(), "--fetch-config=false", "--tag-delimiters=:;"});
  const bool metrics = testproc::Eventually(
      [&] {
        return std::ranges::count_if(Observations(),
                                     [](const json& o) { return o["name"] == "mysql.status.uptime"; }) >= 2;
      },
      20s);
  EXPECT_TRUE(SetGlobal("general_log = 0"));
  ASSERT_TRUE(metrics) << Log();
  TerminateCleanly();

  // The agent's statements (start-up checks included) carry the comment made of the configured
  // delimiter; none carries the default one.
  const std::string statements = testproc::ReadFile(general);
  EXPECT_NE(statements.find("/*bmopts:sampleexplain*/ SHOW DATABASES LIKE"), std::string::npos) << statements;
  EXPECT_NE(statements.find("/*bmopts:sampleexplain*/ SHOW /*!50003 GLOBAL*/ STATUS"), std::string::npos);
  EXPECT_EQ(statements.find("/*bmopts="), std::string::npos) << statements;
}

TEST_F(AgentService, AConfigurationThatCannotBeFetchedEndsTheStart) {
  StartSink(R"([{"method": "GET", "path": "/v2/hosts/1/agents/bm-mysql-metrics/config", "status": 500}])");
  StartAgent({});
  EXPECT_EQ(WaitExit(10s), 7) << Log();
  EXPECT_NE(Log().find("failed to get config from the API:"), std::string::npos) << Log();
  EXPECT_EQ(Log().find(kToken), std::string::npos) << Log();
}

// The agent against a server of its own, which the tests stop and restart under it.
class AgentOnItsOwnServer : public AgentService {
 protected:
  void SetUp() override {
    AgentService::SetUp();
    base::Result<std::unique_ptr<testdb::PrivateMariaDB>> db = testdb::PrivateMariaDB::Start();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }

  // Uptimes: the server's "mysql.status.uptime" values received so far, in arrival order.
  std::vector<double> Uptimes() const {
    std::vector<double> out;
    for (const json& o : Observations()) {
      if (o["name"] == "mysql.status.uptime") out.push_back(o["value"]);
    }
    return out;
  }

  std::unique_ptr<testdb::PrivateMariaDB> db_;
};

TEST_F(AgentOnItsOwnServer, ARestartedServerIsReportedAndEndsTheAgentWith31) {
  StartSink("[]");
  StartAgent({testdb::WriteCredentialsFile(dir_ / "creds.json", *db_), "--restart-min-uptime-decrease=1"});
  // Long enough up that the uptime after the restart is clearly lower than before it.
  ASSERT_TRUE(testproc::Eventually([&] { return !Uptimes().empty() && Uptimes().back() >= 15; }, 30s)) << Log();
  ASSERT_TRUE(db_->Restart());

  EXPECT_EQ(WaitExit(30s), 31) << Log();
  const std::optional<json> restart =
      Find("POST", "/v2/events", [](const json& body) { return body["type"] == "Database Server Restart"; });
  ASSERT_TRUE(restart) << Log();
  EXPECT_EQ(restart->at("body")["metric"], "mysql.status.uptime");
  EXPECT_NE(Log().find("database server restart/failover detected; exiting"), std::string::npos) << Log();
}

TEST_F(AgentOnItsOwnServer, MetricsResumeAfterAnOutage) {
  StartSink("[]");
  StartAgent({testdb::WriteCredentialsFile(dir_ / "creds.json", *db_), "--restart-min-uptime-decrease=0",
              "--failover-min-uptime-increase=0"});
  ASSERT_TRUE(testproc::Eventually([&] { return Uptimes().size() >= 2; }, 20s)) << Log();

  ASSERT_TRUE(db_->Stop());
  std::this_thread::sleep_for(5s);
  const size_t before = Uptimes().size();
  ASSERT_TRUE(db_->Restart());
  // The same pool picks the server up again: fresh, low uptimes arrive within seconds.
  EXPECT_TRUE(testproc::Eventually(
      [&] {
        const std::vector<double> uptimes = Uptimes();
        return uptimes.size() > before + 1 && uptimes.back() < 15;
      },
      20s))
      << Log();
  // The outage is reported when it starts (once per distinct error), not once a second, and its
  // end is reported too.
  const std::string log = Log();
  size_t reports = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.contains("[WARN]") && line.contains("couldn't update MySQL status variables:")) ++reports;
  }
  EXPECT_GE(reports, 1u) << log;
  EXPECT_LE(reports, 2u) << log;
  EXPECT_NE(log.find("couldn't update MySQL status variables: recovered from:"), std::string::npos) << log;
  TerminateCleanly();
}

TEST_F(AgentOnItsOwnServer, RidesOutAMinuteCutFromTheServer) {
  base::Result<std::unique_ptr<testdb::CuttableLink>> link = testdb::CuttableLink::Start(db_->port());
  ASSERT_TRUE(link) << link.error().Message();
  StartSink("[]");
  StartAgent({testdb::WriteCredentialsFile(dir_ / "creds.json", *db_, (*link)->port())});
  ASSERT_TRUE(testproc::Eventually([&] { return Uptimes().size() >= 3; }, 20s)) << Log();

  const auto lines = [&] {
    const std::string log = Log();
    return std::count(log.begin(), log.end(), '\n');
  };
  // The statements under way when the link goes wait for it (the read time-out is longer than
  // the cut); nothing arrives meanwhile.
  const auto linesBefore = lines();
  (*link)->Cut();
  std::this_thread::sleep_for(5s);
  const size_t uptimesInCut = Uptimes().size();
  std::this_thread::sleep_for(55s);
  EXPECT_EQ(Uptimes().size(), uptimesInCut) << "the link was not cut";
  const auto linesDuring = lines() - linesBefore;
  (*link)->Mend();
  const auto mended = std::chrono::system_clock::now();

  // Within seconds of the mend, uptimes read after it arrive again; the server never went down.
  const int64_t mendedSecond = std::chrono::duration_cast<std::chrono::seconds>(mended.time_since_epoch()).count();
  EXPECT_TRUE(testproc::Eventually(
      [&] {
        for (const json& o : Observations()) {
          if (o["name"] == "mysql.status.uptime" && o["ts"].get<int64_t>() > mendedSecond) return true;
        }
        return false;
      },
      10s))
      << Log();
  EXPECT_FALSE(Find("POST", "/v2/events", [](const json& body) { return body["type"] == "Database Server Restart"; }));
  // A bounded log: a line or two a second at most, never a loop of retries.
  EXPECT_LE(linesDuring, 120) << Log();
  TerminateCleanly();
}

}  // namespace

// A pile-up on a server of the agent's own: one session holds a table's write lock and 100
// sessions wait for it, so threads_running stays above 100.
class AgentUnderPileUp : public AgentOnItsOwnServer {
 protected:
  // Exec runs `sql` on `conn`; false on an error.
  static bool Exec(MYSQL* conn, const std::string& sql) { return mysql_query(conn, sql.c_str()) == 0; }
};

TEST_F(AgentUnderPileUp, AMinuteOfPileUpLeavesAFaultFileAndAnEventWhenItEnds) {
  const fs::path faults = dir_ / "faults";
  fs::create_directory(faults);
  std::ofstream(faults / "garbage.fault") << "{not json";  // another agent's unreadable file
  StartSink("[]");
  StartAgent({testdb::WriteCredentialsFile(dir_ / "creds.json", *db_), "--disable-pileup-detector=false",
              "--log-dir=" + faults.string()});
  ASSERT_TRUE(WaitForLog("Query Metrics method:"));

  base::Result<MYSQL*> holder = db_->Connect();
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_TRUE(Exec(*holder, "CREATE DATABASE IF NOT EXISTS bm_pile")) << mysql_error(*holder);
  ASSERT_TRUE(Exec(*holder, "CREATE TABLE IF NOT EXISTS bm_pile.t (id INT PRIMARY KEY)")) << mysql_error(*holder);
  ASSERT_TRUE(Exec(*holder, "LOCK TABLES bm_pile.t WRITE")) << mysql_error(*holder);
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 100; ++i) {
    waiters.emplace_back([this] {
      base::Result<MYSQL*> conn = db_->Connect();
      if (!conn) return;
      Exec(*conn, "SET SESSION lock_wait_timeout = 300");
      Exec(*conn, "SELECT COUNT(*) FROM bm_pile.t");  // waits for the lock
      mysql_close(*conn);
    });
  }
  const auto faultFiles = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(faults)) {
      if (e.path().filename().string().starts_with("bm-mysql-metrics-")) out.push_back(e.path());
    }
    return out;
  };
  const bool written = testproc::Eventually([&] { return !faultFiles().empty(); }, 120s);
  Exec(*holder, "UNLOCK TABLES");
  waiters.clear();
  mysql_close(*holder);
  ASSERT_TRUE(written) << Log();

  const std::vector<fs::path> files = faultFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with(".fault"));
  EXPECT_EQ(fs::status(files[0]).permissions(), fs::perms(0640));
  const json fault = json::parse(testproc::ReadFile(files[0]));
  EXPECT_EQ(fault["type"], "MySQL Server Stall");
  EXPECT_EQ(fault["category"], "pile-up");
  EXPECT_EQ(fault["host"], 1);
  EXPECT_GE(fault["score"].get<double>(), 10);
  EXPECT_NE(Log().find("fault in progress"), std::string::npos);
  EXPECT_NE(Log().find("Couldn't unmarshall JSON for fault file garbage.fault: "), std::string::npos) << Log();

  std::optional<json> ended;
  testproc::Eventually(
      [&] {
        return (ended = Find("POST", "/v2/events",
                             [](const json& body) { return body["type"] == "MySQL Server Stall"; }))
            .has_value();
      },
      30s);
  ASSERT_TRUE(ended) << Log();
  const json& event = (*ended)["body"];
  EXPECT_EQ(event["uuid"], fault["uuid"]);
  EXPECT_EQ(event["category"], "pile-up");
  EXPECT_EQ(event["level"], "warn");
  EXPECT_EQ(event["metric"], "mysql.status.questions");
  EXPECT_GE(event["duration"].get<double>(), 1);
  EXPECT_TRUE(event["message"].get<std::string>().starts_with("MySQL Server Stall - Duration ")) << event.dump();
  EXPECT_TRUE(testproc::Eventually([&] {
    const std::vector<json> observations = Observations();
    return std::any_of(observations.begin(), observations.end(), [](const json& o) {
      return o["name"] == "mysql.status.brindlemoss_faults" && o["value"] == 1;
    });
  }));
  // The agent's own fault file is not its to delete.
  EXPECT_TRUE(fs::exists(files[0]));
  TerminateCleanly();
}

namespace {

// The slow-log method: the server's own log (its default file, named relative to its data
// directory), followed from where it ends, becomes per-query metrics that count every execution
// once.
TEST_F(AgentOnItsOwnServer, TakesQueryMetricsFromTheSlowLog) {
  ASSERT_TRUE(db_->ExecBatch("CREATE DATABASE IF NOT EXISTS sl; CREATE TABLE IF NOT EXISTS sl.t (id INT PRIMARY KEY);"
                             "SET GLOBAL long_query_time = 0; SET GLOBAL log_output = 'FILE';"
                             "SET GLOBAL slow_query_log = 1"));
  StartSink("[]");
  StartAgent({testdb::WriteCredentialsFile(dir_ / "creds.json", *db_), "--slow-log-source=local"});
  ASSERT_TRUE(WaitForLog("Query Metrics method: slow-log"));
  auto metric = [](const std::string& statement) {
    return fmt::format("host.queries.q.{:016x}.tput",
                       digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), statement).digest));
  };
  auto counted = [&](const std::string& name) {
    double sum = 0;
    for (const json& o : Observations()) {
      if (o["name"] == name) sum += o["value"].get<double>();
    }
    return sum;
  };
  // The agent reads from the end of the log: once a first statement shows, it reads them all.
  const std::string warmUp = metric("SELECT 1 FROM sl.t WHERE id = 0");
  ASSERT_TRUE(testproc::Eventually(
      [&] { return db_->ExecBatch("SELECT 1 FROM sl.t WHERE id = 0").has_value() && counted(warmUp) > 0; }, 30s))
      << Log();
  for (int i = 0; i < 30; i += 10) {
    std::string batch;
    for (int j = i; j < i + 10; ++j) batch += fmt::format("SELECT id FROM sl.t WHERE id = {};", j);
    ASSERT_TRUE(db_->ExecBatch(batch));
  }
  const std::string measured = metric("SELECT id FROM sl.t WHERE id = 1");
  EXPECT_TRUE(testproc::Eventually([&] { return counted(measured) >= 30; }, 20s)) << Log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(counted(measured), 30);
  TerminateCleanly();
}

}  // namespace
