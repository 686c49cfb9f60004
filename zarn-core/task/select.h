// Select waits for the first of several things: a value (or the end) on channels of any element
// types, notices closing, and at most one deadline. It reports which case fired, by its position
// in the call, and hands over the received value.
//
//   auto r = task::Select(task::OnRecv(sub), task::OnNotice(stopping), task::Until(clock, next));
//   switch (r.index) {
//     case 0:
//       if (r.closed) return;              // the subscription ended
//       Collect(r.Received<0>());          // the tick time
//       break;
//     case 1: return;                      // stopping was closed
//     case 2: Flush(); break;              // `next` came
//   }
//
// When several cases are ready, the one taken is chosen at random, so no case starves. A blocked
// Select sleeps until one of its channels or notices signals it or its deadline comes; it never
// polls. Only the fired case consumes anything: the other channels keep their values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/waiter.h"

namespace task {

// Cases. Each is built for one Select call and used by it alone. Their members other than the
// constructor are Select's protocol: TryFire takes the case if it is ready, Register/Unregister
// attach the parked Select to the source.

// RecvCase receives from a channel; it fires with a value, or closed once the channel is closed
// and drained.
template <class T>
class RecvCase {
 public:
  using Value = std::optional<T>;
  static constexpr bool kIsDeadline = false;

  explicit RecvCase(Chan<T>& chan) : chan_(&chan) {}

  bool TryFire(Value& out, bool& closed) {
    if (!chan_->tryTake(out)) return false;
    closed = !out.has_value();
    return true;
  }
  void Register(internal::Waiter& waiter) {
    node_.waiter = &waiter;
    chan_->addWaiter(&node_);
  }
  void Unregister() { chan_->removeWaiter(&node_); }

 private:
  Chan<T>* chan_;
  internal::WaitNode node_;
};

// NoticeCase fires once the notice is closed.
class NoticeCase {
 public:
  using Value = std::monostate;
  static constexpr bool kIsDeadline = false;

  explicit NoticeCase(const Notice& notice) : notice_(&notice) {}

  bool TryFire(Value&, bool&) { return notice_->Closed(); }
  void Register(internal::Waiter& waiter) {
    node_.waiter = &waiter;
    notice_->addWaiter(&node_);
  }
  void Unregister() { notice_->removeWaiter(&node_); }

 private:
  const Notice* notice_;
  internal::WaitNode node_;
};

// DeadlineCase fires once the clock's steady time reaches the deadline.
class DeadlineCase {
 public:
  using Value = std::monostate;
  static constexpr bool kIsDeadline = true;

  DeadlineCase(Clock& clock, SteadyTime deadline) : clock_(&clock), deadline_(deadline) {}

  bool TryFire(Value&, bool&) { return clock_->SteadyNow() >= deadline_; }
  void Register(internal::Waiter&) {}
  void Unregister() {}
  void Park(internal::Waiter& waiter) { clock_->park(waiter, deadline_); }

 private:
  Clock* clock_;
  SteadyTime deadline_;
};

template <class T>
RecvCase<T> OnRecv(Chan<T>& chan) {
  return RecvCase<T>(chan);
}
inline NoticeCase OnNotice(const Notice& notice) { return NoticeCase(notice); }
inline DeadlineCase Until(Clock& clock, SteadyTime deadline) { return DeadlineCase(clock, deadline); }
// Until with a wall time waits as long as the wall time takes to reach `deadline` from now.
inline DeadlineCase Until(Clock& clock, TimePoint deadline) {
  return DeadlineCase(clock, clock.SteadyNow() + (deadline - clock.Now()));
}

// Selected tells which case of a Select fired.
template <class... Cases>
struct Selected {
  size_t index = 0;     // position of the fired case in the Select call
  bool closed = false;  // the fired case is a channel that is closed and drained
  std::tuple<typename Cases::Value...> values;

  // Received is the value taken by channel case I. REQUIRES: index == I && !closed.
  template <size_t I>
  auto& Received() {
    return *std::get<I>(values);
  }
};

namespace internal {

// FairStart picks where a Select starts looking among n cases: uniformly at random, from a
// per-thread xorshift generator that needs no lock.
inline size_t FairStart(size_t n) {
  thread_local uint64_t state = std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<size_t>(state % n);
}

template <class Case>
bool ParkOnDeadline(Case& c, Waiter& waiter) {
  if constexpr (Case::kIsDeadline) {
    c.Park(waiter);
    return true;
  } else {
    return false;
  }
}

template <size_t... Is, class... Cases>
Selected<Cases...> SelectOver(std::index_sequence<Is...>, Cases&... cases) {
  constexpr size_t n = sizeof...(Cases);
  Selected<Cases...> r;
  const size_t start = n > 1 ? FairStart(n) : 0;
  auto tryAll = [&] {
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (start + k) % n;
      bool fired = false;
      ((fired = fired || (i == Is && cases.TryFire(std::get<Is>(r.values), r.closed))), ...);
      if (fired) {
        r.index = i;
        return true;
      }
    }
    return false;
  };

  if (tryAll()) return r;
  Waiter waiter;
  (cases.Register(waiter), ...);
  for (;;) {
    // Reset before looking, so a source that becomes ready after the look still wakes us.
    waiter.Reset();
    if (tryAll()) break;
    if (!(ParkOnDeadline(cases, waiter) || ...)) waiter.Wait();
  }
  (cases.Unregister(), ...);
  return r;
}

}  // namespace internal

// Select blocks until one of `cases` fires and returns which one. Cases are OnRecv(chan),
// OnNotice(notice) and at most one Until(clock, deadline).
template <class... Cases>
Selected<std::remove_cvref_t<Cases>...> Select(Cases&&... cases) {
  static_assert(sizeof...(Cases) > 0, "Select needs a case");
  static_assert((int{std::remove_cvref_t<Cases>::kIsDeadline} + ...) <= 1, "Select takes at most one deadline");
  return internal::SelectOver(std::index_sequence_for<Cases...>{}, cases...);
}

}  // namespace task
