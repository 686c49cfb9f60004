/*
 * Runs the CloudWatch code against a fake AWS that the environment is pointed to. Some tests start
 * the whole task: ticks from the fixture's ticker drive it, the fake answers its calls, and the
 * results come back through the sample and variable channels, the feature and the check-in
 * registry. The others call a single function with a pool, tick channel or metric list of their
 * own. A test must prepare the fake's answers before the code asks for them, and a running task
 * ends once its ticker is stopped or its tick channel closed.
 */
#include "zarn-agents/metricagent/cloudwatch.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-agents/aws/fake_aws.h"
#include "zarn-core/ts/ts.h"

namespace metricagent {
namespace {

using json = nlohmann::json;
using features::ServiceState;
using features::ServiceStateSeverity;
using std::chrono::milliseconds;

// uniqueId: an instance name of its own for each run, as metric lists are kept per process.
std::string uniqueId(std::string_view base) {
  // One counter serves all bases, so the first calls may give "db0" and then "role1"; it is
  // atomic, so no number is handed out twice.
  static std::atomic<int> n{0};
  return fmt::format("{}{}", base, n++);
}

// Log events are stamped in milliseconds since the epoch, so an age in seconds has to be
// multiplied by 1000 before it is subtracted.
int64_t nowMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The task holds pointers to members of this fixture, so the order of the members matters:
// whatever the task uses is declared before task_ and thus destroyed after it.
class CloudWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.PointEnvironmentHere(); }

  // The 1 ms back-off keeps tests with refused or throttled calls fast.
  aws::Session session() { return aws::Session({.region = "eu-west-1", .retryBase = milliseconds(1)}); }

  // The result points at the fixture's channels and check-ins, so it must not outlive the fixture.
  // The lookup returns the name unchanged, which keeps DNS out of the tests: the host name given
  // in `creds` is the one that gets examined.
  CloudWatchSettings settings(CredentialsMap creds, std::string option = "auto") {
    return {.option = std::move(option),
            .creds = std::move(creds),
            .ticker = ticker_,
            .samples = &samples_,
            .vars = &vars_,
            .feature = feature_,
            .hostId = 42,
            .checkins = &checkins_,
            .lookup = [](const std::string& n) -> base::Result<std::string> { return n; },
            .retryBase = milliseconds(1)};
  }

  // addInstance gives instance `id` three metrics (in two pages) whose statistics have two
  // datapoints, the later one with Maximum 7.5.
  void addInstance(const std::string& id, int interval, std::string arn) {
    fake_.AddInstance({.id = id, .monitoringArn = std::move(arn), .monitoringInterval = interval});
    // The names are not in alphabetical order, although the listing is documented to sort them.
    for (const char* m : {"FreeableMemory", "CPUUtilization", "ReadIOPS"}) {
      fake_.AddMetric({.ns = "AWS/RDS", .name = m, .dimensions = {{"DBInstanceIdentifier", id}}});
    }
    // The handler ignores the request, so each metric gets the same numbers. The later datapoint
    // comes first: code that took the last member would report 3 instead of 7.5.
    fake_.SetStats([](const FakeAws::Params&) {
      return std::string(
          "<member><Timestamp>2027-01-02T10:01:00Z</Timestamp><SampleCount>1</SampleCount><Sum>7.5</Sum>"
          "<Minimum>7.5</Minimum><Maximum>7.5</Maximum></member>"
          "<member><Timestamp>2027-01-02T10:00:00Z</Timestamp><SampleCount>1</SampleCount><Sum>3</Sum>"
          "<Minimum>3</Minimum><Maximum>3</Maximum></member>");
    });
  }

