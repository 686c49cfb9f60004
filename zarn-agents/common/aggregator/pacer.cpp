/*
 * Queues samples of the current second and releases them oldest first, one per tick inside the
 * window and all together after it; samples of earlier seconds bypass the queue.
 */
#include "zarn-agents/common/aggregator/pacer.h"

namespace common::aggregator {
namespace {

std::chrono::nanoseconds intoSecond(task::TimePoint now) { return now.time_since_epoch() % std::chrono::seconds(1); }

ts::Ts secondOf(task::TimePoint now) {
  return static_cast<ts::Ts>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

}  // namespace

void Pacer::Tick(task::TimePoint now) {
  const auto n = intoSecond(now);
  if (n <= kPacingTick) return;
  // At exactly 725 ms a tick still sends one sample, while an arrival already flushes.
  if (n > kPacingWindow) {
    Drain();
  } else if (!deferred_.empty()) {
    send_(deferred_.front());
    deferred_.pop_front();
  }
}

void Pacer::Arrive(Observations sample, task::TimePoint now) {
  if (sample.front().Timestamp < secondOf(now)) {
    send_(sample);
  } else if (intoSecond(now) < kPacingWindow) {
    deferred_.push_back(std::move(sample));
  } else {
    // The queue goes first to keep arrival order.
    Drain();
    send_(sample);
  }
}

void Pacer::Drain() {
  while (!deferred_.empty()) {
    send_(deferred_.front());
    deferred_.pop_front();
  }
}

}  // namespace common::aggregator
