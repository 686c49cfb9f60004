/*
 * Turns what Cloud Monitoring says about a metric into a name, a factor, a kind and a value
 * reader, and turns its points into values kept by minute. The free functions work on descriptor
 * strings and hold no state. MetricStore remembers the last point of each registered metric,
 * because a counter means something only against its predecessor. A metric has to be registered
 * before its points count. Pollers fill the buckets through AddPoint while the sender empties them
 * through TakeMinute, both under one mutex.
 */
#include "zarn-agents/gcp/metrics.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "zarn-core/base/gotext.h"
#include "zarn-core/telemetry/telemetry.h"
#include "zarn-log/log.h"

namespace gcp {
namespace {

constexpr std::string_view kApisDomain = ".googleapis.com";

// Times are brought to microseconds, to match the ".time_us" that MetricName appends: 2 ms becomes
// 2000. A ratio of 0.25 in "10^2.%" becomes 25. A unit added here also needs a branch in
// MetricName, or its metrics get no name.
constexpr std::array<std::pair<std::string_view, double>, 8> kUnitFactors = {{
    {"", 1},
    {"1", 1},
    {"us", 1},
    {"ms", 1000},
    {"s", 1000000},
    {"d", 86400000000.0},
    {"By", 1},
    {"10^2.%", 100},
}};

double int64Value(const TypedValue& v) {
  return v.type == TypedValue::Type::kInt64 ? static_cast<double>(v.int64) : 0;
}
double doubleValue(const TypedValue& v) { return v.type == TypedValue::Type::kDouble ? v.dbl : 0; }
double boolValue(const TypedValue& v) { return v.type == TypedValue::Type::kBool && v.boolean ? 1 : 0; }

std::string formatSeconds(int64_t seconds) { return FormatTimestamp(seconds); }

}  // namespace

base::Result<std::string> BareUnit(std::string_view unit) {
  std::string out;
  for (size_t i = 0; i < unit.size();) {
    if (unit[i] != '{') {
      out += unit[i++];
      continue;
    }
    // The first "}" closes the annotation, so braces do not nest: "{a{b}c}" leaves "c}".
    size_t close = unit.find('}', i);
    if (close == std::string_view::npos) return base::Err("invalid annotation");
    i = close + 1;
  }
  return out;
}

std::vector<std::string_view> MetricTypePrefixes(MonitoredResourceType type) {
  switch (type) {
    case MonitoredResourceType::kComputeInstance:
      return {"monitoring.googleapis.com/", "compute.googleapis.com/"};
    case MonitoredResourceType::kCloudSqlDatabase:
      return {"cloudsql.googleapis.com/"};
  }
  return {};
}

std::optional<double> UnitFactor(std::string_view unit) {
  for (const auto& [name, factor] : kUnitFactors) {
    if (name == unit) return factor;
  }
  return std::nullopt;
}

std::optional<MetricKind> KindOf(std::string_view metricKind) {
  if (metricKind == "CUMULATIVE") return MetricKind::kCumulative;
  if (metricKind == "DELTA") return MetricKind::kDelta;
  if (metricKind == "GAUGE") return MetricKind::kGauge;
  return std::nullopt;
}

std::optional<ValueAdaptor> AdaptorFor(std::string_view valueType) {
  if (valueType == "INT64") return &int64Value;
  if (valueType == "DOUBLE") return &doubleValue;
  if (valueType == "BOOL") return &boolValue;
  return std::nullopt;
}

bool SkippedQuietly(std::string_view valueType) { return valueType == "STRING" || valueType == "DISTRIBUTION"; }

base::Result<std::string> MetricName(std::string_view type, std::string_view unit) {
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) {
    return base::Err(fmt::format("metric type {} is not service/path", base::Quote(type)));
  }
  const std::string_view service = type.substr(0, slash);
  const size_t dot = service.find('.');
  // The comparison starts at the first dot, so the service must be a single label before the
  // domain; a service with two labels fails.
  if (dot == 0 || dot == std::string_view::npos || service.substr(dot) != kApisDomain) {
    return base::Err(fmt::format("metric type {} is not of a Google API", base::Quote(type)));
  }
  std::string raw = fmt::format("gcp.apis.{}.{}", service.substr(0, dot), type.substr(slash + 1));
  for (char& c : raw) {
    if (c == '/') c = '.';
  }
  std::string name = telemetry::ScrubMetricName(raw);
  // An empty path part shows up here as two dots, and a trailing slash as a final dot.
  if (name.ends_with('.') || name.find("..") != std::string::npos) {
    return base::Err(fmt::format("bad metric name {}", base::Quote(name)));
  }

