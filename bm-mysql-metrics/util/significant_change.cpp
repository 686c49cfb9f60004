#include "bm-mysql-metrics/util/significant_change.h"

#include <utility>

#include "robustly/robustly.h"
#include "zarn-log/log.h"

namespace mysqlagent::util {

void SignificantChanges::Subscribe(std::string name, std::function<void()> fn) {
  base::MutexLock lock(mu_);
  subscribers_[std::move(name)] = std::move(fn);
}

void SignificantChanges::Change(std::string_view what) {
  base::MutexLock lock(mu_);
  logging::Println("restarting agent due to significant change:", what);
  for (const auto& [name, fn] : subscribers_) {
    running_.push_back(robustly::Go(name, robustly::OnFault::kExit, [fn] {
      try {
        fn();
      } catch (...) {
        // The process is ending anyway: a subscriber's fault must not stop the others.
      }
    }));
  }
  settings_.clock->SleepFor(settings_.wait);
  settings_.exit(0);
}

// Abandoned: the change ends the process.
void SignificantChanges::ChangeFromOwnTask(std::string what) {
  robustly::Go("significantChange", robustly::OnFault::kExit, [this, what = std::move(what)] {
    Change(what);
  }).Abandon();
}

}  // namespace mysqlagent::util
