// MetricStore keeps the latest value of every gauge and counter the agent sent and writes them
// in Prometheus' text exposition format 0.0.4, for the sink's "/metrics" endpoint.
//
//   sink::MetricStore store;
//   store.Observe(observation);                        // every decoded observation
//   std::string text = store.Exposition(time(nullptr));
//
// Each agent metric becomes one family named by PrometheusName, with one series per agent host
// (label "host"): a gauge ('g') shows its last value, a cumulative total ('d') is a counter with
// its last value, and a count per sample ('c') is a counter that sums every count received.
// Durations ('t') feed the aggregator's percentiles and have no Prometheus counterpart here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tools/bm-sink/watcher.h"
#include "zarn-core/base/mutex.h"

namespace sink {

struct PrometheusMetric {
  std::string name;
  double scale = 1;  // the agent's value times scale is the exposed value
};

// PrometheusName maps an agent metric name of type 'g', 'd' or 'c' to a Prometheus name that
// Prometheus' own linter accepts; none for type 't' or a name with nothing to keep.
//  - letters are lower-cased and every byte other than a letter, digit or '_' becomes '_'; a
//    name that would begin with a digit gets a leading '_';
//  - a last word that is a time unit ("us", "ms", "ns", "s", "sec" and their long forms) becomes
//    "seconds", with the scale that converts the value: "time_us" reads in seconds;
//  - any other word that reads as an abbreviated or non-base unit ("d", "m", "kb", "minutes",
//    ...) or as the metric's own type gets an "x" appended, so that it no longer does;
//  - counters end in "_total"; a gauge whose name ends in a suffix that Prometheus reserves for
//    counters, histograms and summaries ("_total", "_count", "_sum", "_bucket") gets "_value".
std::optional<PrometheusMetric> PrometheusName(std::string_view name, char type);

struct StoreLimits {
  size_t maxSeries = 100000;        // series over it are refused, and counted
  uint32_t maxAgeSeconds = 5 * 60;  // a series not sent for longer leaves the exposition
};

// Thread-safe: Observe runs on the event loop, Exposition on the HTTP workers.
class MetricStore : public Watcher {
 public:
  explicit MetricStore(StoreLimits limits = {}) : limits_(limits) {}

  void Observe(const Observation& o) override;

  // Exposition gives every series observed within maxAgeSeconds before now (Unix seconds),
  // families sorted by name, and the sink's own "bm_sink_series_refused_total": the observations
  // refused for the series limit or because another agent name or type, or the sink itself,
  // holds their Prometheus name. Older series are forgotten, here and once a second of observations, so that they
  // leave room under the limit even when nobody scrapes.
  std::string Exposition(uint32_t now);

 private:
  struct Series {
    double value = 0;  // as the agent sent it; summed for 'c'
    uint32_t ts = 0;   // of the latest observation
  };
  struct Family {
    std::string agentName;
    char type = 0;
    double scale = 1;
    std::map<uint64_t, Series> byHost{};
  };

  // forget drops the series older than maxAgeSeconds before now.
  void forget(uint32_t now) REQUIRES(mu_);

  const StoreLimits limits_;

  base::Mutex mu_;
  std::map<std::string, Family, std::less<>> families_ GUARDED_BY(mu_);  // by Prometheus name
  size_t series_ GUARDED_BY(mu_) = 0;
  uint64_t refused_ GUARDED_BY(mu_) = 0;
  uint32_t forgotTo_ GUARDED_BY(mu_) = 0;  // the second of the latest forget
};

}  // namespace sink
