/*
 * Drives gcp::Monitor end to end against a fake Google service, with a fake clock in place of real
 * minutes. The fixture owns the clock, the service, the sample channel and the check-in state;
 * Start runs the monitor in a task, StepTo moves the clock to a poll or send second, and Minute
 * collects what the sender produced. Steps wait until the monitor's tasks sleep on the clock
 * before advancing it, since a tick passed too early would be missed. The set-up failures at the
 * end call Monitor directly, because there it must return by itself.
 */
#include "zarn-agents/gcp/monitor.h"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-agents/gcp/fake_google.h"
#include "zarn-core/task/select.h"
#include "zarn-core/task/task.h"

namespace gcp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr int64_t kT0 = 1'700'000'040;  // a whole minute
constexpr std::string_view kQueries = "cloudsql.googleapis.com/database/mysql/queries";
constexpr std::string_view kSent = "cloudsql.googleapis.com/database/network/sent_bytes_count";
constexpr std::string_view kCpu = "cloudsql.googleapis.com/database/cpu/utilization";

// Builds one point as the service's JSON has it. Callers give int64 values as strings, since JSON
// numbers cannot hold every 64-bit integer. Equal start and end make an instant, as gauges have.
json point(int64_t start, int64_t end, json value) {
  return {{"interval", {{"startTime", FormatTimestamp(start)}, {"endTime", FormatTimestamp(end)}}},
          {"value", std::move(value)}};
}

// Runs the monitor on a fake clock against the fake, one step of the clock at a time.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xnet::NetSetup("", false, false));
    // The process ID keeps test processes that run side by side from deleting each other's key
    // files.
    dir_ = fs::temp_directory_path() / ("gcp_monitor_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Closed before the task is released: a monitor with live pollers returns only once this
    // notice closes, so the other order would wait forever. Closing again after a test did so
    // itself is fine.
    done_.Close();
    task_.reset();
    fs::remove_all(dir_);
  }

  // Start runs the monitor with a key file, or with the metadata server's credentials.
  void Start(bool keyFile = true) {
    // The project is left blank, so each test also goes through the lookup of the credentials'
    // project. The fixed poll second puts all pollers on one shared ticker, which makes the number
    // of clock sleepers predictable.
    settings_ = MonitorSettings{.credentialsFile = keyFile ? google_.WriteKeyFile(dir_) : std::string(),
                                .hostId = 42,
                                .samples = &samples_,
                                .checkin = state_.get(),
                                .resource = {"", MonitoredResourceType::kCloudSqlDatabase, "db1"},
                                .endpoints = google_.Endpoints(),
                                .clock = &clock_,
                                .pollSecond = [] { return 8; }};
    // result_ is written by this task without a lock, so tests read it only after task_.reset().
    task_.emplace(task::Go("StackDriver", [this] { result_ = Monitor(done_, settings_); }));
  }

  // StepTo moves the clock to kT0 + `second`, once the tickers wait for it, and lets the pollers
  // finish the queries they make then (`queries` in all so far).
  void StepTo(int64_t second, int queries = 0) {
    // Two sleepers whatever the number of metrics, because pollers of the same second share one
    // ticker. An ASSERT that fails here leaves only StepTo; the calling test goes on.
    ASSERT_TRUE(clock_.WaitForSleepers(2));  // the pollers' and the sender's minute tickers
    clock_.Advance(task::TimePoint(std::chrono::seconds(kT0 + second)) - clock_.Now());
    // The limit is real time: the pollers run on real threads, and the fake clock stands still
    // while they query.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (google_.SeriesQueries() < queries && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(google_.SeriesQueries(), queries);
    // The fake can count a query before the monitor has handled its answer, hence the extra pause.
    // With `queries` at 0 this is the only wait after the step.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the answer's points are added
  }

  // Minute takes the 60 samples of one sent minute.
  std::vector<telemetry::Sample> Minute() {
    std::vector<telemetry::Sample> out;
    while (out.size() < 60) {
      // Each sample gets five real seconds; a limit on the fake clock would never pass, as nothing
      // advances it here. On a timeout or a closed channel the result is shorter than 60, which
      // the caller must check.
      auto r = task::Select(task::OnRecv(samples_),
                            task::Until(task::RealClock(), std::chrono::steady_clock::now() + std::chrono::seconds(5)));
      if (r.index != 0 || r.closed) break;
      out.push_back(std::move(r.Received<0>()));
    }
    return out;
  }

  // One second past the minute, so the ticks at seconds 8 and 59 of the same minute are still
  // ahead. The first look back then starts at kT0 + 1 - 300 = kT0 - 299.
  task::FakeClock clock_{task::TimePoint(std::chrono::seconds(kT0 + 1))};
  FakeGoogle google_{clock_};
  checkin::Registry registry_;
  std::shared_ptr<checkin::State> state_ = registry_.StartWithTimeout("StackDriver", std::chrono::seconds(0));
  // Holds far more than the 60 samples of a minute, so the sender never blocks while a test is
  // still stepping the clock.
  task::Chan<telemetry::Sample> samples_{1000};
  task::Notice done_;
  MonitorSettings settings_;
  base::Status result_;
  // Declared after the clock, service, channel, settings and result that the task uses, so it is
  // destroyed before them.
  std::optional<task::Task> task_;
  fs::path dir_;
};

