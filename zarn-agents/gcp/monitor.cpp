#include "zarn-agents/gcp/monitor.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "robustly/robustly.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-agents/gcp/monitoring.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/polytick/polytick.h"
#include "zarn-core/task/select.h"
#include "zarn-core/task/task.h"
#include "zarn-log/log.h"

namespace gcp {
namespace {

using std::chrono::seconds;

constexpr std::chrono::seconds kMinute{60};
// How late a minute is sent: by then every point of it has arrived.
constexpr int64_t kSendDelaySeconds = 6 * 60;
// How far back the first query of a poller reaches.
constexpr int64_t kFirstLookBackSeconds = 5 * 60;
constexpr std::chrono::seconds kPollerGrace{2};
// The pause after a set-up failure that may pass; it doubles with each failure.
constexpr std::chrono::seconds kFirstSetUpRetry{30};
constexpr std::chrono::seconds kLongestSetUpRetry{10 * 60};

int64_t unixSeconds(task::TimePoint t) { return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count(); }

// Rounds to the nearest second, halves up: 59.9999 s becomes 60. AddPoint demands exact whole
// minutes, so a small fraction in a timestamp would otherwise make the point misaligned and end
// its poller.
int64_t roundedSeconds(int64_t nanos) { return (nanos + 500'000'000) / 1'000'000'000; }

// Gives a second from 8 to 54, both included, which spreads the queries over the minute and keeps
// them off second 59, when the sender wakes. The generator is per thread, so it needs no lock.
int randomPollSecond() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return 8 + std::uniform_int_distribution<int>(0, 46)(rng);
}

std::string describe(const MetricDescriptor& d) {
  return fmt::format("VALUETYPE:{}  UNIT:{}  KIND:{}", base::Quote(d.valueType), base::Quote(d.unit),
                     base::Quote(d.metricKind));
}

// Metric is one monitored metric, constant once its poller starts.
struct Metric {
  std::string type;
  // The key under which the store knows the metric; `type` above is what the query filter uses.
  std::string name;
  ValueAdaptor adaptor = nullptr;
};

// Run is what the monitor's tasks share. Lives until the last of them has ended.
struct Run {
  // A reference, so the settings must outlive Run; Monitor passes its own resolved copy, not the
  // caller's.
  const MonitorSettings& settings;
  task::Clock& clock;
  std::string project;
  MetricClient client;
  MetricStore store;
  task::Notice stop;  // closed when `done` closes or every poller has ended

  base::Mutex tickersMu;
  // Minute tickers by second of the minute, shared by the pollers of that second.
  std::map<int, std::shared_ptr<polytick::Ticker>> tickers GUARDED_BY(tickersMu);

  // Creates the ticker on first use and keeps it in the map, so two pollers that draw second 20
  // share one ticker. The lock covers both the lookup and the creation.
  std::shared_ptr<polytick::Ticker> minuteTicker(int second) {
    base::MutexLock lock(tickersMu);
    std::shared_ptr<polytick::Ticker>& t = tickers[second];
    if (!t) t = polytick::New(kMinute, seconds(second), clock)->WithContext(stop);
    return t;
  }

  std::string filterFor(const Metric& m) const {
    std::string filter = fmt::format("metric.type={}", base::Quote(m.type));
    const ResourceDescriptor& r = settings.resource;
    // Without a resource ID the filter matches the metric on every resource of the project.
    if (r.resourceId.empty()) return filter;
    if (r.resourceType == MonitoredResourceType::kComputeInstance) {
      filter += fmt::format(" AND metric.labels.instance_name={}", base::Quote(r.resourceId));
    } else if (r.resourceType == MonitoredResourceType::kCloudSqlDatabase) {
      // The database ID is qualified by its project: project "p" and resource "db1" give "p:db1".
      filter += fmt::format(" AND resource.type=\"cloudsql_database\" AND resource.labels.database_id={}",
                            base::Quote(project + ":" + r.resourceId));
    }
    return filter;
  }

