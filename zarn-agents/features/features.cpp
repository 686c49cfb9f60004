/*
 * Keeps the state of the agent's features and publishes them to the service. Reports, made
 * directly or mirrored from a check-in state, change a feature under the registry's one mutex and
 * raise its changed flag. On its ticks a Sender looks at that flag, lets a burst of changes
 * settle, copies all features under the lock and publishes the list after releasing it. A failed
 * publish raises the flag again, so the list is retried. Features refer to their registry, which
 * must therefore outlive them.
 */
#include "zarn-agents/features/features.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "zarn-core/base/gotext.h"
#include "zarn-log/log.h"

namespace features {
namespace {

// The range starts at kUnsupported, whereas OverrideOkState also takes kUninitialized, its value
// for no override.
bool settable(ServiceState state) { return state >= ServiceState::kUnsupported && state <= ServiceState::kFailed; }

// kDefault has to pass: SetState hands it in, and setStateLocked replaces it afterwards.
bool validSeverity(ServiceStateSeverity severity) { return severity <= ServiceStateSeverity::kError; }

struct Mirrored {
  ServiceState state;
  std::string_view extra;
};

// mirrored is the feature state a stored check-in status shows as; none for unknown statuses.
std::optional<Mirrored> mirrored(std::string_view stored) {
  using S = ServiceState;
  // Severity is not chosen here: mirror passes kDefault, so a stored kWarn and a stored kError
  // both end up as kTemporaryFailure with severity warn.
  if (stored == checkin::kOK) return Mirrored{S::kOk, ""};
  if (stored == checkin::kWarn || stored == checkin::kError) return Mirrored{S::kTemporaryFailure, ""};
  if (stored == checkin::kExited || stored == checkin::kExitedWarn) return Mirrored{S::kFailed, ""};
  if (stored == checkin::kStarted) return Mirrored{S::kInitializing, ""};
  if (stored == checkin::kTimeout) return Mirrored{S::kTemporaryFailure, "timeout"};
  if (stored == checkin::kExitedOK) return Mirrored{S::kCancelled, ""};
  if (stored == checkin::kUnfinished) return Mirrored{S::kTemporaryFailure, "incorrect or missing db credentials"};
  return std::nullopt;
}

// samePublished tells whether two records show the same state to the service.
bool samePublished(const api::AgentFeature& a, const api::AgentFeature& b) {
  // Ts is left out on purpose of the comparison: a repeated report moves it, and that alone is no
  // reason to publish.
  return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra && a.Attributes == b.Attributes;
}

}  // namespace

PublishFunc PublishWith(api::AgentsService& agents) {
  // Only a reference is captured, so `agents` must outlive the returned function.
  return [&agents](uint64_t host, const std::string& agent, const std::vector<api::AgentFeature>& list) {
    return agents.PublishFeatures(host, agent, list).status;
  };
}

std::string_view StateText(ServiceState state) {
  switch (state) {
    case ServiceState::kUninitialized:
      return "Uninitialized";
    case ServiceState::kUnsupported:
      return "Unsupported";
    case ServiceState::kDisabled:
      return "Disabled";
    case ServiceState::kInitializing:
      return "Initializing";
    case ServiceState::kCancelled:
      return "Cancelled";
    case ServiceState::kOk:
      return "Ok";
    case ServiceState::kSetupRequired:
      return "SetupRequired";
    case ServiceState::kTemporaryFailure:
      return "TemporaryFailure";
    case ServiceState::kFailed:
      return "Failed";
  }
  // Reached only by a value outside the enumerators. Without a default case, the compiler can warn
  // when a new state is not handled above.
  return "?";
}

std::string_view SeverityText(ServiceStateSeverity severity) {
  switch (severity) {
    case ServiceStateSeverity::kInfo:
      return "info";
    case ServiceStateSeverity::kWarn:
      return "warn";
    case ServiceStateSeverity::kError:
      return "error";
    // setStateLocked resolves kDefault before it stores a severity, so a state that has been
    // reported does not show "?" for it.
    case ServiceStateSeverity::kDefault:
      break;
  }
  return "?";
}

ServiceStateSeverity DefaultSeverity(ServiceState state) {
  switch (state) {
    case ServiceState::kSetupRequired:
    case ServiceState::kTemporaryFailure:
      return ServiceStateSeverity::kWarn;
    case ServiceState::kFailed:
      return ServiceStateSeverity::kError;
    default:
      return ServiceStateSeverity::kInfo;
  }
}

// Feature

Feature::Feature(Registry& registry, std::string name, std::string description, ts::Ts now)
    : registry_(registry),
      name_(std::move(name)),
      description_(std::move(description)),
      stateStartingTs_(now),
      stateLastTs_(now) {}

void Feature::SetState(ServiceState state) { SetStateExtra(state, ServiceStateSeverity::kDefault, ""); }

// An empty `extra` is fine, and kDefault picks the severity that belongs to the final state.
// Throws std::invalid_argument on a state or severity out of range.
void Feature::SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) {
  base::MutexLock lock(registry_.mu_);
  setStateLocked(state, severity, extra);
}

