/*
 * Maps the agent records to and from JSON with one constexpr table per record, tying each key to a
 * member pointer and, for some, to kOmitEmpty. The API_RECORD_JSON lines at the end join each
 * table to its record. Records nest, as AgentList holds Agent and ConfigData holds ConfigElem, and
 * the inner record has its own table, so a key is changed in one place only.
 */
#include "zarn-api-client/records_agents.h"

#include "zarn-api-client/records_codec.h"

namespace api {

namespace {

using codec::F;
using codec::kOmitEmpty;

constexpr auto kAgentTaskStatusFields = std::tuple{
    F("name", &AgentTaskStatus::Name),
    F("status", &AgentTaskStatus::Status),
    F("event", &AgentTaskStatus::Event),
    F("ts", &AgentTaskStatus::Ts),
};

constexpr auto kAgentStatusFields = std::tuple{
    F("pid", &AgentStatus::Pid), F("version", &AgentStatus::Version), F("started", &AgentStatus::Started),
    F("sha", &AgentStatus::Sha), F("ts", &AgentStatus::Ts),           F("tasks", &AgentStatus::Tasks),
};

// The key "extra" belongs to StateExtra; the other keys here are the member names in lower case.
constexpr auto kAgentFeatureFields = std::tuple{
    F("name", &AgentFeature::Name),
    F("description", &AgentFeature::Description),
    F("state", &AgentFeature::State),
    F("severity", &AgentFeature::Severity),
    F("extra", &AgentFeature::StateExtra),
    F("attributes", &AgentFeature::Attributes, kOmitEmpty),
    F("ts", &AgentFeature::Ts),
};

// Agent::Agent is the data member, not a constructor: inside the struct the member hides the class
// name.
constexpr auto kAgentFields = std::tuple{
    F("agent", &Agent::Agent),
    F("osHost", &Agent::OsHost),
    F("targetHost", &Agent::TargetHost),
    F("version", &Agent::Version),
    F("currentVersion", &Agent::CurrentVersion),
    F("cdnPath", &Agent::CDNPath),
    F("checksum", &Agent::Checksum),
    F("checksumSha256", &Agent::ChecksumSha256),
    F("autoUpgrade", &Agent::AutoUpgrade),
    F("isSupervisor", &Agent::IsSupervisor),
    F("running", &Agent::Running),
    F("enabled", &Agent::Enabled),
    F("active", &Agent::Active),
    F("needsRestart", &Agent::NeedsRestart),
    F("commandsPending", &Agent::CommandsPending),
    F("status", &Agent::Status),
    F("lastSuccessTs", &Agent::LastSuccessTs),
    F("lastErrorTs", &Agent::LastErrorTs),
    F("lastErrorDesc", &Agent::LastErrorDesc),
    F("lastErrorEvent", &Agent::LastErrorEvent),
    F("lastSeen", &Agent::LastSeen),
    F("config", &Agent::Config, kOmitEmpty),
};

// An Expires of 0 is written as no key at all, so on the wire it looks the same as an absent one.
constexpr auto kAgentListFields = std::tuple{
    F("data", &AgentList::Data),
    F("expires", &AgentList::Expires, kOmitEmpty),
};

constexpr auto kCommandFields = std::tuple{
    F("id", &Command::Id),
    F("command", &Command::Command),
    F("result", &Command::Result),
};

constexpr auto kCommandListFields = std::tuple{F("data", &CommandList::Data)};

// Value has no kOmitEmpty, so an option without a value still shows up: a default ConfigElem
// becomes {"value":null}.
constexpr auto kConfigElemFields = std::tuple{
    F("value", &ConfigElem::Value),
    F("source", &ConfigElem::Source, kOmitEmpty),
    F("sensitive", &ConfigElem::Sensitive, kOmitEmpty),
};

// This key starts with a capital, unlike the others here. JSON keys are case-sensitive, so
// lower-casing it would break the wire form.
constexpr auto kConfigDataFields = std::tuple{F("Elems", &ConfigData::Elems)};

// Passed is written even when false, so a failed check says so outright instead of by a missing
// key.
constexpr auto kAssertFields = std::tuple{
    F("id", &Assert::ID),
    F("host", &Assert::Host),
    F("assertType", &Assert::AssertType),
    F("checkTs", &Assert::CheckTs),
    F("lastSeen", &Assert::LastSeen),
    F("passed", &Assert::Passed),
    F("suppressed", &Assert::Suppressed),
    F("userSuppressed", &Assert::UserSuppressed),
    F("condition", &Assert::Condition),
    F("message", &Assert::Message),
    F("severity", &Assert::Severity),
    F("objectsID", &Assert::ObjectsID, kOmitEmpty),
    F("objects", &Assert::Objects, kOmitEmpty),
};

}  // namespace

// These stand outside the unnamed namespace because the conversions are declared in api, where
// nlohmann::json finds them by argument-dependent lookup. A new record needs its table, a line
// here and its two declarations in the header.
API_RECORD_JSON(AgentTaskStatus, kAgentTaskStatusFields)
API_RECORD_JSON(AgentStatus, kAgentStatusFields)
API_RECORD_JSON(AgentFeature, kAgentFeatureFields)
API_RECORD_JSON(Agent, kAgentFields)
API_RECORD_JSON(AgentList, kAgentListFields)
API_RECORD_JSON(Command, kCommandFields)
API_RECORD_JSON(CommandList, kCommandListFields)
API_RECORD_JSON(ConfigElem, kConfigElemFields)
API_RECORD_JSON(ConfigData, kConfigDataFields)
API_RECORD_JSON(Assert, kAssertFields)

}  // namespace api
