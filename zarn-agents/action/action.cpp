/*
 * Times an action and reports it when it takes too long. A Timer notes its start on construction
 * and, given a stale limit, starts a watcher that reports once if the limit passes before Done.
 * Done fixes the duration, ends the watcher's wait, feeds the optional average and reports an
 * excess. mu_ guards the results and the flags by which Done and the watcher learn of each other;
 * logging and sending happen outside it.
 */
#include "zarn-agents/action/action.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "robustly/robustly.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/select.h"
#include "zarn-core/uuid/uuid.h"

namespace action {
namespace {

std::string Describe(const MessageMaker& maker, const char* fallback, std::string_view actionType, Duration d) {
  if (maker) return maker(actionType, d);
  return fmt::format(fmt::runtime(fallback), actionType, base::FormatDuration(d));
}

}  // namespace

logging::LogLevel LevelOf(std::string_view level) {
  if (level == "crit") return logging::kError;
  if (level == "warn") return logging::kWarn;
  if (level == "info") return logging::kInfo;
  return logging::kDebug;
}

// start_ reads options_.Clock, so options_ must be declared before start_. The watcher starts in
// the body, when the members it reads are set.
Timer::Timer(api::EventCreator* client, uint64_t hostId, std::string actionType, TimerOptions options,
             ewma::MovingAverage* average)
    : client_(client),
      hostId_(hostId),
      actionType_(std::move(actionType)),
      options_(std::move(options)),
      average_(average),
      start_(options_.Clock->Now()) {
  if (options_.Stale > Duration::zero())
    watcher_.emplace(robustly::Go("staleAction", robustly::OnFault::kExit, [this] { watchStale(); }));
}

// Ends the watcher's wait if Done was never called; no completion is reported then.
Timer::~Timer() { cancel_.Close(); }

void Timer::watchStale() {
  const TimePoint deadline = start_ + options_.Stale;
  // Index 0 is the cancel notice, given by Done or the destructor.
  if (task::Select(task::OnNotice(cancel_), task::Until(*options_.Clock, deadline)).index == 0) return;
  {
    base::MutexLock lock(mu_);
    if (done_) return;  // Done came at the same moment: it reports on its own
    // Set under the same lock as done_, so whichever of Done and the watcher comes second sees the
    // other.
    staleFired_ = true;
  }
  const std::string message =
      Describe(options_.MsgStale, "Action \"{}\" stale after {}", actionType_, options_.Clock->Now() - start_);
  logging::Writef(LevelOf(options_.LevelStale), "{}: {}", actionType_, message);
  send(options_.LevelStale, message);
}

Duration Timer::Done() {
  bool staleFired;
  Duration d;
  {
    base::MutexLock lock(mu_);
    // A repeated call returns the first duration and neither reports nor feeds the average again.
    if (done_) return duration_;
    done_ = true;
    finish_ = options_.Clock->Now();
    duration_ = d = finish_ - start_;
    staleFired = staleFired_;
  }
  cancel_.Close();

  Duration judged = d;
  if (average_ != nullptr) {
    average_->Add(static_cast<double>(std::chrono::nanoseconds(d).count()));
    judged = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(static_cast<int64_t>(average_->Value())));
  }
  // With an average, the limit applies to it and not to this run: a run of 3 s stays within a
  // limit of 1 s while the average is 0.8 s. A stale report makes the action exceeded in either
  // case.
  const bool exceeded = (options_.MaxExpected > Duration::zero() && judged > options_.MaxExpected) || staleFired;
  {
    base::MutexLock lock(mu_);
    exceeded_ = exceeded;
  }
  if (!exceeded && !options_.LogCompletion) return d;

  const std::string message = Describe(options_.MsgDone, "Action \"{}\" completed after {}", actionType_, judged);
  if (exceeded) {
    logging::Writef(LevelOf(options_.LevelDone), "{}: {}", options_.EvtTypeDone, message);
    send(options_.LevelDone, message);
  } else {
    logging::Writef(logging::kDebug, "{}: {}", options_.EvtTypeDone, message);
  }
  return d;
}

bool Timer::Exceeded() const {
  base::MutexLock lock(mu_);
  return exceeded_;
}

TimePoint Timer::FinishTs() const {
  base::MutexLock lock(mu_);
  return finish_;
}

void Timer::send(const std::string& level, const std::string& message) const {
  if (client_ == nullptr) return;
  api::Event event;
  event.Start = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(options_.Clock->Now().time_since_epoch()).count());
  event.UUID = uuid::Rand();
  event.Host = hostId_;
  event.Type = options_.EvtTypeDone;
  event.Level = level;
  event.Message = message;
  // A failed Create costs only a warning, so the timed action is not disturbed.
  if (auto status = client_->Create(event); !status) {
    logging::Warnf("failed to send '{}' event ({}): {}", event.Type, message, status.error().Message());
  }
}

std::unique_ptr<Timer> NewEWMATimer(api::EventCreator* client, uint64_t hostId, std::string actionType,
                                    TimerOptions options, ewma::MovingAverage* average) {
  // options.Client must be read before options is moved from below.
  if (client == nullptr) client = options.Client;
  return std::unique_ptr<Timer>(new Timer(client, hostId, std::move(actionType), std::move(options), average));
}

std::unique_ptr<Timer> Actions::Start(std::string actionType, Duration maxExpected, Duration stale) const {
  TimerOptions options{.Clock = clock_};
  // A limit of zero or less leaves the default of TimerOptions in place.
  if (maxExpected > Duration::zero()) options.MaxExpected = maxExpected;
  if (stale > Duration::zero()) options.Stale = stale;
  return NewEWMATimer(client_, hostId_, std::move(actionType), std::move(options));
}

}  // namespace action