  // sampleWith waits for a sample holding `name` and returns it.
  std::optional<telemetry::Sample> sampleWith(const std::string& name) {
    // The limit is generous because the wait normally ends early; it turns a value that never
    // comes into a nullopt instead of a hanging test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<telemetry::Sample> s = samples_.TryRecv();
      // Samples without the name are dropped for good. A test can still look for several metrics
      // in turn, because the pool repeats its values in later samples.
      if (s && s->Has(name)) return s;
      // Sleeping just when the channel is empty lets a backlog drain at full speed.
      if (!s) std::this_thread::sleep_for(milliseconds(5));
    }
    return std::nullopt;
  }

  using FakeAws = aws::FakeAws;
  FakeAws fake_;
  // A tick takes 20 ms here, and code that counts ticks speeds up accordingly: a monitoring
  // interval of 1 is polled every 20 ms, and the 60-tick listing retry comes after 1.2 s.
  std::shared_ptr<polytick::Ticker> ticker_ = polytick::New(milliseconds(20), milliseconds(-1), task::RealClock());
  // At one sample per tick, 400 places last about 8 s without a reader.
  task::Chan<telemetry::Sample> samples_{400};
  // The buffer lets a test call an attribute function and receive its variables afterwards on the
  // same thread.
  VarsQueue vars_{10};
  features::Registry featureRegistry_;
  std::shared_ptr<features::Feature> feature_ = featureRegistry_.Register("CloudWatch Metrics", "CloudWatch");
  checkin::Registry checkins_;
  std::optional<task::Task> task_;  // joined after the ticker stops

 public:
  // The body runs before the members are destroyed, so the ticker has stopped when task_ is
  // joined. Without the stop that join would wait for a task that has no reason to end.
  ~CloudWatchTest() override { ticker_->Stop(); }
};

// An explicit "true" must explain why the host cannot be monitored, while "auto" stays silent. The
// feature is shared by both rounds, so the second one also shows that the first one's text is
// replaced.
TEST_F(CloudWatchTest, NotAnRdsHost) {
  for (const std::string option : {"true", "auto"}) {
    SCOPED_TRACE(option);
    // A registry for each round keeps the "Error" of the "true" round from showing up in the
    // "auto" round, which expects no status at all.
    checkin::Registry checkins;
    CloudWatchSettings s = settings({{"host", "db.local"}}, option);
    s.checkins = &checkins;
    { task::Task t = MonitorCloudWatch(s); }
    const features::Feature::Current c = feature_->Get();
    EXPECT_EQ(c.state, ServiceState::kUnsupported);
    if (option == "true") {
      EXPECT_EQ(c.extra,
                "CloudWatch enabled but failed to initialize: host \"db.local\" in unrecognized domain and "
                "creds[awsRDSInstanceId]=\"\": InstanceIdentifier is blank");
      EXPECT_EQ(checkins.Status(kCloudWatchTask), "Error");
    } else {
      EXPECT_EQ(c.extra, "");
      EXPECT_EQ(checkins.Status(kCloudWatchTask), "");
    }
  }
  EXPECT_FALSE(ticker_->IsSubscribed(kCloudWatchInit));  // released once the start-up is over
}

// The instance exists but has no metrics. The task must give up by itself: the block joins it
// while the ticker is still running.
TEST_F(CloudWatchTest, NoMetricsFailsTheFeature) {
  fake_.AddInstance({.id = "lonely"});
  { task::Task t = MonitorCloudWatch(settings({{"host", "lonely.abc.eu-west-1.rds.amazonaws.com"}}, "true")); }
  EXPECT_EQ(feature_->Get().state, ServiceState::kFailed);
  EXPECT_EQ(feature_->Get().severity, ServiceStateSeverity::kError);
  // rfind with position 0 tests for a prefix; the diagnostics after it depend on the environment.
  EXPECT_EQ(feature_->Get().extra.rfind("metrics list empty\nEnv diagnostics: ", 0), 0u);
}