void Feature::SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity,
                         std::string_view extra) {
  base::MutexLock lock(registry_.mu_);
  // Test and change happen under one lock, so no other report can come between. The test sees the
  // state after any override: if kOk is overridden by kSetupRequired, expecting kOk does not
  // match. Without a match nothing changes, not even the time or the count.
  if (current_.state == expected) setStateLocked(state, severity, extra);
}

void Feature::SetStateIfNot(ServiceState unexpected, ServiceState state, ServiceStateSeverity severity,
                            std::string_view extra) {
  base::MutexLock lock(registry_.mu_);
  if (current_.state != unexpected) setStateLocked(state, severity, extra);
}

void Feature::setStateLocked(ServiceState state, ServiceStateSeverity severity, std::string_view extra)
    REQUIRES(registry_.mu_) {
  // Checked before anything is touched, so a throw leaves the feature as it was.
  if (!settable(state) || !validSeverity(severity)) throw std::invalid_argument("invalid state");
  // An override takes over state, severity and extra together; those passed with the kOk report
  // are dropped.
  if (state == ServiceState::kOk && okOverride_.state != ServiceState::kUninitialized) {
    state = okOverride_.state;
    severity = okOverride_.severity;
    extra = okOverride_.extra;
  }
  // This must follow the override, whose own severity may be kDefault as well.
  if (severity == ServiceStateSeverity::kDefault) severity = DefaultSeverity(state);
  const ts::Ts now = registry_.now();
  // Only a new state or severity restarts stateStartingTs_ and wakes the Sender; a repeated report
  // moves stateLastTs_ and the count.
  if (state != current_.state || severity != current_.severity) {
    registry_.changed_ = true;
    current_ = {state, severity, state == ServiceState::kOk ? std::string() : std::string(extra)};
    stateStartingTs_ = now;
  }
  stateLastTs_ = now;
  ++totalReports_;
}

// Takes effect with the next kOk report; a feature already at kOk stays so until then. Passing
// kUninitialized removes the override.
void Feature::OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra) {
  if (state < ServiceState::kUninitialized || state > ServiceState::kFailed || !validSeverity(severity)) {
    throw std::invalid_argument("invalid state");
  }
  base::MutexLock lock(registry_.mu_);
  okOverride_ = {state, severity, std::string(extra)};
}

void Feature::SetAttribute(std::string_view key, std::string_view value) {
  if (key.empty()) throw std::invalid_argument("blank attributes not allowed");
  base::MutexLock lock(registry_.mu_);
  if (!attributes_) attributes_.emplace();
  auto [it, added] = attributes_->try_emplace(std::string(key), value);
  // Setting the same value again is no change and leaves the time alone. A new key counts as a
  // change even when its value is empty.
  if (!added && it->second == value) return;
  it->second = std::string(value);
  stateLastTs_ = registry_.now();
  registry_.changed_ = true;
}

void Feature::MirrorCheckin(checkin::State& state) {
  // The callback owns a share of the feature, which thus lives at least as long as the
  // subscription. shared_from_this needs a feature held by a shared_ptr, as Register makes it.
  state.Subscribe([self = shared_from_this()](const std::string& stored) { self->mirror(stored); });
}

void Feature::mirror(const std::string& stored) {
  const std::optional<Mirrored> m = mirrored(stored);
  // An unknown status is logged and the feature keeps its last state.
  if (!m) {
    logging::Warnln("MirrorCheckin: unknown checkin state", stored);
    return;
  }
  SetStateExtra(m->state, ServiceStateSeverity::kDefault, m->extra);
}

// Reads all fields under one lock, so state, times and count belong together.
Feature::Current Feature::Get() const {
  base::MutexLock lock(registry_.mu_);
  return {current_.state, current_.severity, current_.extra, stateStartingTs_, stateLastTs_, totalReports_};
}

// The caller holds the registry's mutex. Ts is the time of the last report or attribute change,
// not the start of the state.
api::AgentFeature Feature::recordLocked() const {
  return {.Name = name_,
          .Description = description_,
          .State = std::string(StateText(current_.state)),
          .Severity = std::string(SeverityText(current_.severity)),
          .StateExtra = current_.extra,
          .Attributes = attributes_.value_or(std::map<std::string, std::string>{}),
          .Ts = stateLastTs_};
}

// Registry

Registry::Registry(task::Clock& clock) : clock_(clock) {}

