// The liveness checkpoint: when the monitored server last answered. Collectors that read the
// server successfully record it; others skip work while the server has not answered recently.
//
//   metricagent::Checkpoint alive;   // one per process, made by the start-up and handed to the tasks
//   alive.Set();                     // after a successful status read
//   if (!alive.IsAlive()) return;    // the server has been silent for 15 s
#pragma once

#include <chrono>

#include "zarn-core/base/mutex.h"
#include "zarn-core/task/clock.h"

namespace metricagent {

// How long after the last checkpoint the server still counts as alive.
inline constexpr std::chrono::seconds kAliveFor{15};

// Checkpoint is one liveness timestamp, initially the zero time. Thread-safe.
class Checkpoint {
 public:
  // REQUIRES: clock outlives the checkpoint.
  explicit Checkpoint(task::Clock& clock = task::RealClock()) : clock_(clock) {}

  // Set records the clock's current time.
  void Set();
  // IsAlive is true while less than kAliveFor has passed since the last Set.
  bool IsAlive() const;

 private:
  task::Clock& clock_;
  mutable base::Mutex mu_;
  task::TimePoint last_ GUARDED_BY(mu_){};
};

}  // namespace metricagent
