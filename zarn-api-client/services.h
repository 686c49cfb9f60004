// The service's operations, grouped as the service groups them, over one shared Client.
//
//   api::Services api(*client);
//   api::Answer<std::map<std::string, std::string>> creds = api.Hosts.GetCredentials(hostId, "mysql");
//   if (!creds.status) return base::Err(creds.status.error());
//   api::Event e{.Start = now, .UUID = uuid::Rand(), .Host = hostId, .Type = "Agent Start"};
//   if (auto s = api.Events.Create(e); !s) ...;           // e.Group is now "system"
//
// Every operation returns the Reply of Client::MakeRequest (the response head, when one came
// back, and the status); those that read an answer return an Answer carrying the decoded value
// as well. A value decoded alongside an error is not to be relied on. Nothing is retried.
//
// Thread contract: the services hold only a reference to the client, which is thread-safe, so
// any task may call any operation at any time. The client must outlive them.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarn-api-client/client.h"
#include "zarn-api-client/event.h"
#include "zarn-api-client/records_agents.h"
#include "zarn-api-client/records_hosts.h"
#include "zarn-api-client/records_metrics.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-core/base/result.h"

namespace api {

using StringMap = std::map<std::string, std::string>;

// Answer is the Reply of an operation and the value decoded from its answer.
template <class T>
struct Answer : Reply {
  T value{};
};

// In the paths below, `host` is a host ID and `agent` an agent's name (this agent's program
// name); both are put into the path as they are.

class AgentsService {
 public:
  explicit AgentsService(Client& client) : client_(client) {}

  // List: the host's agents; an empty binSet is not sent.
  Answer<AgentList> List(uint64_t host, std::string_view binSet);
  Answer<StringMap> Put(uint64_t host, const std::vector<Agent>& agents);
  Reply CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status);
  Reply PublishFeatures(uint64_t host, std::string_view agent, const std::vector<AgentFeature>& features);
  Answer<std::vector<Command>> ListCommands(uint64_t host, std::string_view agent);
  Reply UpdateCommand(uint64_t host, std::string_view agent, const Command& command);
  Answer<StringMap> SetConfig(uint64_t host, std::string_view agent, const StringMap& values);
  // GetConfig: the settings stored at the service for this agent.
  Answer<StringMap> GetConfig(uint64_t host, std::string_view agent);
  Answer<StringMap> GetCurrentConfig(uint64_t host, std::string_view agent);
  // ReportConfig sends a copy of `config` in which the value of every option named
  // "secret-..." reads "secret"; `config` itself is not changed.
  Reply ReportConfig(uint64_t host, std::string_view agent, const ConfigData& config);
  // SendLog uploads the reader's bytes as gzip-compressed plain text.
  Reply SendLog(uint64_t host, std::string_view agent, uint64_t id, std::unique_ptr<Reader> reader);
  // SendProfile uploads `data` as one Base64 JSON string.
  Reply SendProfile(uint64_t host, std::string_view agent, std::string_view name, std::string_view data);
  Answer<std::string> GetStorageValue(uint64_t host, std::string_view agent, std::string_view key);
  // SetStorageValue stores the reader's bytes as they are; expires 0 sends no expiry.
  Reply SetStorageValue(uint64_t host, std::string_view agent, std::string_view key, std::unique_ptr<Reader> reader,
                        uint64_t expires);
  Reply DeleteStorageValue(uint64_t host, std::string_view agent, std::string_view key);

 private:
  Client& client_;
};

class AssertsService {
 public:
  explicit AssertsService(Client& client) : client_(client) {}

  Reply Create(const std::vector<Assert>& asserts);

 private:
  Client& client_;
};

// EventsService is the agent's EventCreator: it posts events to the service's timeline.
class EventsService final : public EventCreator {
 public:
  explicit EventsService(Client& client) : client_(client) {}

  // Create sets an empty Group to "system", in the caller's record too, and posts the event.
  base::Status Create(Event& event) override;

 private:
  Client& client_;
};

class HostsService {
 public:
  explicit HostsService(Client& client) : client_(client) {}

