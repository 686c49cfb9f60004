// CloudWatch metrics of an RDS instance or Aurora cluster: every metric CloudWatch publishes
// for it, read once a minute by five workers at a host-dependent second, and the operating-system
// metrics enhanced monitoring writes to the "RDSOSMetrics" log group. Both become gauges named
// from the CloudWatch names ("aws.aws_rds.cpu_utilization.max"), kept in a pool for six minutes
// and repeated in every second's sample. The instance type and enhanced-monitoring state go to
// the host variables; the "CloudWatch Metrics" feature tells how it goes.
//
//   a.tasks.push_back(metricagent::MonitorCloudWatch({.option = "auto", .creds = creds, ...}));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarn-agents/aws/aws.h"
#include "zarn-agents/aws/host/host.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/aggregator/metric_pool.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-agents/features/features.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/polytick/polytick.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/task.h"
#include "zarn-core/telemetry/telemetry.h"

namespace metricagent {

using CredentialsMap = std::map<std::string, std::string, std::less<>>;
using VarsQueue = task::Chan<std::map<std::string, std::string>>;

// The names of the metrics task's check-in and ticker subscription, and of the start-up's.
inline constexpr std::string_view kCloudWatchTask = "GetCloudWatchMetrics";
inline constexpr std::string_view kCloudWatchInit = "CloudWatchInitialization";
// Values are repeated in the samples for this long after they were fetched.
inline constexpr std::chrono::seconds kCloudWatchRetention{360};
inline constexpr int kCloudWatchWorkers = 5;

// CwMetric is one metric CloudWatch lists for the host.
struct CwMetric {
  std::string ns{};
  std::string name{};
  std::vector<std::pair<std::string, std::string>> dimensions{};
};

// EnhancedMonitoring is what the instance's description says of enhanced monitoring.
struct EnhancedMonitoring {
  std::string logStream{};  // "" when off
  int64_t interval = 0;     // seconds
};

// ListError is a failed metric listing: the error and the page it failed on.
base::Error ListError(const base::Error& error, int page);

// getCwPseudoErrCode is the short code of an error: "" for none, the service's code for a
// service error, the code of the underlying error for a list error, else the text up to its
// first ":".
std::string getCwPseudoErrCode(const base::Error* error);
// getCodedError pairs an error with that code; nullopt without an error or a code.
std::optional<common::SimpleCodedError> getCodedError(const base::Error* error);

// MetricLists keeps the metric list of each host info once it was fetched; the CloudWatch task
// owns one for its life.
struct MetricLists {
  base::Mutex mu;
  std::map<aws::host::AWSHostInfo, std::vector<CwMetric>> lists GUARDED_BY(mu);
};

// CloudWatchState is what the CloudWatch task keeps for its life: the metric lists and the
// listing's current error (hourly repeats, no prefix, not sticky).
struct CloudWatchState {
  MetricLists lists;
  common::CurrentError errors{.interval = std::chrono::hours(1)};
};

// fetchCloudWatchMetricsList lists the host's metrics, sorted by name. A list is kept in `kept`
// per host info and taken from there afterwards; failures are not kept.
base::Result<std::vector<CwMetric>> fetchCloudWatchMetricsList(const aws::Session& session,
                                                               const aws::host::AWSHostInfo& info, MetricLists& kept);

// getRdsInstanceAttributes / getRdsClusterAttributes put the host variables
// "awsRdsInstanceType" and "awsRdsEnhancedMonitoring" on `vars`; the instance's enhanced
// monitoring is returned.
EnhancedMonitoring getRdsInstanceAttributes(const aws::Session& session, const aws::host::AWSHostInfo& info,
                                            VarsQueue& vars);
void getRdsClusterAttributes(const aws::Session& session, const aws::host::AWSHostInfo& info, VarsQueue& vars);

// Reachability is the answer of CloudWatchReachable: code 0 reachable, 1 transient error, 2 no
// metrics, with a text for messages.
struct Reachability {
  int code = 0;
  std::string text{};
  EnhancedMonitoring enhanced{};
};
Reachability CloudWatchReachable(const aws::Session& session, const aws::host::AWSHostInfo& info, VarsQueue& vars,
                                 CloudWatchState& state);

// collectCloudWatchStats fetches the latest minute of `metric` into the pool.
void collectCloudWatchStats(const aws::Session& session, const CwMetric& metric, common::aggregator::MetricPool& pool,
                            task::Clock& clock);

// collectCloudWatchMetrics hands every metric to the five workers once a minute, at a second
// between 20 and 59 into the minute chosen by the host ID, until `ticks` closes.
void collectCloudWatchMetrics(task::Chan<task::TimePoint>& ticks, const aws::Session& session,
                              const std::vector<CwMetric>& metrics, common::aggregator::MetricPool& pool,
                              uint64_t hostId, task::Clock& clock);

// EnhancedGauges turns an enhanced-monitoring document into gauges.
std::map<std::string, double> EnhancedGauges(const nlohmann::json& doc);

// getEnhancedMetrics polls the log stream every `interval` ticks until `ticks` closes.
void getEnhancedMetrics(task::Chan<task::TimePoint>& ticks, const aws::Session& session,
                        const EnhancedMonitoring& enhanced, common::aggregator::MetricPool& pool, task::Clock& clock);

struct CloudWatchSettings {
  std::string option{};  // enable-cloudwatch: "true", "auto", ...
  CredentialsMap creds{};
  std::shared_ptr<polytick::Ticker> ticker{};
  task::Chan<telemetry::Sample>* samples = nullptr;
  VarsQueue* vars = nullptr;
  std::shared_ptr<features::Feature> feature{};
  uint64_t hostId = 0;
  checkin::Registry* checkins = nullptr;  // required
  task::Clock* clock = &task::RealClock();
  aws::host::CnameLookup lookup = aws::host::SystemCnameLookup;
  std::chrono::milliseconds retryBase{500};  // the sessions' first back-off wait
};

// GetCloudWatchMetrics is the metrics task: it lists the metrics (retrying every 60 ticks),
// starts the collectors and, on every tick, puts the pool's sample on `samples`.
void GetCloudWatchMetrics(const CloudWatchSettings& s, const aws::Session& session, const aws::host::AWSHostInfo& info,
                          const EnhancedMonitoring& enhanced, polytick::Subscriber& sub, CloudWatchState& state);

// MonitorCloudWatch starts the CloudWatch task and returns it: it identifies the RDS host,
// checks that CloudWatch answers, and runs the metrics task until the ticker stops.
task::Task MonitorCloudWatch(CloudWatchSettings settings);

}  // namespace metricagent
