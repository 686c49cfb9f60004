// From Cloud Monitoring's one-minute points to the agent's per-second values: which metrics the
// agent understands (unit, kind, value type), what it calls them, and the minute buckets that
// collect each finished minute until it is sent.
//
//   gcp::MetricStore store;
//   store.Register("gcp.apis.cloudsql.database.queries", gcp::MetricKind::kCumulative, 1);
//   RETURN_IF_ERROR(store.AddPoint("gcp.apis.cloudsql.database.queries", start, end, 160));
//   if (auto bucket = store.TakeMinute(cutoff)) Send(*bucket);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarn-agents/gcp/monitoring.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/result.h"

namespace gcp {

// MonitoredResourceType is the kind of resource whose metrics are read.
enum class MonitoredResourceType { kComputeInstance = 1, kCloudSqlDatabase = 2 };

struct ResourceDescriptor {
  std::string projectId;
  MonitoredResourceType resourceType = MonitoredResourceType::kCloudSqlDatabase;
  std::string resourceId;
};

// MetricTypePrefixes are the metric-type prefixes listed for a resource type; empty for an
// unknown one.
std::vector<std::string_view> MetricTypePrefixes(MonitoredResourceType type);

// BareUnit is `unit` without its annotations (every "{...}"): "{bytes}/s" is "/s". An
// unclosed annotation is the error "invalid annotation".
base::Result<std::string> BareUnit(std::string_view unit);

// UnitFactor is the multiplier applied to every value of a metric in the bare unit `unit`, or
// nothing when the unit is not supported.
std::optional<double> UnitFactor(std::string_view unit);

enum class MetricKind { kCumulative = 1, kDelta = 2, kGauge = 4 };

// KindOf reads a descriptor's metric kind; nothing for kinds the agent does not derive.
std::optional<MetricKind> KindOf(std::string_view metricKind);

// ValueAdaptor turns a point's value into a number.
using ValueAdaptor = double (*)(const TypedValue&);

// AdaptorFor is the adaptor of a value type: "INT64" (0 for a point of another type), "DOUBLE"
// (likewise), "BOOL" (1 for true, else 0); nothing for the others.
std::optional<ValueAdaptor> AdaptorFor(std::string_view valueType);

// SkippedQuietly tells whether descriptors of `valueType` are left out without a warning.
bool SkippedQuietly(std::string_view valueType);

// MetricName is the agent's name of a metric type in `unit`:
// "cloudsql.googleapis.com/database/disk/bytes_used" in "By" is
// "gcp.apis.cloudsql.database.disk.bytes_used". Units lose their annotations ("{...}") first;
// time units get ".time_us", bytes ".bytes" (unless the last part names bytes), "10^2.%"
// ".percent". Errors: a type not of the form "<label>.googleapis.com/<path>", a name that ends
// with "." or holds "..", an unclosed annotation ("invalid annotation"), an unknown unit.
base::Result<std::string> MetricName(std::string_view type, std::string_view unit);

// MetricStore holds each monitored metric's last point and the minute buckets of derived
// values waiting to be sent. Thread-safe: one mutex guards both.
class MetricStore {
 public:
  // At most this many minutes wait: when the sender falls behind (the samples queue stays
  // full) or points come for minutes it will never send, the oldest minute goes, the first
  // time with a warning.
  static constexpr size_t kMaxBuckets = 16;

  // Register starts keeping state for `name`.
  void Register(const std::string& name, MetricKind kind, double factor);

  // AddPoint takes the point [start, end] (whole seconds) of `name` with raw value `v`. A point
  // of an instant (start == end) stands for the minute it falls in; any other must span exactly
  // one whole minute, else the error "misaligned (startTime=... endTime=...)". Only a point
  // later than the metric's last accepted one is used: a cumulative counter gives its increase
  // per second since that point (nothing after a reset or with no earlier point), a delta its
  // value per second over the minute, a gauge its value. A positive result, times the unit
  // factor, goes into the minute's bucket.
  base::Status AddPoint(const std::string& name, int64_t start, int64_t end, double v);

  using Bucket = std::unordered_map<std::string, double>;

  // TakeMinute drops every bucket of a minute up to `cutoff` (Unix seconds of a whole minute)
  // and returns the bucket of exactly that minute, if there was one.
  std::optional<Bucket> TakeMinute(int64_t cutoff);

  // BucketCount is the number of minutes waiting.
  size_t BucketCount() const;

 private:
  struct State {
    double value = 0;
    int64_t startTime = 0;
    MetricKind kind = MetricKind::kGauge;
    double factor = 1;
  };

  mutable base::Mutex mu_;
  std::unordered_map<std::string, State> metrics_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, Bucket> buckets_ GUARDED_BY(mu_);
  bool dropWarned_ GUARDED_BY(mu_) = false;
};

}  // namespace gcp