// The whole road: metrics listed over two pages, statistics and enhanced monitoring into the
// pool, samples every tick, host variables, the feature Ok; throttling and the list's second
// page on the way.
TEST_F(CloudWatchTest, MetricsAndEnhancedMonitoringReachTheSamples) {
  const std::string id = uniqueId("db");
  // The log stream is what follows "log-stream:", here "db-ABCDEF", and the event added below must
  // go to the same name.
  addInstance(id, 1, "arn:aws:logs:eu-west-1:123456789012:log-group:RDSOSMetrics:log-stream:db-ABCDEF");
  fake_.Throttle("GetMetricStatistics", 2, 0);
  task_.emplace(MonitorCloudWatch(settings({{"host", id + ".abc123.eu-west-1.rds.amazonaws.com"}})));

  std::optional<std::map<std::string, std::string>> vars = vars_.Recv();
  ASSERT_TRUE(vars);
  EXPECT_EQ(*vars, (std::map<std::string, std::string>{{"awsRdsEnhancedMonitoring", "ON [1 secs]"},
                                                       {"awsRdsInstanceType", "db.r5.large"}}));
  std::optional<telemetry::Sample> s = sampleWith("aws.aws_rds.read_iops.max");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 42u);
  // The poller runs by now and asks for events from its start on: RDS writes one.
  fake_.AddLogEvent("db-ABCDEF", nowMs(),
                    json{{"diskIO", json::array({{{"readIOsPS", 10}, {"util", 3}}, {{"readIOsPS", 5}, {"util", 4}}})},
                         {"memory", {{"free", 100}, {"total", -1}}}}
                        .dump());
  // The sample found here is also used for the CloudWatch checks below, which works because the
  // pool still repeats those earlier values.
  s = sampleWith("aws.aws_rds_os.diskio.read_iosps");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Has("aws.aws_rds.cpu_utilization.max"));           // all three metrics arrived, despite the throttling
  EXPECT_EQ(s->Get("aws.aws_rds.cpu_utilization.max").Value, 7.5);  // the latest datapoint
  EXPECT_EQ(s->Get("aws.aws_rds.cpu_utilization.count").Value, 1);
  EXPECT_TRUE(s->Has("aws.aws_rds.freeable_memory.sum"));
  // The two disks are added up: 10 + 5.
  EXPECT_EQ(s->Get("aws.aws_rds_os.diskio.read_iosps").Value, 15);
  EXPECT_EQ(s->Get("aws.aws_rds_os.memory.free").Value, 100);
  EXPECT_FALSE(s->Has("aws.aws_rds_os.memory.total"));  // negative: not a value
  EXPECT_EQ(feature_->Get().state, ServiceState::kOk);
  EXPECT_EQ(checkins_.Status(kCloudWatchTask), "Started");
  // Two pages make two calls, so the list was fetched just once for the whole run.
  EXPECT_EQ(fake_.Calls("ListMetrics"), 2);
  EXPECT_EQ(fake_.BadSignatures(), 0);

  // The ticker must stop before the reset, which joins the task; the final status can be read only
  // after that. The destructor stops the ticker a second time.
  ticker_->Stop();
  task_.reset();
  EXPECT_EQ(checkins_.Status(kCloudWatchTask), "ExitedOK");
}

// Instance-role credentials that expire under way are renewed: the values keep coming.
TEST_F(CloudWatchTest, ExpiringCredentialsLoseNoValues) {
  fake_.PointEnvironmentHere(false);  // the instance role's credentials only
  // The credentials are shared by the whole process, so those left by an earlier test have to go
  // before the first call is signed.
  aws::SharedCredentials()->Invalidate();
  const std::string id = uniqueId("role");
  addInstance(id, 1, "arn:aws:logs:eu-west-1:123456789012:log-group:RDSOSMetrics:log-stream:" + id);
  task_.emplace(MonitorCloudWatch(settings({{"host", id + ".abc123.eu-west-1.rds.amazonaws.com"}})));
  // Waiting for a statistic proves that the first role credentials were issued and used before
  // they are made to expire.
  ASSERT_TRUE(sampleWith("aws.aws_rds.read_iops.max"));
  fake_.ExpireRoleCredentials();
  fake_.AddLogEvent(id, nowMs(), json{{"memory", {{"free", 5}}}}.dump());
  std::optional<telemetry::Sample> s = sampleWith("aws.aws_rds_os.memory.free");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("aws.aws_rds_os.memory.free").Value, 5);
  // A call already past the fake's check when the credentials expired may have brought the event
  // with the old ones; the next call is refused and renews them.
  for (int i = 0; i < 2000 && fake_.RoleCredentialsIssued() < 2; ++i) std::this_thread::sleep_for(milliseconds(5));
  // One issue at the start and one renewal; a higher count would mean that credentials were
  // fetched more often than needed.
  EXPECT_EQ(fake_.RoleCredentialsIssued(), 2);
  EXPECT_EQ(fake_.BadSignatures(), 0);
  aws::SharedCredentials()->Invalidate();  // the next test's fake knows other keys
}

