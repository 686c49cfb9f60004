// MetricPool collects values updated at scattered times by several tasks and hands out, on
// demand, a sample of those that are fresh.
//
//   MetricPool pool(hostId, std::chrono::minutes(5), task::RealClock());
//   pool.Update("aws.rds.cpu", 'g', 12.5);          // any task, any time
//   samples.Send(pool.Sample());                      // the values updated in the last 5 minutes
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zarn-core/base/mutex.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/telemetry/telemetry.h"

namespace common::aggregator {

// Thread-safe: Update and Sample are serialised.
class MetricPool {
 public:
  MetricPool(uint64_t host, task::Duration timeout, task::Clock& clock)
      : host_(host), timeout_(timeout), clock_(clock) {}

  // Update stores the value of `name` with the current time, replacing the previous one.
  void Update(std::string_view name, char type, double value);

  // Sample returns, stamped with the current second, every metric updated within the time-out,
  // and forgets the older ones.
  telemetry::Sample Sample();

 private:
  struct Entry {
    char type;
    double value;
    task::TimePoint updated;
  };

  // Constant after construction.
  const uint64_t host_;
  const task::Duration timeout_;
  task::Clock& clock_;

  base::Mutex mutex_;
  // State below is protected by mutex_.
  std::unordered_map<std::string, Entry, telemetry::StringHash, std::equal_to<>> metrics_ GUARDED_BY(mutex_);
};

}  // namespace common::aggregator