  // pollOnce queries the points since `mark` and adds them. False when the poller must end.
  bool pollOnce(const Metric& m, const std::string& filter, int64_t& mark, int64_t now) {
    logging::Debugf("StackDriver querying {} for {}..{}", base::Quote(m.type), mark, now);
    std::vector<Point> points;
    bool removed = false;
    const auto deadline = std::chrono::steady_clock::now() + kQueryLimit;
    base::Status listed =
        client.ListTimeSeries("projects/" + project, filter, mark, now, deadline, [&](TimeSeries series) {
          // Returning false stops the listing, and `removed` tells that stop apart from a failed
          // query.
          if (series.points.empty()) {
            logging::Warnf("StackDriver metric {} ({}) returned no new points (current:{}) and !iteratorDone, removing",
                           base::Quote(m.name), base::Quote(m.type), points.size());
            removed = true;
            return false;
          }
          std::ranges::move(series.points, std::back_inserter(points));
          // The limit applies to the points of all series of this query together and is checked
          // after each series is appended.
          if (points.size() > kMaxPointsPerQuery) {
            logging::Warnf("StackDriver metric {} ({}) returned more than {} points for ({}..{}), removing",
                           base::Quote(m.name), base::Quote(m.type), kMaxPointsPerQuery, FormatTimestamp(mark),
                           FormatTimestamp(now));
            removed = true;
            return false;
          }
          return true;
        });
    // Looked at before `listed`, so that a listing stopped by the callback ends the poller
    // whatever status it returned.
    if (removed) return false;
    if (!listed) {
      const base::Error& e = listed.error();
      const std::string& resource = settings.resource.resourceId;
      if (stop.Closed()) return true;  // cancelled: the loop ends at its next wait
      // An invalid argument or an unknown metric ends this poller for good; the other metrics
      // carry on.
      if (e.Is(base::ErrorClass::kInvalid)) {
        logging::Printf("StackDriver metric {} ({}) failed with InvalidArgument for resource {}, removing",
                        base::Quote(m.name), base::Quote(m.type), base::Quote(resource));
        return false;
      }
      if (e.Is(base::ErrorClass::kNotFound)) {
        logging::Printf("StackDriver metric {} ({}) not found for resource {}, removing", base::Quote(m.name),
                        base::Quote(m.type), base::Quote(resource));
        return false;
      }
      // Other errors keep the poller alive. The points that arrived before the failure are still
      // processed below, and the next tick queries again from the mark.
      logging::Warnf("StackDriver ListTimeSeries({}, {}..{}) Next() code={} ({}) err={}", base::Quote(m.type), mark,
                     now, e.Code(), base::Quote(CodeName(e.Code())), base::Quote(e.Message()));
    }

    // Oldest first, because AddPoint ignores a point that is not later than the last one: if
    // minute 5 went in before minute 4, minute 4 would be lost.
    std::ranges::sort(points, [](const Point& a, const Point& b) {
      return std::pair(a.startNanos, a.endNanos) < std::pair(b.startNanos, b.endNanos);
    });
    for (const Point& p : points) {
      // A zero time counts as missing. Such points are skipped one by one and do not end the
      // poller.
      if (!p.hasInterval || p.value.type == TypedValue::Type::kNone || p.startNanos == 0 || p.endNanos == 0 ||
          p.startNanos > p.endNanos) {
        continue;
      }
      const int64_t start = roundedSeconds(p.startNanos), end = roundedSeconds(p.endNanos);
      // After a point 600..660 the mark is 660, so the same point returned again is skipped and
      // 660..720 is taken. A repeated instant at 660 does pass, but AddPoint ignores it.
      if (start < mark) continue;
      // The error is a misaligned point, and it ends the poller. Points added earlier in this loop
      // stay in the store.
      if (auto added = store.AddPoint(m.name, start, end, m.adaptor(p.value)); !added) {
        logging::Warnf("StackDriver metric {} cannot be processed: {}, removing", base::Quote(m.name),
                       added.error().Message());
        return false;
      }
      mark = std::max(mark, end);
    }
    return true;
  }

