// Records about queries: digests, sampled executions with their plans, deadlocks, wait-type
// exclusions and the filters of a sample listing. Wire conventions: records_codec.h; lists in
// std::optional are written as null when absent. from_json throws DecodeError; code outside this
// library uses Decode.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace api {

// Query: a query digest.
struct Query {
  uint64_t Id = 0;                                                        // "id", a decimal string: the query ID
  uint32_t Created = 0;                                                   // "created"
  std::string Type{};                                                     // "type"
  std::string Digest{};                                                   // "digest": digest text
  std::optional<std::map<std::string, std::vector<std::string>>> Tags{};  // "tags": tag name to values

  friend bool operator==(const Query&, const Query&) = default;
};

// RuleResult: a sample filter rule that the sample failed.
struct RuleResult {
  std::string Id{};       // "id"
  std::string Message{};  // "message", left out when empty

  friend bool operator==(const RuleResult&, const RuleResult&) = default;
};

// ExplainError: why no plan could be made for a sample.
struct ExplainError {
  int64_t Code = 0;       // "code"
  std::string CodeStr{};  // "codeStr"
  std::string Message{};  // "message"

  friend bool operator==(const ExplainError&, const ExplainError&) = default;
};

// QuerySample: one sampled query execution.
struct QuerySample {
  uint64_t Query = 0;                                    // "query", a decimal string: the query ID
  std::string Database{};                                // "db": default database of the session
  std::string User{};                                    // "user"
  std::string Origin{};                                  // "origin": client address
  std::string ApplicationName{};                         // "applicationName"
  uint64_t Host = 0;                                     // "host": host ID
  uint32_t Ts = 0;                                       // "ts": time of the execution
  double Latency = 0;                                    // "latency"
  std::string Text{};                                    // "text", Base64: the query text
  bool Truncated = false;                                // "truncated": the text was cut
  std::string SampleError{};                             // "sampleerror", left out when empty
  uint32_t SampleWarnings = 0;                           // "samplewarnings", left out when 0
  nlohmann::json Plan{};                                 // "plan", left out when null
  std::optional<std::vector<RuleResult>> FailedRules{};  // "FailedRules", null when absent
  std::optional<struct ExplainError> ExplainError{};     // "explainError", left out when absent
  std::string ConnectionId{};                            // "connectionId", left out when empty
  std::map<std::string, std::string> Internal{};         // never written: the agent's working data
  std::string TextEmptyReason{};                         // "textEmptyReason", left out when empty

  // CanExplain: the sample has its whole text and ran without error.
  bool CanExplain() const { return !Truncated && SampleError.empty() && !Text.empty(); }

  friend bool operator==(const QuerySample&, const QuerySample&) = default;
};

struct DeadlockSample {
  uint64_t Query = 0;  // "query"
  std::string Text{};  // "text", Base64

  friend bool operator==(const DeadlockSample&, const DeadlockSample&) = default;
};

struct Deadlock {
  uint64_t Id = 0;                        // "id"
  uint64_t Host = 0;                      // "host"
  uint32_t Ts = 0;                        // "ts"
  std::string HostType{};                 // "hostType"
  std::string DatabaseName{};             // "databaseName", left out when empty
  std::string DatabaseVersion{};          // "databaseVersion", left out when empty
  std::string Details{};                  // "details", Base64
  std::vector<uint64_t> Queries{};        // "queries", left out when empty
  std::vector<DeadlockSample> Samples{};  // "samples", left out when empty

  friend bool operator==(const Deadlock&, const Deadlock&) = default;
};

// WaitTypeParams: sent as the query parameters "hostType", "dbName" and "dbVersion".
struct WaitTypeParams {
  std::string HostType{};
  std::string DBName{};
  std::string DBVersion{};
};

// WaitTypeExclusions: the service's answer to the wait-type exclusion request.
struct WaitTypeExclusions {
  std::optional<std::vector<std::string>> Data{};  // "data": wait types to exclude

  friend bool operator==(const WaitTypeExclusions&, const WaitTypeExclusions&) = default;
};

// SampleFilter: sent as query parameters of a sample listing; zero Limit means no limit.
struct SampleFilter {
  uint64_t Query = 0;
  std::vector<uint64_t> Hosts{};
  uint64_t From = 0;
  uint64_t Until = 0;
  bool NestText = false;
  uint64_t Limit = 0;
};

void to_json(nlohmann::json& j, const Query& v);
void from_json(const nlohmann::json& j, Query& v);
void to_json(nlohmann::json& j, const RuleResult& v);
void from_json(const nlohmann::json& j, RuleResult& v);
void to_json(nlohmann::json& j, const ExplainError& v);
void from_json(const nlohmann::json& j, ExplainError& v);
void to_json(nlohmann::json& j, const QuerySample& v);
void from_json(const nlohmann::json& j, QuerySample& v);
void to_json(nlohmann::json& j, const DeadlockSample& v);
void from_json(const nlohmann::json& j, DeadlockSample& v);
void to_json(nlohmann::json& j, const Deadlock& v);
void from_json(const nlohmann::json& j, Deadlock& v);
void to_json(nlohmann::json& j, const WaitTypeExclusions& v);
void from_json(const nlohmann::json& j, WaitTypeExclusions& v);

}  // namespace api
