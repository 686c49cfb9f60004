// Spacing of an expensive periodic task so that it spends about a fixed share of wall time
// running: runs that take longer than their budget stretch the interval to the next run.
//
//   taskthrottler::AdaptiveThrottler throttler(1s, 60s, 5, std::make_unique<ewma::VariableEWMA>(2.0 / 41));
//   for (;;) {
//     auto slot = throttler.Throttle(stopping);   // waits; called right after each run
//     if (slot.stopped) return;
//     QueryProcessList();
//   }
#pragma once

#include <memory>

#include "ewma/ewma.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"

namespace taskthrottler {

using task::Duration;
using task::TimePoint;

// AdaptiveThrottler keeps a moving average of the run times and lets the task run every
// tgtInterval while that average stays within dutyCycle percent of it, every k-th interval when
// it is k times over, and at least once per maxInterval. Thread-compatible: used by one task.
class AdaptiveThrottler {
 public:
  // Slot is when a run may start, and whether the wait ended because the task should stop.
  struct Slot {
    TimePoint start;
    bool stopped = false;
  };

  // REQUIRES: 0 < tgtInterval <= maxInterval; `clock` outlives the throttler.
  AdaptiveThrottler(Duration tgtInterval, Duration maxInterval, int dutyCycle,
                    std::unique_ptr<ewma::MovingAverage> ewmaRuntime, task::Clock& clock = task::RealClock());

  // Throttle waits until the next run is due and returns its scheduled start; when `stop`
  // closes first it returns at once with the current time and stopped set. The first call
  // waits for one tenth of tgtInterval past its next multiple since the Unix epoch; later calls
  // take the time since the previous start as the run time.
  Slot Throttle(const task::Notice& stop);

  // SetDutyCycle sets the share of tgtInterval a run may take, in percent, limited to 0..100.
  // At 0 every run is over budget, so the task runs once per maxInterval.
  void SetDutyCycle(int percent);
  int GetDutyCycle() const { return dutyCycle_; }

 private:
  Duration nextWait(TimePoint now);

  // Constant after construction.
  const Duration tgtInterval_;
  const Duration maxInterval_;
  task::Clock& clock_;

  std::unique_ptr<ewma::MovingAverage> ewmaRuntime_;  // of run times in nanoseconds
  int dutyCycle_ = 0;
  Duration maxOkRuntime_{};     // tgtInterval_ * dutyCycle_ / 100
  TimePoint taskStartingTS_{};  // the epoch before the first call
  bool started_ = false;
};

}  // namespace taskthrottler