// Each descriptor that is not monitored fails a different check: name, value type (quietly or with
// a warning), kind, or the service prefix. The debug level is needed for the line that shows a
// poller's filter.
TEST_F(MonitorTest, MinutesArriveSixMinutesLateAsSixtySamples) {
  testsupport::CapturedLog log(logging::kDebug);
  google_.AddDescriptor({std::string(kQueries), "{query}", "INT64", "CUMULATIVE"});
  google_.AddDescriptor({std::string(kSent), "By", "INT64", "DELTA"});
  google_.AddDescriptor({std::string(kCpu), "10^2.%", "DOUBLE", "GAUGE"});
  google_.AddDescriptor({"cloudsql.googleapis.com/database/state", "", "STRING", "GAUGE"});
  google_.AddDescriptor({"cloudsql.googleapis.com/database/received_rate", "{bytes}/s", "INT64", "GAUGE"});
  google_.AddDescriptor({"cloudsql.googleapis.com/database/up", "1", "BOOL", "METRIC_KIND_UNSPECIFIED"});
  google_.AddDescriptor({"cloudsql.googleapis.com/database/cost", "1", "MONEY", "GAUGE"});
  google_.AddDescriptor({"compute.googleapis.com/instance/uptime", "s", "DOUBLE", "GAUGE"});  // another service
  // Answers with whole minutes from the one before the query's start, so some points are older
  // than asked for and the monitor has to drop them. For a start of kT0 - 299 the first minute is
  // kT0 - 300: the delta starting there is before the mark and skipped, while the gauge at kT0 -
  // 270 is kept. That is why the gauge appears a minute before the delta.
  google_.SetSeries([](const std::string& type, int64_t start, int64_t end) {
    json points = json::array();
    for (int64_t m = (start + 59) / 60 * 60 - 60; m + 60 <= end; m += 60) {
      if (type == kQueries) points.push_back(point(m, m + 60, {{"int64Value", std::to_string(1000 + 2 * (m - kT0))}}));
      if (type == kSent) points.push_back(point(m, m + 60, {{"int64Value", "600"}}));
      // A gauge is an instant; one minute comes with a value of the wrong type.
      if (type == kCpu) {
        // A quarter becomes 25, since the unit 10^2.% scales by 100. Likewise 600 bytes per minute
        // become 10 a second, and a counter growing by 120 per minute becomes 2 a second.
        points.push_back(point(m + 30, m + 30, m == kT0 - 120 ? json{{"int64Value", "1"}} : json{{"doubleValue", 0.25}}));
      }
    }
    return json::array({{{"points", points}}});
  });
  google_.SetTokenLifetime(std::chrono::seconds(120));  // renewed about every minute
  Start();

  const std::string queries = "gcp.apis.cloudsql.database.mysql.queries";
  const std::string sent = "gcp.apis.cloudsql.database.network.sent_bytes_count";
  const std::string cpu = "gcp.apis.cloudsql.database.cpu.utilization.percent";
  // What the minute sent at each sender tick holds: the tick at k:59 sends minute k - 6.
  const std::vector<std::vector<std::pair<std::string, double>>> want = {
      {},                                   // minute -6: before the first look back
      {{cpu, 25}},                          // minute -5: the gauge's first instant
      {{cpu, 25}, {sent, 10}},              // minute -4: the delta's first full minute
      {{cpu, 25}, {sent, 10}, {queries, 2}},  // minute -3: the counter's first increase
      {{sent, 10}, {queries, 2}},           // minute -2: the gauge's point held an integer
  };
  // Second 8 makes the three pollers query once more, hence 3 * (k + 1) in all; second 59 makes
  // the sender take a minute. At k = 1 it takes kT0 + 60 - 360 = kT0 - 300, which is minute -5.
  for (int k = 0; k < static_cast<int>(want.size()); ++k) {
    StepTo(60 * k + 8, 3 * (k + 1));
    StepTo(60 * k + 59);
    if (want[k].empty()) continue;
    std::vector<telemetry::Sample> minute = Minute();
    ASSERT_EQ(minute.size(), 60u) << k;
    for (int s = 0; s < 60; ++s) {
      EXPECT_EQ(minute[s].Host, 42u);
      // Samples carry the minute in which they are sent, not the one six minutes earlier that was
      // measured.
      EXPECT_EQ(minute[s].Timestamp, static_cast<ts::Ts>(kT0 + 60 * k + s));
      std::vector<std::pair<std::string, double>> got;
      for (const auto& [name, specimen] : minute[s].GetAll()) {
        EXPECT_EQ(specimen.Type, telemetry::kGauge);
        got.emplace_back(name, specimen.Value);
      }
      EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want[k])) << "tick " << k << " second " << s;
    }
  }
  EXPECT_FALSE(samples_.TryRecv()) << "a minute sent twice, or one that should not be";
  EXPECT_EQ(state_->Get(), checkin::kOK);
  EXPECT_EQ(google_.Unauthorised(), 0) << "a request went out with an expired token";
  // Requests go out at seconds 1, 8, 68, 128, 188 and 248. Renewing a 120-second token only on
  // expiry would take at most three tokens (at 1, 128 and 248), so four show that renewal comes
  // ahead of expiry.
  EXPECT_GE(google_.TokensIssued(), 4);

  done_.Close();
  task_.reset();
  EXPECT_TRUE(result_);
  const std::vector<std::string> lines = log.Lines();
  EXPECT_THAT(lines, Contains("[INFO] Stackdriver configured to monitor ProjectID=\"\" ResourceType=2 ResourceID=\"db1\""));
  EXPECT_THAT(lines, Contains("[INFO] StackDriver ProjectID defaults to \"fake-project\""));
  EXPECT_THAT(lines, Contains("[WARN] StackDriver name conversion error for "
                              "\"cloudsql.googleapis.com/database/received_rate\"  VALUETYPE:\"INT64\"  "
                              "UNIT:\"{bytes}/s\"  KIND:\"GAUGE\""));
  EXPECT_THAT(lines, Contains("[INFO] StackDriver unsupported \"cloudsql.googleapis.com/database/up\" "
                              "(->\"gcp.apis.cloudsql.database.up\")  VALUETYPE:\"BOOL\"  UNIT:\"1\"  "
                              "KIND:\"METRIC_KIND_UNSPECIFIED\""));
  EXPECT_THAT(lines, Contains("[WARN] StackDriver unsupported value type for \"cloudsql.googleapis.com/database/cost\""
                              "  VALUETYPE:\"MONEY\"  UNIT:\"1\"  KIND:\"GAUGE\""));
  EXPECT_THAT(lines, Contains(HasSubstr("[DEBUG] StackDriver monitoring \"" + std::string(kCpu) +
                                        "\" on \"metric.type=\\\"" + std::string(kCpu) +
                                        "\\\" AND resource.type=\\\"cloudsql_database\\\" AND "
                                        "resource.labels.database_id=\\\"fake-project:db1\\\"\" with offset=8s")));
  // Seven of the eight descriptors, as the compute one does not match the Cloud SQL prefix; four
  // of the seven are then turned down.
  EXPECT_THAT(lines, Contains("[INFO] StackDriver: found 7 metrics; monitoring 3 of them"));
  EXPECT_THAT(lines, Contains("[INFO] StackDriver metricSender exiting"));
  EXPECT_THAT(lines, Contains("[INFO] StackDriver monitorMetric finished"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("database/state"))));  // strings are skipped quietly
  // Checked over the debug log too, so neither tokens nor key material may be logged at any level.
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("fake-token")));
    EXPECT_THAT(line, Not(HasSubstr("PRIVATE")));
  }
}

