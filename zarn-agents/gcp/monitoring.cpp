/*
 * Reads metric descriptors and time series from the Cloud Monitoring v3 API and turns the JSON
 * into plain structs. Both List methods build a query and hand getPages a callback: getPages runs
 * the request loop with its deadline, token and page limit, while the callback parses one body,
 * reports the next page token through its out parameter and passes the items to the caller. Single
 * fields are read leniently and fall back to empty or zero, but a page that is not a JSON object
 * ends the listing with an error. The timestamp helpers read UTC text as nanoseconds and write
 * whole seconds.
 */
#include "zarn-agents/gcp/monitoring.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarn-core/base/json_limits.h"

namespace gcp {
namespace {

using json = nlohmann::json;

// A page is at most the transport's answer limit; this bounds what parsing it may build.
constexpr base::JsonLimits kPageShape{.depth = 32, .values = 2'000'000};
// Pages of one listing: a service that keeps answering with a next page cannot hold a caller
// for ever (the deadline bounds the time too, this the work).
constexpr int kPageLimit = 1000;

// A missing key and a value that is not a string both give an empty string, so callers need no
// error path.
std::string text(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<json> parsePage(const std::string& body) {
  // Checked on the raw text, so an answer over the limits is refused before json::parse builds a
  // tree from it.
  if (!base::JsonWithinLimits(body, kPageShape)) return base::Err("Cloud Monitoring answer is too complex");
  // With exceptions switched off by the last argument, bad JSON comes back as a discarded value,
  // which the next test catches.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Err("Cloud Monitoring answer is not a JSON object");
  return doc;
}

// nextToken reads the page's "nextPageToken".
std::string nextToken(const json& doc) { return text(doc, "nextPageToken"); }

// The first key found sets the type, even when its payload has the wrong JSON type; the number
// then stays 0 or the bool false. Strings and distributions record their type without their
// content. A non-object or an empty object stays kNone, and an object with none of these keys
// becomes kOther.
TypedValue typedValue(const json& value) {
  TypedValue v;
  if (!value.is_object()) return v;
  if (auto it = value.find("int64Value"); it != value.end()) {
    v.type = TypedValue::Type::kInt64;
    if (it->is_number_integer()) {
      v.int64 = it->get<int64_t>();
    } else if (it->is_string()) {  // 64-bit integers travel as decimal strings
      const std::string& s = it->get_ref<const std::string&>();
      // Text that does not start with a number reads as 0, and a value out of range is clamped to
      // the limits of the type.
      v.int64 = std::strtoll(s.c_str(), nullptr, 10);
    }
  } else if (auto it = value.find("doubleValue"); it != value.end()) {
    v.type = TypedValue::Type::kDouble;
    if (it->is_number()) v.dbl = it->get<double>();
  } else if (auto it = value.find("boolValue"); it != value.end()) {
    v.type = TypedValue::Type::kBool;
    v.boolean = it->is_boolean() && it->get<bool>();
  } else if (value.contains("stringValue")) {
    v.type = TypedValue::Type::kString;
  } else if (value.contains("distributionValue")) {
    v.type = TypedValue::Type::kDistribution;
  } else if (!value.empty()) {
    v.type = TypedValue::Type::kOther;
  }
  return v;
}

Point point(const json& p) {
  Point out;
  if (auto it = p.find("interval"); it != p.end() && it->is_object()) {
    out.hasInterval = true;
    // A missing or malformed time makes ParseTimestamp fail, which leaves the field at 0 instead
    // of rejecting the point.
    if (auto t = ParseTimestamp(text(*it, "startTime"))) out.startNanos = *t;
    if (auto t = ParseTimestamp(text(*it, "endTime"))) out.endNanos = *t;
    // A point of an instant may leave out its start.
    if (!it->contains("startTime")) out.startNanos = out.endNanos;
  }
  if (auto it = p.find("value"); it != p.end()) out.value = typedValue(*it);
  return out;
}

}  // namespace

// Checks the separators by position, then reads digit groups at fixed offsets, so the length test
// has to come before any indexing. "2024-05-01T12:00:00.5Z" has 22 characters, which leaves one
// fraction digit, 5, scaled up to 500000000 ns.
base::Result<int64_t> ParseTimestamp(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
      t[16] != ':' || (t.back() != 'Z' && t.back() != 'z')) {
    return base::Err(fmt::format("bad timestamp \"{}\"", t.substr(0, 40)));
  }
  // Gives -1 on a non-digit, which the checks below turn into an error. No group is longer than
  // nine digits, so n fits an int.
  auto number = [&](size_t at, size_t len) -> int {
    int n = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      n = n * 10 + (t[i] - '0');
    }
    return n;
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  int64_t nanos = 0;
  if (t.size() > 20) {
    // Thirty characters are 19 of date and time, the dot, nine digits and the Z; a finer fraction
    // would not fit in nanoseconds.
    if (t[19] != '.' || t.size() > 30) return base::Err(fmt::format("bad timestamp \"{}\"", t.substr(0, 40)));
    const size_t digits = t.size() - 21;
    const int fraction = number(20, digits);
    if (digits == 0 || fraction < 0) return base::Err(fmt::format("bad timestamp \"{}\"", t.substr(0, 40)));
    nanos = fraction;
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  // The year and month already have 1900 and 1 taken off, so this also refuses years before 1900
  // and month 00.
  if (tm.tm_year < 0 || tm.tm_mon < 0 || tm.tm_mday < 0 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0) {
    return base::Err(fmt::format("bad timestamp \"{}\"", t.substr(0, 40)));
  }
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return static_cast<int64_t>(timegm(&tm)) * 1'000'000'000 + nanos;
}

std::string FormatTimestamp(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

base::Status MetricClient::getPages(
    std::string_view path, const std::string& query, Deadline deadline,
    const std::function<base::Result<bool>(const std::string& body, std::string& next)>& page) {
  std::string pageToken;
  for (int pages = 0; pages < kPageLimit; ++pages) {
    // Worked out anew for each page, so the deadline covers the whole listing and a request gets
    // just the time still left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      return base::Err(base::Error("Cloud Monitoring: deadline exceeded", 4).WithClass(base::ErrorClass::kTimedOut));
    }
    // Asked for on each page, so a long listing is not tied to the token it began with.
    ASSIGN_OR_RETURN(std::string token, tokens_.AccessToken());
    std::string url = fmt::format("{}/v3/{}?{}", endpoints_.monitoring, path, query);
    if (!pageToken.empty()) url += "&pageToken=" + xnet::PercentEncode(pageToken);
    xnet::HttpRequest request{.url = std::move(url),
                              .headers = {{"Authorization", "Bearer " + token}},
                              .totalLimit = left};
    base::Result<std::string> body = Exchange("Cloud Monitoring", request);
    if (!body) {
      base::Error e = body.error();
      // Rebuilt to carry the same code and class as the deadline check above, so callers see one
      // kind of timeout.
      if (e.Is(base::ErrorClass::kTimedOut)) e = base::Error(e.Message(), 4).WithClass(base::ErrorClass::kTimedOut);
      return base::Err(std::move(e));
    }
    std::string next;
    ASSIGN_OR_RETURN(bool more, page(*body, next));
    // The caller's stop and the last page both end the listing as a success.
    if (!more || next.empty()) return {};
    pageToken = std::move(next);
  }
  return base::Err(fmt::format("Cloud Monitoring: more than {} pages", kPageLimit));
}

base::Status MetricClient::ListMetricDescriptors(std::string_view name, std::string_view filter, Deadline deadline,
                                                 const std::function<bool(MetricDescriptor)>& each) {
  return getPages(fmt::format("{}/metricDescriptors", name), "filter=" + xnet::PercentEncode(filter), deadline,
                  [&](const std::string& body, std::string& next) -> base::Result<bool> {
                    ASSIGN_OR_RETURN(json doc, parsePage(body));
                    next = nextToken(doc);
                    auto list = doc.find("metricDescriptors");
                    // A page without the list is no error: returning true lets getPages go on if
                    // the page named a next one.
                    if (list == doc.end() || !list->is_array()) return true;
                    for (const json& d : *list) {
                      if (!d.is_object()) continue;
                      if (!each({text(d, "type"), text(d, "unit"), text(d, "valueType"), text(d, "metricKind")})) {
                        return false;
                      }
                    }
                    return true;
                  });
}

base::Status MetricClient::ListTimeSeries(std::string_view name, std::string_view filter, int64_t startSeconds,
                                          int64_t endSeconds, Deadline deadline,
                                          const std::function<bool(TimeSeries)>& each) {
  // The times are encoded too, since FormatTimestamp writes colons into them.
  const std::string query = fmt::format("filter={}&interval.startTime={}&interval.endTime={}", xnet::PercentEncode(filter),
                                        xnet::PercentEncode(FormatTimestamp(startSeconds)),
                                        xnet::PercentEncode(FormatTimestamp(endSeconds)));
  return getPages(fmt::format("{}/timeSeries", name), query, deadline,
                  [&](const std::string& body, std::string& next) -> base::Result<bool> {
                    ASSIGN_OR_RETURN(json doc, parsePage(body));
                    next = nextToken(doc);
                    auto list = doc.find("timeSeries");
                    if (list == doc.end() || !list->is_array()) return true;
                    for (const json& s : *list) {
                      TimeSeries series;
                      // An element without a points array still reaches `each`, as a series with
                      // no points.
                      if (auto pts = s.find("points"); s.is_object() && pts != s.end() && pts->is_array()) {
                        series.points.reserve(pts->size());
                        for (const json& p : *pts) {
                          if (p.is_object()) series.points.push_back(point(p));
                        }
                      }
                      if (!each(std::move(series))) return false;
                    }
                    return true;
                  });
}

}  // namespace gcp
