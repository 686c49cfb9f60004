/*
 * Collects the CloudWatch metrics of one RDS instance or cluster, plus enhanced-monitoring
 * figures, and sends them on as samples. MonitorCloudWatch starts a task that resolves the host,
 * checks reachability and then runs GetCloudWatchMetrics until its tick subscription ends. That
 * function obtains the metric list and starts a collector for metric statistics and, if there is a
 * log stream, another for enhanced monitoring; both write gauges to one pool, which it samples on
 * ticks. CloudWatchState carries the cached metric lists and the current error from the
 * reachability check into collection. On shutdown the channels are closed before the tasks are
 * waited for.
 */
#include "zarn-agents/metricagent/cloudwatch.h"

#include <algorithm>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "robustly/robustly.h"
#include "zarn-agents/metricagent/backoff_logger.h"
#include "zarn-core/base/excerpt.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/ts/ts.h"
#include "zarn-log/log.h"

namespace metricagent {
namespace {

using aws::host::AWSHostInfo;
using json = nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ListError stamps this kind on its errors, and getCwPseudoErrCode compares against it to know
// that the message has a prefix to skip.
constexpr std::string_view kListErrorKind = "*metricagent.cwListError";
// Must not contain ": ", because getCwPseudoErrCode takes the first one in the message as the end
// of this prefix.
constexpr std::string_view kListErrorText = "unable to read cloudwatch metrics";

// The enhanced-monitoring sections read, with the prefix of their gauges.
constexpr std::pair<std::string_view, std::string_view> kSections[] = {
    {"cpuUtilization", "aws.aws_rds_os.cpu"}, {"diskIO", "aws.aws_rds_os.diskio"},
    {"fileSys", "aws.aws_rds_os.filesys"},    {"loadAverageMinute", "aws.aws_rds_os.loadavg"},
    {"memory", "aws.aws_rds_os.memory"},      {"network", "aws.aws_rds_os.network"},
    {"swap", "aws.aws_rds_os.swap"},          {"tasks", "aws.aws_rds_os.tasks"},
};

// Events older than this are not taken as current.
constexpr seconds kEnhancedMaxAge{180};

// The blanks cut from both ends of the texts of API answers.
constexpr std::string_view kBlanks = " \t\r\n";

// Rounding down to whole seconds keeps fractions of a second out of the %S field.
std::string isoTime(task::TimePoint t) { return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<seconds>(t)); }

ts::Ts secondOf(task::TimePoint t) { return static_cast<ts::Ts>(duration_cast<seconds>(t.time_since_epoch()).count()); }

// Writes the pairs as "[A=1 B=2]". A length above 1 means something already follows the bracket,
// so a space is due.
std::string formatDimensions(const std::vector<std::pair<std::string, std::string>>& dims) {
  std::string out = "[";
  for (const auto& [name, value] : dims) out += fmt::format("{}{}={}", out.size() > 1 ? " " : "", name, value);
  return out + "]";
}

// A missing child is a null node in pugixml, whose text reads as the default, so an absent
// statistic gives 0.
double number(const pugi::xml_node& node, const char* name) { return node.child(name).text().as_double(0); }

// Lists the direct children as "name=text " for the debug log, cut by Excerpt with a limit of 2000
// so that a large answer cannot flood it.
std::string describe(const pugi::xml_node& node) {
  std::string out;
  for (const pugi::xml_node& child : node.children()) out += fmt::format("{}={} ", child.name(), child.text().get());
  return base::Excerpt(out, 2000);
}

}  // namespace

// Keeps the code and class of the wrapped error, so callers can still tell failures apart, and
// replaces just its kind and message. The page is named from the second on: "unable to read
// cloudwatch metrics, page 2: ..." tells a listing that broke midway from one that never started.
base::Error ListError(const base::Error& error, int page) {
  const std::string where = page == 1 ? "" : fmt::format(", page {}", page);
  return base::Error(fmt::format("{}{}: {}", kListErrorText, where, error.Message()), error.Code(),
                     std::string(kListErrorKind))
      .WithClass(error.Class());
}

