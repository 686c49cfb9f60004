// LivePage keeps what the sink's web page shows: the key metrics of the last minutes, the
// latency bands and the top queries by time, the events as they were posted and the agent's
// check-ins, and for each query its metrics over the window and its latest samples with their
// plans. The page reads it as JSON documents: "/live.json" (see Json) and one query's
// "/query.json?id=<16 hex digits>" (see QueryJson).
//
//   sink::LivePage page;
//   page.Observe(observation);                  // aggregator side
//   page.Posted("POST", "/v2/events", body);    // service side
//   std::string json = page.Json(time(nullptr));
//
// Memory is bounded: points older than the window (forgotten once a second of observations and
// at each read), events and check-ins past their counts, texts and plans past their sizes, and
// series, queries, digests and sampled queries past their limits are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/bm-sink/watcher.h"
#include "zarn-core/base/mutex.h"

namespace sink {

struct PageLimits {
  uint32_t windowSeconds = 10 * 60;
  size_t maxSeries = 256;    // plotted series over all hosts
  size_t maxQueries = 1000;  // queries with time in the window
  size_t maxDigests = 5000;
  size_t maxEvents = 200;
  size_t maxCheckins = 32;         // agents whose last check-in is kept
  size_t maxText = 1000;           // bytes kept of one event message, digest or task text
  size_t maxSampledQueries = 300;  // queries whose latest samples are kept
  size_t samplesPerQuery = 3;
  size_t maxPlan = 8192;  // bytes of a sample's plan (as JSON text); a larger one is not kept
  size_t maxMeta = 4096;  // bytes kept of an event's extra data
};

// Thread-safe: Observe runs on the event loop, Posted and Json on the HTTP workers.
class LivePage : public Watcher {
 public:
  explicit LivePage(PageLimits limits = {}) : limits_(limits) {}

  void Observe(const Observation& o) override;

  // Posted takes the events ("POST /v2/events"), check-ins ("POST
  // /v2/hosts/{host}/agents/{agent}/checkin"), digests ("PUT /v2/queries") and query samples
  // ("POST /v2/queries/samples"); bodies of any other shape are ignored.
  void Posted(std::string_view method, std::string_view path, std::string_view body) override;

  // Json gives the page's data for the window ending at now (Unix seconds):
  //   {"now", "window", "panels": [{"title", "unit", "series": [{"label", "host", "points":
  //    [[ts, value], ...]}]}], "top_queries": [{"id", "digest", "time", "count", "avg",
  //    "p99"}], "events": [{"start", "host", "level", "type", "message", "digest", "metric",
  //    "meta", "queries": [{"id", "digest"}]}] (newest first), "checkins": [{"host", "agent",
  //    "ts", "version", "pid", "tasks": [{"name", "status", "event", "ts"}]}]}
  // Counters are plotted as rates per second; the top queries are the ten with the most time
  // in the window, counted in buckets of ten seconds (times in seconds, "p99" the highest
  // per-second p99 latency). An event's "queries" are those it names, by its digest or by IDs
  // in its message (a deadlock's two statements), with their digest texts. Texts that are not
  // UTF-8 have their bad bytes replaced. With the default limits the page holds some 25 MB at
  // most.
  std::string Json(uint32_t now);

  // QueryJson gives one query's view for the window ending at now:
  //   {"id", "digest", "count", "time", "avg", "p99", "rows_examined", "rows_sent", "errors",
  //    "warnings", "buckets": [[first second, count, time, p99]], "dbs", "users",
  //    "samples": [{"ts", "latency", "db", "user", "origin", "text" (Base64, as sent),
  //    "truncated", "sampleerror", "samplewarnings", "plan", "plan_cut", "explainError",
  //    "textEmptyReason"}] (newest first), "events": [...] (those that name it, as in Json)}
  // Sums are over the window; "plan_cut" tells a plan that was too large to keep.
  std::string QueryJson(std::string_view id, uint32_t now);

 private:
  struct Point {
    uint32_t ts;
    double value;
  };
  struct Series {
    std::deque<Point> points;
    double last = 0;  // the latest raw value, for rates of cumulative totals
    uint32_t lastTs = 0;
  };
  // A query's metrics in buckets of kQueryBucket seconds, which bounds its memory by the window.
  static constexpr uint32_t kQueryBucket = 10;
  struct QueryBucket {
    double timeUs = 0;
    double count = 0;
    double rowsExamined = 0;
    double rowsSent = 0;
    double errors = 0;
    double warnings = 0;
    double p99Us = 0;  // the highest of the bucket's seconds
  };
  struct QueryTime {
    std::map<uint32_t, QueryBucket> byBucket;  // by first second
  };
  struct SampledQuery {
    std::deque<std::string> samples;                          // JSON objects, oldest first
    std::map<std::string, uint32_t, std::less<>> dbs, users;  // seen in its samples, with the latest second
    uint32_t lastTs = 0;
  };

  // prune drops what is older than the window ending at now.
  void prune(uint32_t now) REQUIRES(mu_);
  void takeSamples(const nlohmann::json& samples) REQUIRES(mu_);
  nlohmann::json digestOf(std::string_view id) const REQUIRES(mu_);  // the text, or null
  // eventJson is a stored event with the queries it names.
  nlohmann::json eventJson(const std::string& stored) const REQUIRES(mu_);

  const PageLimits limits_;

  base::Mutex mu_;
  // Plotted series by panel index, then by (agent metric name, host).
  std::map<std::pair<size_t, std::pair<std::string, uint64_t>>, Series> series_ GUARDED_BY(mu_);
  std::map<std::string, QueryTime, std::less<>> queries_ GUARDED_BY(mu_);  // by 16-digit query ID
  std::map<std::string, std::string, std::less<>> digests_ GUARDED_BY(mu_);
  std::deque<std::string> events_ GUARDED_BY(mu_);                                    // JSON objects, oldest first
  std::map<std::pair<uint64_t, std::string>, std::string> checkins_ GUARDED_BY(mu_);  // JSON objects
  std::map<std::string, SampledQuery, std::less<>> sampled_ GUARDED_BY(mu_);          // by query ID
  uint32_t prunedTo_ GUARDED_BY(mu_) = 0;                                             // the second of the latest prune
};

}  // namespace sink
