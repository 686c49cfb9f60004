// The long-history query source on the private server: the agent's reader, engine, aggregator
// sender, digest queue and API client deliver to the real bm-sink program what known statements
// of the test's own did, with the query IDs the normaliser gives their texts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bm-mysql-metrics/perfschemahistorylong/history_long.h"
#include "tests/integration/private_mariadb.h"
#include "tests/integration/test_pool.h"
#include "tests/support/captured_log.h"
#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"
#include "zarn-agents/common/aggregator/sender.h"
#include "zarn-api-client/client.h"
#include "zarn-api-client/records_codec.h"
#include "zarn-api-client/services.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"
#include "zarn-log/line_writer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "history-t0ken";
constexpr const char* kPrefix = "/*bmopts=sampleexplain*/ ";

uint64_t queryIdOf(std::string_view text) {
  return digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), text).digest);
}

class HistoryLongToSink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(BM_SINK_PROGRAM)) << BM_SINK_PROGRAM;
    sink_ = testproc::Spawn(BM_SINK_PROGRAM, testproc::RecordingSinkArgs(dir_, kToken),
                            {.out = dir_ / "out", .err = dir_ / "err"});
    ASSERT_GT(sink_, 0);
    const int port = testproc::SinkHttpPort(dir_ / "pid", dir_ / "err");
    ASSERT_GT(port, 0) << testproc::ReadFile(dir_ / "err");
    api::SetBaseURI("http://127.0.0.1:" + std::to_string(port));
    client_ = api::NewClient(kToken);
    service_ = std::make_unique<api::QueriesService>(*client_);

    db_ = testdb::PoolOn(*testdb::PrivateMariaDB::Shared());
    ASSERT_TRUE(db_);
    // Off, so that the reader's capability check has to switch them on.
    testdb::Exec(*db_, "UPDATE performance_schema.setup_consumers SET enabled='NO' WHERE name IN "
                       "('events_statements_current','events_statements_history_long')");
    start();
  }

  void TearDown() override {
    if (oneSec_) oneSec_->Stop();
    for (task::Task& t : tasks_) t.Join();
    querySamples_.Close();
    if (delivery_) delivery_->Join();
    samples_.Close();
    if (aggr_) aggr_->Join();
    if (digests_) digests_->Close();
    digests_.reset();
    testproc::Kill(sink_);
  }

  void start() {
    values_.host_id = 42;
    values_.sample_interval = 1e9;  // each family sampled once, at its first execution
    values_.sample_min_family_time = 0;
    oneSec_ = polytick::New(1s, task::Duration::zero());
    digestTicks_ = oneSec_->Subscribe("DigestQueue");
    auto digests = queries::NewDigestQueue(queries::kQueueSize, values_.max_query_slots, 0,
                                           std::make_unique<queries::ServiceApi>(*service_), digestTicks_->C(), nullptr,
                                           checkins_);
    ASSERT_TRUE(digests) << digests.error().Message();
    digests_ = std::move(*digests);
    aggr_.emplace(task::Go("sendToAggr", [this] {
      common::aggregator::SendToAggregator({.uris = {(dir_ / "sock").string()},
                                            .programName = "",
                                            .samples = samples_,
                                            .exited = aggrExited_,
                                            .clock = task::RealClock(),
                                            .raw = raw_,
                                            .checkins = checkins_});
    }));
    // The sample delivery stand-in: each sample to the service as it comes.
    delivery_.emplace(task::Go("samples", [this] {
      while (std::optional<api::QuerySample> s = querySamples_.Recv()) EXPECT_TRUE(service_->AddSamples({*s}).status);
    }));
    tasks_ = mysqlagent::perfschemahistorylong::StartMonitoringPerfSchemaHistoryLong(
        {.source = {.db = *db_,
                    .prefix = kPrefix,
                    .normaliser = digest::ProcessSettings(),
                    .options = values_,
                    .forceSamples = true,
                    .oneSec = oneSec_,
                    .samples = samples_,
                    .querySamples = querySamples_,
                    .events = events_,
                    .checkins = checkins_},
         .programName = "bm-mysql-metrics",
         .alive = alive_,
         .digests = digests_.get()});
    ASSERT_EQ(tasks_.size(), 3u) << ::testing::PrintToString(log_.Lines());
  }

  // Metric sums the values the sink recorded under `name` over all seconds.
  double Metric(const std::string& name) const {
    double sum = 0;
    for (const json& o : testproc::ReadJsonLines(dir_ / "metrics")) {
      if (o.at("name") == name) sum += o.at("value").get<double>();
    }
    return sum;
  }

  // Samples are the recorded samples whose query ID is `id` (0: any) and whose text starts with
  // `start`, their texts decoded.
  std::vector<json> Samples(uint64_t id, std::string_view start = "") const {
    std::vector<json> out;
    for (json s : testproc::ReadJsonLines(dir_ / "samples")) {
      if (id != 0 && s.at("query") != std::to_string(id)) continue;
      s["text"] = api::codec::DecodeBase64(s.at("text").get<std::string>()).value_or("?");
      if (!s["text"].get<std::string>().starts_with(start)) continue;
      out.push_back(std::move(s));
    }
    return out;
  }

  std::optional<std::string> Digest(uint64_t id) const {
    for (const json& q : testproc::ReadJsonLines(dir_ / "queries")) {
      if (q.contains("digest") && q.at("id") == std::to_string(id)) return q.at("digest").get<std::string>();
    }
    return std::nullopt;
  }

  // Run runs `sql` on a connection of its own.
  void Run(const std::string& sql) {
    auto r = db_->Query(sql);
    (void)r;  // failing statements are part of the load too
  }

  testsupport::CapturedLog log_{logging::kInfo};
  testsupport::TempDir tmp_{"bm-hl"};
  const fs::path dir_ = tmp_.Path();
  pid_t sink_ = -1;
  std::shared_ptr<api::Client> client_;
  std::unique_ptr<api::QueriesService> service_;
  std::shared_ptr<mysql::Pool> db_;
  options::Values values_;
  std::shared_ptr<polytick::Ticker> oneSec_;
  std::unique_ptr<polytick::Subscriber> digestTicks_;
  checkin::Registry checkins_;
  std::unique_ptr<queries::DigestQueue> digests_;
  logging::LineWriter raw_;
  task::Notice aggrExited_;
  task::Chan<telemetry::Sample> samples_{400};
  task::Chan<api::QuerySample> querySamples_{256};
  task::Chan<api::Event> events_{40};
  metricagent::Checkpoint alive_;
  std::optional<task::Task> aggr_, delivery_;
  std::vector<task::Task> tasks_;
};