  // A poller's minute ticks at a second of its own, and where its first query starts.
  struct Subscription {
    int second;
    std::shared_ptr<polytick::Subscriber> sub;
    // Start of the next query in Unix seconds; pollOnce moves it forward to the end of each point
    // it adds.
    int64_t mark;
  };

  // subscribe starts a new poller's ticks and fixes its first look back, both before its task
  // runs, so that a tick that comes while the task starts finds them in place.
  Subscription subscribe(const std::string& name) {
    // The settings may supply the second themselves, which makes the timing predictable; otherwise
    // it is random.
    const int second = settings.pollSecond ? settings.pollSecond() : randomPollSecond();
    std::shared_ptr<polytick::Subscriber> sub = minuteTicker(second)->Subscribe("monitorGcMetric-" + name);
    sub->C();  // started: ticks are offered from now on, even before the poller waits for one
    return {second, std::move(sub), unixSeconds(clock.Now()) - kFirstLookBackSeconds};
  }

  // The subscription is taken by value, so the mark belongs to this task alone and needs no lock.
  void poll(const Metric& m, Subscription s) {
    const std::string filter = filterFor(m);
    logging::Debugf("StackDriver monitoring {} on {} with offset={}", base::Quote(m.type), base::Quote(filter),
                    base::FormatDuration(seconds(s.second)));
    // Recv gives nothing once the ticks have ended, which is how `stop` ends the loop. The tick's
    // own time, not the clock, is the end of the query.
    while (std::optional<task::TimePoint> tick = s.sub->C().Recv()) {
      if (!pollOnce(m, filter, s.mark, unixSeconds(*tick))) return;
    }
  }