// A throttled query keeps its poller and its mark, so the next tick asks again from the same
// start; a not-found answer ends the poller.
TEST_F(MonitorTest, FailingQueriesAreRetriedOrEndTheirMetric) {
  testsupport::CapturedLog log(logging::kInfo);
  google_.AddDescriptor({std::string(kSent), "By", "INT64", "DELTA"});
  google_.SetSeries([](const std::string&, int64_t, int64_t end) {
    const int64_t m = end / 60 * 60 - 60;
    return json::array({{{"points", json::array({point(m, m + 60, {{"int64Value", "60"}})})}}});
  });
  Start();
  // FailNext applies to the next requests in order, so set-up must have made all of its own first,
  // or the 429 would hit the descriptor listing instead.
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // set up: the next request is the first query
  google_.FailNext(1, 429, "RESOURCE_EXHAUSTED");
  StepTo(8);
  StepTo(68, 1);  // after a throttled query the metric goes on
  google_.FailNext(1, 404, "NOT_FOUND");
  StepTo(128);
  // done_ stays open here. The last poller's end makes the watcher close the run's stop notice,
  // which ends the sender's loop and lets Monitor return.
  task_.reset();  // its only poller ended, so the monitor ends by itself
  EXPECT_TRUE(result_);
  const std::vector<std::string> lines = log.Lines();
  EXPECT_THAT(lines, Contains(HasSubstr("[WARN] StackDriver ListTimeSeries(\"" + std::string(kSent) + "\", " +
                                        std::to_string(kT0 + 1 - 300) + ".." + std::to_string(kT0 + 8) +
                                        ") Next() code=8 (\"ResourceExhausted\") err=\"Cloud Monitoring: HTTP status "
                                        "429: injected failure\"")));
  EXPECT_THAT(lines, Contains("[INFO] StackDriver metric \"gcp.apis.cloudsql.database.network.sent_bytes_count\" "
                              "(\"" + std::string(kSent) + "\") not found for resource \"db1\", removing"));
}