// Derives a short code for an error. AWS errors supply their own; for others it is the message up
// to the first colon, or the whole message if there is none. A list error first loses its prefix:
// "unable to read cloudwatch metrics, page 2: Throttling: slow down" becomes "Throttling: slow
// down" and then "Throttling". Null gives an empty code.
std::string getCwPseudoErrCode(const base::Error* error) {
  if (error == nullptr) return {};
  if (error->Kind() == aws::kErrorKind) return aws::ErrorCode(*error);
  std::string_view text = error->Message();
  if (error->Kind() == kListErrorKind) {  // the code of the error it wraps
    const size_t colon = text.find(": ");
    text = colon == std::string_view::npos ? text : text.substr(colon + 2);
  }
  return std::string(text.substr(0, text.find(':')));
}

std::optional<common::SimpleCodedError> getCodedError(const base::Error* error) {
  const std::string code = getCwPseudoErrCode(error);
  // A null error has an empty code, so this return also guards the dereference below.
  if (code.empty()) return std::nullopt;
  return common::SimpleCodedError{.error = *error, .code = code};
}

// Returns the list kept for this host if there is one, else reads all pages and keeps the result.
// A failed page returns before the store, so partial lists are never kept and the next call starts
// again at page 1.
base::Result<std::vector<CwMetric>> fetchCloudWatchMetricsList(const aws::Session& session, const AWSHostInfo& info,
                                                               MetricLists& kept) {
  {
    // The lock is held for the lookup alone and released before the requests, so a slow listing
    // does not block other users of `kept`.
    base::MutexLock lock(kept.mu);
    if (auto it = kept.lists.find(info); it != kept.lists.end()) return it->second;
  }
  std::vector<CwMetric> metrics;
  std::string token;
  int page = 0;
  for (;;) {
    ++page;
    logging::Debugln("fetching cloudwatch metrics, page", page);
    aws::Params params{{"Namespace", info.CwNamespace},
                       {"Dimensions.member.1.Name", info.Cluster ? "DbClusterIdentifier" : "DBInstanceIdentifier"},
                       {"Dimensions.member.1.Value", info.Instance}};
    if (!token.empty()) params["NextToken"] = token;
    base::Result<pugi::xml_document> doc = session.Query(aws::kCloudWatch, "ListMetrics", params);
    if (!doc) return base::Err(ListError(doc.error(), page));
    const pugi::xml_node result = doc->document_element().child("ListMetricsResult");
    for (const pugi::xml_node& m : result.child("Metrics").children("member")) {
      CwMetric metric{.ns = m.child("Namespace").text().get(), .name = m.child("MetricName").text().get()};
      for (const pugi::xml_node& d : m.child("Dimensions").children("member")) {
        metric.dimensions.emplace_back(d.child("Name").text().get(), d.child("Value").text().get());
      }
      metrics.push_back(std::move(metric));
    }
    const std::string next = result.child("NextToken").text().get();
    // A service that repeats the token just sent would otherwise keep this loop running on the
    // same page.
    if (next.empty() || next == token) break;
    token = next;
  }
  // Metrics of one name but different dimensions keep the order in which the service listed them.
  std::ranges::stable_sort(metrics, {}, &CwMetric::name);
  std::string names;
  for (const CwMetric& m : metrics) names += m.name + " ";
  logging::Printf("fetchCloudWatchMetricsList found {} metrics in {} pages for {}: {}", metrics.size(), page,
                  aws::host::FormatHostInfo(info), names);
  base::MutexLock lock(kept.mu);
  // emplace leaves an existing entry alone, so if another caller stored a list in the meantime,
  // that one stays; this call still returns its own.
  kept.lists.emplace(info, metrics);
  return metrics;
}

