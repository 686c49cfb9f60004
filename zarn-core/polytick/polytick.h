// A ticker shared by many periodic tasks. It fires at a fixed interval aligned to the wall clock
// and offers each tick to every named subscriber through a one-slot queue; a subscriber that has
// not taken the previous tick when the next one comes loses the old one, and the ticker counts
// such drops per subscriber and in total.
//
//   auto oneSec = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));
//   task::Go("getStatus", [&] {
//     auto sub = oneSec->Subscribe("getStatus");   // unsubscribes when it goes out of scope
//     while (auto tick = sub->C().Recv()) Collect(*tick);
//   });
//   ...
//   oneSec->Stop();               // every subscriber's queue closes
//   oneSec->FinishCh().Wait();    // ... and every subscriber has let go
//
// The ticks are paced on the clock's steady time and carry the wall time at which they were due:
// after a step of the system clock they keep coming every interval, stamped with the new time.
// Time comes from a task::Clock, so tests drive the ticks with a FakeClock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarn-core/base/mutex.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/task.h"

namespace polytick {

using task::Duration;
using task::TimePoint;

class Ticker;

// Subscriber is one named receiver of a ticker's ticks, owned by the task that receives them.
// Destroying it unsubscribes it. Thread-safe: every operation runs under its ticker's mutex, so
// the owner may call them while the ticker fires.
class Subscriber {
 public:
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber();

  // C marks the subscriber started and returns its queue of tick times. Only started
  // subscribers are offered ticks. The queue is closed when the ticker stops, the subscriber is
  // nuked or replaced, or it unsubscribes.
  task::Chan<TimePoint>& C();

  const std::string& Name() const { return name_; }

  // SetPeriod makes the subscriber receive every period-th tick, the first after
  // period - phase - 1 skipped ticks (after none when phase is not in [0, period)). A period of
  // 0 or less pauses deliveries without closing the queue. A tick waiting in the queue is
  // discarded when the period changes.
  void SetPeriod(int64_t period, int64_t phase);

  // Nuke closes the queue.
  void Nuke();

  // NukeOnDroppedRate with 0 < percent < 100 closes the queue once fewer than 100 - percent of
  // the last 32 delivery outcomes were successes (judged only after 31 outcomes have been
  // recorded; a run of consecutive drops counts as one failure). Any other value switches the
  // check off.
  void NukeOnDroppedRate(int percent);

  // NukedByDroppedRate tells whether the drop-rate check closed the queue.
  bool NukedByDroppedRate() const;

  // Unsubscribe leaves the ticker and closes the queue. Idempotent; a subscriber replaced by a
  // newer one of the same name leaves the newer one registered.
  void Unsubscribe();

 private:
  friend class Ticker;

  Subscriber(std::shared_ptr<Ticker> owner, std::string name);

  // closeLocked closes the queue once. REQUIRES: owner_->mu_ held.
  void closeLocked();
  // recordOutcomeLocked shifts one outcome into the success history. REQUIRES: owner_->mu_ held.
  void recordOutcomeLocked(bool delivered);

  // Constant after construction.
  const std::shared_ptr<Ticker> owner_;
  const std::string name_;
  task::Chan<TimePoint> queue_{1};

  // State below is protected by owner_->mu_.
  bool started_ = false;
  bool closed_ = false;
  bool unsubscribed_ = false;
  bool nukedByDropRate_ = false;
  bool lastTickLost_ = false;
  uint64_t dropped_ = 0;
  int64_t period_ = 1;
  int64_t ticksToSkip_ = 0;      // counts below 0 for ever while paused
  int minSuccessPercent_ = 0;    // 0: the drop-rate check is off
  uint32_t successHistory_ = 0;  // latest outcome in the lowest bit; 1 = delivered
  int outcomes_ = 0;             // outcomes recorded, capped at kMaxOutcomes
};

// Ticker fires every interval and offers the tick time to its subscribers. Thread-safe.
// Destroying it stops it; it lives as long as a subscriber holds it.
class Ticker : public std::enable_shared_from_this<Ticker> {
  struct Key {};  // restricts construction to New

 public:
  Ticker(Key, Duration interval, Duration offset, task::Clock& clock);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  friend std::shared_ptr<Ticker> New(Duration interval, Duration offset, task::Clock& clock);

  // Subscribe registers a subscriber with period 1. A subscriber already registered under `name`
  // is replaced: its queue closes and its drop count carries over. After Stop the queue is
  // closed at once.
  std::unique_ptr<Subscriber> Subscribe(std::string name);

  // DrySubscribe registers a subscriber whose queue is closed at once: it never receives a tick
  // but keeps the ticker from finishing until it unsubscribes.
  std::unique_ptr<Subscriber> DrySubscribe(std::string name);

  bool IsSubscribed(std::string_view name) const;

  // Stop stops the ticking and closes every subscriber's queue. Idempotent.
  void Stop();
  bool Stopped() const;

  // StopCh closes when Stop is called; FinishCh once the ticker is stopped and every subscriber
  // has unsubscribed.
  const task::Notice& StopCh() const { return stop_; }
  const task::Notice& FinishCh() const { return finish_; }

  // Dropped is the total of ticks dropped for all subscribers.
  uint64_t Dropped() const;

  // DroppedDetails maps every subscriber name to its drop count, plus "ticker" to the total.
  std::map<std::string, uint64_t> DroppedDetails() const;

  // WithContext stops the ticker when `done` closes first. REQUIRES: `done` outlives the
  // ticker's stop.
  std::shared_ptr<Ticker> WithContext(const task::Notice& done);

  // String describes the ticker for diagnostics, subscribers sorted.
  std::string String() const;

 private:
  friend class Subscriber;

  std::unique_ptr<Subscriber> subscribe(std::string name, bool dry);
  void run();
  void fire(TimePoint t);
  void closeAllLocked() REQUIRES(mu_);
  void unsubscribeLocked(Subscriber& s) REQUIRES(mu_);

  // Constant after construction.
  const Duration interval_;
  const Duration offset_;
  task::Clock& clock_;
  task::Notice stop_;
  task::Notice finish_;

  // State below is protected by mu_, which also guards every subscriber's state.
  mutable base::Mutex mu_;
  std::unordered_map<std::string, Subscriber*> subscribers_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::vector<task::Task> watchers_ GUARDED_BY(mu_);  // WithContext tasks

  // Last member: destroyed first, so the ticking task ends while the state it uses lives.
  task::Task loop_;
};

// New creates a ticker firing every `interval` and starts its task. With an offset of 0 or more
// the ticks fall `offset` past multiples of the interval since the Unix epoch, and the first tick
// comes as soon as that alignment is reached; a negative offset means no alignment and no
// immediate tick. REQUIRES: interval > 0; `clock` outlives the ticker.
std::shared_ptr<Ticker> New(Duration interval, Duration offset, task::Clock& clock = task::RealClock());

}  // namespace polytick