// A delta of 30 seconds does not fill whole minutes, so the store refuses it and the poller ends
// at its first query.
TEST_F(MonitorTest, MisalignedPointsEndTheirMetric) {
  testsupport::CapturedLog log(logging::kInfo);
  google_.AddDescriptor({std::string(kSent), "By", "INT64", "DELTA"});
  google_.SetSeries([](const std::string&, int64_t, int64_t end) {
    const int64_t m = end / 60 * 60 - 60;
    return json::array({{{"points", json::array({point(m, m + 30, {{"int64Value", "60"}})})}}});
  });
  Start();
  StepTo(8, 1);
  task_.reset();
  EXPECT_THAT(log.Lines(), Contains("[WARN] StackDriver metric \"gcp.apis.cloudsql.database.network.sent_bytes_count\" "
                                    "cannot be processed: misaligned (startTime=2023-11-14T22:13:00Z "
                                    "endTime=2023-11-14T22:13:30Z), removing"));
}

// A metadata server that times out once, or a service that cannot serve for a while, costs a
// pause, not the metrics until a restart: the check-in reads as failing meanwhile, each failure
// is logged once, and the recovery is logged.
TEST_F(MonitorTest, SetUpFailuresThatMayPassAreTriedAgain) {
  testsupport::CapturedLog log(logging::kInfo);
  google_.AddDescriptor({std::string(kSent), "By", "INT64", "DELTA"});
  // Status 0 lets a request through; here it is only delayed beyond the metadata limit. The
  // failures are queued in request order, so a request added to set-up would shift every later
  // one.
  google_.FailNext(1, 0, "", kMetadataLimit + std::chrono::milliseconds(500));  // the project ID times out
  for (int i = 0; i < 2; ++i) {
    // The second round needs one pass fewer because the token obtained in the first is still in
    // use.
    google_.FailNext(i == 0 ? 2 : 1, 0);  // the project ID (and the first time the token) pass,
    google_.FailNext(1, 503);             // the listing cannot be served
  }
  Start(false);
  // The one sleeper is the pause between attempts. Its end is computed from the clock's current
  // time, so advancing before it sleeps would push the end further away.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(state_->Get(), checkin::kError);
  // Four attempts: the timeout, two refused listings and the success, with pauses that double from
  // 30 to 60 to 120 seconds.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(120));
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // set up: the pollers' and the sender's tickers
  const std::vector<std::string> lines = log.Lines();
  EXPECT_THAT(lines, Contains(HasSubstr("[WARN] StackDriver set-up: StackDriver unknown ProjectID (oauth2 nil); trying "
                                        "again in 30s")));
  // The two 503 failures announce different pauses, yet count as the same failure because they are
  // compared by the message without the pause.
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& l) {
                                    return l.starts_with("[WARN]") && l.find("HTTP status 503") != std::string::npos;
                                  }),
            1)
      << "a failure that repeats is logged once";
  EXPECT_THAT(lines, Contains(HasSubstr("[INFO] StackDriver set-up: recovered from: getMetricList failed: ")));
  EXPECT_THAT(lines, Contains("[INFO] StackDriver: found 1 metrics; monitoring 1 of them"));
}