// Reads instance class, engine and enhanced-monitoring setup of the one matching instance. The log
// stream is filled in only if the setup is usable, and GetCloudWatchMetrics starts the enhanced
// collector on that alone. A failure is logged and returns the default value, without sending any
// vars.
EnhancedMonitoring getRdsInstanceAttributes(const aws::Session& session, const AWSHostInfo& info, VarsQueue& vars) {
  EnhancedMonitoring enhanced;
  base::Result<pugi::xml_document> doc =
      session.Query(aws::kRds, "DescribeDBInstances", {{"DBInstanceIdentifier", info.Instance}});
  // The nodes are handles into `doc`, which must stay alive as long as they are used.
  std::vector<pugi::xml_node> instances;
  if (doc) {
    for (const pugi::xml_node& i :
         doc->document_element().child("DescribeDBInstancesResult").child("DBInstances").children("DBInstance")) {
      instances.push_back(i);
    }
  }
  // A failed request leaves the vector empty and so ends here too; the log line then shows the
  // error in place of "<nil>".
  if (instances.size() != 1) {
    logging::Warnf("DescribeDBInstances[{}] failed [res len {}]: {}", info.Instance, instances.size(),
                   doc ? "<nil>" : doc.error().Message());
    return enhanced;
  }
  const pugi::xml_node& i = instances[0];
  const std::string instanceClass(base::Trim(i.child("DBInstanceClass").text().get(), kBlanks));
  if (instanceClass.empty()) {
    logging::Warnf("DescribeDBInstances[{}] returned a nil or blank DBInstanceClass", info.Instance);
    return enhanced;
  }
  const std::string arn = i.child("EnhancedMonitoringResourceArn").text().get();
  const int64_t interval = i.child("MonitoringInterval").text().as_llong(0);
  if (!arn.empty() && interval != 0) {
    enhanced.interval = interval;
    constexpr std::string_view kStream = "log-stream:";
    const size_t at = arn.find(kStream);
    // Accepts intervals of 1 to 60 seconds and exactly one marker in the ARN. From
    // "...:log-stream:db-ABC" the stream is "db-ABC"; with a second "log-stream:" the split would
    // be ambiguous, so the stream stays empty and the state below reads OFF.
    if (interval >= 1 && interval <= 60 && at != std::string::npos && arn.find(kStream, at + 1) == std::string::npos) {
      enhanced.logStream = base::Trim(std::string_view(arn).substr(at + kStream.size()), kBlanks);
    }
  }
  const std::string state = enhanced.logStream.empty() ? "OFF" : fmt::format("ON [{} secs]", interval);
  vars.Send({{"awsRdsInstanceType", instanceClass}, {"awsRdsEnhancedMonitoring", state}});
  const std::string engine(
      base::Trim(fmt::format("{} {}", i.child("Engine").text().get(), i.child("EngineVersion").text().get()), kBlanks));
  logging::Printf("AWS RDS {}; instance type {}; enhanced monitoring {}", engine.empty() ? "unknown" : engine,
                  instanceClass, state);
  logging::Debugln("DBInstance:", describe(i));
  return enhanced;
}

// The cluster counterpart of getRdsInstanceAttributes. It returns nothing, so a cluster never gets
// a log stream from here.
void getRdsClusterAttributes(const aws::Session& session, const AWSHostInfo& info, VarsQueue& vars) {
  base::Result<pugi::xml_document> doc =
      session.Query(aws::kRds, "DescribeDBClusters", {{"DBClusterIdentifier", info.Instance}});
  std::vector<pugi::xml_node> clusters;
  if (doc) {
    for (const pugi::xml_node& c :
         doc->document_element().child("DescribeDBClustersResult").child("DBClusters").children("DBCluster")) {
      clusters.push_back(c);
    }
  }
  if (clusters.size() != 1) {
    logging::Warnf("DescribeDBClusters[{}] failed [res len {}]: {}", info.Instance, clusters.size(),
                   doc ? "<nil>" : doc.error().Message());
    return;
  }
  const pugi::xml_node& c = clusters[0];
  // Sent explicitly, so that both variables have a value for a cluster as well: no instance type,
  // and enhanced monitoring off.
  vars.Send({{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}});
  const std::string engine(
      base::Trim(fmt::format("{} {}", c.child("Engine").text().get(), c.child("EngineVersion").text().get()), kBlanks));
  logging::Println("AWS RDS", engine.empty() ? "unknown" : engine,
                   c.child("MultiAZ").text().as_bool() ? "MultiAZ cluster" : "cluster");
  logging::Debugln("DBCluster:", describe(c));
}

