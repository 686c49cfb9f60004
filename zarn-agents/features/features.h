// Feature states: named features of the agent, each in one of nine states with a severity,
// published to the service whenever a state changes.
//
//   std::shared_ptr<features::Feature> samples = features::Register("Query Samples", "...");
//   samples->SetState(features::ServiceState::kInitializing);
//   samples->MirrorCheckin(*checkins.StartWithTimeout("sendQuerySamplesToAPI", 0s));
//   robustly::Go("FeatureSendLoop", robustly::OnFault::kRestart, [&] {
//     features::SendLoop(kProgramName, hostId, features::PublishWith(agents), sub->C());
//   });
//
// The process has one registry (Default()), which the start-up uses; tests make their own
// Registry on a FakeClock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-agents/checkin/checkin.h"
#include "zarn-api-client/records_agents.h"
#include "zarn-api-client/services.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/ts/ts.h"

namespace features {

// ServiceState is a feature's state. Other values are invalid; their text is "?".
enum class ServiceState : uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};

// ServiceStateSeverity is how bad a state is; kDefault stands for the state's own severity.
enum class ServiceStateSeverity : uint8_t { kDefault = 0, kInfo = 1, kWarn = 2, kError = 3 };

// StateText: "Uninitialized" ... "Failed", "?" for other values.
std::string_view StateText(ServiceState state);
// SeverityText: "info", "warn", "error", "?" for other values (kDefault included).
std::string_view SeverityText(ServiceStateSeverity severity);
// DefaultSeverity: warn for SetupRequired and TemporaryFailure, error for Failed, else info.
ServiceStateSeverity DefaultSeverity(ServiceState state);

// Publishing timing: first look after start, period, retry after a failed publication, and the
// time changes may settle after a quiet period.
inline constexpr ts::Ts kStartDelay = 15;
inline constexpr ts::Ts kPeriod = 15;
inline constexpr ts::Ts kRetryDelay = 37;
inline constexpr ts::Ts kSettleDelay = 3;

// PublishFunc publishes the whole feature list of `agent` on `host`. Must be thread-safe.
using PublishFunc =
    std::function<base::Status(uint64_t host, const std::string& agent, const std::vector<api::AgentFeature>& list)>;

// PublishWith publishes through the service's agents operations. REQUIRES: agents outlives
// every use of the result.
PublishFunc PublishWith(api::AgentsService& agents);

class Registry;

// Feature is one registered feature. Every operation runs under its registry's mutex.
// An invalid state or severity and a blank attribute key are programming errors that throw
// std::invalid_argument ("invalid state", "blank attributes not allowed").
class Feature : public std::enable_shared_from_this<Feature> {
 public:
  // Current is what a feature shows now.
  struct Current {
    ServiceState state;
    ServiceStateSeverity severity;
    std::string extra;
    ts::Ts stateStartingTs;  // when the state began
    ts::Ts stateLastTs;      // last report
    uint64_t totalReports;

    friend bool operator==(const Current&, const Current&) = default;
  };

  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  const std::string& Name() const { return name_; }

  void SetState(ServiceState state);
  // SetStateExtra reports a state. Ok is replaced by the ok-override when one is set; a default
  // severity becomes the state's own. Only a change of state or severity is stored (Ok with an
  // empty extra), with a new start time; the extra text alone does not count as a change.
  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra);
  // SetStateIf reports only when the current state is `expected`, SetStateIfNot only when it
  // is not `unexpected`.
  void SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity, std::string_view extra);
  void SetStateIfNot(ServiceState unexpected, ServiceState state, ServiceStateSeverity severity,
                     std::string_view extra);
  // OverrideOkState makes later reports of Ok show this state instead; Uninitialized removes
  // the override. The current state is not touched.
  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra);
  void SetAttribute(std::string_view key, std::string_view value);

  // MirrorCheckin makes every status stored for the task of `state` report a feature state
  // ("OK" Ok, "Started" Initializing, "Timeout" TemporaryFailure "timeout", ...). It replaces
  // the state's subscriber, which keeps this feature alive.
  void MirrorCheckin(checkin::State& state);

  Current Get() const;

 private:
  friend class Registry;
  friend class Sender;

  struct Reported {
    ServiceState state = ServiceState::kUninitialized;
    ServiceStateSeverity severity = ServiceStateSeverity::kInfo;
    std::string extra;
  };

  Feature(Registry& registry, std::string name, std::string description, ts::Ts now);

  void setStateLocked(ServiceState state, ServiceStateSeverity severity,
                      std::string_view extra);  // REQUIRES: registry_.mu_
  api::AgentFeature recordLocked() const;       // REQUIRES: registry_.mu_
  void mirror(const std::string& stored);

  // Constant after construction.
  Registry& registry_;
  const std::string name_;
  const std::string description_;

  // State below is protected by registry_.mu_.
  Reported current_;
  Reported okOverride_;  // state kUninitialized: none
  std::optional<std::map<std::string, std::string>> attributes_;
  ts::Ts stateStartingTs_;
  ts::Ts stateLastTs_;
  uint64_t totalReports_ = 0;
};

// Registry holds the features by name and the flag that one changed. Thread-safe.
class Registry {
 public:
  // REQUIRES: clock outlives the registry.
  explicit Registry(task::Clock& clock = task::RealClock());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Register adds a feature in state Uninitialized (severity info), replacing one of the same
  // name.
  std::shared_ptr<Feature> Register(std::string name, std::string description);

  // SendLoop publishes the features through `publish` after every change, until `ticks` closes.
  void SendLoop(std::string agentName, uint64_t hostId, PublishFunc publish, task::Chan<task::TimePoint>& ticks);

 private:
  friend class Feature;
  friend class Sender;

  ts::Ts now() const;

  // Constant after construction.
  task::Clock& clock_;

  // State below is protected by mu_.
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Feature>> features_ GUARDED_BY(mu_);
  bool changed_ GUARDED_BY(mu_) = false;
};

// Sender decides on each tick whether to publish: not before the start delay, only after a
// change, and after a quiet period only once changes have settled for kSettleDelay seconds, so
// changes close together go out in one request. Thread-compatible: one task owns it.
class Sender {
 public:
  // The first look is kStartDelay seconds after now.
  Sender(Registry& registry, std::string agentName, uint64_t hostId, PublishFunc publish);

  // OnTick runs the publishing step for the tick at second t.
  void OnTick(ts::Ts t);

 private:
  // Constant after construction.
  Registry& registry_;
  const std::string agentName_;
  const uint64_t hostId_;
  const PublishFunc publish_;

  ts::Ts next_;
  bool armed_ = false;
  std::map<std::string, api::AgentFeature> published_;  // by name
};

// FormatGoSyntax writes features as a literal list, e.g.
// []api.AgentFeature{api.AgentFeature{Name:"x", ..., Attributes:map[string]string(nil), Ts:0x5}}.
std::string FormatGoSyntax(const std::vector<api::AgentFeature>& list);

// Default is the process's registry. The start-up alone calls it and the functions below, which
// use it; code inside tasks and packages is handed the features it reports on.
Registry& Default();

std::shared_ptr<Feature> Register(std::string name, std::string description);
void SendLoop(std::string agentName, uint64_t hostId, PublishFunc publish, task::Chan<task::TimePoint>& ticks);

}  // namespace features
