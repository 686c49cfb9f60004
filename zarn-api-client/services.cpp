#include "zarn-api-client/services.h"

#include "zarn-api-client/services_call.h"
#include "zarn-core/base/excerpt.h"

namespace api {

namespace {

// requireOK turns a successful reply with any status but 200 into an error.
Reply requireOK(Reply reply) {
  if (reply.status && reply.UnexpectedStatus()) {
    reply.status =
        base::Err("HTTP Status Code: " + base::Excerpt(reply.response->Status()), reply.response->StatusCode());
  }
  return reply;
}

}  // namespace

Reply AssertsService::Create(const std::vector<Assert>& asserts) {
  return call::Send(client_, "POST", "/asserts/asserts", call::JSON(asserts));
}

base::Status EventsService::Create(Event& event) {
  if (event.Group.empty()) event.Group = "system";
  return call::Send(client_, "POST", "/events", call::JSON(event)).status;
}

Reply MetricsService::AddSeries(const std::vector<HostMetrics>& series) {
  return call::Send(client_, "POST", "/metrics/series", call::JSON(series));
}

Reply MetricsService::AddSeriesCompressed(const std::vector<HostMetrics>& series) { return AddSeries(series); }

Reply MetricsService::AddSeriesCompressed(std::string gzipJSON) {
  return call::Send(client_, "POST", "/metrics/series",
                    Body(Stream(std::make_unique<StringReader>(std::move(gzipJSON)), "application/json", "gzip")));
}

base::Result<std::string> MetricsService::GetSeriesCompressed(const std::vector<HostMetrics>& series) {
  Stream stream = StreamJSON(codec::Encode(series));
  // The client keeps its compression level to itself; this uses the compressor's default.
  return GzipStream(stream, -1);
}

base::Result<std::vector<HostMetrics>> MetricsService::UncompressSeries(std::string_view gzipJSON) {
  ASSIGN_OR_RETURN(std::string text, UnGzipPayload(gzipJSON));
  // With exceptions off, malformed text gives a discarded value instead of a throw, so it has to
  // be caught before Decode.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Err("json: invalid series document");
  return Decode<std::vector<HostMetrics>>(j);
}

Reply PingService::Ping() { return requireOK(call::Send(client_, "HEAD", "/ping")); }

Reply PingService::AuthPing() { return requireOK(call::Send(client_, "HEAD", "/ping?auth=1")); }

}  // namespace api