// Judges reachability by the metric list alone: code 1 is a failed listing, which the caller
// retries, code 2 an empty one, on which it gives up, and code 0 success. Trouble in reading the
// instance or cluster attributes is only logged and leaves the code at 0.
Reachability CloudWatchReachable(const aws::Session& session, const AWSHostInfo& info, VarsQueue& vars,
                                 CloudWatchState& state) {
  common::CurrentError& errors = state.errors;
  const std::string diag = aws::host::ExamineEnvVars();
  base::Result<std::vector<CwMetric>> list = fetchCloudWatchMetricsList(session, info, state.lists);
  if (!list) {
    // Recorded here already, so the error is known before GetCloudWatchMetrics makes its first
    // attempt.
    if (auto coded = getCodedError(&list.error())) errors.Set(*coded);
    return {.code = 1,
            .text = "transient error trying to list metrics: " +
                    std::string(base::Trim(list.error().Message(), kBlanks)) + "\nEnv diagnostics: " + diag};
  }
  if (list->empty()) return {.code = 2, .text = "metrics list empty\nEnv diagnostics: " + diag};
  Reachability r{.code = 0, .text = "Env diagnostics: " + diag};
  if (info.Cluster) {
    getRdsClusterAttributes(session, info, vars);
  } else {
    r.enhanced = getRdsInstanceAttributes(session, info, vars);
  }
  return r;
}

// Asks for one-minute statistics over the last ten minutes and publishes just the newest datapoint
// as four gauges. The wide window leaves room for datapoints that arrive late. An error or an
// empty answer updates nothing.
void collectCloudWatchStats(const aws::Session& session, const CwMetric& metric, common::aggregator::MetricPool& pool,
                            task::Clock& clock) {
  logging::Debugf("fetching cloudwatch stats for {}", metric.name);
  const task::TimePoint now = clock.Now();
  aws::Params params{{"Namespace", metric.ns},
                     {"MetricName", metric.name},
                     {"StartTime", isoTime(now - std::chrono::minutes(10))},
                     {"EndTime", isoTime(now)},
                     {"Period", "60"},
                     {"Statistics.member.1", "SampleCount"},
                     {"Statistics.member.2", "Sum"},
                     {"Statistics.member.3", "Minimum"},
                     {"Statistics.member.4", "Maximum"}};
  for (size_t i = 0; i < metric.dimensions.size(); ++i) {
    // The API numbers list members from 1, so dimension 0 becomes Dimensions.member.1.
    params[fmt::format("Dimensions.member.{}.Name", i + 1)] = metric.dimensions[i].first;
    params[fmt::format("Dimensions.member.{}.Value", i + 1)] = metric.dimensions[i].second;
  }
  base::Result<pugi::xml_document> doc = session.Query(aws::kCloudWatch, "GetMetricStatistics", params);
  if (!doc) {
    logging::Warnf("error fetching cloudwatch stats for {}, dimensions {}: {}", metric.name,
                   formatDimensions(metric.dimensions), doc.error().Message());
    return;
  }
  pugi::xml_node latest;
  std::string latestTs;
  for (const pugi::xml_node& p :
       doc->document_element().child("GetMetricStatisticsResult").child("Datapoints").children("member")) {
    const std::string ts = p.child("Timestamp").text().get();
    // The datapoints come in no guaranteed order, so the newest has to be searched for. The null
    // `latest` lets the first one in.
    if (!latest || ts > latestTs) {  // ISO 8601 times in one zone sort as text
      latest = p;
      latestTs = ts;
    }
  }
  if (!latest) return;
  const std::string base = aws::host::CwToBMMetricName("aws", metric.ns, metric.name) + ".";
  pool.Update(base + "count", 'g', number(latest, "SampleCount"));
  pool.Update(base + "sum", 'g', number(latest, "Sum"));
  pool.Update(base + "min", 'g', number(latest, "Minimum"));
  pool.Update(base + "max", 'g', number(latest, "Maximum"));
}

