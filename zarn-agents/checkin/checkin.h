// Check-ins: one status line per task, posted to the service about once a minute with the
// agent's identity, and a watchdog that marks tasks which stopped reporting.
//
//   checkin::Setup(kProgramName, kVersion, kBuildVersion, checkin::PostWith(agents));
//   checkin::Send(hostId);                                      // once during start-up
//   robustly::Go("SendLoop", robustly::OnFault::kRestart, [&] { checkin::SendLoop(token, hostId, sub->C()); });
//   ...
//   std::shared_ptr<checkin::State> state = checkin::StartWithTimeout("getStatus", 30s);
//   checkin::Run(*state, [&] {                                  // "Exited" on every way out
//     while (auto tick = sub->C().Recv()) state->CondOk(Collect(*tick));
//   });
//
// The process has one registry (Default()), which the start-up hands to the tasks; tests make
// their own Registry on a FakeClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarn-api-client/client.h"
#include "zarn-api-client/event.h"
#include "zarn-api-client/records_agents.h"
#include "zarn-api-client/services.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/task.h"
#include "zarn-core/ts/ts.h"

namespace checkin {

using task::Duration;
using task::TimePoint;

// The status texts tasks report. "Exited" is stored as kExitedOK, kExitedWarn or kExited
// depending on the status before it.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// How often a task that stays timed out is logged at most.
inline constexpr Duration kTimeoutWarningInterval = std::chrono::seconds(60);

// CheckInFunc posts one check-in of `agent` on `host`; the reply's response is looked at even
// when the status is fine. Must be thread-safe.
using CheckInFunc = std::function<api::Reply(uint64_t host, const std::string& agent, const api::AgentStatus& status)>;

// PostWith posts check-ins through the service's agents operations. REQUIRES: agents outlives
// every use of the result.
CheckInFunc PostWith(api::AgentsService& agents);

// StoredStatus is what a report of `status` is stored as after `previous`: "Exited" becomes
// "ExitedOK" after nothing, "OK", "Started" or "ExitedOK", "ExitedWarn" after "Warn" or
// "ExitedWarn", and stays "Exited" after anything else; every other status is stored as it is.
std::string_view StoredStatus(std::string_view previous, std::string_view status);

// CheckinSeed is the per-agent seed of the check-in schedule: bytes 4 to 7, big-endian, of the
// MD5 of "<token>:<host ID>".
uint32_t CheckinSeed(std::string_view apiToken, uint64_t hostId);

// NextCheckin is when the check-in after one at second `now` is due: a second within the minute
// that starts at `now` rounded up to a whole minute, fixed by that minute and the seed.
ts::Ts NextCheckin(ts::Ts now, uint32_t seed);

class Registry;

// State is one task's handle on its check-in entry. Thread-safe; each state has its own mutex,
// held while its subscriber runs, so a subscriber must not call back into the same state.
// After Exit any further status change is a programming error and throws std::logic_error
// ("checkin <status> for exited <name>").
class State {
 public:
  // Subscriber receives every status stored for the task ("ExitedOK" rather than "Exited").
  using Subscriber = std::function<void(const std::string& stored)>;

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void Ok();
  void Warn(std::string_view text);
  void Error(std::string_view text);
  void Unfinished(std::string_view text);
  // CondOk sets "OK" when ok, else "Error".
  void CondOk(bool ok);
  // Exit sets "Exited". Called once, on every way out of the task.
  void Exit();

  // Get is the status stored for the task now.
  std::string Get() const;
  const std::string& Name() const { return name_; }

  // Subscribe sets the one subscriber, replacing an earlier one.
  void Subscribe(Subscriber subscriber);

 private:
  friend class Registry;

  State(Registry& registry, std::string name, Duration limit);

  void setState(std::string_view status, std::string_view event);

  // watch is the watchdog's look at the state at `now`: it stores "Timeout" once the task has
  // been silent for the limit, and returns when to look again, or nothing once the task exited.
  std::optional<TimePoint> watch(TimePoint now);

  // Constant after construction.
  Registry& registry_;
  const std::string name_;
  const Duration limit_;  // 0: no watchdog