  ASSIGN_OR_RETURN(std::string bare, BareUnit(unit));
  if (bare.empty() || bare == "1") return name;
  if (bare == "s" || bare == "d" || bare == "ms" || bare == "us") return name + ".time_us";
  if (bare == "By") {
    // Only the last part counts: "disk.quota" gets ".bytes", while "disk.bytes_used" stays as it
    // is.
    const std::string_view last = std::string_view(name).substr(name.rfind('.') + 1);
    return last.find("bytes") != std::string_view::npos ? name : name + ".bytes";
  }
  if (bare == "10^2.%") return name + ".percent";
  return base::Err(fmt::format("unsupported unit {}", base::Quote(bare)));
}

void MetricStore::Register(const std::string& name, MetricKind kind, double factor) {
  base::MutexLock lock(mu_);
  metrics_[name] = State{.kind = kind, .factor = factor};
}

base::Status MetricStore::AddPoint(const std::string& name, int64_t s, int64_t e, double v) {
  // An instant 17 s into a minute is moved back 17 s and widened to the full 60 s.
  if (s == e) {
    s -= s % 60;
    e = s + 60;
  } else if (s % 60 != 0 || e - s != 60) {
    return base::Err(fmt::format("misaligned (startTime={} endTime={})", formatSeconds(s), formatSeconds(e)));
  }
  logging::Debugf("addPoint({}) = {} in [{} to {}]", base::Quote(name), base::FormatFloat(v), formatSeconds(s),
                  formatSeconds(e));

  base::MutexLock lock(mu_);
  auto it = metrics_.find(name);
  // A new metric starts at time 0. Late and repeated points end here without an error, as do
  // points of unregistered names.
  if (it == metrics_.end() || it->second.startTime >= s) return {};
  State& m = it->second;
  logging::Debugln("known", name, "prev", m.value, "@", m.startTime, " |  new", v, "@", s);
  double d = 0;
  if (v > 0) {
    switch (m.kind) {
      case MetricKind::kDelta:
        d = v / 60;
        break;
      case MetricKind::kGauge:
        d = v;
        break;
      case MetricKind::kCumulative: {
        const int64_t seconds = s - m.startTime;
        // From 100 to 220 over two minutes is 120 / 120 s = 1 per second. A stored 0 counts as no
        // earlier point, so the first increase after a zero gives nothing.
        if (m.value > 0 && seconds > 0 && v >= m.value) d = (v - m.value) / static_cast<double>(seconds);
        break;
      }
    }
  }
  // Stored before the early return below, so that a reset counter becomes the base for the next
  // point.
  m.value = v > 0 ? v : 0;
  m.startTime = s;
  if (d <= 0) return {};
  // Only a point that would open a new minute evicts one; a minute already waiting can still take
  // more metrics when the store is full.
  if (!buckets_.contains(s) && buckets_.size() >= kMaxBuckets) {
    auto oldest = std::ranges::min_element(buckets_, {}, [](const auto& b) { return b.first; });
    logging::Writef(dropWarned_ ? logging::kDebug : logging::kWarn,
                    "StackDriver dropped the unsent minute {}: more than {} minutes wait", formatSeconds(oldest->first),
                    kMaxBuckets);
    dropWarned_ = true;
    buckets_.erase(oldest);
  }
  buckets_[s][name] = d * m.factor;
  return {};
}

std::optional<MetricStore::Bucket> MetricStore::TakeMinute(int64_t cutoff) {
  base::MutexLock lock(mu_);
  std::optional<Bucket> due;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (it->first > cutoff) {
      ++it;
      continue;
    }
    // The bucket is moved out before the erase, which also discards the older minutes. With a
    // cutoff of 600, minute 540 is dropped, 600 is returned and 660 stays.
    if (it->first == cutoff) due = std::move(it->second);
    it = buckets_.erase(it);
  }
  return due;
}

size_t MetricStore::BucketCount() const {
  base::MutexLock lock(mu_);
  return buckets_.size();
}

}  // namespace gcp