TEST_F(HistoryLongToSink, KnownStatementsArriveAsMetricsDigestsAndSamplesUnderTheNormalisersIds) {
  // The reader's first pass reads nothing into the metrics: wait for the second.
  ASSERT_TRUE(testproc::Eventually(
      [&] { return testproc::ReadFile(dir_ / "metrics").find("rds.row_count") != std::string::npos; }, 15s))
      << ::testing::PrintToString(log_.Lines());

  const std::string known = "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = 'bm_hl_{}'";
  for (int i = 0; i < 5; ++i) Run(fmt::format(fmt::runtime(known), i));
  const uint64_t id = queryIdOf(fmt::format(fmt::runtime(known), 0));
  const std::string big = "SELECT '" + std::string(1 << 20, 'x') + "' AS big_one";
  Run(big);
  // The server cuts a text at its first invalid character and marks the cut.
  Run("SELECT 1 AS not_utf8, 'caf\xff\xfe'");

  const std::string perQuery = fmt::format("host.queries.q.{:016x}.tput", id);
  ASSERT_TRUE(testproc::Eventually([&] { return Metric(perQuery) >= 5; }, 15s)) << testproc::ReadFile(dir_ / "err");
  EXPECT_EQ(Metric(perQuery), 5);

  // The digest the service got for the ID is the normaliser's digest of the text.
  ASSERT_TRUE(testproc::Eventually([&] { return Digest(id).has_value(); }, 15s));
  EXPECT_EQ(*Digest(id), digest::mysql::Digest(digest::ProcessSettings(), fmt::format(fmt::runtime(known), 3)).digest);

  // One sample, of the first execution, with its whole text.
  ASSERT_TRUE(testproc::Eventually([&] { return !Samples(id).empty(); }, 15s));
  std::vector<json> samples = Samples(id);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].at("text"), fmt::format(fmt::runtime(known), 0));
  EXPECT_EQ(samples[0].at("db"), "");
  EXPECT_FALSE(samples[0].value("truncated", false));

  // The 1 MB statement reaches the agent as the server's cut text, and its sample says so.
  const std::string bigStart = big.substr(0, 100);
  ASSERT_TRUE(testproc::Eventually([&] { return !Samples(0, bigStart).empty(); }, 15s))
      << testproc::ReadFile(dir_ / "samples");
  samples = Samples(0, bigStart);
  EXPECT_TRUE(samples[0].value("truncated", false));
  EXPECT_LE(samples[0].at("text").get<std::string>().size(), 4096u);
  // The statement with invalid UTF-8 is sampled like any other, as far as the server kept it.
  ASSERT_TRUE(testproc::Eventually([&] { return !Samples(0, "SELECT 1 AS not_utf8").empty(); }, 15s));
  EXPECT_TRUE(Samples(0, "SELECT 1 AS not_utf8")[0].value("truncated", false));
}