// Spreads the metrics over kCloudWatchWorkers tasks, one round about once a minute, until `ticks`
// closes. The workers receive pointers into `metrics`, which therefore must stay unchanged and
// outlive them.
void collectCloudWatchMetrics(task::Chan<task::TimePoint>& ticks, const aws::Session& session,
                              const std::vector<CwMetric>& metrics, common::aggregator::MetricPool& pool,
                              uint64_t hostId, task::Clock& clock) {
  task::Chan<const CwMetric*> work(1);
  std::vector<task::Task> workers;
  for (int i = 0; i < kCloudWatchWorkers; ++i) {
    workers.push_back(robustly::Go("collectCloudWatchStats", robustly::OnFault::kExit, [&] {
      while (std::optional<const CwMetric*> m = work.Recv()) collectCloudWatchStats(session, **m, pool, clock);
    }));
  }
  // Zero makes the first tick start a round at once.
  ts::Ts next = 0;
  while (std::optional<task::TimePoint> tick = ticks.Recv()) {
    const ts::Ts s = secondOf(*tick);
    if (s < next) continue;
    // Sets the earliest second of the next round. For a tick at second 130, Ceil gives 180 and the
    // base is 200, passed on with a span of 40. The host id goes in as well, so that hosts need
    // not all call the API at the same second.
    next = ts::RandomlyWithinNext(ts::Ceil(s, 60) + 20, 40, static_cast<uint32_t>(hostId));
    // Send waits while the workers are busy and the channel is full. No ticks are read meanwhile,
    // so a slow round delays the next one instead of piling up work.
    for (const CwMetric& m : metrics) work.Send(&m);
  }
  // The workers loop until Recv yields nothing, so without closing first the wait below would
  // never end.
  work.Close();
  workers.clear();  // waits for them
}

// Turns one enhanced-monitoring payload into gauges. A section that is an object gives a gauge per
// field; one that is an array, such as one entry per disk, is summed by field, so values of 10 and
// 5 become 15. Sections missing from the payload are skipped.
std::map<std::string, double> EnhancedGauges(const json& doc) {
  std::map<std::string, double> gauges;
  // Negative numbers and values that are not numbers are dropped, so they can neither become a
  // gauge nor lower a sum.
  const auto usable = [](const json& v) { return v.is_number() && v.get<double>() >= 0; };
  for (const auto& [key, prefix] : kSections) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (it->is_object()) {
      for (const auto& [field, v] : it->items()) {
        if (usable(v)) gauges[aws::host::CwToBMMetricName(prefix, "", field)] = v.get<double>();
      }
    } else if (it->is_array()) {
      std::map<std::string, double> sums;
      for (const json& element : *it) {
        if (!element.is_object()) continue;
        for (const auto& [field, v] : element.items()) {
          const std::string name = aws::host::CwToBMMetricName(prefix, "", field);
          // Percentages of several devices do not add up to a meaningful total, so they are left
          // out of the sums; in object sections they are kept.
          if (usable(v) && name.find("percent") == std::string::npos) sums[name] += v.get<double>();
        }
      }
      gauges.merge(sums);
    }
  }
  return gauges;
}

