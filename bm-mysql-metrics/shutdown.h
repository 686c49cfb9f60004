// The agent's exit clean-up: run on a stop signal (see signals::Shutdown), it stops the tasks
// in the order that lets each deliver what the one before it queued, and notes its progress
// so that a clean-up that runs out of time says where it stood.
//
//   mysqlagent::ExitCleanup cleanup(wiring);
//   settings.cleanup = [&](int, signals::Progress& p) { return cleanup.Run(p); };
#pragma once

#include <optional>

#include "bm-mysql-metrics/wiring.h"
#include "zarn-agents/signals/shutdown.h"
#include "zarn-core/task/task.h"

namespace mysqlagent {

// ExitCleanup must outlive the task it starts (it joins it when destroyed).
// Thread-compatible: Run is called once.
class ExitCleanup {
 public:
  explicit ExitCleanup(Wiring& wiring) : w_(wiring) {}
  ExitCleanup(const ExitCleanup&) = delete;
  ExitCleanup& operator=(const ExitCleanup&) = delete;

  // Run, in order: shuts the companion link on a task of its own; stops both tickers, cancels
  // connection attempts and waits until every subscriber has left (marker: the ticker's
  // listing); closes `samples` and waits for the aggregator sender ("sendToAggrExited"), the
  // companion link ("connectionSevered"), the sample handling ("handleSamples") and the main
  // connection attempt ("exitedConnectToDB"). Returns true when all of that is done.
  bool Run(signals::Progress& progress);

 private:
  Wiring& w_;
  std::optional<task::Task> severing_;  // shuts the companion link
};

}  // namespace mysqlagent
