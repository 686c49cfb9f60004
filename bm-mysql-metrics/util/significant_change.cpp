#include "bm-mysql-metrics/util/significant_change.h"

#include <thread>
#include <utility>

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
    running_.push_back(task::Go(name, [fn] {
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

void SignificantChanges::ChangeFromOwnTask(std::string what) {
  std::thread([this, what = std::move(what)] { Change(what); }).detach();
}

}  // namespace mysqlagent::util