// Statistics are read on the first tick, then once a minute at a second between 20 and 59 that
// the host ID picks.
TEST_F(CloudWatchTest, StatisticsOnceAMinuteAtTheHostsSecond) {
  // This is called for its statistics answer; the metrics to read are given directly below, so the
  // listing plays no part.
  addInstance(uniqueId("minute"), 0, "");
  const std::vector<CwMetric> metrics = {{.ns = "AWS/RDS", .name = "CPUUtilization", .dimensions = {}},
                                         {.ns = "AWS/RDS", .name = "ReadIOPS", .dimensions = {}}};
  common::aggregator::MetricPool pool(1, kCloudWatchRetention, task::RealClock());
  task::Chan<task::TimePoint> ticks(1);
  const ts::Ts start = 1'800'000'010;  // 10 s into a minute
  // 1'800'000'000 is a multiple of 60, so the window of 40 seconds from 1'800'000'080 covers
  // seconds 20 to 59 of the next minute. The collector must arrive at the same second from host ID
  // 42.
  const ts::Ts due = ts::RandomlyWithinNext(1'800'000'060 + 20, 40, 42);
  ASSERT_GE(due, 1'800'000'080u);
  ASSERT_LT(due, 1'800'000'120u);
  task::Task t =
      task::Go("stats", [&] { collectCloudWatchMetrics(ticks, session(), metrics, pool, 42, task::RealClock()); });
  const auto at = [](ts::Ts s) { return task::TimePoint(std::chrono::seconds(s)); };
  const auto calls = [&](int n) {
    // Waits up to about 2 s for the workers, then returns the real count, so that too many calls
    // fail the comparison as well as too few.
    for (int i = 0; i < 1000 && fake_.Calls("GetMetricStatistics") < n; ++i)
      std::this_thread::sleep_for(milliseconds(2));
    return fake_.Calls("GetMetricStatistics");
  };
  ticks.Send(at(start));
  // Two metrics, one call each.
  EXPECT_EQ(calls(2), 2);
  for (ts::Ts s = start + 1; s < due; ++s) ticks.Send(at(s));
  ticks.Send(at(due));
  EXPECT_EQ(calls(4), 4);
  // Closing and joining come before the last count, so calls still under way are included in it.
  ticks.Close();
  t.Join();
  EXPECT_EQ(fake_.Calls("GetMetricStatistics"), 4);  // none before the host's second
}

TEST_F(CloudWatchTest, EnhancedMonitoringNeedsAUsableInterval) {
  // The accepted intervals end at 60 seconds: 61 counts as off, as does 0. The ARN must contain
  // "log-stream:" exactly once to name a stream.
  const struct {
    int interval;
    std::string arn;
    std::string state;
  } cases[] = {
      {0, "arn:x:log-stream:db-A", "OFF"},           {61, "arn:x:log-stream:db-A", "OFF"},
      {60, "arn:x:log-stream:db-A", "ON [60 secs]"}, {5, "", "OFF"},  // no monitoring resource
      {5, "arn:log-stream:a:log-stream:b", "OFF"},                    // the stream is not clear
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("inst{}", n++);
    fake_.AddInstance({.id = id, .monitoringArn = c.arn, .monitoringInterval = c.interval});
    EnhancedMonitoring e = getRdsInstanceAttributes(session(), {.Instance = id}, vars_);
    // Receiving in each round empties the channel, so a case cannot be judged by the variables of
    // the one before.
    EXPECT_EQ(vars_.Recv()->at("awsRdsEnhancedMonitoring"), c.state) << c.interval << " " << c.arn;
    EXPECT_EQ(e.logStream.empty(), c.state == "OFF");
  }
}

// Both variables are sent for a cluster too, with an empty type and monitoring "OFF".
TEST_F(CloudWatchTest, ClustersHaveNoInstanceType) {
  fake_.AddCluster({.id = "aurora1", .multiAz = true});
  testsupport::CapturedLog log(logging::kInfo);
  getRdsClusterAttributes(session(), {.Instance = "aurora1", .Cluster = true}, vars_);
  EXPECT_EQ(*vars_.Recv(),
            (std::map<std::string, std::string>{{"awsRdsEnhancedMonitoring", "OFF"}, {"awsRdsInstanceType", ""}}));
  EXPECT_EQ(log.Lines().back(), "[INFO] AWS RDS aurora-mysql 8.0.mysql_aurora.3.05.2 MultiAZ cluster");
}

TEST_F(CloudWatchTest, ListErrorsNameThePageAndAreNotKept) {
  const std::string id = uniqueId("paged");
  for (int i = 0; i < 5; ++i) {
    // Five identical metrics must come back as five: the listing does not merge duplicates.
    fake_.AddMetric({.ns = "AWS/RDS", .name = "M", .dimensions = {{"DBInstanceIdentifier", id}}});
  }
  // There is a single failure, so the error below also shows that a 403 is not retried; a second
  // attempt would have succeeded and hidden it.
  fake_.FailNext("ListMetrics", 1, 403, "AccessDenied");
  const aws::host::AWSHostInfo info{.Instance = id, .CwNamespace = "AWS/RDS"};
  MetricLists kept;
  base::Result<std::vector<CwMetric>> list = fetchCloudWatchMetricsList(session(), info, kept);
  ASSERT_FALSE(list);
  // A failure on the first page is reported without a page number, unlike the page 3 error at the
  // end.
  EXPECT_EQ(list.error().Message().rfind("unable to read cloudwatch metrics: AccessDenied: ", 0), 0u);
  EXPECT_EQ(getCwPseudoErrCode(&list.error()), "AccessDenied");
  // The same `kept` is passed again: success here means the failure was not stored.
  list = fetchCloudWatchMetricsList(session(), info, kept);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->size(), 5u);
  const int calls = fake_.Calls("ListMetrics");
  EXPECT_TRUE(fetchCloudWatchMetricsList(session(), info, kept));  // kept
  EXPECT_EQ(fake_.Calls("ListMetrics"), calls);
  EXPECT_EQ(ListError(base::Error("x"), 3).Message(), "unable to read cloudwatch metrics, page 3: x");
}

TEST(CloudWatchCodesTest, PseudoErrorCodes) {
  EXPECT_EQ(getCwPseudoErrCode(nullptr), "");
  const base::Error plain("dial tcp: connection refused");
  EXPECT_EQ(getCwPseudoErrCode(&plain), "dial tcp");
  EXPECT_EQ(getCodedError(nullptr), std::nullopt);
  EXPECT_EQ(getCodedError(&plain)->code, "dial tcp");
}

TEST(EnhancedGaugesTest, SectionsObjectsAndLists) {
  const json doc = {
      {"diskIO", json::array({{{"readIOsPS", 10}, {"avgQueueLen", 1.5}, {"utilPercent", 30}, {"device", "rdsdev"}},
                              {{"readIOsPS", 5}, {"avgQueueLen", -1}, {"utilPercent", 20}}})},
      {"cpuUtilization", {{"total", 12.5}, {"idle", 87.5}, {"name", "x"}}},
      {"uptime", "1 day"},                           // not a section
      {"processList", json::array({{{"vss", 1}}})},  // not a section either
  };
  EXPECT_EQ(EnhancedGauges(doc), (std::map<std::string, double>{{"aws.aws_rds_os.cpu.idle", 87.5},
                                                                {"aws.aws_rds_os.cpu.total", 12.5},
                                                                {"aws.aws_rds_os.diskio.avg_queue_len", 1.5},
                                                                {"aws.aws_rds_os.diskio.read_iosps", 15}}));
}

// An event older than three minutes is refused, and the same start time is asked for again at
// the next interval.
TEST_F(CloudWatchTest, StaleEventsAreAskedForAgain) {
  const task::TimePoint now = std::chrono::system_clock::now();
  // The event is 200 s old: later than the poller's start 250 s ago, so it is asked for, yet past
  // the limit of 180 s once the clock is set to now.
  task::FakeClock clock(now - std::chrono::seconds(250));  // the poller starts 250 s ago
  fake_.AddLogEvent("db-OLD", nowMs() - 200'000, json{{"memory", {{"free", 1}}}}.dump());
  task::Chan<task::TimePoint> ticks(1);
  common::aggregator::MetricPool pool(1, kCloudWatchRetention, task::RealClock());
  testsupport::CapturedLog log(logging::kInfo);
  task::Task t = task::Go(
      "enhanced", [&] { getEnhancedMetrics(ticks, session(), {.logStream = "db-OLD", .interval = 3}, pool, clock); });
  ticks.Send(task::TimePoint());
  ticks.Send(task::TimePoint());  // taken once the first is: the poller has its start time
  clock.Set(now);
  // With the two ticks above this makes six, so an interval of 3 gives two polls.
  for (int i = 0; i < 4; ++i) ticks.Send(task::TimePoint());
  ticks.Close();
  t.Join();
  const std::vector<FakeAws::Params> requests = fake_.Requests("GetLogEvents");
  ASSERT_EQ(requests.size(), 2u);  // every third tick
  // The refused event must not move the start time forward, or it would be skipped the next time.
  EXPECT_EQ(requests[0].at("startTime"), requests[1].at("startTime"));
  EXPECT_EQ(pool.Sample().GetNumMetrics(), 0u);
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Lines()[0], "[WARN] CW/GetLogEvents: remote timestamp in the past");
}

}  // namespace
}  // namespace metricagent