// Reads the newest event of the log stream every enhanced.interval ticks and publishes its gauges.
// Each read ends in a Status that goes through the BackoffLogger, so a lasting fault is logged
// less and less often and never ends the loop.
void getEnhancedMetrics(task::Chan<task::TimePoint>& ticks, const aws::Session& session,
                        const EnhancedMonitoring& enhanced, common::aggregator::MetricPool& pool, task::Clock& clock) {
  BackoffLogger errors{
      .max_exponent = 10,
      .log = [](const std::string& prefix, const base::Error& e) { logging::Warnln(prefix, e.Message()); },
      .prefix = "CW/GetLogEvents:"};
  // Starts at the present, so events from before the collector started are not requested.
  int64_t startMs = duration_cast<milliseconds>(clock.Now().time_since_epoch()).count();
  bool retryOnEmpty = true;
  int64_t wait = enhanced.interval;
  while (ticks.Recv()) {
    // Counts ticks, not time: with an interval of 60 the first read falls on the 60th tick.
    if (--wait > 0) continue;
    wait = enhanced.interval;
    const task::TimePoint now = clock.Now();
    // The lambda gives the many early returns one exit, so that each outcome reaches the logger
    // below and the loop carries on.
    base::Status outcome = [&]() -> base::Status {
      ASSIGN_OR_RETURN(json answer, session.Json(aws::kLogs, "GetLogEvents",
                                                 {{"logGroupName", "RDSOSMetrics"},
                                                  {"logStreamName", enhanced.logStream},
                                                  {"startTime", startMs},
                                                  {"startFromHead", false},
                                                  {"limit", 1}}));
      const json events = answer.value("events", json::array());
      if (!events.is_array() || events.empty()) {
        // An event may be just about to arrive, so the first empty answer is followed by a read on
        // the next tick. The flag allows this once and is set again only after a read that gave
        // gauges; otherwise a silent stream would be polled on every tick.
        if (retryOnEmpty) {
          wait = 1;
          retryOnEmpty = false;
        }
        // No event is not an error, so this also resets the logger's back-off.
        return {};
      }
      const json& event = events.back();
      if (!event.is_object() || !event.contains("timestamp") || !event["timestamp"].is_number_integer() ||
          !event.contains("message") || !event["message"].is_string()) {
        return base::Err("event without timestamp or message");
      }
      const int64_t tsMs = event["timestamp"].get<int64_t>();
      const int64_t nowS = duration_cast<seconds>(now.time_since_epoch()).count();
      if (tsMs / 1000 > nowS) return base::Err("remote timestamp in the future");
      // With the present at second 1000 and a maximum age of 180, an event from second 820 still
      // passes and one from 819 does not.
      if (tsMs / 1000 < nowS - kEnhancedMaxAge.count()) return base::Err("remote timestamp in the past");
      // One millisecond past this event, so it is not returned again. Moving on before the payload
      // is parsed means a broken payload is reported once and not read anew.
      startMs = tsMs + 1;
      const json doc = json::parse(event["message"].get<std::string>(), nullptr, false);
      if (!doc.is_object()) return base::Err("payload is not a JSON object");
      if (doc.empty()) return base::Err("empty payload");
      const std::map<std::string, double> gauges = EnhancedGauges(doc);
      for (const auto& [name, value] : gauges) pool.Update(name, 'g', value);
      if (!gauges.empty()) retryOnEmpty = true;
      return {};
    }();
    (void)errors.VerifyNoError(now, outcome);
  }
}

// Works in two phases: it first obtains a metric list, then runs the collectors and turns the pool
// into samples until the subscription closes. Only this function receives from `sub`; the
// collectors get their ticks through their own channels.
void GetCloudWatchMetrics(const CloudWatchSettings& s, const aws::Session& session, const AWSHostInfo& info,
                          const EnhancedMonitoring& enhanced, polytick::Subscriber& sub, CloudWatchState& state) {
  logging::Println("starting cloudwatch routines");
  std::vector<CwMetric> metrics;
  for (;;) {
    base::Result<std::vector<CwMetric>> list = fetchCloudWatchMetricsList(session, info, state.lists);
    // A success passes a null pointer, which yields no code, so the else branch reports an empty
    // Status.
    if (auto coded = getCodedError(list ? nullptr : &list.error())) {
      state.errors.Update(*coded);
    } else {
      state.errors.Update(base::Status());
    }
    if (list && !list->empty()) {
      metrics = std::move(*list);
      break;
    }
    // Lets 60 ticks pass before the next attempt. If the subscription closes meanwhile, nothing
    // has been started yet and returning is enough.
    for (int i = 0; i < 60; ++i) {
      if (!sub.C().Recv()) return;
    }
  }
  // The collectors use the pool, the metrics and the channels by reference, so these are declared
  // before the tasks and outlive them.
  common::aggregator::MetricPool pool(s.hostId, kCloudWatchRetention, *s.clock);
  task::Chan<task::TimePoint> statsTicks(1), enhancedTicks(1);
  std::vector<task::Task> collectors;
  collectors.push_back(robustly::Go("collectCloudWatchMetrics", robustly::OnFault::kExit, [&] {
    collectCloudWatchMetrics(statsTicks, session, metrics, pool, s.hostId, *s.clock);
  }));
  if (!enhanced.logStream.empty()) {
    collectors.push_back(robustly::Go("getEnhancedMetrics", robustly::OnFault::kExit,
                                      [&] { getEnhancedMetrics(enhancedTicks, session, enhanced, pool, *s.clock); }));
  }
  // Ticks are offered without waiting, so a slow API call cannot hold up sampling. With no
  // enhanced collector running, its channel takes one tick and refuses the rest, which does no
  // harm.
  while (std::optional<task::TimePoint> tick = sub.C().Recv()) {
    (void)statsTicks.TrySend(*tick);  // a busy collector misses the tick
    (void)enhancedTicks.TrySend(*tick);
    telemetry::Sample sample = pool.Sample();
    // Nothing is sent until a collector has delivered, and the feature is not reported as OK
    // before then.
    if (sample.GetNumMetrics() == 0) continue;
    sample.Timestamp = secondOf(*tick);
    s.samples->Send(std::move(sample));
    s.feature->SetState(features::ServiceState::kOk);
  }
  // Both collectors end when their channel closes, so this has to come before the wait in
  // collectors.clear().
  statsTicks.Close();
  enhancedTicks.Close();
  collectors.clear();
  logging::Println("cloudwatch routines have finished");
}

