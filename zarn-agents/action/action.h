// Action timers: watch one database action (usually one query) and raise an event when it runs
// longer than expected or never seems to finish.
//
//   action::Actions actions(apiEvents, hostId);           // once, at start-up, handed to the tasks
//   ...
//   auto timer = actions.Start("SHOW SLAVE STATUS", 4s, 0s);
//   auto rows = db.Query(...);
//   timer->Done();   // an event if it took over 4 s, or if it was reported stale at 60 s
//
// Events go straight to the service through an api::EventCreator, not through the agent's
// event queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ewma/ewma.h"
#include "zarn-api-client/event.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/task.h"
#include "zarn-log/log.h"

namespace action {

using task::Duration;
using task::TimePoint;

// MessageMaker builds an event message from the action type and a duration.
using MessageMaker = std::function<std::string(std::string_view actionType, Duration d)>;

// TimerOptions hold what a timer reports and when. The defaults are the agent's.
struct TimerOptions {
  Duration MaxExpected{};                     // a run longer than this is reported at Done; 0: never
  std::string LevelDone = "warn";             // level of that report
  MessageMaker MsgDone{};                     // empty: "Action \"<type>\" completed after <d>"
  std::string EvtTypeDone = "Stale Action";   // event type of both reports
  Duration Stale = std::chrono::seconds(60);  // a run still going after this is reported; 0: never
  std::string LevelStale = "warn";            // level of the stale report
  MessageMaker MsgStale{};                    // empty: "Action \"<type>\" stale after <d>"
  bool LogCompletion = false;                 // log every completion at DEBUG
  api::EventCreator* Client = nullptr;        // receiver of the events; null: see NewEWMATimer
  task::Clock* Clock = &task::RealClock();    // must outlive the timer
};

// LevelOf maps a level word to a log level: "crit" ERROR, "warn" WARN, "info" INFO, anything
// else DEBUG.
logging::LogLevel LevelOf(std::string_view level);

// Timer watches one action from its creation to Done. Thread contract: one owner task calls
// its operations; its stale watcher runs beside it. Destroying a timer that is not done stops
// the watcher without reporting anything.
class Timer {
 public:
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Done completes the action and returns its duration, reporting it when it exceeded its
  // limit. Later calls return the same duration and do nothing else.
  Duration Done();

  // Exceeded tells whether Done found the action over its limit or reported stale.
  bool Exceeded() const;
  TimePoint StartTs() const { return start_; }
  // FinishTs is the completion time; the epoch before Done.
  TimePoint FinishTs() const;

 private:
  friend std::unique_ptr<Timer> NewEWMATimer(api::EventCreator*, uint64_t, std::string, TimerOptions,
                                             ewma::MovingAverage*);

  Timer(api::EventCreator* client, uint64_t hostId, std::string actionType, TimerOptions options,
        ewma::MovingAverage* average);

  void watchStale();
  void send(const std::string& level, const std::string& message) const;

  // Constant after construction.
  api::EventCreator* const client_;  // null: the events are dropped
  const uint64_t hostId_;
  const std::string actionType_;
  const TimerOptions options_;
  ewma::MovingAverage* const average_;  // optional; owned by the caller
  const TimePoint start_;
  task::Notice cancel_;  // closed by Done or destruction: the watcher leaves

  // State below is protected by mu_; the watcher and the owner meet here.
  mutable base::Mutex mu_;
  bool done_ GUARDED_BY(mu_) = false;
  bool staleFired_ GUARDED_BY(mu_) = false;
  bool exceeded_ GUARDED_BY(mu_) = false;
  TimePoint finish_ GUARDED_BY(mu_){};
  Duration duration_ GUARDED_BY(mu_){};

  // Last member: destroyed first, so the watcher ends while the state it uses lives.
  std::optional<task::Task> watcher_;
};

// NewEWMATimer starts a timer for `actionType` now. Events go to `client`, else to
// options.Client, else nowhere. With an `average` the duration is added to it at Done, and the
// average, not the single duration, is judged and reported. REQUIRES: `client` and `average`
// outlive the timer.
std::unique_ptr<Timer> NewEWMATimer(api::EventCreator* client, uint64_t hostId, std::string actionType,
                                    TimerOptions options, ewma::MovingAverage* average = nullptr);

// Actions starts timers with the agent's defaults for one event creator and host ID. The start-up
// makes the process's and hands a copy to every task that times its statements; a default one
// drops the events and uses the system clock. A small value, constant once made.
class Actions {
 public:
  Actions() = default;
  // REQUIRES: `client` and `clock` outlive every copy and its timers.
  Actions(api::EventCreator& client, uint64_t hostId, task::Clock& clock = task::RealClock())
      : client_(&client), hostId_(hostId), clock_(&clock) {}

  // Start starts a timer for `actionType` now; maxExpected and stale replace the defaults only
  // when above 0.
  std::unique_ptr<Timer> Start(std::string actionType, Duration maxExpected, Duration stale) const;

 private:
  api::EventCreator* client_ = nullptr;
  uint64_t hostId_ = 0;
  task::Clock* clock_ = &task::RealClock();
};

}  // namespace action
