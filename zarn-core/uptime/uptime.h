// The process uptime in whole seconds, counted by a task that the start-up runs for the life of
// the process. The start-up owns the one counter and hands readers a function over it.
//
//   uptime::Counter counter;
//   task::Go("uptime", [&] { counter.Run(task::RealClock(), stopping); });
//   ...
//   uint64_t up = counter.Seconds();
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

}  // namespace uptime
