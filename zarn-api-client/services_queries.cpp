/*
 * Sends queries, their samples and deadlocks to the service, and reads samples and wait type
 * exclusions back. The writing methods encode their records as JSON and return the bare Reply of
 * call::Send, while the reading ones get a decoded value from call::Fetch. The methods share
 * nothing but client_.
 */
#include <charconv>

#include <fmt/format.h>

#include "zarn-api-client/services.h"
#include "zarn-api-client/services_call.h"

namespace api {

namespace {

constexpr std::chrono::seconds kDefaultExclusionRefresh{86400};

// refreshPeriod reads "max-age=N" with a positive decimal N; anything else means one day.
std::chrono::seconds refreshPeriod(std::string_view header) {
  constexpr std::string_view kMaxAge = "max-age=";
  if (!header.starts_with(kMaxAge)) return kDefaultExclusionRefresh;
  header.remove_prefix(kMaxAge.size());
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  // The end check refuses trailing text: "max-age=12x" stops at the x and gives 86400. A number
  // too large for int64_t sets ec and gives the same.
  if (ec != std::errc() || end != header.data() + header.size() || seconds <= 0) return kDefaultExclusionRefresh;
  return std::chrono::seconds(seconds);
}

}  // namespace

Reply QueriesService::Create(const Query& query) { return call::Send(client_, "POST", "/queries", call::JSON(query)); }

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return call::Send(client_, "PUT", "/queries", call::JSON(queries));
}

Reply QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  return call::Send(client_, "POST", "/queries/samples", call::JSON(samples));
}

Answer<std::vector<QuerySample>> QueriesService::ListSamples(const SampleFilter& filter) {
  // The host parameter is sent even when filter.Hosts is empty, then with an empty text; hosts 1
  // and 2 become "1,2".
  Params params{
      {"query", std::to_string(filter.Query)},
      {"host", fmt::format("{}", fmt::join(filter.Hosts, ","))},
      {"from", std::to_string(filter.From)},
      {"until", std::to_string(filter.Until)},
  };
  if (filter.NestText) params.emplace("nest", "text");
  if (filter.Limit != 0) params.emplace("limit", std::to_string(filter.Limit));
  return call::Fetch<std::vector<QuerySample>>(client_, "GET", "/queries/samples", {}, params);
}

Answer<WaitExclusions> QueriesService::GetWaitTypeExclusions(const WaitTypeParams& params) {
  Answer<WaitTypeExclusions> answer = call::Fetch<WaitTypeExclusions>(
      client_, "GET", "/queries/waits/exclusions", {},
      {{"hostType", params.HostType}, {"dbName", params.DBName}, {"dbVersion", params.DBVersion}});
  // Only the Reply base is moved out, so answer.value can still be read below.
  Answer<WaitExclusions> out{std::move(static_cast<Reply&>(answer))};
  if (answer.value.Data) out.value.WaitTypes = std::move(*answer.value.Data);
  // After a failure Refresh keeps its initial value, whatever header came along; the one-day
  // default is for successes only.
  if (out.status) {
    out.value.Refresh = refreshPeriod(out.response ? out.response->Header("X-BM-Wait-Exclusion-Refresh") : "");
  }
  return out;
}

Reply QueriesService::AddDeadlocks(const std::vector<Deadlock>& deadlocks) {
  return call::Send(client_, "PUT", "/queries/deadlocks", call::JSON(deadlocks));
}

}  // namespace api