// The agent program chooses the method and wires the source: a known statement's metrics and
// digest arrive at the sink.
TEST(HistoryLongAgent, TheAgentProgramRunsTheLongHistoryMethod) {
  const testsupport::TempDir tmp("bm-hla");
  const fs::path d = tmp.Path();
  const pid_t sink = testproc::Spawn(
      BM_SINK_PROGRAM,
      {"--unix", (d / "sock").string(), "--udp", "0", "--http", "0", "--token", kToken, "--json-out",
       (d / "metrics").string(), "--queries-out", (d / "queries").string(), "--pid-file", (d / "pid").string()},
      {.out = d / "out", .err = d / "err"});
  ASSERT_GT(sink, 0);
  const int port = testproc::SinkHttpPort(d / "pid", d / "err");
  ASSERT_GT(port, 0) << testproc::ReadFile(d / "err");
  const std::string api = "http://127.0.0.1:" + std::to_string(port);
  const pid_t agent = testproc::Spawn(
      BM_AGENT_BINARY,
      {"--host-id=1", std::string("--api-token=") + kToken, "--api-uri=" + api, "--log-type=stderr",
       "--fetch-config=false", "--lock-dir=" + (d / "lock").string(), "--aggr-uri=" + (d / "sock").string(),
       "--run-dir=" + (d / "run").string(), "--enable-perf-schema", "--perf-schema-method=events_statements_history_long",
       "--force-offhost-samples", testdb::WriteCredentialsFile(d / "creds.json", *testdb::PrivateMariaDB::Shared())},
      {.err = d / "agent.err"}, {"__BM_SUPERVISOR"});
  ASSERT_GT(agent, 0);

  std::shared_ptr<mysql::Pool> db = testdb::PoolOn(*testdb::PrivateMariaDB::Shared());
  ASSERT_TRUE(db);
  const std::string known = "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = 'bm_agent_hl'";
  const std::string perQuery = fmt::format("\"host.queries.q.{:016x}.tput\"", queryIdOf(known));
  const std::string id = "\"" + std::to_string(queryIdOf(known)) + "\"";
  // Until the reader is past its first pass, executions only set its starting point.
  EXPECT_TRUE(testproc::Eventually(
      [&] {
        (void)db->Query(known);
        return testproc::ReadFile(d / "metrics").find(perQuery) != std::string::npos;
      },
      30s))
      << testproc::ReadFile(d / "agent.err");
  EXPECT_TRUE(testproc::Eventually([&] { return testproc::ReadFile(d / "queries").find(id) != std::string::npos; }, 15s));
  EXPECT_NE(testproc::ReadFile(d / "agent.err").find("Query Metrics method: P_S.history_long"), std::string::npos);

  kill(agent, SIGTERM);
  int status = 0;
  EXPECT_TRUE(testproc::Eventually([&] { return waitpid(agent, &status, WNOHANG) == agent; }, 10s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testproc::ReadFile(d / "agent.err");
  testproc::Kill(sink);
}

}  // namespace
