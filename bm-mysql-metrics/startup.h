// The agent's start-up: it reads the options, opens the log, takes the process lock, creates
// the process-wide wiring and the tickers, starts the tasks, and leaves stopping to the signal
// handler and the exit clean-up.
//
//   int main(int argc, char** argv) { mysqlagent::Main(argc, argv); }
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "zarn-api-client/event.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"

namespace mysqlagent {

// Main runs the agent. It never returns: the process ends with status 0 after a request that
// is answered without running (usage, version, license) or a stop, and with the statuses of
// the start-up checks otherwise.
[[noreturn]] void Main(int argc, char** argv);

// PinToOneProcessor limits every thread of the process, and so every thread started later, to
// one processor of those it may use: the one the caller runs on, else the first allowed. Tasks
// then take turns on it, and a task blocked in a system call does not hold it.
base::Status PinToOneProcessor();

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

// SendFaults feeds `alert` from the fault tracker's faults and the ticks until `ticks` closes.
void SendFaults(task::Chan<task::TimePoint>& ticks, task::Chan<api::Event>& faults, FaultAlert& alert);

}  // namespace mysqlagent
