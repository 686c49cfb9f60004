// EXPLAIN of query samples on the private MariaDB, and their delivery to the local sink: plans
// for what the server can explain, quiet refusals for what it cannot, and captured texts that
// never run as anything but the statement EXPLAIN was given.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bm-mysql-metrics/explain/handler.h"
#include "tests/integration/private_mariadb.h"
#include "tests/integration/test_pool.h"
#include "tests/support/captured_log.h"
#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/features/features.h"
#include "zarn-agents/metricagent/send_samples.h"
#include "zarn-api-client/client.h"
#include "zarn-api-client/services.h"
#include "zarn-api-client/records_codec.h"

namespace {

namespace fs = std::filesystem;
using mysqlagent::explain::Explained;
using mysqlagent::explain::Explainer;
using mysqlagent::explain::HandleSamples;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr std::string_view kMarker = "/*bmopts=sampleexplain*/ ";

// The schema bm_explain with the table t, and bm_secret that the account "bm_explainer" may not
// read. The account may read bm_explain.
class ExplainOnServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testdb::PrivateMariaDB* db = testdb::PrivateMariaDB::Shared();
    ASSERT_TRUE(db->ExecBatch(
        "CREATE DATABASE IF NOT EXISTS bm_explain; CREATE DATABASE IF NOT EXISTS bm_secret;"
        "CREATE TABLE IF NOT EXISTS bm_explain.t (a INT, b VARCHAR(20), KEY (a));"
        "CREATE TABLE IF NOT EXISTS bm_explain.victim (a INT);"
        "CREATE TABLE IF NOT EXISTS bm_secret.s (a INT);"
        "CREATE TABLE IF NOT EXISTS bm_explain.dropped (a INT); DROP TABLE bm_explain.dropped;"
        "CREATE USER IF NOT EXISTS 'bm_explainer'@'%' IDENTIFIED BY 'explain-pw';"
        "GRANT SELECT ON bm_explain.* TO 'bm_explainer'@'%'"));
  }

  // Handle runs the handler over `in` with an EXPLAIN connection for `user` and returns what
  // came out, in order.
  std::vector<api::QuerySample> Handle(std::vector<api::QuerySample> in, std::string user = {},
                                       std::string password = {}) {
    task::Chan<std::shared_ptr<mysql::Pool>> explainDB(1);
    pool_ = testdb::PoolOn(*testdb::PrivateMariaDB::Shared(), std::move(user), std::move(password));
    explainDB.Send(pool_);
    explainDB.Close();
    task::Chan<api::QuerySample> samples(256), out(256);
    // Given one at a time, so that each reaches the explaining task rather than pass it by.
    task::Task feeding = task::Go("feed", [&] {
      for (api::QuerySample& s : in) {
        samples.Send(std::move(s));
        while (samples.Size() > 0) std::this_thread::yield();
      }
      samples.Close();
    });
    HandleSamples({.explainDB = explainDB,
                   .samples = samples,
                   .out = out,
                   .events = events_,
                   .explainer = *explainer_,
                   .feature = feature_.get(),
                   .hostId = 42});
    feeding.Join();
    std::vector<api::QuerySample> got;
    while (std::optional<api::QuerySample> s = out.TryRecv()) got.push_back(std::move(*s));
    return got;
  }

  static api::QuerySample Sample(uint64_t id, std::string text, std::string db = "bm_explain") {
    return {.Query = id, .Database = std::move(db), .Host = 42, .Text = std::move(text)};
  }

  testsupport::CapturedLog log_{logging::kDebug};
  std::shared_ptr<mysql::Pool> pool_;  // the EXPLAIN connection of the last Handle
  features::Registry features_;
  std::shared_ptr<features::Feature> feature_ = features_.Register("Explain Query Samples", "Explain query samples");
  task::Chan<api::Event> events_{40};
  std::unique_ptr<Explainer> explainer_ = *Explainer::New(
      {.marker = std::string(kMarker), .normaliser = digest::ProcessSettings(), .capable = [] { return true; }});
};

