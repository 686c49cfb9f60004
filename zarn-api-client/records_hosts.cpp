/*
 * Maps the host records to and from JSON through one field table per record. The API_RECORD_JSON
 * lines turn each table into the to_json and from_json pair that the header declares, and nested
 * records such as HostAgents reach the pair of their inner record through the codec. A field
 * missing from its table is neither written nor read.
 */
#include "zarn-api-client/records_hosts.h"

#include "zarn-api-client/records_codec.h"

namespace api {

namespace {

using codec::F;
using codec::kOmitEmpty;

// On DisplayName the flag tests only whether the optional holds a value, so an empty string is
// still written as "displayName":"". Bindings and Tags carry no flag: absent gives null, an empty
// list gives [].
constexpr auto kHostFields = std::tuple{
    F("id", &Host::ID),
    F("uuid", &Host::UUID),
    F("created", &Host::Created),
    F("updated", &Host::Updated),
    F("deleted", &Host::Deleted),
    F("lastSeen", &Host::LastSeen),
    F("parent", &Host::Parent),
    F("cluster", &Host::Cluster),
    F("name", &Host::Name),
    F("displayName", &Host::DisplayName, kOmitEmpty),
    F("bindings", &Host::Bindings),
    F("type", &Host::Type),
    F("description", &Host::Description),
    F("status", &Host::Status),
    F("tags", &Host::Tags),
    F("os", &Host::Os),
    F("arch", &Host::Arch),
    F("options", &Host::Options, kOmitEmpty),
    F("credentials", &Host::Credentials, kOmitEmpty),
    F("discovered", &Host::Discovered),
    F("hidden", &Host::Hidden),
    F("isNameUnique", &Host::IsNameUnique),
};

constexpr auto kHostListFields = std::tuple{F("data", &HostList::Data)};

constexpr auto kHostAgentsFields = std::tuple{F("host", &HostAgents::Host), F("agents", &HostAgents::Agents)};

// A Parent of 0 is left out, and reading a request without the key gives 0 again, because
// ReadFields resets the record first.
constexpr auto kHostAgentsRequestFields = std::tuple{
    F("parent", &HostAgentsRequest::Parent, kOmitEmpty),
    F("data", &HostAgentsRequest::Data),
};

constexpr auto kResultFields = std::tuple{
    F("statusCode", &Result::StatusCode),
    F("description", &Result::Description, kOmitEmpty),
};

constexpr auto kHostAgentsResponseFields = std::tuple{
    F("data", &HostAgentsResponse::Data),
    F("results", &HostAgentsResponse::Results),
};

constexpr auto kHostIDFields = std::tuple{F("id", &HostID::ID), F("hash", &HostID::Hash), F("env", &HostID::Env)};

constexpr auto kTagFields = std::tuple{F("key", &Tag::Key), F("value", &Tag::Value)};

constexpr auto kTagsPayloadFields = std::tuple{
    F("additions", &TagsPayload::Additions),
    F("removals", &TagsPayload::Removals),
};

}  // namespace

// These must stay in namespace api, outside the anonymous one, to match the header's declarations
// and be found by argument-dependent lookup.
API_RECORD_JSON(Host, kHostFields)
API_RECORD_JSON(HostList, kHostListFields)
API_RECORD_JSON(HostAgents, kHostAgentsFields)
API_RECORD_JSON(HostAgentsRequest, kHostAgentsRequestFields)
API_RECORD_JSON(Result, kResultFields)
API_RECORD_JSON(HostAgentsResponse, kHostAgentsResponseFields)
API_RECORD_JSON(HostID, kHostIDFields)
API_RECORD_JSON(Tag, kTagFields)
API_RECORD_JSON(TagsPayload, kTagsPayloadFields)

}  // namespace api
