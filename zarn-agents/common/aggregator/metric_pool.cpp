/*
 * Keeps the latest value of each metric with its update time and builds samples from the fresh
 * ones, dropping stale entries only when a sample is taken.
 */
#include "zarn-agents/common/aggregator/metric_pool.h"

namespace common::aggregator {

void MetricPool::Update(std::string_view name, char type, double value) {
  const auto now = clock_.Now();
  base::MutexLock lock(mutex_);
  auto it = metrics_.find(name);
  if (it == metrics_.end()) {
    metrics_.emplace(std::string(name), Entry{type, value, now});
  } else {
    it->second = Entry{type, value, now};
  }
}

telemetry::Sample MetricPool::Sample() {
  const auto now = clock_.Now();
  telemetry::Sample sample;
  sample.Host = host_;
  sample.Timestamp =
      static_cast<ts::Ts>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  base::MutexLock lock(mutex_);
  // The comparison is strict: with a time-out of 300 s, a value exactly 300 s old is still
  // sampled.
  std::erase_if(metrics_, [&](const auto& m) { return now - m.second.updated > timeout_; });
  for (const auto& [name, entry] : metrics_) sample.Add(name, entry.type, entry.value);
  return sample;
}

}  // namespace common::aggregator
