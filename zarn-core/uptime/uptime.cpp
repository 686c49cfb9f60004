/*
 * Waits for stop or the next one-second deadline, counting each deadline but the first.
 */
#include "zarn-core/uptime/uptime.h"

#include <chrono>

#include "zarn-core/task/select.h"

namespace uptime {

void Counter::Run(task::Clock& clock, const task::Notice& stop) {
  task::SteadyTime next = clock.SteadyNow() + std::chrono::seconds(1);
  for (bool first = true; task::Select(task::OnNotice(stop), task::Until(clock, next)).index != 0; first = false) {
    if (!first) seconds_.fetch_add(1, std::memory_order_relaxed);
    // Advancing from the old deadline, not from the current time, keeps late wake-ups from adding
    // drift.
    next += std::chrono::seconds(1);
  }
}

}  // namespace uptime
