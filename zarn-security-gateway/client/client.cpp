/*
 * Sends query samples to the gateway and turns its answers into typed results. SaveSamples
 * serialises the samples, hands the JSON to Client::MakeRequest and passes the parsed answer to
 * DecodeSaveSamplesResponse. MakeRequest builds the URL from the process-wide base URI, compresses
 * the body, runs one exchange through xnet::Do and then sorts the outcome into transport error,
 * redirect, bad status or parsed JSON. Errors travel back as a status inside the reply, next to
 * whatever response was received.
 */
#include "zarn-security-gateway/client/client.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "zarn-core/base/excerpt.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/json_limits.h"
#include "zarn-xnet/http.h"

namespace sg {
namespace {

std::string& baseURI() {
  static std::string uri;
  return uri;
}

// An answer is a short list of identifiers; these bound what a broken gateway can make us build.
constexpr base::JsonLimits kAnswerLimits{.depth = 16, .values = 100000};

}  // namespace

void SetBaseURI(std::string uri) { baseURI() = std::move(uri); }
const std::string& BaseURI() { return baseURI(); }

// The JSON library finds this by argument-dependent lookup when SaveSamples converts the whole
// vector. A null Plan is still written, as "plan": null; only an empty BmSgID drops its key.
void to_json(nlohmann::json& j, const QuerySample& v) {
  j = nlohmann::json{{"text", v.Text}, {"plan", v.Plan}, {"planErrMsg", v.PlanErrMsg}};
  if (!v.BmSgID.empty()) j["bmsgId"] = v.BmSgID;
}

base::Result<SaveSamplesResponse> DecodeSaveSamplesResponse(const nlohmann::json& j) {
  if (!j.is_object()) return base::Err("gateway answer is not an object");
  SaveSamplesResponse r;
  // An explicit null counts as a missing field, both here and for the counts below.
  if (auto it = j.find("hashes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Err("gateway answer: \"hashes\" is not a list");
    for (const nlohmann::json& id : *it) {
      if (!id.is_string()) return base::Err("gateway answer: \"hashes\" holds a value that is not a string");
      r.SampleIds.push_back(id.get<std::string>());
    }
  }
  // The first entry spells out std::pair so that the list's element type can be deduced; the
  // others convert to it. A count such as 1.0 is refused, because the library stores it as a
  // floating-point number.
  for (auto [key, field] : {std::pair{"known", &r.Known}, {"queued", &r.Queued}, {"overload", &r.Overload}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return base::Err(fmt::format("gateway answer: \"{}\" is not an integer", key));
    *field = it->get<int64_t>();
  }
  return r;
}

SaveAnswer QueriesService::SaveSamples(const std::vector<QuerySample>& samples) {
  const nlohmann::json body = samples;
  nlohmann::json answer;
  SaveAnswer out;
  // Assigns only the api::Reply base of the answer, leaving out.value empty until decoding
  // succeeds.
  static_cast<api::Reply&>(out) = client_.MakeRequest("POST", "/queries/samples", &body, &answer);
  if (!out.status) return out;
  // A reply can succeed without JSON, as the read-only one does: answer is then still null, and
  // decoding reports that it is not an object.
  if (base::Result<SaveSamplesResponse> decoded = DecodeSaveSamplesResponse(answer)) {
    out.value = std::move(*decoded);
  } else {
    out.status = base::Err(decoded.error());
  }
  return out;
}

// headers_ reads token_, so token_ must stay declared before it in the class.
Client::Client(std::string token)
    : token_(std::move(token)),
      headers_{
          {"Accept", "application/json"},        {"Cache-Control", "no-cache, no-store"}, {"Pragma", "no-cache"},
          {"Authorization", "Bearer " + token_}, {"User-Agent", std::string(kUserAgent)},
      } {}

std::shared_ptr<Client> NewClient(std::string token) { return std::make_shared<Client>(std::move(token)); }

api::Reply Client::MakeRequest(std::string_view method, std::string_view path, const nlohmann::json* body,
                               nlohmann::json* answer) {
  if (readOnly_ && method != "GET" && method != "HEAD") return {api::ApiResponse(200, "200 OK"), {}};
  xnet::HttpRequest request{.method = std::string(method),
                            .url = fmt::format("{}/{}{}", BaseURI(), kApiVersion, path),
                            .totalLimit = timeLimit_};
  // Works on a copy, so concurrent calls never write to the shared headers_.
  std::map<std::string, std::string> headers = headers_;
  headers["Content-Type"] = "application/json";
  std::string compressed;
  if (body != nullptr) {
    api::Stream stream = api::StreamJSON(*body);
    base::Result<std::string> gz = api::GzipStream(stream, compressionLevel_);
    if (!gz) return {std::nullopt, base::Err(gz.error())};
    compressed = std::move(*gz);
    request.body = compressed;
    headers["Content-Encoding"] = "gzip";
  }
  request.headers.assign(headers.begin(), headers.end());

  std::string received;  // the answer, or the first bytes of one nobody asked for
  uint64_t receivedLength = 0;
  // Without a wanted answer at most 50 bytes are kept while the full length is counted: chunks of
  // 30 and 40 bytes keep 30 + 20 and count 70.
  request.onBody = [&](std::string_view data) -> base::Status {
    receivedLength += data.size();
    if (answer != nullptr) {
      received.append(data);
    } else if (received.size() < 50) {
      received.append(data.substr(0, 50 - received.size()));
    }
    return {};
  };
  xnet::HttpReply exchange = xnet::Do(request);

  std::optional<api::ApiResponse> response;
  // Taken over even when the exchange failed, since a head can arrive before the body breaks off.
  if (exchange.response) {
    xnet::HttpResponse& head = *exchange.response;
    response.emplace(head.code, head.status, std::move(head.headers), head.contentLength);
  }
  base::Status status;
  if (!exchange.status) {
    status = base::Err(exchange.status.error());
  } else if (!response) {
    status = base::Err("HTTP nil response");
  } else if (std::string location = response->Header("Location");
             api::IsRedirect(response->StatusCode()) && !location.empty()) {
    // Must come before the check for codes above 299, which would also match a redirect and lose
    // its target. A 3xx without a Location falls through to that check.
    status = base::Err(api::RedirectError("sg-client", method, request.url, location));
  } else if (const int code = response->StatusCode(); code > 299) {
    status = base::Err(base::Error("HTTP Status Code: " + base::Excerpt(response->Status()), code)
                           .WithClass(api::HttpStatusErrorClass(code)));
  } else if (answer != nullptr && method != "HEAD") {
    if (base::Result<nlohmann::json> parsed = api::ParseAnswer(received, kAnswerLimits)) {
      *answer = std::move(*parsed);
    } else {
      status = base::Err(parsed.error());
    }
  } else if (log_ != nullptr && receivedLength > 0) {
    // The text needs a named variable because make_format_args keeps references to its arguments.
    std::string shown = base::Quote(base::Excerpt(received, 50));
    log_->Warnf("{} {} unexpected payload[{}] {}", fmt::make_format_args(method, path, receivedLength, shown));
  }
  return {std::move(response), std::move(status)};
}

}  // namespace sg
