// Clock is the seam for time: code whose behaviour depends on time takes a Clock&, production
// passes RealClock(), tests pass a FakeClock and move time by hand.
//
//   void Pace(task::Clock& clock, const task::Notice& stopping) {
//     auto next = clock.Now() + std::chrono::seconds(1);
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
#include <mutex>
#include <vector>

#include "zarn-core/task/waiter.h"

namespace task {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

class DeadlineCase;

// Clock gives the wall time and puts tasks to sleep until a wall time.
// Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // SleepUntil returns once Now() >= t.
  void SleepUntil(TimePoint t);
  void SleepFor(Duration d) { SleepUntil(Now() + d); }

 private:
  friend class DeadlineCase;

  // park blocks until `waiter` is signalled or this clock reaches `deadline`. It may return
  // early; callers re-check what they wait for.
  virtual void park(internal::Waiter& waiter, TimePoint deadline) = 0;
};

// RealClock is the system's wall clock. Sleeps follow the wall clock, so a step of the system
// time moves their end with it.
Clock& RealClock();

// FakeClock stands still until a test moves it. Moving it wakes, before returning, every sleeper
// and Select whose deadline it reached. Thread-safe.
class FakeClock final : public Clock {
 public:
  // The default start is a whole second, so alignment arithmetic in tests reads simply.
  static constexpr TimePoint kDefaultStart = TimePoint(std::chrono::seconds(1'700'000'000));

  explicit FakeClock(TimePoint start = kDefaultStart) : now_(start) {}

  TimePoint Now() const override;

  // Advance moves the clock forward by d; Set moves it to t (also backwards, which wakes none).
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
    TimePoint deadline;
  };

  void park(internal::Waiter& waiter, TimePoint deadline) override;
  void wakeDueLocked();  // REQUIRES: mu_ held

  // State below is protected by mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable sleepersChanged_;
  TimePoint now_;                  // GUARDED_BY(mu_)
  std::vector<Sleeper> sleepers_;  // GUARDED_BY(mu_); parked and not yet woken by time
};

}  // namespace task
