// The Cloud Monitoring calls the agent makes: listing metric descriptors and time series, page
// by page, each request authorised with a token from a TokenSource.
//
//   gcp::MetricClient client(endpoints, *tokens);
//   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
//   base::Status s = client.ListMetricDescriptors("projects/p", filter, deadline,
//       [&](gcp::MetricDescriptor d) { all.push_back(std::move(d)); return true; });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-agents/gcp/auth.h"
#include "zarn-core/base/result.h"

namespace gcp {

using Deadline = std::chrono::steady_clock::time_point;

// MetricDescriptor: the fields the agent uses, as the service names them.
struct MetricDescriptor {
  std::string type;
  std::string unit;
  std::string valueType;
  std::string metricKind;
};

// TypedValue is one point's value; `type` says which member holds it.
struct TypedValue {
  enum class Type { kNone, kInt64, kDouble, kBool, kString, kDistribution, kOther };
  Type type = Type::kNone;
  int64_t int64 = 0;
  double dbl = 0;
  bool boolean = false;
};

// Point is one point of a series. Times are nanoseconds since the Unix epoch, 0 when absent.
struct Point {
  bool hasInterval = false;
  int64_t startNanos = 0;
  int64_t endNanos = 0;
  TypedValue value;
};

struct TimeSeries {
  std::vector<Point> points;
};

// MetricClient lists descriptors and series. Thread-safe when its token source is.
class MetricClient {
 public:
  // REQUIRES: tokens outlives the client.
  MetricClient(Endpoints endpoints, TokenSource& tokens) : endpoints_(std::move(endpoints)), tokens_(tokens) {}

  // ListMetricDescriptors hands every descriptor of `name` ("projects/<id>") that matches
  // `filter` to `each`, following the pages, until `each` returns false or the list ends. Every
  // request ends by `deadline`. The error of a failed page ends the listing; its class follows
  // the answer (kInvalid, kNotFound, ...), its code is the API's status code number.
  base::Status ListMetricDescriptors(std::string_view name, std::string_view filter, Deadline deadline,
                                     const std::function<bool(MetricDescriptor)>& each);

  // ListTimeSeries hands every series of `name` matching `filter` with points in
  // [startSeconds, endSeconds] to `each`, as ListMetricDescriptors does.
  base::Status ListTimeSeries(std::string_view name, std::string_view filter, int64_t startSeconds,
                              int64_t endSeconds, Deadline deadline, const std::function<bool(TimeSeries)>& each);

 private:
  // getPages runs GET `path` with `query` and a page token until the pages end, handing each
  // parsed page to `page`, which returns false to stop.
  base::Status getPages(std::string_view path, const std::string& query, Deadline deadline,
                        const std::function<base::Result<bool>(const std::string& body, std::string& next)>& page);

  const Endpoints endpoints_;
  TokenSource& tokens_;
};

// ParseTimestamp reads an RFC 3339 time in UTC ("2024-05-01T12:00:00.5Z") as nanoseconds since
// the epoch.
base::Result<int64_t> ParseTimestamp(std::string_view text);

// FormatTimestamp writes whole seconds since the epoch as "2024-05-01T12:00:00Z".
std::string FormatTimestamp(int64_t seconds);

}  // namespace gcp
