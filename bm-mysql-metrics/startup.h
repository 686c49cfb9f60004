// The agent's start-up: it reads the options, opens the log, takes the process lock, creates
// the process-wide wiring and the tickers, starts the tasks, and leaves stopping to the signal
// handler and the exit clean-up.
//
//   int main(int argc, char** argv) { mysqlagent::Main(argc, argv); }
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/mysql/querier.h"
#include "zarn-api-client/event.h"
#include "zarn-api-client/records_agents.h"
#include "zarn-config/config.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"

namespace mysqlagent {

// Main runs the agent. It never returns: the process ends with status 0 after a request that
// is answered without running (usage, version, license) or a stop, and with the statuses of
// the start-up checks otherwise.
[[noreturn]] void Main(int argc, char** argv);

struct Agent;

// Inspect learns whether performance_schema can serve and what that makes of the query source
// and of the variables that restart the agent, then makes the collectors' context over `db`.
// REQUIRES: the options are derived and the method chosen.
void Inspect(Agent& a, mysql::Querier& db);

// ExitWith logs a start-up failure at FATAL and exits with the status it carries, 1 without one.
[[noreturn]] void ExitWith(const base::Error& error);

// PinToOneProcessor limits every thread of the process, and so every thread started later, to
// one processor of those it may use: the one the caller runs on, else the first allowed. Tasks
// then take turns on it, and a task blocked in a system call does not hold it.
base::Status PinToOneProcessor();

// ApplyApiConfig applies the settings stored at the service with the source "api": they fill
// only options that no local source set, and dyn-sample-text is never taken from them, so that
// whether sample text may be switched on at run time stays a decision of the host.
void ApplyApiConfig(config::Config& cfg, std::map<std::string, std::string> settings);

// ConfigReport is the configuration the agent reports to the service: every option with its
// text, source and sensitivity. Sensitive options show only a placeholder, and a password in
// proxy-uri is masked the same way.
api::ConfigData ConfigReport(const config::Config& cfg);

// FaultAlert keeps the fault high-alert flag set while a fault is recent: a fault notes the
// last tick seen (or, before any tick, the next one); each later tick sets the flag while no
// more than `duration` has passed since the noted tick, and clears it, logging "fault
// high-alert period ended", once more has. Thread-compatible: one task feeds it.
class FaultAlert {
 public:
  FaultAlert(std::chrono::nanoseconds duration, std::atomic<bool>& flag) : duration_(duration), flag_(flag) {}

  void OnFault();
  void OnTick(task::TimePoint tick);

 private:
  const std::chrono::nanoseconds duration_;
  std::atomic<bool>& flag_;
  std::optional<task::TimePoint> lastTick_;
  std::optional<task::TimePoint> faultTick_;
  bool faultBeforeFirstTick_ = false;
};

// SendFaults feeds `alert` from the fault tracker's faults and the ticks until `ticks` closes,
// checking in "sendFaults" as "OK" on every tick.
void SendFaults(task::Chan<task::TimePoint>& ticks, task::Chan<api::Event>& faults, FaultAlert& alert);

}  // namespace mysqlagent
