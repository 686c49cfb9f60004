// Runs the real agent program with query metrics from an RDS instance's slow log, downloaded
// from the fake AWS in this process (every request's signature checked), against the real
// bm-sink program as aggregator and service. The fake serves entries of known queries, then
// rotates the log and serves more: the counts per query that reach the sink are the entries',
// each once, and the agent stops cleanly on SIGTERM.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/integration/private_mariadb.h"
#include "tests/integration/process_test.h"
#include "zarn-agents/aws/fake_aws.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "rds-t0ken";
constexpr const char* kInstance = "orders-db";
const std::string kLog = "slowquery/mysql-slowquery.log";
// The last entry in the log when the agent starts: it must not be counted.
const std::string kOldEnd = "delete from t where id = 0";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// entry is one statement as the server writes it to its slow log, at Unix second `ts`.
std::string entry(int64_t ts, const std::string& sql) {
  return fmt::format(
      "# User@Host: app[app] @ localhost []\n"
      "# Thread_id: 6  Schema: shop  QC_hit: No\n"
      "# Query_time: 0.000250  Lock_time: 0.000112  Rows_sent: 1  Rows_examined: 1\n"
      "# Rows_affected: 0  Bytes_sent: 104\n"
      "SET timestamp={};\n{};\n",
      ts, sql);
}

// The statement families the test counts: their texts differ only in the literal.
std::string lookup(int i) { return fmt::format("select v from t where id = {}", i); }
std::string update(int i) { return fmt::format("update t set v = 'x' where id = {}", i); }
std::string insert(int i) { return fmt::format("insert into t values ({0}, 'v{0}')", i); }

std::string metric(const std::string& sql) {
  return fmt::format("host.queries.q.{:016x}.tput",
                     digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), sql).digest));
}

