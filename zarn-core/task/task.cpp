/*
 * Starts named threads and, for a Group, counts the running bodies under mu_. A notice cannot
 * reopen, so each busy spell gets its own: the first start in an idle group installs it and the
 * last done() closes it.
 */
#include "zarn-core/task/task.h"

#include <pthread.h>

#include <utility>

#include "zarn-core/task/select.h"

namespace task {

namespace {

// A Linux thread name holds 15 bytes and the terminating zero.
constexpr size_t kThreadNameMax = 15;

}  // namespace

Task Go(std::string name, std::function<void()> body) {
  // Cut here because pthread_setname_np refuses a longer name instead of shortening it.
  std::string threadName = name.substr(0, kThreadNameMax);
  std::jthread thread([threadName = std::move(threadName), body = std::move(body)] {
    pthread_setname_np(pthread_self(), threadName.c_str());
    body();
  });
  return Task(std::move(name), std::move(thread));
}

Group::Group() : idle_(std::make_shared<Notice>()) { idle_->Close(); }

void Group::Go(std::string name, std::function<void()> body) {
  base::MutexLock lock(mu_);
  // Counted before the thread starts, so a body that returns at once still finds its own count to
  // take away.
  if (running_++ == 0) idle_ = std::make_shared<Notice>();
  tasks_.push_back(task::Go(std::move(name), [this, body = std::move(body)] {
    body();
    done();
  }));
}

void Group::done() {
  base::MutexLock lock(mu_);
  if (--running_ == 0) idle_->Close();
}

size_t Group::Running() const {
  base::MutexLock lock(mu_);
  return running_;
}

std::shared_ptr<const Notice> Group::idle() const {
  base::MutexLock lock(mu_);
  return idle_;
}

void Group::Wait() const { idle()->Wait(); }

bool Group::WaitUntil(Clock& clock, TimePoint deadline) const {
  // This reference keeps the notice alive even if a later Go replaces idle_ during the wait.
  auto idle = this->idle();
  Select(OnNotice(*idle), Until(clock, deadline));
  // Both may be ready at once; finishing in time is what counts.
  return idle->Closed();
}

}  // namespace task
