// The process uptime in whole seconds, counted by a task that the start-up runs for the life of
// the process.
//
//   task::Go("uptime", [&] { uptime::Process().Run(task::RealClock(), stopping); });
//   ...
//   uint64_t up = uptime::Seconds();
#pragma once

#include <atomic>
#include <cstdint>

#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"

namespace uptime {

// Counter counts the seconds since Run started, minus one: the first tick of its one-second
// timer only starts the count. Thread-safe: Run writes on its own task, any task reads.
class Counter {
 public:
  // Seconds is the current count.
  uint64_t Seconds() const { return seconds_.load(std::memory_order_relaxed); }

  // Run counts on every second of `clock` after the first until `stop` closes.
  // REQUIRES: called once.
  void Run(task::Clock& clock, const task::Notice& stop);

 private:
  std::atomic<uint64_t> seconds_ = 0;
};

// Process is the process-wide counter.
Counter& Process();

// Seconds is the process-wide count.
inline uint64_t Seconds() { return Process().Seconds(); }

}  // namespace uptime
