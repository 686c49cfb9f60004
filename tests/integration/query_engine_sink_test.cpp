// The query statistics engine end to end: a synthetic source feeds SampleMetrics, SampleStats and
// the tag processor as a query source does, and their output travels by the agent's real
// aggregator sender, digest queue and API client to the real bm-sink program. The test reads what
// the sink recorded: the metrics of a known event stream, each new digest once, the samples the
// filters chose and the query tags.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/captured_log.h"
#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/aggregator/sender.h"
#include "zarn-agents/dbagent/settings.h"
#include "zarn-agents/dbagent/synthetic_source.h"
#include "zarn-api-client/client.h"
#include "zarn-api-client/services.h"
#include "zarn-core/digest/query_id.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/task.h"
#include "zarn-log/line_writer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kToken = "engine-t0ken";
constexpr uint64_t kHost = 42;
constexpr uint64_t kEvents = 100;
constexpr uint64_t kFamilies = 5;
const task::TimePoint kSecond = task::TimePoint(seconds(1'700'000'100));

uint64_t familyId(uint64_t f) { return digest::QueryId("select c from t" + std::to_string(f) + " where id = ?"); }

class QueryEngineToSink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(BM_SINK_PROGRAM)) << BM_SINK_PROGRAM;
    pid_ = testproc::Spawn(BM_SINK_PROGRAM, testproc::RecordingSinkArgs(dir_, kToken),
                           {.out = dir_ / "out", .err = dir_ / "err"});
    ASSERT_GT(pid_, 0);
    const int port = testproc::SinkHttpPort(dir_ / "pid", dir_ / "err");
    ASSERT_GT(port, 0) << testproc::ReadFile(dir_ / "err");
    api::SetBaseURI("http://127.0.0.1:" + std::to_string(port));
    client_ = api::NewClient(kToken);
    service_ = std::make_unique<api::QueriesService>(*client_);
    startEngine();
  }

  void TearDown() override {
    for (auto* chan : {&digestTicks_, &seconds_, &minutes_, &tagTicks_}) chan->Close();
    events_.Close();
    statsEvents_.Close();
    tags_.Close();
    querySamples_.Close();
    for (std::optional<task::Task>* t : {&metricsTask_, &statsTask_, &tagsTask_, &deliveryTask_}) {
      if (*t) (*t)->Join();
    }
    samples_.Close();  // after its writers
    if (aggrTask_) aggrTask_->Join();
    digests_.reset();
    testproc::Kill(pid_);
  }

  // startEngine wires the engine as a query source would, with the agent's defaults except a
  // sample interval so long that a family already seen is never sampled again by chance.
  void startEngine() {
    options::Values v;
    v.host_id = kHost;
    v.sample_interval = 1e9;
    auto digests =
        queries::NewDigestQueue(queries::kQueueSize, v.max_query_slots, 0,
                                std::make_unique<queries::ServiceApi>(*service_), digestTicks_, nullptr, checkins_);
    ASSERT_TRUE(digests) << digests.error().Message();
    digests_ = std::move(*digests);
    auto metrics = dbagent::SampleMetrics::New(dbagent::MetricsSettingsFrom(v, "bm-mysql-metrics"), {.tags = &tags_},
                                               1'700'000'000);
    auto stats = dbagent::SampleStats::New(dbagent::StatsSettingsFrom(v), digests_.get(), &querySamples_);
    auto tags = dbagent::ProcessTags::New(dbagent::TagSettingsFrom(v, "bm-mysql-metrics"), digest::ProcessSettings(),
                                          dbagent::SendWith(*service_), logger_, kSecond - seconds(60));
    ASSERT_TRUE(metrics && stats && tags);
    metrics_.emplace(std::move(*metrics));
    stats_.emplace(std::move(*stats));
    tagProcessor_ = std::move(*tags);
    state_ = checkins_.StartWithTimeout("SampleMetrics", checkin::Duration::zero());

    metricsTask_.emplace(task::Go("SampleMetrics", [this] {
      dbagent::RunSampleMetrics(*metrics_, {events_, seconds_, minutes_, samples_, *state_, alive_});
    }));
    statsTask_.emplace(task::Go("SampleStats", [this] { dbagent::RunSampleStats(*stats_, statsEvents_); }));
    tagsTask_.emplace(
        task::Go("ProcessTags", [this] { dbagent::RunProcessTags(*tagProcessor_, tags_, tagTicks_, samples_); }));
    aggrTask_.emplace(task::Go("sendToAggr", [this] {
      common::aggregator::SendToAggregator({.uris = {(dir_ / "sock").string()},
                                            .programName = "",
                                            .samples = samples_,
                                            .exited = aggrExited_,
                                            .clock = task::RealClock(),
                                            .raw = raw_,
                                            .checkins = checkins_});
    }));
    // The sample delivery stand-in: each sample to the service as it comes.
    deliveryTask_.emplace(task::Go("samples", [this] {
      while (std::optional<api::QuerySample> s = querySamples_.Recv()) {
        EXPECT_TRUE(service_->AddSamples({*s}).status);
      }
    }));
  }

  // Metrics maps the names the sink recorded for second `t` to their values.
  std::map<std::string, double> Metrics(uint32_t t) {
    std::map<std::string, double> out;
    for (const json& o : testproc::ReadJsonLines(dir_ / "metrics")) {
      if (o.at("ts") == t) out[o.at("name").get<std::string>()] = o.at("value").get<double>();
    }
    return out;
  }

  testsupport::CapturedLog quiet_{logging::kWarn};
  testsupport::TempDir tmp_{"bm-engine"};
  const fs::path dir_ = tmp_.Path();
  pid_t pid_ = -1;
  std::shared_ptr<api::Client> client_;
  std::unique_ptr<api::QueriesService> service_;
  checkin::Registry checkins_;
  metricagent::Checkpoint alive_;
  std::shared_ptr<checkin::State> state_;
  logging::LineWriter raw_;
  dbagent::ResultLogger logger_;
  task::Notice aggrExited_;

  task::Chan<dbagent::EventPtr> events_{1024};
  task::Chan<dbagent::EventPtr> statsEvents_{1024};
  task::Chan<task::TimePoint> seconds_{1}, minutes_{1}, digestTicks_{1}, tagTicks_{1};
  task::Chan<dbagent::QueryTag> tags_{4096};
  task::Chan<telemetry::Sample> samples_{400};
  task::Chan<api::QuerySample> querySamples_{256};

  std::unique_ptr<queries::DigestQueue> digests_;
  std::optional<dbagent::SampleMetrics> metrics_;
  std::optional<dbagent::SampleStats> stats_;
  std::unique_ptr<dbagent::ProcessTags> tagProcessor_;
  std::optional<task::Task> metricsTask_, statsTask_, tagsTask_, aggrTask_, deliveryTask_;
};

