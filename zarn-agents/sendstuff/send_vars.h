// Host variables: the task that forwards the maps put on the `vars` queue (server variables,
// host checks, cloud attributes) to the service in batches. A burst of maps is gathered into
// one request that goes out about five seconds after the tenth change at the latest; a failed
// request keeps its batch and is retried every 300 to 899 seconds until it gets through.
//
// The start-up runs it as a robust task over the process's API client, without only-changed;
// the last values outlive the task's restarts:
//
//   auto last = std::make_shared<sendstuff::LastValues>();
//   a.tasks.push_back(robustly::Go("SendVarsToAPI", robustly::OnFault::kRestart, [&a, oneSec, last] {
//     sendstuff::SendVarsToAPI(a.wiring.vars, a.api->Hosts, a.shared.host_id, *oneSec, false, checkins, *last);
//   }));
//
// Tests pass an Env with a fake report, their own check-in registry and last-value map, and a
// fixed draw, and drive the ticker with a FakeClock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zarn-agents/checkin/checkin.h"
#include "zarn-api-client/services.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/polytick/polytick.h"
#include "zarn-core/task/chan.h"

namespace sendstuff {

// The name of the task's check-in and of its ticker subscription.
inline constexpr std::string_view kSendVarsName = "SendVarsToAPI";

// A change waits this many ticks before it is sent; a batch that could not be sent waits
// kBasePeriod + a draw from [0, kSpreadRange) ticks before the next attempt.
inline constexpr int64_t kSendDelay = 5;
inline constexpr int64_t kBasePeriod = 300;
inline constexpr int64_t kSpreadRange = 600;
// Only this many changes after a send attempt postpone the send; later ones ride along.
inline constexpr int kMaxPostponements = 10;
// From this batch size on, the one-time "hammered" message gives the size, not the batch.
inline constexpr size_t kHammeredListLimit = 50;

// ReportFunc reports `variables` of `host` to the service. Must be thread-safe.
using ReportFunc = std::function<api::Reply(uint64_t host, const api::StringMap& variables)>;

// ReportWith reports through the service's hosts operations. REQUIRES: hosts outlives every
// use of the result.
ReportFunc ReportWith(api::HostsService& hosts);

// DrawFunc returns a whole number in [0, kSpreadRange).
using DrawFunc = std::function<int64_t()>;

// DrawSpread draws uniformly from [0, kSpreadRange). Thread-safe.
int64_t DrawSpread();

// LastValues remembers the last value given for each host variable, so that a sender with
// only-changed set skips values the service already has. Its owner keeps it across restarts of
// the sender. Thread-safe.
class LastValues {
 public:
  // Take records every entry of `vars` as its name's last value and copies it into `batch`;
  // with onlyChanged, entries equal to their recorded value are skipped. Returns the number of
  // entries copied.
  size_t Take(const api::StringMap& vars, bool onlyChanged, api::StringMap& batch);

 private:
  base::Mutex mu_;
  std::unordered_map<std::string, std::string> values_ GUARDED_BY(mu_);
};

// Env is what the sender talks to besides its queue and ticker. Every pointer must outlive the
// sender.
struct Env {
  ReportFunc report;
  checkin::Registry* checkins;
  LastValues* lastValues;
  DrawFunc draw;
};

// VarsSender is the batch and its schedule: it gathers maps, sets the subscription's period so
// that the next tick comes when the batch is due, and sends the batch on that tick.
// Thread-compatible: one task owns it, and its subscriber and check-in state.
class VarsSender {
 public:
  // REQUIRES: sub, state and everything in env outlive the sender.
  VarsSender(uint64_t hostId, polytick::Subscriber& sub, checkin::State& state, bool onlyChanged, const Env& env);

  // Add puts `vars` into the batch. Each of the first kMaxPostponements calls that add anything
  // after a send attempt moves the next tick kSendDelay ticks ahead and the period after it to
  // kBasePeriod + a draw.
  void Add(const api::StringMap& vars);

  // Send is the work of a tick: it reports a non-empty batch. It returns true when the batch
  // is gone (sent, or there was none); then the ticks pause until the next Add. On failure the
  // batch stays and the next tick of the current period retries it.
  bool Send();

  // Unsent is the number of variables in the batch.
  size_t Unsent() const { return batch_.size(); }

 private:
  // Constant after construction.
  const uint64_t hostId_;
  polytick::Subscriber& sub_;
  checkin::State& state_;
  const bool onlyChanged_;
  const Env& env_;

  api::StringMap batch_;
  int changes_ = 0;        // postponing changes since the last send attempt
  bool hammered_ = false;  // the "hammered" message has been logged
};

// SendVarsToAPI forwards the maps on `vars` to the service until `vars` is closed and its last
// batch sent, or the ticker stops. It reports to the check-in "SendVarsToAPI" and subscribes to
// `ticker` under that name. The first form reports through `hosts` with a random spread.
void SendVarsToAPI(task::Chan<api::StringMap>& vars, api::HostsService& hosts, uint64_t hostId,
                   polytick::Ticker& ticker, bool onlyChanged, checkin::Registry& checkins, LastValues& lastValues);
void SendVarsToAPI(task::Chan<api::StringMap>& vars, uint64_t hostId, polytick::Ticker& ticker, bool onlyChanged,
                   const Env& env);

}  // namespace sendstuff
