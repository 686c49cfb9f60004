/*
 * Keeps the last status of each task in a table, posts that table to the service and marks tasks
 * that fall silent. A task reports through its State, whose setters all pass through setState into
 * Registry::Update; Send copies the table with Record and posts it. States with a time limit are
 * also looked at by one watchdog task, which stores "Timeout" through the same Update. Locks are
 * taken in the order watchMu_, a state's mutex, the registry's mu_, and new code must keep to it.
 */
#include "zarn-agents/checkin/checkin.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "robustly/robustly.h"
#include "zarn-core/base/md5.h"
#include "zarn-core/task/select.h"
#include "zarn-core/uuid/uuid.h"
#include "zarn-log/log.h"

namespace checkin {
namespace {

ts::Ts toTs(TimePoint t) {
  return static_cast<ts::Ts>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// sha is the text after the last blank of a build version such as "1.2.3 abc123", when that
// blank is not its first character.
std::string sha(std::string_view buildVersion) {
  const size_t blank = buildVersion.rfind(' ');
  if (blank == std::string_view::npos || blank == 0) return {};
  // With a trailing blank the start equals the length, for which substr gives an empty text and
  // does not throw.
  return std::string(buildVersion.substr(blank + 1));
}

}  // namespace

CheckInFunc PostWith(api::AgentsService& agents) {
  return [&agents](uint64_t host, const std::string& agent, const api::AgentStatus& status) {
    return agents.CheckIn(host, agent, status);
  };
}

std::string_view StoredStatus(std::string_view previous, std::string_view status) {
  if (status != kExited) return status;
  // The exited forms map to themselves, so a second "Exited" from Update keeps the first outcome.
  // After "Error", "Unfinished" or "Timeout" the result is plain "Exited".
  if (previous.empty() || previous == kOK || previous == kStarted || previous == kExitedOK) return kExitedOK;
  if (previous == kWarn || previous == kExitedWarn) return kExitedWarn;
  return kExited;
}

uint32_t CheckinSeed(std::string_view apiToken, uint64_t hostId) {
  const base::Md5Digest d = base::Md5(fmt::format("{}:{}", apiToken, hostId));
  // Each byte is widened before the shift; otherwise it would be promoted to int, and a byte of
  // 128 or more shifted by 24 would not fit.
  return uint32_t{d[4]} << 24 | uint32_t{d[5]} << 16 | uint32_t{d[6]} << 8 | uint32_t{d[7]};
}

// After a check-in at second 125 the minute starts at 180, and the seed picks the second within
// it.
ts::Ts NextCheckin(ts::Ts now, uint32_t seed) { return ts::RandomlyWithinNext(ts::Ceil(now, 60), 60, seed); }

// State

State::State(Registry& registry, std::string name, Duration limit)
    : registry_(registry), name_(std::move(name)), limit_(limit) {}

void State::Ok() { setState(kOK, ""); }
void State::Warn(std::string_view text) { setState(kWarn, text); }
void State::Error(std::string_view text) { setState(kError, text); }
void State::Unfinished(std::string_view text) { setState(kUnfinished, text); }
void State::CondOk(bool ok) { setState(ok ? kOK : kError, ""); }
void State::Exit() { setState(kExited, ""); }

std::string State::Get() const { return registry_.Status(name_); }

void State::Subscribe(Subscriber subscriber) {
  base::MutexLock lock(mu_);
  subscriber_ = std::move(subscriber);
}

// The mutex stays held through the update and the subscriber call, so the subscriber hears
// statuses in the order they were stored. The exited check comes first, so a late report cannot
// overwrite the final status.
void State::setState(std::string_view status, std::string_view event) {
  base::MutexLock lock(mu_);
  if (exited_) throw std::logic_error(fmt::format("checkin {} for exited {}", status, name_));
  const std::string stored = registry_.Update(name_, status, event);
  // Any report restarts the silence period and lets a later one store "Timeout" again.
  if (limit_ > Duration::zero()) {
    lastTs_ = registry_.clock_.Now();
    timedOut_ = false;
  }
  if (status == kExited) exited_ = true;
  if (subscriber_) subscriber_(stored);
}

// With a limit of 30 s and a last report at 100, a look at 110 returns 130. If nothing has come by
// 130, "Timeout" is stored and the next look is at 160. A report at 140 makes that look return
// 170.
std::optional<TimePoint> State::watch(TimePoint now) {
  base::MutexLock lock(mu_);
  if (exited_) return std::nullopt;
  if (now - lastTs_ < limit_) return lastTs_ + limit_;
  // Stored once per silence, so the subscriber is not told again at every look.
  if (!timedOut_) {
    timedOut_ = true;
    const std::string stored = registry_.Update(name_, kTimeout, "");
    if (subscriber_) subscriber_(stored);
  }
  // A new report does not reset this time, so a task that keeps recovering and stalling is held to
  // the same interval. With a 30 s limit, looks at 130, 160 and 190 warn at 130 and 190.
  if (!lastTimeoutWarning_ || now - *lastTimeoutWarning_ >= kTimeoutWarningInterval) {
    lastTimeoutWarning_ = now;
    logging::Warnln("checkin timeout for", name_);
  }
  return now + limit_;
}

// The body must not call Exit itself, since the Exit here would then throw std::logic_error.
void Run(State& state, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // Reported before Exit, so that the stored status becomes "Exited" and not "ExitedOK".
    state.Error(robustly::DescribeFault(std::current_exception()));
    state.Exit();
    throw;
  }
  state.Exit();
}

// Registry

Registry::Registry(task::Clock& clock) : clock_(clock) {}

Registry::~Registry() {
  // The notice has to come first: the watchdog's loop ends only on it, and resetting the task
  // waits for that loop.
  stop_.Close();
  watchdog_.reset();
}

void Registry::Setup(std::string agentName, std::string version, std::string_view buildVersion, CheckInFunc checkIn) {
  const ts::Ts now = toTs(clock_.Now());
  base::MutexLock lock(mu_);
  agentName_ = std::move(agentName);
  agent_.Pid = ::getpid();
  agent_.Version = std::move(version);
  agent_.Sha = sha(buildVersion);
  agent_.Started = now;
  agent_.Ts = now;
  checkIn_ = std::move(checkIn);
}

std::string Registry::Update(std::string_view task, std::string_view status, std::string_view event) {
  const ts::Ts now = toTs(clock_.Now());
  base::MutexLock lock(mu_);
  // A new task gets an entry with an empty status, so "Exited" as its first report is stored as
  // "ExitedOK".
  api::AgentTaskStatus& entry = tasks_[std::string(task)];
  entry.Name = std::string(task);
  entry.Status = std::string(StoredStatus(entry.Status, status));
  // The text lasts only until the next report; Exit, for one, replaces it with an empty one.
  entry.Event = std::string(event);
  entry.Ts = now;
  return entry.Status;
}

std::string Registry::Status(std::string_view task) const {
  base::MutexLock lock(mu_);
  auto it = tasks_.find(std::string(task));
  return it == tasks_.end() ? std::string() : it->second.Status;
}

std::shared_ptr<State> Registry::StartWithTimeout(std::string name, Duration limit) {
  logging::Debugln("checkin start for", name);
  // The constructor is private to Registry, so make_shared cannot reach it.
  std::shared_ptr<State> state(new State(*this, std::move(name), limit));
  Update(state->Name(), kStarted, "");
  if (limit <= Duration::zero()) return state;
  const TimePoint now = clock_.Now();
  {
    base::MutexLock stateLock(state->mu_);
    // Set before the state joins watched_; with the default time the watchdog's first look would
    // count the task as long silent.
    state->lastTs_ = now;
  }
  base::MutexLock lock(watchMu_);
  // Only a weak reference is kept, so the task's own pointer decides how long the state lives.
  watched_.push_back({state, now + limit});
  if (!watchdogStarted_) {
    watchdogStarted_ = true;
    watchdog_.emplace(robustly::Go("checkinWatchdog", robustly::OnFault::kExit, [this] { watchdog(); }));
  } else {
    // The watchdog may be sleeping past the new state's first look. TrySend does not wait, and one
    // pending wake-up is enough for several new states because lookAtDue goes through the whole
    // list.
    wake_.TrySend(true);
  }
  return state;
}

std::optional<TimePoint> Registry::lookAtDue() {
  const TimePoint now = clock_.Now();
  std::optional<TimePoint> next;
  base::MutexLock lock(watchMu_);
  // The predicate does the looking as well as the erasing: due states are watched and rescheduled,
  // and the earliest look is gathered from the entries that stay.
  std::erase_if(watched_, [&](Watched& w) {
    if (w.nextLook <= now) {
      std::shared_ptr<State> state = w.state.lock();
      std::optional<TimePoint> look = state ? state->watch(now) : std::nullopt;
      if (!look) return true;  // exited, or dropped by its task
      w.nextLook = *look;
    }
    if (!next || w.nextLook < *next) next = w.nextLook;
    return false;
  });
  return next;
}

void Registry::watchdog() {
  for (;;) {
    const std::optional<TimePoint> next = lookAtDue();
    // The stop notice is at index 0 in both calls; any other index leads to a fresh pass. With
    // nothing left to watch there is no deadline, and the task sleeps until a new state or the
    // stop.
    const size_t fired =
        next ? task::Select(task::OnNotice(stop_), task::OnRecv(wake_), task::Until(clock_, *next)).index
             : task::Select(task::OnNotice(stop_), task::OnRecv(wake_)).index;
    if (fired == 0) return;
  }
}

api::AgentStatus Registry::Record() {
  const ts::Ts now = toTs(clock_.Now());
  base::MutexLock lock(mu_);
  agent_.Ts = now;
  api::AgentStatus record = agent_;
  // Set even when no task has reported, so the record then carries an empty list instead of none.
  record.Tasks.emplace();
  record.Tasks->reserve(tasks_.size());
  for (const auto& [name, entry] : tasks_) record.Tasks->push_back(entry);
  // The table is unordered, so sorting gives successive records the same task order.
  std::ranges::sort(*record.Tasks, {}, &api::AgentTaskStatus::Name);
  return record;
}

void Registry::Send(uint64_t hostId) {
  // Copied out so that mu_ is free during the post: tasks can go on reporting, and Record can take
  // the lock itself.
  CheckInFunc checkIn;
  std::string agentName;
  {
    base::MutexLock lock(mu_);
    checkIn = checkIn_;
    agentName = agentName_;
  }
  if (!checkIn) return;
  const api::Reply reply = checkIn(hostId, agentName, Record());
  if (!reply.status) {
    logging::Warnln("checkin failed:", reply.status.error().Message());
  } else if (reply.UnexpectedStatus()) {
    logging::Warnln("checkin failed with http status", reply.response->StatusCode(), reply.response->Status());
  } else {
    logging::Println("checkin OK");
  }
}

// Ticks only give the chance to send; the check-in goes out on the first one at or after `next`.
// If that is 200, a tick at 199 is skipped and one at 200 sends, after which the next falls in the
// minute from 240. A failed post is not repeated before then.
void Registry::SendLoop(std::string_view apiToken, uint64_t hostId, task::Chan<TimePoint>& ticks) {
  const uint32_t seed = CheckinSeed(apiToken, hostId);
  ts::Ts next = 0;
  while (std::optional<TimePoint> tick = ticks.Recv()) {
    if (next != 0 && toTs(*tick) < next) continue;
    Send(hostId);
    // Read from the clock again, not from the tick, so the time the post took is counted.
    next = NextCheckin(toTs(clock_.Now()), seed);
    logging::Debugf("\tCheckin done! Go again at {:%Y-%m-%d %H:%M:%S} +0000 UTC", ts::Time(next));
  }
}

// The process's registry and its functions.

Registry& Default() {
  // Never destroyed: tasks may check in while the process exits.
  static Registry* const registry = new Registry();
  return *registry;
}

void Setup(std::string agentName, std::string version, std::string_view buildVersion, CheckInFunc checkIn) {
  Default().Setup(std::move(agentName), std::move(version), buildVersion, std::move(checkIn));
}
std::string Update(std::string_view task, std::string_view status, std::string_view event) {
  return Default().Update(task, status, event);
}
std::shared_ptr<State> StartWithTimeout(std::string name, Duration limit) {
  return Default().StartWithTimeout(std::move(name), limit);
}
void Send(uint64_t hostId) { Default().Send(hostId); }
void SendLoop(std::string_view apiToken, uint64_t hostId, task::Chan<TimePoint>& ticks) {
  Default().SendLoop(apiToken, hostId, ticks);
}

// Events

namespace {

// agentEvent is an event of the agent's own life.
api::Event agentEvent(uint64_t hostId, ts::Ts now, std::string type, std::string message) {
  api::Event event;
  event.Start = now;
  // Drawn anew on each call, so two events with the same text stay distinct.
  event.UUID = uuid::Rand();
  event.Host = hostId;
  event.Type = std::move(type);
  event.Level = "info";
  event.Message = std::move(message);
  return event;
}

}  // namespace

base::Status SendStartupEvent(api::EventCreator& client, uint64_t hostId, std::string_view agentName,
                              std::string_view version, ts::Ts now) {
  api::Event event =
      agentEvent(hostId, now, "Agent Startup", fmt::format("{} starting version {}", agentName, version));
  base::Status sent = client.Create(event);
  if (sent) {
    logging::Println("sent agent startup event to API");
  } else {
    logging::Warnln("could not send agent startup event to API:", sent.error().Message());
  }
  // A failure is logged and returned, not retried; the caller decides whether to go on.
  return sent;
}

base::Status SendShutdownEvent(api::EventCreator& client, uint64_t hostId, std::string_view message, ts::Ts now) {
  // Logged before the post, so the attempt shows even if the call does not come back.
  logging::Println("sending shutdown event");
  api::Event event = agentEvent(hostId, now, "Agent Shutdown", std::string(message));
  base::Status sent = client.Create(event);
  if (!sent) logging::Warnln("could not send shutdown event:", sent.error().Message());
  return sent;
}

}  // namespace checkin
