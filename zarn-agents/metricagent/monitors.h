// The agent's self-monitors: ticks its tasks missed, and its traffic to the service's API.
// Both write one sample per second to `samples` until their source ends.
//
//   robustly::Go("GetMissedMultiticks", robustly::OnFault::kRestart, [&] {
//     metricagent::TickerDrops one(*oneSec), half(*halfSec);
//     metricagent::GetMissedMultiticks(samples, hostId, program, {&one, &half});
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/telemetry/telemetry.h"

namespace metricagent {

// DropCounts is what the dropped-tick monitor reads from a ticker. Implementations are
// thread-safe.
class DropCounts {
 public:
  virtual ~DropCounts() = default;
  // Dropped is the total of ticks dropped for all subscribers.
  virtual uint64_t Dropped() const = 0;
  // DroppedDetails maps each subscriber name to its drop count, plus "ticker" to the total.
  virtual std::map<std::string, uint64_t> DroppedDetails() const = 0;
  // Stopped is whether the ticker has been stopped.
  virtual bool Stopped() const = 0;
};

// TickerDrops adapts a ticker that has the three operations above.
template <class Ticker>
class TickerDrops final : public DropCounts {
 public:
  explicit TickerDrops(const Ticker& ticker) : ticker_(ticker) {}
  uint64_t Dropped() const override { return ticker_.Dropped(); }
  std::map<std::string, uint64_t> DroppedDetails() const override { return ticker_.DroppedDetails(); }
  bool Stopped() const override { return ticker_.Stopped(); }

 private:
  const Ticker& ticker_;
};

// GetMissedMultiticks samples the tickers' drop counts once a second, on its own 1-second timer
// on `clock`: a gauge "agents.<program>.<subscriber>.dropped_ticks" with the cumulative count
// of each subscriber that dropped ticks, read when its ticker's total changed, and a count
// "agents.<program>.dropped_ticks" with the sum of all totals. It returns once every ticker
// has stopped, or when `samples` is closed.
void GetMissedMultiticks(task::Chan<telemetry::Sample>& samples, uint64_t host_id, std::string_view program_name,
                         const std::vector<const DropCounts*>& tickers, task::Clock& clock = task::RealClock());

// ApiTraffic is the API client's traffic so far.
struct ApiTraffic {
  uint64_t requests = 0;
  uint64_t bytes_sent = 0;
  std::map<std::string, uint64_t> bytes_sent_by_category = {};
};

// GetApiTraffic writes a sample of the API traffic for each tick, and calls `mark_ok` after
// each, until `ticks` closes (or `samples` is closed). With P = "agents.<program>.api.":
// P "total.req_count" and P "total.bytes_sent" (cumulative), P "<category>.bytes_sent" for each
// category (cumulative), and "agents.all.api.total.bytes_sent" / "...req_count" counting what
// was added since the previous tick, present only when it grew.
void GetApiTraffic(task::Chan<telemetry::Sample>& samples, uint64_t host_id, std::string_view program_name,
                   task::Chan<task::TimePoint>& ticks, const std::function<ApiTraffic()>& read_traffic,
                   const std::function<void()>& mark_ok);

}  // namespace metricagent
