#include <fmt/format.h>

#include "zarn-api-client/services.h"
#include "zarn-api-client/services_call.h"
#include "zarn-core/base/strings.h"

namespace api {

namespace {

// tokenOf is the token the client presents, read back from its "Authorization" header.
std::string_view tokenOf(const Client& client) {
  constexpr std::string_view kBearer = "Bearer ";
  const auto it = client.Headers().find("Authorization");
  // A missing header or one with another scheme gives an empty token. Otherwise the result is a
  // view into the header's value and must not outlive it.
  if (it == client.Headers().end() || !it->second.starts_with(kBearer)) return {};
  return std::string_view(it->second).substr(kBearer.size());
}

}  // namespace

Answer<std::vector<Host>> HostsService::List(std::initializer_list<Params> filters) {
  Params params;
  for (const Params& filter : filters) {
    // insert_or_assign lets the later filter win; a plain insert would keep the first value for a
    // repeated key.
    for (const auto& [key, value] : filter) params.insert_or_assign(key, value);
  }
  Answer<HostList> list = call::Fetch<HostList>(client_, "GET", "/hosts", call::EmptyObject(), params);
  // Moving just the Reply part leaves list.value usable below; an answer without Data becomes an
  // empty list.
  Answer<std::vector<Host>> out{std::move(static_cast<Reply&>(list))};
  if (list.value.Data) out.value = std::move(*list.value.Data);
  return out;
}

Answer<Host> HostsService::Create(const Host& host) {
  return call::Fetch<Host>(client_, "POST", "/hosts", call::JSON(host));
}

Reply HostsService::Delete(uint64_t host) { return call::Send(client_, "DELETE", fmt::format("/hosts/{}", host)); }

Answer<HostAgentsResponse> HostsService::RegisterMultiple(const HostAgentsRequest& request) {
  return call::Fetch<HostAgentsResponse>(client_, "PUT", "/hosts?multi=true", call::JSON(request));
}

Answer<StringMap> HostsService::GetConfig(uint64_t host) {
  return call::Fetch<StringMap>(client_, "GET", fmt::format("/hosts/{}/config", host));
}

Reply HostsService::PutConfig(uint64_t host, const StringMap& values) {
  return call::Send(client_, "PUT", fmt::format("/hosts/{}/config", host), call::JSON(values));
}

Answer<StringMap> HostsService::GetCredentials(uint64_t host, std::string_view type) {
  // The inner braces fill the Reply part with no response and the error, and the map stays empty.
  if (type.empty()) return {{std::nullopt, base::Err(ErrEmptyHostType())}};
  return call::Fetch<StringMap>(client_, "GET", fmt::format("/hosts/{}/credentials?type={}", host, type),
                                call::EmptyObject());
}

Reply HostsService::SetCredentials(uint64_t host, std::string_view type, const StringMap& values) {
  if (type.empty()) return {std::nullopt, base::Err(ErrEmptyHostType())};
  return call::Send(client_, "PUT", fmt::format("/hosts/{}/credentials?type={}", host, type), call::JSON(values));
}

Reply HostsService::ModifyProperties(uint64_t host, const nlohmann::json& value) {
  return call::Send(client_, "PUT", fmt::format("/hosts/{}", host), call::JSON(value));
}

Reply HostsService::ReportVariables(uint64_t host, const StringMap& variables) {
  return call::Send(client_, "PUT", fmt::format("/hosts/{}/variables", host), call::JSON(variables));
}

Answer<int64_t> HostsService::SetCluster(uint64_t host, std::string_view name) {
  const nlohmann::json body = {{"name", base::TrimSpace(name)}};
  Answer<std::map<std::string, int64_t>> answer = call::Fetch<std::map<std::string, int64_t>>(
      client_, "PUT", fmt::format("/hosts/{}/cluster", host), call::JSON(body));
  Answer<int64_t> out{std::move(static_cast<Reply&>(answer))};
  if (!out.status) return out;
  const auto cluster = answer.value.find("cluster");
  if (!out.response) {
    out.status = base::Err("no payload");
  } else if (out.UnexpectedStatus()) {
    out.status = base::Err("unexpected http status");
  } else if (cluster == answer.value.end() || cluster->second < 0) {
    out.status = base::Err("cluster field invalid or not present");
  } else {
    out.value = cluster->second;
  }
  return out;
}

Reply HostsService::ModifyTags(uint64_t host, const TagsPayload& payload) {
  return call::Send(client_, "PUT", fmt::format("/hosts/{}/tags", host), call::JSON(payload));
}

Answer<HostID> InstallTokensService::GetHostID() {
  Answer<HostID> out = call::Fetch<HostID>(client_, "GET", "/installtokens");
  if (!out.status) return out;
  const HostID& id = out.value;
  if (base::TrimSpace(id.Hash).empty()) {
    out.status = base::Err("invalid API response: blank Hash");
  } else if (id.Hash == tokenOf(client_) && id.ID != 0) {
    out.status = base::Err("invalid API response: expected ID=0 for invariant token");
  } else if (id.Env == 0) {
    out.status = base::Err("invalid API response: expected Env>0");
  }
  return out;
}

}  // namespace api