class RdsSlowLog : public testproc::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    auto started = testdb::PrivateMariaDB::Start();
    ASSERT_TRUE(started) << started.error().Message();
    db_ = std::move(*started);
    // The agent checks that the server logs every statement to a file, as RDS is set up for it.
    ASSERT_TRUE(
        db_->ExecBatch(fmt::format("SET GLOBAL slow_query_log_file = '{}'; SET GLOBAL long_query_time = 0; "
                                   "SET GLOBAL log_output = 'FILE'; SET GLOBAL slow_query_log = 1",
                                   (dir_ / "server-slow.log").string())));
    fake_.PointEnvironmentHere();
    fake_.AddInstance({.id = kInstance});
  }

  void StartSink() {
    const pid_t sink = Spawn(BM_SINK_PROGRAM,
                             {"--http", "0", "--token", kToken, "--requests-out", (dir_ / "requests").string(),
                              "--unix", (dir_ / "sink.sock").string(), "--json-out", (dir_ / "observations").string(),
                              "--pid-file", (dir_ / "sink.pid").string()},
                             "sink.err");
    ASSERT_GT(sink, 0);
    const int port = testproc::SinkHttpPort(dir_ / "sink.pid", dir_ / "sink.err");
    ASSERT_GT(port, 0) << Read("sink.err");
    apiUri_ = "http://127.0.0.1:" + std::to_string(port);
  }

  void StartAgent() {
    // The credentials name the server and the RDS instance behind it: its address is no RDS
    // endpoint, so the instance and region come from these keys.
    std::ofstream(dir_ / "creds.json") << json{{"host", db_->host()},           {"port", std::to_string(db_->port())},
                                               {"user", db_->user()},           {"pass", db_->password()},
                                               {"awsRDSInstanceId", kInstance}, {"awsRegion", "eu-west-1"}}
                                              .dump();
    std::filesystem::permissions(dir_ / "creds.json", std::filesystem::perms::owner_read);
    agent_ = Spawn(BM_AGENT_BINARY,
                   {"--host-id=1", std::string("--api-token=") + kToken, "--api-uri=" + apiUri_, "--log-type=stderr",
                    "--fetch-config=false", "--lock-dir=" + (dir_ / "lock").string(),
                    "--aggr-uri=" + (dir_ / "sink.sock").string(), "--run-dir=" + (dir_ / "run").string(),
                    "--credentials-file=" + (dir_ / "creds.json").string(), "--slow-log-source=aws"},
                   "agent.err");
    ASSERT_GT(agent_, 0);
  }

  std::string Log() const { return Read("agent.err"); }

  // Counted: the executions of each query metric the sink received, by name.
  std::map<std::string, double> Counted() const {
    std::map<std::string, double> sums;
    for (const json& o : testproc::ReadJsonLines(dir_ / "observations")) sums[o["name"]] += o["value"].get<double>();
    return sums;
  }

  // WaitForDownloads waits until the agent has asked for `n` more log portions than `since`.
  ::testing::AssertionResult WaitForDownloads(int since, int n) const {
    if (testproc::Eventually([&] { return fake_.Calls("DownloadDBLogFilePortion") >= since + n; }, 20s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no log download in:\n" << Log();
  }

  aws::FakeAws fake_;
  std::unique_ptr<testdb::PrivateMariaDB> db_;
  std::string apiUri_;
  pid_t agent_ = -1;
};

TEST_F(RdsSlowLog, CountsEachEntryOnceAcrossARotation) {
  const std::string header =
      "/rdsdbbin/mysql/bin/mysqld, Version: 8.0.35 (Source distribution). started with:\n"
      "Tcp port: 3306  Unix socket: /tmp/mysql.sock\nTime                 Id Command    Argument\n";
  const std::string older = kLog + ".2027-01-02.15";
  fake_.SetLogFiles({{.name = kLog, .lastWrittenMs = nowMs(), .data = header + entry(1798900000, kOldEnd)},
                     {.name = older, .lastWrittenMs = nowMs() - 3'600'000, .data = header}});
  StartSink();
  StartAgent();
  ASSERT_TRUE(
      testproc::Eventually([&] { return Log().find("Query Metrics method: slow-log") != std::string::npos; }, 20s))
      << Log();
  // The agent reads from where the log ends when it starts: what follows is what it counts.
  // Its second download carries the marker of that end, so the first answer has been made.
  ASSERT_TRUE(WaitForDownloads(0, 2));
  ASSERT_TRUE(fake_.Requests("DownloadDBLogFilePortion")[1].contains("Marker"));

  // Seconds close when an entry of a later second is read, and an entry ends at the next one's
  // header: each portion ends with two entries of a later second.
  const int64_t t0 = nowMs() / 1000;
  std::string first;
  for (int i = 0; i < 5; ++i) first += entry(t0, lookup(i));
  for (int i = 0; i < 3; ++i) first += entry(t0 + (i > 0), update(i));
  first += entry(t0 + 2, "select 'close'") + entry(t0 + 2, "select 'close'");
  fake_.AppendToLog(kLog, first, nowMs());
  EXPECT_TRUE(testproc::Eventually(
      [&] {
        std::map<std::string, double> c = Counted();
        return c[metric(lookup(0))] == 5 && c[metric(update(0))] == 3;
      },
      30s))
      << Log();

  // The hourly rotation: the log moves aside and the new one already holds entries when the
  // agent looks. The new file is shorter than where the agent was in the old one, so that its
  // next download finds nothing there and it learns of the rotation.
  std::string second = header;
  for (int i = 0; i < 4; ++i) second += entry(t0 + 3, lookup(10 + i));
  for (int i = 0; i < 2; ++i) second += entry(t0 + 3, insert(i));
  second += entry(t0 + 4, "select 'close'") + entry(t0 + 4, "select 'close'");
  const std::string rotated = header + entry(1798900000, kOldEnd) + first;
  ASSERT_LT(second.size(), rotated.size());
  fake_.SetLogFiles({{.name = kLog, .lastWrittenMs = nowMs(), .data = second},
                     {.name = kLog + ".2027-01-02.16", .lastWrittenMs = nowMs() - 1000, .data = rotated},
                     {.name = older, .lastWrittenMs = nowMs() - 3'600'000, .data = header}});
  EXPECT_TRUE(testproc::Eventually(
      [&] {
        std::map<std::string, double> c = Counted();
        return c[metric(lookup(0))] == 9 && c[metric(insert(0))] == 2;
      },
      30s))
      << Log();

  // One more read of the new file must not count anything again.
  ASSERT_TRUE(WaitForDownloads(fake_.Calls("DownloadDBLogFilePortion"), 1));
  std::map<std::string, double> counted = Counted();
  EXPECT_EQ(counted[metric(lookup(0))], 9);
  EXPECT_EQ(counted[metric(update(0))], 3);
  EXPECT_EQ(counted[metric(insert(0))], 2);
  EXPECT_EQ(counted[metric(kOldEnd)], 0) << "the log's old end was counted";
  EXPECT_NE(Log().find("Slow log rotated"), std::string::npos) << Log();
  EXPECT_EQ(fake_.BadSignatures(), 0);
  for (const aws::FakeAws::Params& p : fake_.Requests("DownloadDBLogFilePortion")) {
    EXPECT_EQ(p.at("DBInstanceIdentifier"), kInstance);
  }
  EXPECT_EQ(fake_.ImdsTokens(), 0) << "the environment's keys come before the instance metadata service";

  EXPECT_EQ(Stop(agent_, SIGTERM, 15s), 0) << Log();
  EXPECT_NE(Log().find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos) << Log();
}

}  // namespace