  void send() {
    std::shared_ptr<polytick::Ticker> ticker = polytick::New(kMinute, seconds(59), clock)->WithContext(stop);
    std::unique_ptr<polytick::Subscriber> sub = ticker->Subscribe("metricSender");
    while (std::optional<task::TimePoint> tick = sub->C().Recv()) {
      // Rounded down because TakeMinute looks for an exact minute: a tick at 12:10:59 gives
      // 12:10:00, and the delay then selects 12:04:00.
      const int64_t minute = unixSeconds(*tick) / 60 * 60;
      std::optional<MetricStore::Bucket> bucket = store.TakeMinute(minute - kSendDelaySeconds);
      if (!bucket || bucket->empty()) continue;
      // The samples carry the seconds of the current minute, not those of the measured one: the
      // values of 12:04 go out stamped 12:10:00 to 12:10:59. Each second repeats the same values,
      // as they are already rates or gauges.
      for (int64_t t = minute; t < minute + 60; ++t) {
        telemetry::Sample sample{.Host = settings.hostId, .Timestamp = static_cast<ts::Ts>(t)};
        for (const auto& [name, value] : *bucket) sample.Add(name, telemetry::kGauge, value);
        // Leaves only the loop over the seconds; whether the sender ends is decided by the next
        // Recv.
        if (!settings.samples->Send(std::move(sample))) break;
      }
      settings.checkin->Ok();
    }
    logging::Print("StackDriver metricSender exiting");
  }
};

// defaultProjectId is the project of the credentials: the credentials file's, or the metadata
// server's. The errors keep the class of what failed: a file without a project is invalid.
base::Result<std::string> defaultProjectId(const MonitorSettings& s) {
  std::string project;
  base::ErrorClass blankClass = base::ErrorClass::kUnknown;
  if (!s.credentialsFile.empty()) {
    ASSIGN_OR_RETURN(project, CredentialsFileProject(s.credentialsFile));
    blankClass = base::ErrorClass::kInvalid;
  } else {
    base::Result<std::string> fromMetadata = MetadataValue(s.endpoints, "project/project-id");
    if (!fromMetadata) return base::Err(fromMetadata.error().WithMessage("StackDriver unknown ProjectID (oauth2 nil)"));
    project = *fromMetadata;
  }
  project = std::string(base::TrimSpace(project));
  if (project.empty()) {
    return base::Err(base::Error("StackDriver unknown ProjectID (oauth2 blank)").WithClass(blankClass));
  }
  return project;
}

// listDescriptors lists the descriptors of every prefix of the resource type.
base::Result<std::vector<MetricDescriptor>> listDescriptors(MetricClient& client, const std::string& project,
                                                            MonitoredResourceType type) {
  std::vector<std::string_view> prefixes = MetricTypePrefixes(type);
  if (prefixes.empty()) {
    return base::Err(base::Error(fmt::format("unsupported resourceType {}", static_cast<int>(type)))
                         .WithClass(base::ErrorClass::kInvalid));
  }
  std::vector<MetricDescriptor> all;
  const auto deadline = std::chrono::steady_clock::now() + kQueryLimit;
  for (std::string_view prefix : prefixes) {
    base::Status listed = client.ListMetricDescriptors("projects/" + project,
                                                       fmt::format("metric.type=starts_with({})", base::Quote(prefix)),
                                                       deadline, [&](MetricDescriptor d) {
                                                         all.push_back(std::move(d));
                                                         return true;
                                                       });
    if (!listed) {
      return base::Err(listed.error().WithMessage(fmt::format(
          "ListMetricDescriptors Next() err={} for {}", base::Quote(listed.error().Message()), base::Quote(prefix))));
    }
  }
  return all;
}

// SetUp is what the monitor learns before it polls.
struct SetUp {
  ResourceDescriptor resource;
  std::vector<MetricDescriptor> descriptors;
};

// setUp resolves the project and the resource and lists the descriptors.
base::Result<SetUp> setUp(const MonitorSettings& settings, TokenSource& tokens) {
  ResourceDescriptor resource = settings.resource;
  if (resource.projectId.empty()) {
    ASSIGN_OR_RETURN(resource.projectId, defaultProjectId(settings));
    logging::Printf("StackDriver ProjectID defaults to {}", base::Quote(resource.projectId));
  }
  if (resource.resourceType == MonitoredResourceType::kComputeInstance && resource.resourceId.empty()) {
    if (base::Result<std::string> name = MetadataValue(settings.endpoints, "instance/name"); !name) {
      logging::Warnf("metadata.InstanceName() failed: {}", name.error().Message());
    } else if (name->empty()) {
      logging::Print("metadata.InstanceName() returned a blank string");
    } else {
      resource.resourceId = *name;
      logging::Printf("StackDriver ResourceID defaults to {}", base::Quote(resource.resourceId));
    }
  }
  MetricClient client(settings.endpoints, tokens);
  base::Result<std::vector<MetricDescriptor>> descriptors =
      listDescriptors(client, resource.projectId, resource.resourceType);
  if (!descriptors) return base::Err(descriptors.error().Wrap("getMetricList failed"));
  return SetUp{std::move(resource), std::move(*descriptors)};
}

// mayPass tells whether a set-up failure is worth trying again: nothing answered in time, the
// service could not serve, or its answer could not be read. A refusal, a request the service
// calls invalid, something it does not know, or nothing at all at the address stay as they are.
bool mayPass(const base::Error& e) {
  using C = base::ErrorClass;
  return e.Is(C::kTimedOut) || e.Is(C::kUnavailable) || e.Is(C::kUnknown);
}

}  // namespace

base::Status Monitor(const task::Notice& done, const MonitorSettings& given) {
  MonitorSettings settings = given;
  if (settings.credentialsFile.empty()) settings.credentialsFile = DefaultCredentialsFile();
  ResourceDescriptor resource = settings.resource;
  logging::Printf("Stackdriver configured to monitor ProjectID={} ResourceType={} ResourceID={}",
                  base::Quote(resource.projectId), static_cast<int>(resource.resourceType),
                  base::Quote(resource.resourceId));
  task::Clock& clock = *settings.clock;
  base::Result<std::unique_ptr<TokenSource>> tokens =
      NewTokenSource(settings.credentialsFile, settings.endpoints, clock);
  if (!tokens) return base::Err(fmt::format("StackDriver NewMetricClient failed: {}", tokens.error().Message()));

  // A set-up failure that may pass is tried again with a growing pause: the check-in (and the
  // feature that mirrors it) reads as a temporary failure meanwhile, the log has the first
  // failure, a summary while it lasts, and the recovery.
  common::CurrentError failing{
      .prefix = "StackDriver set-up: ", .interval = common::kRepeatedErrorInterval, .clock = &clock};
  base::Result<SetUp> set = setUp(settings, **tokens);
  for (task::Duration pause = kFirstSetUpRetry; !set; pause = std::min<task::Duration>(pause * 2, kLongestSetUpRetry)) {
    if (!mayPass(set.error())) return base::Err(set.error());
    failing.Update(
        common::SimpleCodedError{set.error().WithMessage(fmt::format("{}; trying again in {}", set.error().Message(),
                                                                     base::FormatDuration(pause))),
                                 set.error().Message()});
    settings.checkin->Error(set.error().Message());
    if (task::Select(task::OnNotice(done), task::Until(clock, clock.Now() + pause)).index == 0) return {};
    set = setUp(settings, **tokens);
  }
  failing.Update(base::Status());
  resource = set->resource;
  const std::vector<MetricDescriptor>& descriptors = set->descriptors;

  MonitorSettings resolved = settings;
  resolved.resource = resource;
  auto run = std::make_shared<Run>(resolved, clock, resource.projectId, MetricClient(settings.endpoints, **tokens));
  // `resolved` and the token source outlive every task: all are joined before returning.

  task::Group pollers;
  int monitored = 0;
  for (const MetricDescriptor& d : descriptors) {
    base::Result<std::string> name = MetricName(d.type, d.unit);
    if (!name) {
      logging::Warnf("StackDriver name conversion error for {}  {}", base::Quote(d.type), describe(d));
      continue;
    }
    std::optional<double> factor = UnitFactor(BareUnit(d.unit).value_or(d.unit));
    if (!factor) {
      logging::Warnf("StackDriver unsupported unit for {}  {}", base::Quote(d.type), describe(d));
      continue;
    }
    std::optional<ValueAdaptor> adaptor = AdaptorFor(d.valueType);
    if (!adaptor) {
      if (!SkippedQuietly(d.valueType)) {
        logging::Warnf("StackDriver unsupported value type for {}  {}", base::Quote(d.type), describe(d));
      }
      continue;
    }
    std::optional<MetricKind> kind = KindOf(d.metricKind);
    if (!kind) {
      logging::Printf("StackDriver unsupported {} (->{})  {}", base::Quote(d.type), base::Quote(*name), describe(d));
      continue;
    }
    run->store.Register(*name, *kind, *factor);
    logging::Debugf("StackDriver monitoring {} (->{})  {}", base::Quote(d.type), base::Quote(*name), describe(d));
    ++monitored;
    // Subscribed here, so that no poller misses a tick that comes while its task starts.
    pollers.Go("monitorGcMetric-" + *name,
               [run, metric = Metric{d.type, *name, *adaptor}, s = run->subscribe(*name)] { run->poll(metric, s); });
  }
  logging::Printf("StackDriver: found {} metrics; monitoring {} of them", descriptors.size(), monitored);

  task::Task watcher = robustly::Go("StackDriverWatcher", robustly::OnFault::kExit, [&] {
    task::Notice allEnded;
    task::Task waiter = robustly::Go("StackDriverPollers", robustly::OnFault::kExit, [&] {
      pollers.Wait();
      allEnded.Close();
    });
    task::Select(task::OnNotice(done), task::OnNotice(allEnded), task::OnNotice(run->stop));
    run->stop.Close();
  });
  run->send();
  run->stop.Close();
  if (pollers.WaitUntil(task::RealClock(), task::RealClock().Now() + kPollerGrace)) {
    logging::Print("StackDriver monitorMetric finished");
  } else {
    logging::Print("StackDriver monitorMetric timeout");
  }
  return {};
}

}  // namespace gcp
