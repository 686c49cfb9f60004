// Clock is the seam for time: code whose behaviour depends on time takes a Clock&, production
// passes RealClock(), tests pass a FakeClock and move time by hand.
//
// A clock reads two times: the wall time (Now), which stamps what is observed and may be stepped
// by the system's time keeping, and the steady time (SteadyNow), which only moves forward as time
// passes. Every wait runs on the steady time, so a periodic loop paces on SteadyNow: paced on the
// wall time, a step back of the system clock would stall it for the length of the step.
//
//   void Pace(task::Clock& clock, const task::Notice& stopping) {
//     auto next = clock.SteadyNow() + std::chrono::seconds(1);
//     while (task::Select(task::OnNotice(stopping), task::Until(clock, next)).index != 0) {
//       ...;
//       next += std::chrono::seconds(1);
//     }
//   }
//
//   test:  task::FakeClock clock;
//          auto t = task::Go("pace", [&] { Pace(clock, stopping); });
//          ASSERT_TRUE(clock.WaitForSleepers(1));   // Pace is parked on its deadline
//          clock.Advance(std::chrono::seconds(1));  // ... and now runs one round
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <vector>

#include "zarn-core/base/mutex.h"
#include "zarn-core/task/waiter.h"

namespace task {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;
using SteadyTime = std::chrono::steady_clock::time_point;

class DeadlineCase;

// Clock gives the wall time and the steady time and puts tasks to sleep until a steady time.
// Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;

  // SleepUntil sleeps for as long as the wall time takes to reach t, measured when it starts: a
  // step of the wall time during the sleep does not move its end.
  void SleepUntil(TimePoint t);
  void SleepUntil(SteadyTime t);
  void SleepFor(Duration d) { SleepUntil(SteadyNow() + d); }

 private:
  friend class DeadlineCase;

  // park blocks until `waiter` is signalled or this clock's steady time reaches `deadline`. It
  // may return early; callers re-check what they wait for.
  virtual void park(internal::Waiter& waiter, SteadyTime deadline) = 0;
};

// RealClock is the system's wall clock and its monotonic clock.
Clock& RealClock();

// FakeClock stands still until a test moves it. Moving it wakes, before returning, every sleeper
// and Select whose deadline it reached. Thread-safe.
class FakeClock final : public Clock {
 public:
  // The default start is a whole second, so alignment arithmetic in tests reads simply.
  static constexpr TimePoint kDefaultStart = TimePoint(std::chrono::seconds(1'700'000'000));

  explicit FakeClock(TimePoint start = kDefaultStart) : now_(start) {}

  TimePoint Now() const override;
  SteadyTime SteadyNow() const override;

  // Advance lets d pass: both times move forward by d. Set steps the wall time to t, forwards or
  // backwards, as the system's time keeping does; the steady time, and so every sleeper, stays.
  void Advance(Duration d);
  void Set(TimePoint t);

  // Sleepers is the number of tasks parked on this clock (in SleepUntil, SleepFor, or a Select
  // with an Until on it) whose deadline it has not reached.
  size_t Sleepers() const;

  // WaitForSleepers blocks until at least n tasks are parked on this clock; false if that has not
  // happened within `timeout` of real time. Lets a test wait for tasks to block instead of
  // sleeping.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Sleeper {
    internal::Waiter* waiter;
    SteadyTime deadline;
  };

  void park(internal::Waiter& waiter, SteadyTime deadline) override;
  void wakeDueLocked() REQUIRES(mu_);

  // State below is protected by mu_.
  mutable base::Mutex mu_;
  mutable std::condition_variable sleepersChanged_;
  TimePoint now_ GUARDED_BY(mu_);
  SteadyTime steadyNow_ GUARDED_BY(mu_){};
  std::vector<Sleeper> sleepers_ GUARDED_BY(mu_);  // parked and not yet woken by time
};

}  // namespace task