ts::Ts Registry::now() const {
  // Whole seconds since the clock's epoch, with the fraction cut off.
  return static_cast<ts::Ts>(std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
}

std::shared_ptr<Feature> Registry::Register(std::string name, std::string description) {
  // The constructor is private to Registry, so make_shared cannot reach it.
  std::shared_ptr<Feature> feature(new Feature(*this, name, std::move(description), now()));
  base::MutexLock lock(mu_);
  // Registering a name again replaces its feature in the list. Holders of the earlier one can
  // still report to it, but it is no longer published.
  features_.insert_or_assign(std::move(name), feature);
  changed_ = true;
  return feature;
}

void Registry::SendLoop(std::string agentName, uint64_t hostId, PublishFunc publish,
                        task::Chan<task::TimePoint>& ticks) {
  Sender sender(*this, std::move(agentName), hostId, std::move(publish));
  // Ends when `ticks` closes, without a last publish. Time comes from the ticks, while the
  // Sender's first deadline comes from the registry's clock, so both must count from the same
  // epoch.
  while (std::optional<task::TimePoint> tick = ticks.Recv()) {
    sender.OnTick(
        static_cast<ts::Ts>(std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count()));
  }
}

// Sender

Sender::Sender(Registry& registry, std::string agentName, uint64_t hostId, PublishFunc publish)
    : registry_(registry),
      agentName_(std::move(agentName)),
      hostId_(hostId),
      publish_(std::move(publish)),
      next_(registry.now() + kStartDelay) {}

void Sender::OnTick(ts::Ts t) {
  if (t < next_) return;
  std::vector<api::AgentFeature> list;
  std::vector<api::AgentFeature> changed;
  {
    base::MutexLock lock(registry_.mu_);
    // Nothing to send: arm the settle delay for the next change. next_ stays in the past, so each
    // later tick looks again.
    if (!registry_.changed_) {
      armed_ = true;
      return;
    }
    // The first change after a quiet spell is held back to gather those that follow. Seen at t =
    // 100, it moves next_ to 100 + kSettleDelay, and the first tick from then on sends. Changes
    // still waiting when kPeriod ends go out without this delay, as armed_ is false then.
    if (armed_) {
      next_ = t + kSettleDelay;
      armed_ = false;
      return;
    }
    // Cleared under the same lock that covers the copying, so a change made during the publish
    // raises it again and is not lost.
    registry_.changed_ = false;
    list.reserve(registry_.features_.size());
    for (const auto& [name, feature] : registry_.features_) {
      list.push_back(feature->recordLocked());
      auto last = published_.find(name);
      if (last == published_.end() || !samePublished(last->second, list.back())) changed.push_back(list.back());
    }
  }
  // The flag can be up with nothing new to show, as when a feature went from kOk to kFailed and
  // back between two sends.
  if (changed.empty()) {
    next_ = t + kPeriod;
    return;
  }
  // This choice affects only the log; the publish below sends the whole list either way.
  if (changed.size() == list.size()) {
    logging::Printf("features.SendLoop: {}", FormatGoSyntax(list));
  } else {
    logging::Printf("features.SendLoop changed: {}", FormatGoSyntax(changed));
  }
  // Called without the lock, so features can go on reporting while the service answers.
  if (base::Status published = publish_(hostId_, agentName_, list); !published) {
    logging::Warnln("SendLoop error:", published.error().Message());
    base::MutexLock lock(registry_.mu_);
    // published_ stays as it was, so the retry is still compared with the last list the service
    // took.
    registry_.changed_ = true;
    next_ = t + kRetryDelay;
    return;
  }
  published_.clear();
  for (api::AgentFeature& f : list) published_.emplace(f.Name, std::move(f));
  next_ = t + kPeriod;
}

// Writes the list the way Go prints a value in source syntax, with quoted strings. An empty list
// gives "[]api.AgentFeature{}".
std::string FormatGoSyntax(const std::vector<api::AgentFeature>& list) {
  std::string out = "[]api.AgentFeature{";
  for (size_t i = 0; i < list.size(); ++i) {
    const api::AgentFeature& f = list[i];
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out),
                   "api.AgentFeature{{Name:{}, Description:{}, State:{}, Severity:{}, StateExtra:{}, Attributes:",
                   base::Quote(f.Name), base::Quote(f.Description), base::Quote(f.State), base::Quote(f.Severity),
                   base::Quote(f.StateExtra));
    // An empty map is shown as Go's nil map; whether attributes were ever set makes no difference.
    if (f.Attributes.empty()) {
      out += "map[string]string(nil)";
    } else {
      out += "map[string]string{";
      bool first = true;
      for (const auto& [key, value] : f.Attributes) {
        if (!first) out += ", ";
        first = false;
        out += base::Quote(key) + ":" + base::Quote(value);
      }
      out += "}";
    }
    // The time is in hexadecimal with its prefix: 255 becomes 0xff.
    fmt::format_to(std::back_inserter(out), ", Ts:{:#x}}}", f.Ts);
  }
  return out + "}";
}

// The process's registry and its functions.

Registry& Default() {
  // Never destroyed: tasks may report while the process exits.
  static Registry* const registry = new Registry();
  return *registry;
}

std::shared_ptr<Feature> Register(std::string name, std::string description) {
  return Default().Register(std::move(name), std::move(description));
}

void SendLoop(std::string agentName, uint64_t hostId, PublishFunc publish, task::Chan<task::TimePoint>& ticks) {
  Default().SendLoop(std::move(agentName), hostId, std::move(publish), ticks);
}

}  // namespace features
