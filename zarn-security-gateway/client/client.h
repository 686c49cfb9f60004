// The client of the security gateway: a server run by the customer that keeps query texts and
// plans and hands back an opaque identifier for each, so that only the identifiers travel to the
// monitoring service. It speaks the service client's dialect (api::Client): fixed headers with a
// bearer token, gzip-compressed JSON bodies under a hard time limit, no redirects followed, any
// status above 299 an error, a bounded JSON answer. It keeps no request statistics.
//
//   sg::SetBaseURI(options.security_gateway);          // before the client exists
//   auto gateway = sg::NewClient("");
//   sg::SaveAnswer saved = gateway->Queries.SaveSamples(samples);
//   if (!saved.status) ...;                            // saved.value.SampleIds: one per sample
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarn-api-client/client.h"

namespace sg {

// The API version path segment put between the base URI and every path.
inline constexpr std::string_view kApiVersion = "v1";
// The "User-Agent" of every request.
inline constexpr std::string_view kUserAgent = "bm-sg-client/v0.1";

// SetBaseURI sets the gateway's base URI (no trailing "/"). REQUIRES: called during start-up,
// before any request is made.
void SetBaseURI(std::string uri);
const std::string& BaseURI();

// RawJsonString is a JSON value embedded as it is; null stands for an empty one.
using RawJsonString = nlohmann::json;

// QuerySample is what the gateway keeps of one agent sample.
struct QuerySample {
  std::string Text{};        // "text"
  RawJsonString Plan{};      // "plan": the execution plan, null when there is none
  std::string PlanErrMsg{};  // "planErrMsg": the message of the plan's error
  std::string BmSgID{};      // "bmsgId", left out when empty: the gateway's identifier

  friend bool operator==(const QuerySample&, const QuerySample&) = default;
};

// SaveSamplesResponse: one identifier per sample, in request order, and the gateway's counts.
struct SaveSamplesResponse {
  std::vector<std::string> SampleIds{};  // "hashes"
  int64_t Known = 0;                     // "known"
  int64_t Queued = 0;                    // "queued"
  int64_t Overload = 0;                  // "overload"
};

void to_json(nlohmann::json& j, const QuerySample& v);
// FromJson decodes an answer; a missing field keeps its zero value, a field of the wrong type is
// an error naming it.
base::Result<SaveSamplesResponse> DecodeSaveSamplesResponse(const nlohmann::json& j);

struct SaveAnswer : api::Reply {
  SaveSamplesResponse value{};
};

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client& client) : client_(client) {}

  // SaveSamples posts the samples to "/queries/samples". Nothing is retried.
  SaveAnswer SaveSamples(const std::vector<QuerySample>& samples);

 private:
  Client& client_;
};

// Client is the process's one connection to the gateway. Thread-safe: MakeRequest may be called
// from any task; the setters and SetLog belong to start-up.
class Client {
 public:
  explicit Client(std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Headers are the fixed headers of every request (canonical names).
  const std::map<std::string, std::string>& Headers() const { return headers_; }

  // SetReadOnly mutes writes: methods other than GET and HEAD answer a synthetic "200 OK".
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  // SetCompressionLevel sets the gzip level of request bodies (-1 = default, 0..9).
  void SetCompressionLevel(int level) { compressionLevel_ = level; }
  void SetLog(std::shared_ptr<api::Logger> log) { log_ = std::move(log); }
  // SetTimeLimit replaces the total time limit of a request (60 s by default).
  void SetTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }

  // MakeRequest sends `body` (when not null) as gzip-compressed JSON to BaseURI()/v1`path` and
  // decodes the answer into `answer` (when not null). Nothing is retried.
  api::Reply MakeRequest(std::string_view method, std::string_view path, const nlohmann::json* body,
                         nlohmann::json* answer);

  QueriesService Queries{*this};

 private:
  // Constant after start-up.
  const std::string token_;
  std::map<std::string, std::string> headers_;
  int compressionLevel_ = -1;
  bool readOnly_ = false;
  std::shared_ptr<api::Logger> log_;
  std::chrono::milliseconds timeLimit_ = api::kRequestTimeLimit;
};

// NewClient creates a client with the fixed headers; the agent passes an empty token.
std::shared_ptr<Client> NewClient(std::string token);

}  // namespace sg
