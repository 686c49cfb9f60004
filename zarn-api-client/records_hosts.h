// Records about hosts: the host record, multi-host registration, the host identity behind an
// install token, and tag changes. Wire conventions: records_codec.h; lists in std::optional are
// written as null when absent. from_json throws DecodeError; code outside this library uses
// Decode.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarn-api-client/records_agents.h"

namespace api {

struct Host {
  uint64_t ID = 0;                                     // "id"
  std::string UUID{};                                  // "uuid"
  uint32_t Created = 0;                                // "created"
  uint32_t Updated = 0;                                // "updated"
  uint32_t Deleted = 0;                                // "deleted"
  uint32_t LastSeen = 0;                               // "lastSeen"
  uint64_t Parent = 0;                                 // "parent"
  uint64_t Cluster = 0;                                // "cluster"
  std::string Name{};                                  // "name"
  std::optional<std::string> DisplayName{};            // "displayName", left out when absent
  std::optional<std::vector<std::string>> Bindings{};  // "bindings"
  std::string Type{};                                  // "type"
  std::string Description{};                           // "description"
  int64_t Status = 0;                                  // "status"
  std::optional<std::vector<nlohmann::json>> Tags{};   // "tags": any JSON values
  std::string Os{};                                    // "os"
  std::string Arch{};                                  // "arch"
  std::map<std::string, std::string> Options{};        // "options", left out when empty
  std::map<std::string, std::string> Credentials{};    // "credentials", left out when empty
  uint32_t Discovered = 0;                             // "discovered"
  bool Hidden = false;                                 // "hidden"
  bool IsNameUnique = false;                           // "isNameUnique"

  friend bool operator==(const Host&, const Host&) = default;
};

// HostList: the service's answer to listing hosts.
struct HostList {
  std::optional<std::vector<Host>> Data{};  // "data"

  friend bool operator==(const HostList&, const HostList&) = default;
};

// HostAgents: one host and its agents, as registered together.
struct HostAgents {
  struct Host Host {};                         // "host"
  std::optional<std::vector<Agent>> Agents{};  // "agents"

  friend bool operator==(const HostAgents&, const HostAgents&) = default;
};

struct HostAgentsRequest {
  uint64_t Parent = 0;                            // "parent", left out when 0
  std::optional<std::vector<HostAgents>> Data{};  // "data"

  friend bool operator==(const HostAgentsRequest&, const HostAgentsRequest&) = default;
};

// Result: the outcome of registering one entry of a HostAgentsRequest.
struct Result {
  int64_t StatusCode = 0;     // "statusCode"
  std::string Description{};  // "description", left out when empty

  friend bool operator==(const Result&, const Result&) = default;
};

struct HostAgentsResponse {
  std::optional<std::vector<HostAgents>> Data{};  // "data"
  std::optional<std::vector<Result>> Results{};   // "results"

  friend bool operator==(const HostAgentsResponse&, const HostAgentsResponse&) = default;
};

// HostID: the host identity that an install token stands for.
struct HostID {
  int64_t ID = 0;      // "id"
  std::string Hash{};  // "hash"
  uint32_t Env = 0;    // "env"

  friend bool operator==(const HostID&, const HostID&) = default;
};

struct Tag {
  std::string Key{};    // "key"
  std::string Value{};  // "value"

  friend bool operator==(const Tag&, const Tag&) = default;
};

// TagsPayload: tags to set and tag keys to remove on a host.
struct TagsPayload {
  std::optional<std::vector<Tag>> Additions{};         // "additions"
  std::optional<std::vector<std::string>> Removals{};  // "removals": tag keys

  friend bool operator==(const TagsPayload&, const TagsPayload&) = default;
};

void to_json(nlohmann::json& j, const Host& v);
void from_json(const nlohmann::json& j, Host& v);
void to_json(nlohmann::json& j, const HostList& v);
void from_json(const nlohmann::json& j, HostList& v);
void to_json(nlohmann::json& j, const HostAgents& v);
void from_json(const nlohmann::json& j, HostAgents& v);
void to_json(nlohmann::json& j, const HostAgentsRequest& v);
void from_json(const nlohmann::json& j, HostAgentsRequest& v);
void to_json(nlohmann::json& j, const Result& v);
void from_json(const nlohmann::json& j, Result& v);
void to_json(nlohmann::json& j, const HostAgentsResponse& v);
void from_json(const nlohmann::json& j, HostAgentsResponse& v);
void to_json(nlohmann::json& j, const HostID& v);
void from_json(const nlohmann::json& j, HostID& v);
void to_json(nlohmann::json& j, const Tag& v);
void from_json(const nlohmann::json& j, Tag& v);
void to_json(nlohmann::json& j, const TagsPayload& v);
void from_json(const nlohmann::json& j, TagsPayload& v);

}  // namespace api
