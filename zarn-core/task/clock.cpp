/*
 * Supplies real and hand-moved time, and the parking behind timed waits. Each sleep is a Select on
 * a single deadline. FakeClock parks a waiter by listing it in sleepers_, and Advance signals and
 * removes those that are due; one mutex guards both times and the list.
 */
#include "zarn-core/task/clock.h"

#include <algorithm>

#include "zarn-core/task/select.h"

namespace task {

void Clock::SleepUntil(TimePoint t) { Select(Until(*this, t)); }
void Clock::SleepUntil(SteadyTime t) { Select(Until(*this, t)); }

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }

 private:
  void park(internal::Waiter& waiter, SteadyTime deadline) override { waiter.WaitUntil(deadline); }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

TimePoint FakeClock::Now() const {
  base::MutexLock lock(mu_);
  return now_;
}

SteadyTime FakeClock::SteadyNow() const {
  base::MutexLock lock(mu_);
  return steadyNow_;
}

void FakeClock::Advance(Duration d) {
  base::MutexLock lock(mu_);
  now_ += d;
  steadyNow_ += d;
  wakeDueLocked();
}

void FakeClock::Set(TimePoint t) {
  base::MutexLock lock(mu_);
  now_ = t;
}

void FakeClock::wakeDueLocked() {
  const SteadyTime now = steadyNow_;
  std::erase_if(sleepers_, [now](const Sleeper& s) {
    // A deadline equal to now is due: at steady time 5 s, sleepers for 5 s wake and those for 6 s
    // stay.
    if (s.deadline > now) return false;
    s.waiter->Signal();
    return true;
  });
  sleepersChanged_.notify_all();
}

size_t FakeClock::Sleepers() const {
  base::MutexLock lock(mu_);
  return sleepers_.size();
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (sleepers_.size() < n) {
    // Counts once more on timeout, as a sleeper may have parked just as the wait expired.
    if (!mu_.WaitUntil(sleepersChanged_, deadline)) return sleepers_.size() >= n;
  }
  return true;
}

void FakeClock::park(internal::Waiter& waiter, SteadyTime deadline) {
  {
    base::MutexLock lock(mu_);
    // Checked under the same lock as the push, so no Advance can pass the deadline between the
    // two.
    if (deadline <= steadyNow_) return;
    sleepers_.push_back({&waiter, deadline});
    sleepersChanged_.notify_all();
  }
  // Waits with mu_ released, since Advance needs it to signal.
  waiter.Wait();
  // Woken by another source: the entry is still here and must go before the waiter does.
  base::MutexLock lock(mu_);
  // Matches nothing after a wake by time, as wakeDueLocked has already erased the entry.
  std::erase_if(sleepers_, [&](const Sleeper& s) { return s.waiter == &waiter; });
  sleepersChanged_.notify_all();
}

}  // namespace task