  // List: the hosts matching every filter entry; a later filter overrides an earlier key.
  Answer<std::vector<Host>> List(std::initializer_list<Params> filters = {});
  Answer<Host> Create(const Host& host);
  Reply Delete(uint64_t host);
  Answer<HostAgentsResponse> RegisterMultiple(const HostAgentsRequest& request);
  Answer<StringMap> GetConfig(uint64_t host);
  Reply PutConfig(uint64_t host, const StringMap& values);
  // GetCredentials and SetCredentials fail with ErrEmptyHostType, sending nothing, when `type`
  // is empty. Credential keys: "host", "port", "user", "pass", ...
  Answer<StringMap> GetCredentials(uint64_t host, std::string_view type);
  Reply SetCredentials(uint64_t host, std::string_view type, const StringMap& values);
  // ModifyProperties: `value` is any JSON object, e.g. {"Description": "..."}.
  Reply ModifyProperties(uint64_t host, const nlohmann::json& value);
  Reply ReportVariables(uint64_t host, const StringMap& variables);
  // SetCluster puts the host into the named cluster (white space trimmed) and returns its ID.
  Answer<int64_t> SetCluster(uint64_t host, std::string_view name);
  Reply ModifyTags(uint64_t host, const TagsPayload& payload);

 private:
  Client& client_;
};

class InstallTokensService {
 public:
  explicit InstallTokensService(Client& client) : client_(client) {}

  // GetHostID: the identity behind the client's token, rejected when the answer is not
  // plausible (blank hash, a host ID for an invariant token, no environment).
  Answer<HostID> GetHostID();

 private:
  Client& client_;
};

class MetricsService {
 public:
  explicit MetricsService(Client& client) : client_(client) {}

  Reply AddSeries(const std::vector<HostMetrics>& series);
  // AddSeriesCompressed sends the series gzip-compressed by the client, or `gzipJSON`, which
  // already holds gzip-compressed JSON, as it is.
  Reply AddSeriesCompressed(const std::vector<HostMetrics>& series);
  Reply AddSeriesCompressed(std::string gzipJSON);
  // GetSeriesCompressed: the gzip-compressed JSON of `series` at the default level; sends
  // nothing.
  base::Result<std::string> GetSeriesCompressed(const std::vector<HostMetrics>& series);
  // UncompressSeries reads what GetSeriesCompressed made.
  static base::Result<std::vector<HostMetrics>> UncompressSeries(std::string_view gzipJSON);

 private:
  Client& client_;
};

class PingService {
 public:
  explicit PingService(Client& client) : client_(client) {}

  // Ping and AuthPing fail on any status but 200; AuthPing also checks the token.
  Reply Ping();
  Reply AuthPing();

 private:
  Client& client_;
};

// WaitExclusions: the wait types to leave out and how long this list holds.
struct WaitExclusions {
  std::vector<std::string> WaitTypes{};
  std::chrono::seconds Refresh{0};
};

class QueriesService {
 public:
  explicit QueriesService(Client& client) : client_(client) {}

  Reply Create(const Query& query);
  Reply BulkCreate(const std::vector<Query>& queries);
  Reply AddSamples(const std::vector<QuerySample>& samples);
  Answer<std::vector<QuerySample>> ListSamples(const SampleFilter& filter);
  // GetWaitTypeExclusions: Refresh comes from the "X-BM-Wait-Exclusion-Refresh: max-age=N"
  // header, one day when it is missing or not a positive N, 0 on error.
  Answer<WaitExclusions> GetWaitTypeExclusions(const WaitTypeParams& params);
  Reply AddDeadlocks(const std::vector<Deadlock>& deadlocks);

 private:
  Client& client_;
};

// Services bundles one handle per service over the same client, kept apart from Client so the
// client core does not depend on the records.
struct Services {
  explicit Services(Client& client)
      : Agents(client),
        Asserts(client),
        Events(client),
        Hosts(client),
        Metrics(client),
        Ping(client),
        Queries(client),
        Tokens(client) {}

  AgentsService Agents;
  AssertsService Asserts;
  EventsService Events;
  HostsService Hosts;
  MetricsService Metrics;
  PingService Ping;
  QueriesService Queries;
  InstallTokensService Tokens;
};

}  // namespace api