  // State below is protected by mu_.
  mutable base::Mutex mu_;
  TimePoint lastTs_ GUARDED_BY(mu_){};  // last status change
  Subscriber subscriber_ GUARDED_BY(mu_);
  bool exited_ GUARDED_BY(mu_) = false;
  bool timedOut_ GUARDED_BY(mu_) = false;  // "Timeout" stored since lastTs_
  std::optional<TimePoint> lastTimeoutWarning_ GUARDED_BY(mu_);
};

// Run runs a task's body and then exits its state. A fault escaping the body first reports
// "Error" with the fault's text, then "Exited", and carries on to the caller.
void Run(State& state, const std::function<void()>& body);

// Registry holds the agent record and the task table, posts check-ins and runs one watchdog
// task for every state started with a time limit. Thread-safe.
class Registry {
 public:
  // REQUIRES: clock outlives the registry.
  explicit Registry(task::Clock& clock = task::RealClock());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Stops the watchdog.
  ~Registry();

  // Setup names the agent and sets the record: Sha is the text after the last blank of the build
  // version (empty when it has no blank past its first character), Pid this process, Started
  // and Ts now. Check-ins go through checkIn.
  void Setup(std::string agentName, std::string version, std::string_view buildVersion, CheckInFunc checkIn);

  // Update stores `status` (see StoredStatus) and `event` for `task` and returns the stored status.
  std::string Update(std::string_view task, std::string_view status, std::string_view event);

  // Status is the stored status of `task`, empty when it never reported.
  std::string Status(std::string_view task) const;

  // StartWithTimeout stores "Started" for `name` and returns its state. With a positive limit the
  // watchdog stores "Timeout" when the task reports nothing for that long.
  std::shared_ptr<State> StartWithTimeout(std::string name, Duration limit);

  // Record is the check-in as it would be posted now, tasks sorted by name.
  api::AgentStatus Record();

  // Send posts one check-in and logs the outcome. Before Setup it does nothing.
  void Send(uint64_t hostId);

  // SendLoop checks in on the first tick and then once a minute at a second fixed by the token
  // and the host ID, until `ticks` closes.
  void SendLoop(std::string_view apiToken, uint64_t hostId, task::Chan<TimePoint>& ticks);

 private:
  friend class State;

  struct Watched {
    std::weak_ptr<State> state;
    TimePoint nextLook;
  };

  void watchdog();
  // lookAtDue runs every due watch and returns the earliest next look, if any is left.
  std::optional<TimePoint> lookAtDue();

  // Constant after construction.
  task::Clock& clock_;

  // State below is protected by mu_.
  mutable base::Mutex mu_;
  std::string agentName_ GUARDED_BY(mu_);
  api::AgentStatus agent_ GUARDED_BY(mu_);  // Tasks unused
  CheckInFunc checkIn_ GUARDED_BY(mu_);
  std::unordered_map<std::string, api::AgentTaskStatus> tasks_ GUARDED_BY(mu_);

  // State below is protected by watchMu_, taken before any state's mutex.
  base::Mutex watchMu_;
  std::vector<Watched> watched_ GUARDED_BY(watchMu_);
  bool watchdogStarted_ GUARDED_BY(watchMu_) = false;

  task::Chan<bool> wake_{1};  // a new state to watch
  task::Notice stop_;
  // Last member: joined first, while the state it uses lives.
  std::optional<task::Task> watchdog_;
};

// Default is the process's registry. The start-up alone calls it and the functions below, which
// use it; code inside tasks and packages is handed the registry it reports to.
Registry& Default();

void Setup(std::string agentName, std::string version, std::string_view buildVersion, CheckInFunc checkIn);
std::string Update(std::string_view task, std::string_view status, std::string_view event);
std::shared_ptr<State> StartWithTimeout(std::string name, Duration limit);
void Send(uint64_t hostId);
void SendLoop(std::string_view apiToken, uint64_t hostId, task::Chan<TimePoint>& ticks);

// Marks checks a task in with `registry` as "Started" when created and as "Exited" when
// destroyed, so every way out of the task is marked. `registry` and `task` must outlive it.
class Marks {
 public:
  Marks(Registry& registry, std::string_view task) : registry_(registry), task_(task) {
    registry_.Update(task_, kStarted, "");
  }
  Marks(const Marks&) = delete;
  Marks& operator=(const Marks&) = delete;
  ~Marks() { registry_.Update(task_, kExited, ""); }

 private:
  Registry& registry_;
  const std::string_view task_;
};

// SendStartupEvent posts "Agent Startup" ("<agent> starting version <version>") and logs the
// outcome. `now` is the event's start.
base::Status SendStartupEvent(api::EventCreator& client, uint64_t hostId, std::string_view agentName,
                              std::string_view version, ts::Ts now = ts::Now());

// SendShutdownEvent posts "Agent Shutdown" with `message` and logs a failure.
base::Status SendShutdownEvent(api::EventCreator& client, uint64_t hostId, std::string_view message,
                               ts::Ts now = ts::Now());

}  // namespace checkin
