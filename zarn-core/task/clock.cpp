#include "zarn-core/task/clock.h"

#include <algorithm>

#include "zarn-core/task/select.h"

namespace task {

void Clock::SleepUntil(TimePoint t) { Select(Until(*this, t)); }

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }

 private:
  void park(internal::Waiter& waiter, TimePoint deadline) override { waiter.WaitUntil(deadline); }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  wakeDueLocked();
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
  wakeDueLocked();
}

void FakeClock::wakeDueLocked() {
  std::erase_if(sleepers_, [&](const Sleeper& s) {
    if (s.deadline > now_) return false;
    s.waiter->Signal();
    return true;
  });
  sleepersChanged_.notify_all();
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return sleepersChanged_.wait_for(lock, timeout, [&] { return sleepers_.size() >= n; });
}

void FakeClock::park(internal::Waiter& waiter, TimePoint deadline) {
  {
    std::lock_guard lock(mu_);
    if (deadline <= now_) return;
    sleepers_.push_back({&waiter, deadline});
    sleepersChanged_.notify_all();
  }
  waiter.Wait();
  // Woken by another source: the entry is still here and must go before the waiter does.
  std::lock_guard lock(mu_);
  std::erase_if(sleepers_, [&](const Sleeper& s) { return s.waiter == &waiter; });
  sleepersChanged_.notify_all();
}

}  // namespace task
