// Pacer spreads the samples of the current second over its first 725 ms, one per timer tick,
// so that a burst of samples does not reach the aggregator as a burst of datagrams.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <vector>

#include "zarn-core/task/clock.h"
#include "zarn-core/telemetry/telemetry.h"

namespace common::aggregator {

inline constexpr std::chrono::milliseconds kPacingTick{29};
inline constexpr std::chrono::milliseconds kPacingWindow{725};

// Thread-compatible: driven by the one sender task.
class Pacer {
 public:
  using Observations = std::vector<telemetry::Observation>;
  // send receives each prepared sample when its time comes.
  explicit Pacer(std::function<void(Observations&)> send) : send_(std::move(send)) {}

  // Tick is the timer firing at `now`. Past the window every deferred sample goes; earlier in
  // the second (but not in its first tick) the oldest one does.
  void Tick(task::TimePoint now);

  // Arrive takes a prepared, non-empty sample at `now`. A sample stamped before the current
  // second goes at once; within the window it waits for a tick; past it, it goes right after
  // the deferred ones.
  void Arrive(Observations sample, task::TimePoint now);

  // Drain sends every deferred sample in arrival order.
  void Drain();

 private:
  std::function<void(Observations&)> send_;
  std::deque<Observations> deferred_;
};

}  // namespace common::aggregator
