// Records about the agent itself: its check-in, its feature states, the agents of a host as the
// service lists them, remote commands, its effective configuration and health-check results.
// Wire conventions (omitted keys, decimal strings, Base64, null lists): records_codec.h.
// Lists and maps held in std::optional are written as null when absent and as []/{} when
// present but empty. from_json throws DecodeError; code outside this library uses Decode.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace api {

// AgentTaskStatus: the state of one supervised task in a check-in.
struct AgentTaskStatus {
  std::string Name{};    // "name"
  std::string Status{};  // "status"
  std::string Event{};   // "event"
  uint32_t Ts = 0;       // "ts"

  friend bool operator==(const AgentTaskStatus&, const AgentTaskStatus&) = default;
};

// AgentStatus: the body of a check-in.
struct AgentStatus {
  int64_t Pid = 0;                                      // "pid"
  std::string Version{};                                // "version"
  uint32_t Started = 0;                                 // "started": start time of the agent
  std::string Sha{};                                    // "sha": build identifier
  uint32_t Ts = 0;                                      // "ts": time of this check-in
  std::optional<std::vector<AgentTaskStatus>> Tasks{};  // "tasks"

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

// AgentFeature: one published feature state.
struct AgentFeature {
  std::string Name{};                               // "name"
  std::string Description{};                        // "description"
  std::string State{};                              // "state"
  std::string Severity{};                           // "severity"
  std::string StateExtra{};                         // "extra"
  std::map<std::string, std::string> Attributes{};  // "attributes", left out when empty
  uint32_t Ts = 0;                                  // "ts"

  friend bool operator==(const AgentFeature&, const AgentFeature&) = default;
};

// Agent: one agent of a host as the service lists it.
struct Agent {
  std::string Agent{};                          // "agent": the agent's name
  uint64_t OsHost = 0;                          // "osHost"
  uint64_t TargetHost = 0;                      // "targetHost"
  std::string Version{};                        // "version"
  std::string CurrentVersion{};                 // "currentVersion"
  std::string CDNPath{};                        // "cdnPath"
  std::string Checksum{};                       // "checksum"
  std::string ChecksumSha256{};                 // "checksumSha256"
  bool AutoUpgrade = false;                     // "autoUpgrade"
  bool IsSupervisor = false;                    // "isSupervisor"
  bool Running = false;                         // "running"
  bool Enabled = false;                         // "enabled"
  bool Active = false;                          // "active"
  bool NeedsRestart = false;                    // "needsRestart"
  int64_t CommandsPending = 0;                  // "commandsPending"
  std::string Status{};                         // "status"
  uint32_t LastSuccessTs = 0;                   // "lastSuccessTs"
  uint32_t LastErrorTs = 0;                     // "lastErrorTs"
  std::string LastErrorDesc{};                  // "lastErrorDesc"
  std::string LastErrorEvent{};                 // "lastErrorEvent"
  uint32_t LastSeen = 0;                        // "lastSeen"
  std::map<std::string, std::string> Config{};  // "config", left out when empty

  friend bool operator==(const struct Agent&, const struct Agent&) = default;
};

// AgentList: the service's answer to listing a host's agents.
struct AgentList {
  std::optional<std::vector<Agent>> Data{};  // "data"
  int64_t Expires = 0;                       // "expires", left out when 0

  friend bool operator==(const AgentList&, const AgentList&) = default;
};

// Command: a remote command for an agent and its outcome.
struct Command {
  uint64_t Id = 0;        // "id"
  std::string Command{};  // "command"
  std::string Result{};   // "result"

  friend bool operator==(const struct Command&, const struct Command&) = default;
};

// CommandList: the service's answer to listing an agent's commands.
struct CommandList {
  std::optional<std::vector<Command>> Data{};  // "data"

  friend bool operator==(const CommandList&, const CommandList&) = default;
};

// ConfigElem: one option of the agent's effective configuration.
struct ConfigElem {
  std::optional<std::string> Value{};  // "value": null when the option has no value
  std::string Source{};                // "source", left out when empty: where the value came from
  bool Sensitive = false;              // "sensitive", left out when false

  friend bool operator==(const ConfigElem&, const ConfigElem&) = default;
};

// ConfigData: the agent's effective configuration, keyed by option name.
struct ConfigData {
  std::optional<std::map<std::string, ConfigElem>> Elems{};  // "Elems"

  friend bool operator==(const ConfigData&, const ConfigData&) = default;
};

// Assert: the result of one health check of the agent.
struct Assert {
  uint64_t ID = 0;              // "id"
  uint64_t Host = 0;            // "host": host ID
  uint32_t AssertType = 0;      // "assertType"
  uint32_t CheckTs = 0;         // "checkTs": time of the check
  uint32_t LastSeen = 0;        // "lastSeen"
  bool Passed = false;          // "passed"
  uint8_t Suppressed = 0;       // "suppressed"
  uint32_t UserSuppressed = 0;  // "userSuppressed"
  std::string Condition{};      // "condition": the checked condition, e.g. "agent.db.connection"
  std::string Message{};        // "message"
  std::string Severity{};       // "severity", e.g. "warn"
  uint64_t ObjectsID = 0;       // "objectsID", left out when 0
  nlohmann::json Objects{};     // "objects", embedded as it is; left out when null

  friend bool operator==(const Assert&, const Assert&) = default;
};

void to_json(nlohmann::json& j, const AgentTaskStatus& v);
void from_json(const nlohmann::json& j, AgentTaskStatus& v);
void to_json(nlohmann::json& j, const AgentStatus& v);
void from_json(const nlohmann::json& j, AgentStatus& v);
void to_json(nlohmann::json& j, const AgentFeature& v);
void from_json(const nlohmann::json& j, AgentFeature& v);
void to_json(nlohmann::json& j, const Agent& v);
void from_json(const nlohmann::json& j, Agent& v);
void to_json(nlohmann::json& j, const AgentList& v);
void from_json(const nlohmann::json& j, AgentList& v);
void to_json(nlohmann::json& j, const Command& v);
void from_json(const nlohmann::json& j, Command& v);
void to_json(nlohmann::json& j, const CommandList& v);
void from_json(const nlohmann::json& j, CommandList& v);
void to_json(nlohmann::json& j, const ConfigElem& v);
void from_json(const nlohmann::json& j, ConfigElem& v);
void to_json(nlohmann::json& j, const ConfigData& v);
void from_json(const nlohmann::json& j, ConfigData& v);
void to_json(nlohmann::json& j, const Assert& v);
void from_json(const nlohmann::json& j, Assert& v);

}  // namespace api
