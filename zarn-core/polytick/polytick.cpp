/*
 * Delivers one periodic tick to many named subscribers. A single task paces the loop in run, and
 * fire applies each subscriber's period and drop accounting before it queues the tick. The
 * ticker's mutex guards both classes, so the Locked helpers need it held. Subscribers keep the
 * ticker alive through owner_, while the map holds plain pointers that must be removed before a
 * subscriber dies. Stop ends the loop, and finish_ closes once no subscriber is left.
 */
#include "zarn-core/polytick/polytick.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "zarn-core/task/select.h"

namespace polytick {
namespace {

// The success history holds 32 outcomes; the rate is judged once 31 came before the newest.
constexpr int kHistoryBits = 32;
constexpr int kMaxOutcomes = 31;

}  // namespace

// ---- Subscriber ----

Subscriber::Subscriber(std::shared_ptr<Ticker> owner, std::string name)
    : owner_(std::move(owner)), name_(std::move(name)) {}

Subscriber::~Subscriber() { Unsubscribe(); }

task::Chan<TimePoint>& Subscriber::C() {
  base::MutexLock lock(owner_->mu_);
  // Until this first call fire passes the subscriber over, so earlier ticks are neither queued nor
  // counted as dropped.
  started_ = true;
  return queue_;
}

void Subscriber::SetPeriod(int64_t period, int64_t phase) {
  base::MutexLock lock(owner_->mu_);
  bool changed;
  if (period <= 0) {
    changed = true;
    period_ = 0;
    // Pauses the subscriber: fire skips while the count is not 0, and counting down from -1 leads
    // away from it.
    ticksToSkip_ = -1;
  } else {
    changed = period != period_;
    period_ = period;
    // Period 5 with phase 1 skips three ticks and delivers the fourth, then every fifth. A phase
    // out of range delivers the next tick.
    ticksToSkip_ = phase >= 0 && phase < period ? period - phase - 1 : 0;
  }
  // A tick still queued from before the change is withdrawn and counts as one of those to skip.
  if (changed && started_ && !closed_ && queue_.TryRecv().has_value() && ticksToSkip_ > 0) {
    --ticksToSkip_;
  }
}

// The subscriber stays in the map, so IsSubscribed still finds its name until Unsubscribe.
void Subscriber::Nuke() {
  base::MutexLock lock(owner_->mu_);
  closeLocked();
}

void Subscriber::NukeOnDroppedRate(int percent) {
  base::MutexLock lock(owner_->mu_);
  if (percent > 0 && percent < 100) {
    // A limit of 30 percent dropped becomes 70 percent required success. The history restarts, so
    // no verdict falls before 32 new outcomes.
    minSuccessPercent_ = 100 - percent;
    successHistory_ = 0;
    outcomes_ = 0;
  } else {
    minSuccessPercent_ = 0;
  }
  lastTickLost_ = false;
}

bool Subscriber::NukedByDroppedRate() const {
  base::MutexLock lock(owner_->mu_);
  return nukedByDropRate_;
}

void Subscriber::Unsubscribe() {
  base::MutexLock lock(owner_->mu_);
  owner_->unsubscribeLocked(*this);
}

void Subscriber::closeLocked() {
  if (closed_) return;
  closed_ = true;
  queue_.Close();
}

void Subscriber::recordOutcomeLocked(bool delivered) {
  successHistory_ = (successHistory_ << 1) | (delivered ? 1u : 0u);
  outcomes_ = std::min(outcomes_ + 1, kMaxOutcomes);
}

// ---- Ticker ----

std::shared_ptr<Ticker> New(Duration interval, Duration offset, task::Clock& clock) {
  if (interval <= Duration::zero()) std::abort();  // a programming error, as a division by zero
  return std::make_shared<Ticker>(Ticker::Key{}, interval, offset, clock);
}

Ticker::Ticker(Key, Duration interval, Duration offset, task::Clock& clock)
    : interval_(interval), offset_(offset), clock_(clock), loop_(task::Go("polytick", [this] { run(); })) {}

Ticker::~Ticker() { Stop(); }

std::unique_ptr<Subscriber> Ticker::Subscribe(std::string name) { return subscribe(std::move(name), false); }

std::unique_ptr<Subscriber> Ticker::DrySubscribe(std::string name) { return subscribe(std::move(name), true); }

std::unique_ptr<Subscriber> Ticker::subscribe(std::string name, bool dry) {
  std::unique_ptr<Subscriber> s(new Subscriber(shared_from_this(), std::move(name)));
  base::MutexLock lock(mu_);
  if (dry || stopped_) s->closeLocked();
  auto [it, added] = subscribers_.try_emplace(s->name_, s.get());
  if (!added) {
    Subscriber& old = *it->second;
    old.closeLocked();
    // Keeps the replaced subscriber's own later Unsubscribe from erasing the entry that now
    // belongs to the new one.
    old.unsubscribed_ = true;
    s->dropped_ = old.dropped_;
    it->second = s.get();
  }
  return s;
}

bool Ticker::IsSubscribed(std::string_view name) const {
  base::MutexLock lock(mu_);
  return subscribers_.contains(std::string(name));
}

void Ticker::unsubscribeLocked(Subscriber& s) {
  if (!s.unsubscribed_) {
    s.unsubscribed_ = true;
    subscribers_.erase(s.name_);
  }
  s.closeLocked();
  if (stopped_ && !finished_ && subscribers_.empty()) {
    finished_ = true;
    finish_.Close();
  }
}

void Ticker::Stop() {
  base::MutexLock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  stop_.Close();  // ends the ticking task, which then closes the remaining queues
  if (subscribers_.empty()) {
    finished_ = true;
    finish_.Close();
  }
}

bool Ticker::Stopped() const {
  base::MutexLock lock(mu_);
  return stopped_;
}

uint64_t Ticker::Dropped() const {
  base::MutexLock lock(mu_);
  return dropped_;
}

std::map<std::string, uint64_t> Ticker::DroppedDetails() const {
  base::MutexLock lock(mu_);
  std::map<std::string, uint64_t> details;
  for (const auto& [name, s] : subscribers_) details[name] = s->dropped_;
  // The total includes drops of subscribers since removed, so it can exceed the sum of the others.
  details["ticker"] = dropped_;
  return details;
}

std::shared_ptr<Ticker> Ticker::WithContext(const task::Notice& done) {
  base::MutexLock lock(mu_);
  // The task holds done by reference, so done must outlive it; either notice ends the wait.
  watchers_.push_back(task::Go("polytickCtx", [this, &done] {
    if (task::Select(task::OnNotice(done), task::OnNotice(stop_)).index == 0) Stop();
  }));
  return shared_from_this();
}

std::string Ticker::String() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> entries;
  entries.reserve(subscribers_.size());
  for (const auto& [name, s] : subscribers_) entries.push_back(fmt::format("{}(chClosed:{})", name, s->closed_));
  std::sort(entries.begin(), entries.end());
  return fmt::format("polytick.ticker{{subscribers:{{{}}}, stopChClosed:{}, finishChClosed:{}, dropped:{}}}",
                     fmt::join(entries, ","), stopped_, finished_, dropped_);
}

