// LivePage keeps what the sink's web page shows: the key metrics of the last minutes, the
// latency bands and the top queries by time, the events as they were posted and the agent's
// check-ins. The page reads it as one JSON document, "/live.json" (see Json).
//
//   sink::LivePage page;
//   page.Observe(observation);                  // aggregator side
//   page.Posted("POST", "/v2/events", body);    // service side
//   std::string json = page.Json(time(nullptr));
//
// Memory is bounded: points older than the window (forgotten once a second of observations and
// at each read), events and check-ins past their counts, and series, queries and digests past
// their limits are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/bm-sink/watcher.h"
#include "zarn-core/base/mutex.h"

namespace sink {

struct PageLimits {
  uint32_t windowSeconds = 10 * 60;
  size_t maxSeries = 256;    // plotted series over all hosts
  size_t maxQueries = 1000;  // queries with time in the window
  size_t maxDigests = 5000;
  size_t maxEvents = 200;
  size_t maxCheckins = 32;   // agents whose last check-in is kept
  size_t maxText = 1000;     // bytes kept of one event message, digest or task text
};

// Thread-safe: Observe runs on the event loop, Posted and Json on the HTTP workers.
class LivePage : public Watcher {
 public:
  explicit LivePage(PageLimits limits = {}) : limits_(limits) {}

  void Observe(const Observation& o) override;

  // Posted takes the events ("POST /v2/events"), check-ins ("POST
  // /v2/hosts/{host}/agents/{agent}/checkin") and digests ("PUT /v2/queries"); bodies of any
  // other shape are ignored.
  void Posted(std::string_view method, std::string_view path, std::string_view body) override;

  // Json gives the page's data for the window ending at now (Unix seconds):
  //   {"now", "window", "panels": [{"title", "unit", "series": [{"label", "host", "points":
  //    [[ts, value], ...]}]}], "top_queries": [{"id", "digest", "time", "count"}],
  //    "events": [{"start", "host", "level", "type", "message"}] (newest first),
  //    "checkins": [{"host", "agent", "ts", "version", "pid", "tasks": [{"name", "status",
  //    "event", "ts"}]}]}
  // Counters are plotted as rates per second; the top queries are the ten with the most time
  // in the window, counted in buckets of ten seconds. Texts that are not UTF-8 have their bad
  // bytes replaced. With the default limits the page holds some 15 MB at most.
  std::string Json(uint32_t now);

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
  // A query's time in buckets of kQueryBucket seconds, which bounds its memory by the window.
  static constexpr uint32_t kQueryBucket = 10;
  struct QueryTime {
    std::map<uint32_t, std::pair<double, double>> byBucket;  // first second -> (time in µs, executions)
  };

  // prune drops what is older than the window ending at now.
  void prune(uint32_t now) REQUIRES(mu_);

  const PageLimits limits_;

  base::Mutex mu_;
  // Plotted series by panel index, then by (agent metric name, host).
  std::map<std::pair<size_t, std::pair<std::string, uint64_t>>, Series> series_ GUARDED_BY(mu_);
  std::map<std::string, QueryTime, std::less<>> queries_ GUARDED_BY(mu_);  // by 16-digit query ID
  std::map<std::string, std::string, std::less<>> digests_ GUARDED_BY(mu_);
  std::deque<std::string> events_ GUARDED_BY(mu_);                       // JSON objects, oldest first
  std::map<std::pair<uint64_t, std::string>, std::string> checkins_ GUARDED_BY(mu_);  // JSON objects
  uint32_t prunedTo_ GUARDED_BY(mu_) = 0;  // the second of the latest prune
};

}  // namespace sink