TEST_F(QueryEngineToSink, AKnownStreamArrivesAsMetricsDigestsSamplesAndTags) {
  // 100 events over 5 families, 2 databases, users and client hosts; every 10th fails (all of
  // them in family 0); each carries app=a0, a1 or a2.
  const dbagent::SyntheticSource source(
      {.families = kFamilies, .databases = 2, .users = 2, .hosts = 2, .errorEvery = 10, .tags = true});
  for (uint64_t i = 0; i < kEvents; ++i) {
    auto e = std::make_shared<const dbagent::FakeQueryEvent>(source.Event(i));
    ASSERT_TRUE(events_.Send(e));
    ASSERT_TRUE(statsEvents_.Send(e));
  }
  // A second closes once the engine has taken every event (the task takes whichever is ready).
  ASSERT_TRUE(testproc::Eventually([&] { return events_.Size() == 0 && statsEvents_.Size() == 0; }));
  ASSERT_TRUE(seconds_.Send(kSecond));

  // The sink records the second's metrics as the packets arrive, so wait until every name the
  // test checks is there.
  const uint32_t t = 1'700'000'100;
  std::map<std::string, double> want = {
      {fmt::format("host.queries.q.{:016x}.errors.mysql.1064.tput", familyId(0)), 10},
      {"host.totals.queries.tput", 100},
      {"host.totals.queries.errors.tput", 10},
      {"host.dbs.db?.tput", 100},  // db0 and db1 are one family of names
      {"host.users.user0.tput", 50},
      {"host.callers.10_0_0_1.tput", 50},
      {"host.verbs.select.tput", 100},
      {fmt::format("host.queries.q.{:016x}.rows_sent.tput", familyId(1)), 20},
      {"agents.bm_mysql_metrics.queries.tput", 100},
  };
  for (uint64_t f = 0; f < kFamilies; ++f) want[fmt::format("host.queries.q.{:016x}.tput", familyId(f))] = 20;
  std::map<std::string, double> m;
  double banded = 0;
  ASSERT_TRUE(testproc::Eventually([&] {
    m = Metrics(t);
    banded = 0;
    for (const auto& [name, value] : m) {
      if (name.starts_with("host.totals.queries.latency.band_")) banded += value;
    }
    return banded >= 100 && std::ranges::all_of(want, [&](const auto& w) { return m.contains(w.first); });
  })) << testproc::ReadFile(dir_ / "err");
  for (const auto& [name, value] : want) EXPECT_EQ(m[name], value) << name;
  EXPECT_EQ(banded, 100);

  // Each new digest once.
  std::map<uint64_t, int> digests;
  ASSERT_TRUE(testproc::Eventually([&] {
    digestTicks_.TrySend(kSecond);
    digests.clear();
    for (const json& q : testproc::ReadJsonLines(dir_ / "queries")) {
      if (!q.at("digest").get<std::string>().empty()) ++digests[std::stoull(q.at("id").get<std::string>())];
    }
    return digests.size() == kFamilies;
  }));
  for (uint64_t f = 0; f < kFamilies; ++f) EXPECT_EQ(digests[familyId(f)], 1) << f;

  // The first execution of each family became its sample; no family was sampled twice.
  std::multiset<uint64_t> sampled;
  ASSERT_TRUE(testproc::Eventually([&] {
    sampled.clear();
    for (const json& s : testproc::ReadJsonLines(dir_ / "samples")) {
      sampled.insert(std::stoull(s.at("query").get<std::string>()));
    }
    return sampled.size() >= kFamilies;
  }));
  std::multiset<uint64_t> families;
  for (uint64_t f = 0; f < kFamilies; ++f) families.insert(familyId(f));
  EXPECT_EQ(sampled, families);

  // The query tags go out as one batch: every value each family was seen with.
  ASSERT_TRUE(testproc::Eventually([&] { return tags_.Size() == 0; }));
  ASSERT_TRUE(tagTicks_.Send(kSecond));
  std::map<uint64_t, json> tagged;
  ASSERT_TRUE(testproc::Eventually([&] {
    for (const json& q : testproc::ReadJsonLines(dir_ / "queries")) {
      if (q.contains("tags") && q.at("tags").is_object()) tagged[std::stoull(q.at("id").get<std::string>())] = q;
    }
    return tagged.size() == kFamilies;
  }));
  for (auto& [id, record] : tagged) {
    std::map<std::string, std::set<std::string>> values;
    for (const auto& [name, list] : record.at("tags").items()) values[name] = list.get<std::set<std::string>>();
    EXPECT_EQ(values, (std::map<std::string, std::set<std::string>>{{"app", {"a0", "a1", "a2"}},
                                                                    {"db", {"db0", "db1"}},
                                                                    {"origin", {"10_0_0_0", "10_0_0_1"}},
                                                                    {"user", {"user0", "user1"}}}))
        << id;
  }
}

}  // namespace