void Ticker::run() {
  // Aligns the first tick to offset_ past a multiple of interval_ in wall time: with 10 s and 3 s,
  // starting 7 s into a period waits 10 + 3 - 7 = 6 s. A negative offset skips this and the
  // immediate first tick.
  if (offset_ >= Duration::zero()) {
    const TimePoint now = clock_.Now();
    const Duration a = now.time_since_epoch() % interval_;
    const Duration wait = a < offset_ ? offset_ - a : a > offset_ ? interval_ + offset_ - a : Duration::zero();
    task::Select(task::OnNotice(stop_), task::Until(clock_, now + wait));
  }
  // Paced on the steady time, so a step of the wall clock neither stalls nor bunches the ticks;
  // each tick carries the wall time at which it was due.
  task::SteadyTime next = clock_.SteadyNow() + interval_;
  if (offset_ >= Duration::zero() && !stop_.Closed()) fire(clock_.Now());
  while (task::Select(task::OnNotice(stop_), task::Until(clock_, next)).index != 0) {
    fire(clock_.Now() - (clock_.SteadyNow() - next));
    // A pass that ran late delivers the missed time once, then the next tick is the first
    // still to come: ticks are never bunched to catch up.
    next += interval_;
    if (const task::SteadyTime now = clock_.SteadyNow(); next <= now) {
      // With interval 10, next at 20 and now at 47, this adds (27 / 10 + 1) * 10 = 30, so next
      // becomes 50.
      next += ((now - next) / interval_ + 1) * interval_;
    }
  }
  base::MutexLock lock(mu_);
  closeAllLocked();
}

void Ticker::closeAllLocked() {
  for (auto& [name, s] : subscribers_) s->closeLocked();
}

void Ticker::fire(TimePoint t) {
  base::MutexLock lock(mu_);
  for (auto& [name, sp] : subscribers_) {
    Subscriber& s = *sp;
    if (!s.started_ || s.closed_) continue;
    if (s.ticksToSkip_ != 0) {
      --s.ticksToSkip_;
      continue;
    }
    s.ticksToSkip_ = s.period_ - 1;
    const bool checked = s.minSuccessPercent_ > 0;
    // A tick still queued means the reader is behind: the old one is discarded and the newer takes
    // its place.
    if (s.queue_.TryRecv().has_value()) {
      ++s.dropped_;
      ++dropped_;
      // A run of losses is recorded as one failure, until a tick finds the queue empty again.
      if (checked && !s.lastTickLost_) {
        s.lastTickLost_ = true;
        const bool judged = s.outcomes_ >= kMaxOutcomes;
        s.recordOutcomeLocked(false);
        // With 70 percent required, 22 successes of 32 give 68 and close the queue, while 23 give
        // 71 and keep it open.
        if (judged && std::popcount(s.successHistory_) * 100 / kHistoryBits < s.minSuccessPercent_) {
          s.nukedByDropRate_ = true;
          s.closeLocked();
          continue;
        }
      }
    } else if (checked) {
      s.lastTickLost_ = false;
      s.recordOutcomeLocked(true);
    }
    s.queue_.TrySend(t);
  }
}

}  // namespace polytick