// Takes a dry subscription in the caller's thread, before the task exists, and then does all the
// rest in the task. Without a host, or with an empty metric list, the task ends early; a failed
// listing is treated as temporary and collection starts anyway.
task::Task MonitorCloudWatch(CloudWatchSettings settings) {
  std::shared_ptr<polytick::Subscriber> init = settings.ticker->DrySubscribe(std::string(kCloudWatchInit));
  return robustly::Go("MonitorCloudWatch", robustly::OnFault::kExit, [s = std::move(settings), init]() mutable {
    using features::ServiceState;
    using features::ServiceStateSeverity;
    const std::string task(kCloudWatchTask);
    base::Result<AWSHostInfo> info = aws::host::GetRDSHostInfo(s.creds, s.lookup);
    if (!info) {
      // With the option set to "true" a failure is reported as a check-in error and a warning;
      // otherwise the host may simply not be on RDS, and just the feature state is set.
      if (s.option == "true") {
        const std::string text = fmt::format("CloudWatch enabled but failed to initialize: {}", info.error().Message());
        s.checkins->Update(task, checkin::kError, text);
        logging::Warnln(text);
        s.feature->SetStateExtra(ServiceState::kUnsupported, ServiceStateSeverity::kWarn, text);
      } else {
        s.feature->SetState(ServiceState::kUnsupported);
      }
      return;
    }
    if (info->Region.empty()) {
      logging::Printf("RDS instance {}", info->Instance);
    } else {
      logging::Printf("RDS instance {} at region {}", info->Instance, info->Region);
    }
    aws::Session session({.region = info->Region.empty() ? aws::RegionFromEnvironment() : info->Region,
                          .credentials = aws::SharedCredentials(),
                          .retryBase = s.retryBase});
    // Shared by the check and the collection, so a list fetched during the check is reused without
    // a second listing.
    CloudWatchState kept;
    const Reachability r = CloudWatchReachable(session, *info, *s.vars, kept);
    if (r.code == 2) {
      if (s.option == "true") {
        s.checkins->Update(task, checkin::kError, r.text);
        logging::Warnln("CloudWatch enabled but unreachable: " + r.text);
        s.feature->SetStateExtra(ServiceState::kFailed, ServiceStateSeverity::kError, r.text);
      } else {
        s.checkins->Update(task, checkin::kWarn, r.text);
        logging::Println("CloudWatch unreachable: " + r.text);
        s.feature->SetStateExtra(ServiceState::kFailed, ServiceStateSeverity::kWarn, r.text);
      }
      return;
    }
    if (r.code == 1) {
      logging::Warnln("CloudWatch non-fatal error, will keep retrying:" + r.text);
      s.feature->SetStateExtra(ServiceState::kTemporaryFailure, ServiceStateSeverity::kWarn, r.text);
    } else {
      logging::Println("CloudWatch connected;" + r.text);
    }
    std::unique_ptr<polytick::Subscriber> sub = s.ticker->Subscribe(task);
    // Dropped only now that the real subscription exists, so the ticker has a subscription from
    // here throughout the start-up.
    init.reset();
    std::shared_ptr<checkin::State> state = s.checkins->StartWithTimeout(task, task::Duration::zero());
    // The callback borrows locals of this task, among them the session, the subscription and the
    // kept state, so they have to live until collection has finished.
    checkin::Run(*state, [&] { GetCloudWatchMetrics(s, session, *info, r.enhanced, *sub, kept); });
    sub->Unsubscribe();
  });
}

}  // namespace metricagent
