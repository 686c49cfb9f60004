/*
 * Carries out the operations on one host's agents: check-ins, commands, settings, logs, profiles
 * and stored values. Paths below a single agent come from agentPath, and the request then goes
 * through call::Send when the answer is ignored or call::Fetch when it is JSON to decode. Stored
 * values are raw bytes, so reading one bypasses Fetch and collects the answer in a writer.
 * Reported settings pass through masked first, so secret values are replaced before encoding.
 */
#include <fmt/format.h>

#include "zarn-api-client/records_codec.h"
#include "zarn-api-client/services.h"
#include "zarn-api-client/services_call.h"

namespace api {

namespace {

// No separator is added before `rest`, so it must bring its own slash and may carry a query: host
// 7, agent "a" and "/log?id=3" give "/hosts/7/agents/a/log?id=3".
std::string agentPath(uint64_t host, std::string_view agent, std::string_view rest) {
  return fmt::format("/hosts/{}/agents/{}{}", host, agent, rest);
}

// masked copies `config` with the value of every "secret-..." option replaced.
ConfigData masked(const ConfigData& config) {
  constexpr std::string_view kSecretPrefix = "secret-";
  ConfigData out = config;
  if (!out.Elems) return out;
  for (auto& [name, elem] : *out.Elems) {
    // An absent or empty value is left alone, so the report still shows that no secret is set.
    // Only the start of the name counts: "secret-key" is masked, "my-secret-key" is not.
    if (name.starts_with(kSecretPrefix) && elem.Value && !elem.Value->empty()) elem.Value = "secret";
  }
  return out;
}

}  // namespace

Answer<AgentList> AgentsService::List(uint64_t host, std::string_view binSet) {
  Params params;
  if (!binSet.empty()) params.emplace("binSet", binSet);
  return call::Fetch<AgentList>(client_, "GET", fmt::format("/hosts/{}/agents", host), {}, params);
}

Answer<StringMap> AgentsService::Put(uint64_t host, const std::vector<Agent>& agents) {
  return call::Fetch<StringMap>(client_, "PUT", fmt::format("/hosts/{}/agents", host), call::JSON(agents));
}

Reply AgentsService::CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) {
  return call::Send(client_, "POST", agentPath(host, agent, "/checkin"), call::JSON(status));
}

Reply AgentsService::PublishFeatures(uint64_t host, std::string_view agent, const std::vector<AgentFeature>& features) {
  return call::Send(client_, "POST", agentPath(host, agent, "/features"), call::JSON(features));
}

Answer<std::vector<Command>> AgentsService::ListCommands(uint64_t host, std::string_view agent) {
  Answer<CommandList> list = call::Fetch<CommandList>(client_, "GET", agentPath(host, agent, "/commands"));
  // Only the Reply part is moved here, which leaves list.value intact for the next step. An answer
  // without Data yields an empty vector and keeps the request's status.
  Answer<std::vector<Command>> out{std::move(static_cast<Reply&>(list))};
  if (list.value.Data) out.value = std::move(*list.value.Data);
  return out;
}

Reply AgentsService::UpdateCommand(uint64_t host, std::string_view agent, const Command& command) {
  return call::Send(client_, "PUT", agentPath(host, agent, fmt::format("/commands/{}", command.Id)),
                    call::JSON(command));
}

Answer<StringMap> AgentsService::SetConfig(uint64_t host, std::string_view agent, const StringMap& values) {
  return call::Fetch<StringMap>(client_, "PUT", agentPath(host, agent, "/config"), call::JSON(values));
}

Answer<StringMap> AgentsService::GetConfig(uint64_t host, std::string_view agent) {
  return call::Fetch<StringMap>(client_, "GET", agentPath(host, agent, "/config"), call::EmptyObject());
}

Answer<StringMap> AgentsService::GetCurrentConfig(uint64_t host, std::string_view agent) {
  return call::Fetch<StringMap>(client_, "GET", agentPath(host, agent, "/config/current"), call::EmptyObject());
}

Reply AgentsService::ReportConfig(uint64_t host, std::string_view agent, const ConfigData& config) {
  // The answer is read (so it is not reported as unexpected) but not used.
  return call::Fetch<StringMap>(client_, "PUT", agentPath(host, agent, "/config/current?version=1"),
                                call::JSON(masked(config)));
}

Reply AgentsService::SendLog(uint64_t host, std::string_view agent, uint64_t id, std::unique_ptr<Reader> reader) {
  return call::Send(client_, "POST", agentPath(host, agent, fmt::format("/log?id={}", id)),
                    Body(Stream(std::move(reader), "text/plain", "", true)));
}

Reply AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view name, std::string_view data) {
  // Profile bytes need not be valid UTF-8, which JSON text requires, hence the Base64 step. It
  // grows the data by about a third: 3 bytes become 4 characters.
  return call::Send(client_, "POST", agentPath(host, agent, fmt::format("/profiles/{}", name)),
                    call::JSON(codec::EncodeBase64(data)));
}

Answer<std::string> AgentsService::GetStorageValue(uint64_t host, std::string_view agent, std::string_view key) {
  // `sink` holds a pointer to `body`, so `body` must be declared first and stay alive until
  // MakeRequest returns.
  StringWriter body;
  StreamWriter sink{&body, "application/octet-stream", ""};
  Answer<std::string> out{
      client_.MakeRequest("GET", agentPath(host, agent, fmt::format("/storage/{}", key)), {}, {}, &sink)};
  // The bytes are taken whatever the status, so after a failure the value may be empty or partial.
  out.value = body.Data();
  return out;
}

Reply AgentsService::SetStorageValue(uint64_t host, std::string_view agent, std::string_view key,
                                     std::unique_ptr<Reader> reader, uint64_t expires) {
  Params params;
  if (expires != 0) params.emplace("expires", std::to_string(expires));
  return call::Send(client_, "PUT", agentPath(host, agent, fmt::format("/storage/{}", key)),
                    Body(Stream(std::move(reader), "application/octet-stream")), params);
}

Reply AgentsService::DeleteStorageValue(uint64_t host, std::string_view agent, std::string_view key) {
  return call::Send(client_, "DELETE", agentPath(host, agent, fmt::format("/storage/{}", key)));
}

}  // namespace api
