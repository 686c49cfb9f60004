// The significant-change restart: when something the agent's set-up depends on changes on the
// server (performance_schema switched, the slow log reconfigured, ...), the agent restarts to
// set itself up again. Interested parts subscribe a function that is run when that happens. The
// start-up makes the one registry of the process, which is never destroyed, and hands it to the
// collectors that raise a change.
//
//   changes.Subscribe("SelfInterrupt", [] { signals::SelfInterrupt(); });
//   ...
//   changes.ChangeFromOwnTask("performance_schema state changed");   // exits 0 after 5 s
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "robustly/robustly.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/task.h"

namespace mysqlagent::util {

// SignificantChanges is a registry of subscribers to a significant change. Thread-safe.
class SignificantChanges {
 public:
  struct Settings {
    task::Clock* clock = &task::RealClock();
    // How long the subscribers get before the process ends.
    task::Duration wait = std::chrono::seconds(5);
    // Ends the process; replaced in tests.
    std::function<void(int status)> exit = robustly::Exit;
  };

  SignificantChanges() = default;
  explicit SignificantChanges(Settings settings) : settings_(std::move(settings)) {}
  SignificantChanges(const SignificantChanges&) = delete;
  SignificantChanges& operator=(const SignificantChanges&) = delete;

  // Subscribe stores `fn` under `name`, replacing an earlier function of that name. Once a
  // change has begun it blocks for good: the process is ending.
  void Subscribe(std::string name, std::function<void()> fn);

  // Change logs "restarting agent due to significant change: <what>", starts every subscriber
  // in a task of its own (a fault in one is caught and ignored), waits, and exits with status
  // 0. The registry stays locked until the process ends, so a second change, or a subscription
  // made meanwhile, waits for that end. Returns only when `exit` does (tests).
  void Change(std::string_view what);

  // ChangeFromOwnTask runs Change in an abandoned task of its own and returns at once, for callers that
  // must not block in the ending process. The registry must never be destroyed then.
  void ChangeFromOwnTask(std::string what);

 private:
  const Settings settings_;

  base::Mutex mu_;
  std::unordered_map<std::string, std::function<void()>> subscribers_ GUARDED_BY(mu_);
  std::vector<task::Task> running_ GUARDED_BY(mu_);  // joined only if the registry is destroyed
};

}  // namespace mysqlagent::util
