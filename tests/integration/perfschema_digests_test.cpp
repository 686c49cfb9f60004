// Runs the real agent program with query metrics from the digest table of the private server,
// against the real bm-sink program as aggregator and service. Known statements run on the
// server; what the agent sent for their query must add up to the change of COUNT_STAR of their
// digest row, also when the table is emptied from outside; a switched-off digest consumer is
// reported, or switched on when the agent is told to force it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/integration/private_mariadb.h"
#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "psd-t0ken";

// idOf is the query ID the agent gives the server's digest text.
uint64_t idOf(const std::string& digestText) {
  return digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), digestText).digest);
}

// The statement family the tests count: its text differs only in the literal.
std::string statement(int i) { return fmt::format("SELECT COUNT(*) FROM bm_psd.t WHERE id > {}", i); }

class PerfSchemaDigests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(db().ExecBatch("CREATE DATABASE IF NOT EXISTS bm_psd; CREATE TABLE IF NOT EXISTS bm_psd.t (id INT)"));
  }

  void SetUp() override {
    sink_ = testproc::Spawn(BM_SINK_PROGRAM,
                            {"--http", "0", "--token", kToken, "--requests-out", (dir_ / "requests").string(), "--unix",
                             (dir_ / "aggr.sock").string(), "--json-out", (dir_ / "observations").string(),
                             "--pid-file", (dir_ / "sink.pid").string()},
                            {.err = dir_ / "sink.err"});
    ASSERT_GT(sink_, 0);
    const int port = testproc::SinkHttpPort(dir_ / "sink.pid", dir_ / "sink.err");
    ASSERT_GT(port, 0) << testproc::ReadFile(dir_ / "sink.err");
    apiUri_ = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(exec("TRUNCATE performance_schema.events_statements_summary_by_digest"));
  }

  void TearDown() override {
    for (pid_t pid : {agent_, sink_}) {
      if (pid <= 0) continue;
      testproc::Kill(pid);
    }
    (void)exec("UPDATE performance_schema.setup_consumers SET ENABLED='YES' WHERE NAME='statements_digest'");
  }

  static testdb::PrivateMariaDB& db() { return *testdb::PrivateMariaDB::Shared(); }
  static bool exec(const std::string& sql) { return db().ExecBatch(sql).has_value(); }

  void StartAgent(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--host-id=1",
                                  std::string("--api-token=") + kToken,
                                  "--api-uri=" + apiUri_,
                                  "--log-type=stderr",
                                  "--fetch-config=false",
                                  "--lock-dir=" + (dir_ / "lock").string(),
                                  "--aggr-uri=" + (dir_ / "aggr.sock").string(),
                                  "--run-dir=" + (dir_ / "run").string(),
                                  "--enable-perf-schema=true",
                                  testdb::WriteCredentialsFile(dir_ / "creds.json", db())};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = testproc::Spawn(BM_AGENT_BINARY, args, {.err = dir_ / "agent.err"}, {"__BM_SUPERVISOR"});
    ASSERT_GT(agent_, 0);
  }

  std::string Log() const { return testproc::ReadFile(dir_ / "agent.err"); }

  ::testing::AssertionResult WaitForLog(const std::string& text) const {
    if (testproc::Eventually([&] { return Log().find(text) != std::string::npos; }, 20s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << text << "\" in:\n" << Log();
  }

  // Sent is the number of statements of query `id` the agent reported up to now: each sample's
  // per-second rate times the seconds since the sample before it.
  double Sent(uint64_t id) const {
    const std::string name = fmt::format("host.queries.q.{:016x}.tput", id);
    std::map<uint32_t, double> rates;
    std::vector<uint32_t> ticks;  // the seconds of every sample the reader sent
    for (const json& o : testproc::ReadJsonLines(dir_ / "observations")) {
      const std::string n = o.at("name");
      if (n == "host.totals.queries.tput") ticks.push_back(o.at("ts"));
      if (n == name) rates[o.at("ts")] = o.at("value");
    }
    std::ranges::sort(ticks);
    double total = 0;
    for (size_t i = 1; i < ticks.size(); ++i) {
      if (auto it = rates.find(ticks[i]); it != rates.end()) total += it->second * (ticks[i] - ticks[i - 1]);
    }
    return total;
  }

  // Samples is the number of the reader's samples the sink has received.
  size_t Samples() const {
    size_t n = 0;
    for (const json& o : testproc::ReadJsonLines(dir_ / "observations")) n += o.at("name") == "host.totals.queries.tput";
    return n;
  }

  // Run runs `n` statements of the family over about `spread`.
  void Run(int n, std::chrono::milliseconds spread) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(exec(statement(i)));
      std::this_thread::sleep_for(spread / n);
    }
  }

  // Counted is COUNT_STAR of the family's digest row and the text the server digested it to.
  static std::pair<double, std::string> Counted() {
    base::Result<MYSQL*> conn = db().Connect();
    if (!conn) return {-1, ""};
    std::pair<double, std::string> out{0, ""};
    if (mysql_query(*conn,
                    "SELECT COUNT_STAR, DIGEST_TEXT FROM performance_schema.events_statements_summary_by_digest "
                    "WHERE DIGEST_TEXT LIKE '%bm_psd%' AND DIGEST_TEXT NOT LIKE '%performance_schema%'") == 0) {
      MYSQL_RES* res = mysql_store_result(*conn);
      while (MYSQL_ROW row = mysql_fetch_row(res)) out = {std::stod(row[0]), row[1]};
      mysql_free_result(res);
    }
    mysql_close(*conn);
    return out;
  }

  // Settled waits until the reader has sent a few samples after the last statement ran.
  void Settled() {
    const size_t before = Samples();
    ASSERT_TRUE(testproc::Eventually([&] { return Samples() >= before + 3; }, 20s)) << Log();
  }

  testsupport::TempDir tmp_{"bm-psd"};
  const fs::path dir_ = tmp_.Path();
  std::string apiUri_;
  pid_t sink_ = -1;
  pid_t agent_ = -1;
};

