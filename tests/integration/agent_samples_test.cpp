// The real agent in on-host mode: the companion's query samples are explained on the agent's own
// EXPLAIN connection and reach the service (the bm-sink program), their texts and plans going to
// a security gateway (a loopback fake) instead when one is configured.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/integration/private_mariadb.h"
#include "tests/support/loopback_http.h"
#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_listener.h"
#include "zarn-api-client/records_codec.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-core/base/mutex.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kToken = "samples-t0ken";
constexpr std::string_view kText = "SELECT a FROM t WHERE a = 1";
constexpr int kEnableSampleTextSignal = 51;  // switches sample text on when dyn-sample-text allows it

// A security gateway on loopback that keeps what it is sent and answers one identifier a sample.
class FakeGateway {
 public:
  FakeGateway() {
    http_.Server().set_keep_alive_max_count(1);
    http_.Server().Post("/gw/v1/queries/samples", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      json ids = json::array();
      for (size_t i = 0; i < body.size(); ++i) ids.push_back("id" + std::to_string(i));
      base::MutexLock lock(mu_);
      for (json& s : body) received_.push_back(std::move(s));
      res.set_content(json{{"hashes", ids}}.dump(), "application/json");
    });
    http_.Start();
  }
  ~FakeGateway() { http_.Stop(); }
  std::string Uri() const { return http_.URL() + "/gw"; }
  std::vector<json> Received() {
    base::MutexLock lock(mu_);
    return received_;
  }

 private:
  testsupport::LoopbackHttp http_;
  base::Mutex mu_;
  std::vector<json> received_ GUARDED_BY(mu_);
};

// Fixture verbs: Run starts the sink, the agent (with `gateway` as its security gateway unless
// empty, and `extra` options) and, once the agent has both connections and `ready` holds, the
// companion with one sample; Taken is what the sink took, Log the agent's log.
class AgentSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(BM_AGENT_BINARY));
    ASSERT_TRUE(testdb::PrivateMariaDB::Shared()->ExecBatch(
        "CREATE DATABASE IF NOT EXISTS bm_agsamples; CREATE TABLE IF NOT EXISTS bm_agsamples.t (a INT, KEY (a))"));
    ASSERT_TRUE(aggregator_.Listen(8));  // nothing needs to read it
  }

  void TearDown() override {
    if (agent_ > 0) {
      kill(agent_, SIGTERM);
      int status = 0;
      if (!testproc::Eventually([&] { return waitpid(agent_, &status, WNOHANG) == agent_; }, 8s)) {
        ADD_FAILURE() << "the agent did not stop";
        testproc::Kill(agent_);
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Log();
      }
    }
    for (pid_t pid : {companion_, sink_}) {
      if (pid <= 0) continue;
      testproc::Kill(pid);
    }
  }

  void Run(const std::string& gateway, bool explains = true, const std::vector<std::string>& extra = {},
           const std::function<bool()>& ready = {}) {
    sink_ = testproc::Spawn(BM_SINK_PROGRAM,
                            {"--http", "0", "--token", kToken, "--samples-out", (dir_ / "samples").string(),
                             "--pid-file", (dir_ / "sink.pid").string()},
                            {.err = dir_ / "sink.err"});
    const int port = testproc::SinkHttpPort(dir_ / "sink.pid", dir_ / "sink.err");
    ASSERT_GT(port, 0) << testproc::ReadFile(dir_ / "sink.err");

    std::vector<std::string> args = {
        "--host-id=1", std::string("--api-token=") + kToken, "--api-uri=http://127.0.0.1:" + std::to_string(port),
        "--log-type=stderr", "--log-level=6", "--fetch-config=false", "--lock-dir=" + (dir_ / "lock").string(),
        "--aggr-uri=" + (dir_ / "aggr.sock").string(), "--run-dir=" + (dir_ / "run").string(),
        testdb::WriteCredentialsFile(dir_ / "creds.json", *testdb::PrivateMariaDB::Shared())};
    if (!gateway.empty()) args.push_back("--security-gateway=" + gateway);
    if (!explains) args.push_back("--enable-explains=false");
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = testproc::Spawn(BM_AGENT_BINARY, args, {.err = dir_ / "agent.err"}, {"__BM_SUPERVISOR"});
    ASSERT_GT(agent_, 0);
    // Every connection made: the main one and the EXPLAIN one.
    ASSERT_TRUE(testproc::Eventually([&] {
      const std::string log = Log();
      const std::string detected = "detected MariaDB version";
      return explains ? log.find(detected) != log.rfind(detected) : log.find(detected) != std::string::npos;
    })) << Log();
    if (ready) {
      ASSERT_TRUE(ready()) << Log();
    }

    const json sample = {{"query", "77"}, {"db", "bm_agsamples"}, {"text", Base64(kText)}};
    std::ofstream(dir_ / "samples.jsonl") << sample.dump() << "\n";
    companion_ = testproc::Spawn(BM_COMPANION_PROGRAM,
                                 {"--dial", (dir_ / "run" / "bm-mysql-metrics_1" / "ipc").string(), "--samples",
                                  (dir_ / "samples.jsonl").string(), "--out", (dir_ / "records.jsonl").string()},
                                 {.err = dir_ / "companion.err"});
    ASSERT_GT(companion_, 0);
  }

  // Taken waits for the sink's first sample.
  std::optional<api::QuerySample> Taken() {
    std::vector<json> got;
    if (!testproc::Eventually([&] { return !(got = testproc::ReadJsonLines(dir_ / "samples")).empty(); })) {
      return std::nullopt;
    }
    base::Result<api::QuerySample> s = api::Decode<api::QuerySample>(got[0]);
    EXPECT_TRUE(s) << got[0].dump();
    return s ? std::optional(*s) : std::nullopt;
  }

  static std::string Base64(std::string_view text) {
    api::QuerySample s{.Text = std::string(text)};
    return json(s).at("text").get<std::string>();
  }

  std::string Log() const { return testproc::ReadFile(dir_ / "agent.err"); }

  testsupport::TempDir tmp_{"bm-agsamples"};
  const fs::path dir_ = tmp_.Path();
  testsupport::UnixListener aggregator_{(dir_ / "aggr.sock").string()};
  pid_t sink_ = -1, agent_ = -1, companion_ = -1;
};