TEST_F(ExplainOnServer, PlansWhatTheServerCanExplainAndForwardsTheRest) {
  std::string big = "SELECT a FROM t WHERE a IN (0";
  while (big.size() < (1 << 20)) big += ",12345";
  big += ")";
  std::vector<api::QuerySample> out = Handle({
      Sample(1, "SELECT a, b FROM t WHERE a = 1"),
      Sample(2, "SELECT a FROM dropped WHERE a = 1"),
      Sample(3, big),
      Sample(4, "SELECT a FROM t WHERE b = '\xff\xfe\xc3'"),
      Sample(5, "UPDATE t SET b = 'x' WHERE a = 2"),
  });
  ASSERT_EQ(out.size(), 5u);
  for (const api::QuerySample& s : out) {
    if (s.Query == 2 || s.Query == 4) continue;
    ASSERT_FALSE(s.Plan.is_null()) << s.Query;
    EXPECT_EQ(s.Plan["ExplainType"], "mysql/json/1") << s.Query;
    EXPECT_THAT(s.Plan.dump(), HasSubstr("\"table_name\":\"t\"")) << s.Query;
    EXPECT_FALSE(s.ExplainError.has_value()) << s.Query;
  }
  // A dropped table is no fault of the setup: no plan, no error for the service, a debug line.
  EXPECT_TRUE(out[1].Plan.is_null());
  EXPECT_FALSE(out[1].ExplainError.has_value());
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("[DEBUG] Can't EXPLAIN query bm_explain / 0000000000000002: Error 1146")));
  // Bytes that are no text in the column's character set: the server's refusal goes with the
  // sample.
  EXPECT_TRUE(out[3].Plan.is_null());
  ASSERT_TRUE(out[3].ExplainError.has_value());
  EXPECT_EQ(out[3].ExplainError->CodeStr, std::to_string(out[3].ExplainError->Code));
  EXPECT_THAT(out[3].ExplainError->Message, HasSubstr("collation"));
  EXPECT_EQ(feature_->Get().state, features::ServiceState::kOk);
  EXPECT_EQ(explainer_->DmlState(), mysqlagent::explain::DmlState::kConfirmed) << "the UPDATE was explained";
  EXPECT_EQ(out[4].Text, "UPDATE t SET b = 'x' WHERE a = 2");
  // The connection EXPLAIN used (the pool's one) has a statement time limit.
  base::Result<mysql::Row> limit = pool_->QueryRow("SELECT @@max_statement_time");
  ASSERT_TRUE(limit) << limit.error().Message();
  EXPECT_EQ((*limit)[0].value_or(""), "4.000000");
}

// EXPLAIN never lets a captured text run a second statement, even when handed one directly.
TEST_F(ExplainOnServer, ASecondStatementInATextNeverRuns) {
  std::shared_ptr<mysql::Pool> pool = testdb::PoolOn(*testdb::PrivateMariaDB::Shared());
  pool->SetMaxOpenConns(1);
  for (std::string_view text : {"SELECT a FROM t; DROP TABLE victim", "SELECT a FROM t WHERE b = ''; DROP TABLE victim; -- '"}) {
    EXPECT_FALSE(explainer_->CanExplain(text, 77));
    Explained e = explainer_->ExplainQuery(*pool, 78, text, "bm_explain", false);
    ASSERT_TRUE(e.explainError.has_value()) << text;
    EXPECT_EQ(e.explainError->Code, 1064) << text;
    explainer_ = *Explainer::New(
        {.marker = std::string(kMarker), .normaliser = digest::ProcessSettings()});  // a fresh blacklist
  }
  EXPECT_TRUE(pool->Query("SELECT COUNT(*) FROM bm_explain.victim")) << "the table is still there";

  // Nor does a schema name end its quotes.
  Explained e = explainer_->ExplainQuery(*pool, 79, "SELECT 1 FROM t", "bm_explain`; DROP TABLE victim; --", false);
  EXPECT_EQ(mysql::Number(e.status.error()), 1049);
  EXPECT_TRUE(pool->Query("SELECT COUNT(*) FROM bm_explain.victim"));
}

