// The agent's exit clean-up: run on a stop signal (see signals::Shutdown), it stops the tasks
// in the order that lets each deliver what the one before it queued, and notes its progress
// so that a clean-up that runs out of time says where it stood. Queues and exit notices
// register under the step of the order they belong to; the order is ExitStep's, not that of
// the registrations.
//
//   mysqlagent::ExitCleanup cleanup(wiring);     // registers the wiring's queues and notices
//   cleanup.Close(ExitStep::kSamples, digestInput);
//   settings.cleanup = [&](int, signals::Progress& p) { return cleanup.Run(p); };
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bm-mysql-metrics/wiring.h"
#include "zarn-agents/signals/shutdown.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/task.h"

namespace mysqlagent {

// ExitStep: the steps that follow the stop of the tickers, in the order they run. Several
// registrations under one step run in the order they were made.
enum class ExitStep {
  kSamples,           // close `samples` (the digest queue's input closes before it)
  kAggregatorSender,  // wait: the aggregator sender has flushed and exited
  kCompanionLink,     // wait: the companion link has been shut
  kSampleHandling,    // wait: the query-sample handling has ended (querySamples closes before)
  kConnectToDB,       // wait: the main connection attempt has ended
};

// ExitCleanup must outlive the task it starts (it joins it when destroyed).
// Thread-safe: registrations may come from any task; Run is called once, and a registration
// made after Run has begun is not run.
class ExitCleanup {
 public:
  // Registers the queues and notices of `wiring`.
  explicit ExitCleanup(Wiring& wiring);
  ExitCleanup(const ExitCleanup&) = delete;
  ExitCleanup& operator=(const ExitCleanup&) = delete;

  // Close registers closing `queue` at `step`. The queue must outlive the clean-up.
  template <class T>
  void Close(ExitStep step, task::Chan<T>& queue) {
    add(step, "", [&queue] { queue.Close(); });
  }

  // Await registers waiting for `done` at `step`, shown as `marker` while it waits. The
  // notice must outlive the clean-up.
  void Await(ExitStep step, std::string marker, task::Notice& done);
  void Await(ExitStep step, std::string marker, ExitNotice& done);

  // Run, in order: shuts the companion link on a task of its own; stops both tickers, cancels
  // connection attempts and waits until every subscriber has left (marker: the ticker's
  // listing); then runs the registered steps in ExitStep's order, for the wiring: closes
  // `samples` and waits for the aggregator sender ("sendToAggrExited"), the companion link
  // ("connectionSevered"), the sample handling ("handleSamples") and the main connection
  // attempt ("exitedConnectToDB"). Returns true when all of that is done.
  bool Run(signals::Progress& progress);

 private:
  struct Step {
    ExitStep at;
    std::string marker;  // empty: the step does not wait
    std::function<void()> run;
  };

  void add(ExitStep at, std::string marker, std::function<void()> run) EXCLUDES(mu_);

  Wiring& w_;
  std::optional<task::Task> severing_;  // shuts the companion link

  base::Mutex mu_;
  std::vector<Step> steps_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
};

}  // namespace mysqlagent