// Each of these failures must be one that is not retried: Monitor runs on the test's own thread,
// and a retry would wait on a fake clock that nobody advances.
TEST_F(MonitorTest, SetUpFailures) {
  testsupport::CapturedLog log(logging::kInfo);
  struct {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"key file missing", [this] { settings_.credentialsFile = (dir_ / "none.json").string(); },
       "StackDriver NewMetricClient failed: credentials file \"" + (dir_ / "none.json").string() + "\" is missing"},
      {"listing refused",
       [this] {
         // The project comes from the key file, so the token request is the first to reach the
         // fake. Each case must use up what it queues, as the next case shares the same service.
         google_.FailNext(1, 0);  // the token request goes through
         google_.FailNext(1, 403, "PERMISSION_DENIED");
       },
       "getMetricList failed: ListMetricDescriptors Next() err=\"Cloud Monitoring: HTTP status 403: injected "
       "failure\" for \"cloudsql.googleapis.com/\""},
      {"token endpoint refusing", [this] { google_.FailNext(1, 400, "INVALID_ARGUMENT"); },
       "getMetricList failed: ListMetricDescriptors Next() err=\"token endpoint: HTTP status 400: injected "
       "failure\" for \"cloudsql.googleapis.com/\""},
      {"no project off the cloud",
       [this] {
         settings_.credentialsFile.clear();
         settings_.endpoints.metadata = "http://127.0.0.1:1";
       },
       "StackDriver unknown ProjectID (oauth2 nil)"},
  };
  for (auto& c : cases) {
    settings_ = MonitorSettings{.credentialsFile = google_.WriteKeyFile(dir_),
                                .hostId = 42,
                                .samples = &samples_,
                                .checkin = state_.get(),
                                .resource = {"", MonitoredResourceType::kCloudSqlDatabase, "db1"},
                                .endpoints = google_.Endpoints(),
                                .clock = &clock_};
    // Runs after the settings are rebuilt, so that a case can override them and the changes of the
    // case before are gone.
    c.arrange();
    const auto start = std::chrono::steady_clock::now();
    base::Status s = Monitor(done_, settings_);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
}

}  // namespace
}  // namespace gcp