// A comment the server executes is invisible to the statement checks (the normaliser drops
// comments), so a text can hide from them what EXPLAIN runs: here a subquery of another table.
// Such a text is never sent, even when its query ID was explained before, and on a connection
// that runs several statements per call nothing it hides runs.
TEST_F(ExplainOnServer, ACommentTheServerExecutesNeverRuns) {
  testdb::PrivateMariaDB& db = *testdb::PrivateMariaDB::Shared();
  const std::string hidden = "SELECT a FROM t /*M!100100 WHERE a IN (SELECT a FROM victim) */";
  // What the check guards against: the server plans what the comment holds.
  std::shared_ptr<mysql::Pool> plain = testdb::PoolOn(db, {}, {});
  base::Result<mysql::Rows> raw = plain->Query(
      "EXPLAIN format=json SELECT a FROM bm_explain.t /*M!100100 WHERE a IN (SELECT a FROM bm_explain.victim) */");
  ASSERT_TRUE(raw) << raw.error().Message();
  ASSERT_THAT(*(*raw).rows.at(0).at(0), HasSubstr("\"victim\"")) << "the comment's subquery is planned";

  mysql::Config config = testdb::ConfigFor(db);
  config.schema = "bm_explain";
  config.multi_statements = true;
  config.max_open = 1;
  base::Result<std::shared_ptr<mysql::Pool>> several = mysql::Pool::Open(config);
  ASSERT_TRUE(several) << several.error().Message();
  for (std::string text : {hidden, std::string("SELECT a FROM t WHERE a = 1 /*M!100100 ; DROP TABLE victim */"),
                           std::string("SELECT a FROM t WHERE a = 1 /*!50000 ; DROP TABLE victim */")}) {
    EXPECT_FALSE(explainer_->CanExplain(text, 90)) << text;
    Explained e = explainer_->ExplainQuery(**several, 90, text, "bm_explain", false);
    EXPECT_TRUE(e.status && e.plan.empty() && !e.explainError) << text;
  }
  EXPECT_TRUE(plain->Query("SELECT COUNT(*) FROM bm_explain.victim")) << "the table is still there";

  std::vector<api::QuerySample> out =
      Handle({Sample(91, "SELECT a FROM t WHERE a = 1"),
              Sample(91, "SELECT a FROM t WHERE a = 1 /*M!100100 AND a IN (SELECT a FROM victim) */")});
  ASSERT_EQ(out.size(), 2u);
  for (const api::QuerySample& s : out) {
    // The refused one may pass the other, which is still being explained.
    const bool commented = s.Text.find("/*M!") != std::string::npos;
    EXPECT_EQ(s.Plan.is_null(), commented) << s.Text;
    EXPECT_FALSE(s.ExplainError.has_value()) << s.Text;
  }
}

// A schema the account may not read turns EXPLAIN off for good, says so, and loses no sample.
TEST_F(ExplainOnServer, AnUnreadableSchemaTurnsExplainOffAndSaysSo) {
  std::vector<api::QuerySample> out = Handle(
      {Sample(1, "SELECT a FROM t WHERE a = 1"), Sample(2, "SELECT a FROM s WHERE a = 1", "bm_secret"),
       Sample(3, "SELECT a, b FROM t WHERE a = 3")},
      "bm_explainer", "explain-pw");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0].Plan.is_null());
  EXPECT_TRUE(out[1].Plan.is_null());
  EXPECT_FALSE(out[1].ExplainError.has_value());
  EXPECT_TRUE(out[2].Plan.is_null()) << "no EXPLAIN after the refusal";

  const features::Feature::Current f = feature_->Get();
  EXPECT_EQ(f.state, features::ServiceState::kSetupRequired);
  EXPECT_EQ(f.severity, features::ServiceStateSeverity::kWarn);
  EXPECT_THAT(f.extra, HasSubstr("Cannot EXPLAIN Query Samples, EXPLAINS will be disabled. ERROR: 1044 - Access denied"));
  std::optional<api::Event> event = events_.TryRecv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Type, "MySQL EXPLAIN error");
  EXPECT_EQ(event->Level, "warn");
  EXPECT_EQ(event->Host, 42u);
  EXPECT_EQ(event->Message, f.extra);
  EXPECT_EQ(event->UUID.size(), 32u);
}