TEST_F(PerfSchemaDigests, CountsSentAddUpToTheDigestTable) {
  StartAgent({});
  ASSERT_TRUE(WaitForLog("Query Metrics method: P_S.digest_summary"));
  ASSERT_TRUE(WaitForLog("using PERFORMANCE_SCHEMA for query metrics; psSleepTime= 5m0s"));
  ASSERT_TRUE(testproc::Eventually([&] { return Samples() >= 2; }, 20s)) << Log();

  Run(40, 3s);
  Settled();
  const auto [first, digestText] = Counted();
  ASSERT_EQ(first, 40);
  const uint64_t id = idOf(digestText);
  EXPECT_DOUBLE_EQ(Sent(id), first) << Log();

  Run(25, 3s);
  Settled();
  EXPECT_DOUBLE_EQ(Sent(id), Counted().first) << Log();
  EXPECT_EQ(Log().find("PS metrics query failed"), std::string::npos) << Log();
}

TEST_F(PerfSchemaDigests, ATableEmptiedFromOutsideCountsAfresh) {
  StartAgent({});
  ASSERT_TRUE(testproc::Eventually([&] { return Samples() >= 2; }, 20s)) << Log();
  Run(30, 2s);
  Settled();
  const auto [first, digestText] = Counted();
  ASSERT_EQ(first, 30);
  const uint64_t id = idOf(digestText);
  ASSERT_DOUBLE_EQ(Sent(id), 30) << Log();

  ASSERT_TRUE(exec("TRUNCATE performance_schema.events_statements_summary_by_digest"));
  Run(12, 2s);
  Settled();
  ASSERT_EQ(Counted().first, 12);
  EXPECT_DOUBLE_EQ(Sent(id), 30 + 12) << Log();
}

TEST_F(PerfSchemaDigests, ADisabledConsumerIsReportedOrForcedOn) {
  ASSERT_TRUE(exec("UPDATE performance_schema.setup_consumers SET ENABLED='NO' WHERE NAME='statements_digest'"));
  StartAgent({});
  ASSERT_TRUE(WaitForLog("statements_digest consumer not enabled"));
  ASSERT_TRUE(testproc::Eventually(
      [&] { return testproc::ReadFile(dir_ / "requests").find("Query Metrics Unavailable") != std::string::npos; },
      20s));
  EXPECT_EQ(Log().find("using PERFORMANCE_SCHEMA for query metrics"), std::string::npos);
  testproc::Kill(agent_);
  agent_ = -1;

  StartAgent({"--force-offhost-digests=true"});
  ASSERT_TRUE(WaitForLog("enabled digest consumer"));
  ASSERT_TRUE(WaitForLog("using PERFORMANCE_SCHEMA for query metrics"));
  ASSERT_TRUE(testproc::Eventually([&] { return Samples() >= 1; }, 20s)) << Log();
}

}  // namespace
