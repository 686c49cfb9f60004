/*
 * Turns the time between calls into the wait before the next run. Throttle takes the time since
 * the last recorded start as the run time, nextWait feeds it to the moving average and picks an
 * interval, and the new start is recorded for the next call. It must therefore be called right
 * after each run.
 */
#include "zarn-agents/sys/taskthrottler/taskthrottler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "zarn-core/task/select.h"

namespace taskthrottler {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

AdaptiveThrottler::AdaptiveThrottler(Duration tgtInterval, Duration maxInterval, int dutyCycle,
                                     std::unique_ptr<ewma::MovingAverage> ewmaRuntime, task::Clock& clock)
    : tgtInterval_(tgtInterval), maxInterval_(maxInterval), clock_(clock), ewmaRuntime_(std::move(ewmaRuntime)) {
  SetDutyCycle(dutyCycle);
}

void AdaptiveThrottler::SetDutyCycle(int percent) {
  dutyCycle_ = std::clamp(percent, 0, 100);
  // With an interval of 1 s and 5 percent, a run may take 50 ms.
  maxOkRuntime_ = tgtInterval_ * dutyCycle_ / 100;
}

AdaptiveThrottler::Slot AdaptiveThrottler::Throttle(const task::Notice& stop) {
  const TimePoint now = clock_.Now();
  const TimePoint scheduled = now + nextWait(now);
  started_ = true;
  if (task::Select(task::OnNotice(stop), task::Until(clock_, scheduled)).index == 0) {
    taskStartingTS_ = clock_.Now();
    return {taskStartingTS_, true};
  }
  // Records the planned start, not the wake-up, so a late wake-up counts towards the run time.
  taskStartingTS_ = scheduled;
  return {scheduled, false};
}

Duration AdaptiveThrottler::nextWait(TimePoint now) {
  const Duration tgt = tgtInterval_;
  if (!started_) {
    // With tgt 10 s and now at 13 s, 1 - 3 gives -2 s, which becomes 8 s: the start falls at 21 s.
    const Duration wait = tgt / 10 - now.time_since_epoch() % tgt;
    return wait < Duration::zero() ? wait + tgt : wait;
  }

  const Duration c = std::max<Duration>(now - taskStartingTS_, milliseconds(1));
  ewmaRuntime_->Add(static_cast<double>(nanoseconds(c).count()));
  const double average = ewmaRuntime_->Value();
  // A warming-up average reads 0: the last run stands in for it.
  const Duration x =
      average < 0.01 ? c : std::chrono::duration_cast<Duration>(nanoseconds(static_cast<int64_t>(average)));

  // Intervals to stretch over, capped just past maxInterval so that a run far over a tiny (or
  // zero) budget cannot overflow the product below.
  const int64_t cap = maxInterval_ / tgt + 1;
  // With a budget of 50 ms, an average of 120 ms gives k = 2, and a tgt of 1 s stretches to 3 s.
  const int64_t k = maxOkRuntime_ > Duration::zero() ? std::min<int64_t>(x / maxOkRuntime_, cap) : cap;
  const Duration e = tgt * (k + 1);

  if (e > maxInterval_) {
    if (c > maxInterval_) {
      // With a maximum of 60 s, a run of 130 s waits 50 s, up to the next multiple.
      const Duration wait = maxInterval_ - c % maxInterval_;
      return wait < tgt ? wait + tgt : wait;
    }
    return maxInterval_ - c;
  }
  const Duration wait = e - c;
  // The average can lag behind a long run: with e at 3 s, c at 3.4 s and tgt at 1 s, the wait is
  // 0.6 s.
  return wait < Duration::zero() ? tgt - c % tgt : wait;
}

}  // namespace taskthrottler