// The sender posting to the real bm-sink program: what the service receives of each sample.
class SamplesToSink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(BM_SINK_PROGRAM)) << BM_SINK_PROGRAM;
    pid_ = testproc::Spawn(BM_SINK_PROGRAM,
                           {"--http", "0", "--token", "samples-t0ken", "--samples-out", (dir_ / "samples").string(),
                            "--pid-file", (dir_ / "pid").string()},
                           {.out = dir_ / "out", .err = dir_ / "err"});
    ASSERT_GT(pid_, 0);
    const int port = testproc::SinkHttpPort(dir_ / "pid", dir_ / "err");
    ASSERT_GT(port, 0) << testproc::ReadFile(dir_ / "err");
    api::SetBaseURI("http://127.0.0.1:" + std::to_string(port));
    client_ = api::NewClient("samples-t0ken");
  }
  void TearDown() override {
    if (pid_ > 0) {
      testproc::Kill(pid_);
    }
  }

  testsupport::TempDir tmp_{"bm-samples"};
  const fs::path dir_ = tmp_.Path();
  pid_t pid_ = -1;
  std::shared_ptr<api::Client> client_;
};

TEST_F(SamplesToSink, TheServiceReceivesTheTextsThePolicyLeaves) {
  api::QueriesService queries(*client_);
  auto sender = *metricagent::SampleSender::New({.policy = {.maxTextLength = 16384},
                                                 .normaliser = digest::ProcessSettings(),
                                                 .post = metricagent::PostWith(queries)});
  checkin::Registry checkins;
  auto state = checkins.StartWithTimeout("sendQuerySamplesToAPI", task::Duration::zero());
  task::Chan<api::QuerySample> samples(256);
  task::Chan<task::TimePoint> ticks(1);
  const std::string invalid = "SELECT a FROM t WHERE b = '\xff\xfe\xc3'";
  samples.Send(api::QuerySample{.Query = 1, .Database = "bm_explain", .Text = std::string(1 << 20, 'x')});
  samples.Send(api::QuerySample{.Query = 2, .Database = "bm_explain", .Text = invalid,
                                .Plan = {{"ExplainType", "mysql/json/1"}}});
  samples.Send(api::QuerySample{.Query = 3, .Database = "bm_explain", .Text = "/**/"});
  samples.Close();
  ticks.Send(task::TimePoint{});
  metricagent::SendQuerySamplesToAPI(*sender, samples, ticks, *state);

  std::vector<nlohmann::json> got;
  ASSERT_TRUE(testproc::Eventually([&] { return (got = testproc::ReadJsonLines(dir_ / "samples")).size() == 3; }));
  auto text = [&](int i) {
    base::Result<api::QuerySample> s = api::Decode<api::QuerySample>(got[i]);
    return s ? s->Text : "?";
  };
  EXPECT_EQ(text(0), std::string(16384, 'x'));
  EXPECT_EQ(got[0].at("truncated"), true);
  EXPECT_EQ(text(1), invalid) << "the text travels as bytes";
  EXPECT_EQ(got[1].at("plan").at("ExplainType"), "mysql/json/1");
  EXPECT_EQ(text(2), "");
  EXPECT_EQ(got[2].at("textEmptyReason"), "text-empty");
}

}  // namespace