TEST_F(AgentSamples, TheServiceReceivesTheSampleWithItsPlan) {
  Run("");
  std::optional<api::QuerySample> s = Taken();
  ASSERT_TRUE(s.has_value()) << Log();
  EXPECT_EQ(s->Query, 77u);
  EXPECT_EQ(s->Text, kText);
  ASSERT_FALSE(s->Plan.is_null()) << Log();
  EXPECT_EQ(s->Plan["ExplainType"], "mysql/json/1");
  EXPECT_THAT(Log(), HasSubstr("Explain DB connection received, will begin running explains for samples."));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr(kToken))) << "no token in the log";
}

TEST_F(AgentSamples, WithoutExplainTheSampleGoesAsItCame) {
  Run("", false);
  std::optional<api::QuerySample> s = Taken();
  ASSERT_TRUE(s.has_value()) << Log();
  EXPECT_EQ(s->Text, kText);
  EXPECT_TRUE(s->Plan.is_null());
}

TEST_F(AgentSamples, WithAGatewayTheServiceReceivesOnlyItsIdentifier) {
  FakeGateway gateway;
  Run(gateway.Uri());
  std::optional<api::QuerySample> s = Taken();
  ASSERT_TRUE(s.has_value()) << Log();
  EXPECT_EQ(s->Text, "BMSG:id0");
  EXPECT_TRUE(s->Plan.is_null());
  ASSERT_EQ(gateway.Received().size(), 1u);
  const json kept = gateway.Received()[0];
  EXPECT_EQ(kept["text"], kText);
  EXPECT_EQ(kept["plan"]["ExplainType"], "mysql/json/1");
  EXPECT_THAT(Log(), HasSubstr("Sample text will be sent to Security Gateway at " + gateway.Uri()));
}

// Text switched on at run time goes to the gateway too, never to the service.
TEST_F(AgentSamples, TextSwitchedOnAtRunTimeGoesOnlyToTheGateway) {
  FakeGateway gateway;
  Run(gateway.Uri(), true, {"--disable-sampling-text", "--dyn-sample-text"}, [this] {
    kill(agent_, kEnableSampleTextSignal);
    return testproc::Eventually([&] { return Log().find("Enabling dyn sample text") != std::string::npos; });
  });
  std::optional<api::QuerySample> s = Taken();
  ASSERT_TRUE(s.has_value()) << Log();
  EXPECT_EQ(s->Text, "BMSG:id0");
  EXPECT_TRUE(s->Plan.is_null());
  ASSERT_EQ(gateway.Received().size(), 1u);
  EXPECT_EQ(gateway.Received()[0]["text"], kText);
}

// A gateway that cannot be reached costs the text, never the sample, and the log says so.
TEST_F(AgentSamples, AGatewayThatIsDownCostsTheTextAndSaysSo) {
  testproc::RefusingPort down;
  Run("http://127.0.0.1:" + std::to_string(down.port()) + "/gw");
  std::optional<api::QuerySample> s = Taken();
  ASSERT_TRUE(s.has_value()) << Log();
  EXPECT_EQ(s->Query, 77u);
  EXPECT_EQ(s->Text, "");
  EXPECT_TRUE(s->Plan.is_null());
  EXPECT_THAT(Log(), HasSubstr("SG SaveSamples failed [1/0]:"));
}

}  // namespace
