/*
 * Calls AWS services by HTTP POST in two protocols: form-encoded parameters answered in XML, and
 * JSON in both directions. Session::Query and Session::Json build the body and hand it to
 * Session::call, which fetches credentials, signs, sends, and then returns the body, refreshes the
 * credentials or waits and tries again. A refusal becomes an error whose message starts with the
 * service's code, and the decisions about retrying and refreshing read the code back from there.
 * UnsignedQuery shares the sending and parsing but makes a single attempt without credentials.
 */
#include "zarn-agents/aws/aws.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "zarn-core/base/excerpt.h"
#include "zarn-core/base/gotext.h"
#include "zarn-log/log.h"
#include "zarn-xnet/http.h"

namespace aws {
namespace {

using json = nlohmann::json;

// An unset variable and an empty one both give an empty string, so callers treat them alike.
std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// Callers append "/" to the endpoint themselves; a slash left here would double it.
std::string trimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Answer is a service's answer: status, body and the wait it asked for.
struct Answer {
  int code = 0;
  std::string body;
  std::optional<std::chrono::seconds> retryAfter;
};

// Sends the request and collects the answer through callbacks that write into the local `answer`.
// An error means that the exchange itself failed; a refusal by the service is still an Answer,
// with its code for the caller to judge.
base::Result<Answer> exchange(std::string_view what, xnet::HttpRequest request) {
  Answer answer;
  request.onHead = [&answer](const xnet::HttpResponse& head) {
    answer.code = head.code;
    if (auto it = head.headers.find("Retry-After"); it != head.headers.end() && !it->second.empty()) {
      char* end = nullptr;
      // Only a plain count of seconds is accepted. "120" gives two minutes, while a date, trailing
      // text or a negative number leaves the wait unset. A number too big for long comes back as
      // its maximum and is then cut to a day.
      const long s = std::strtol(it->second.front().c_str(), &end, 10);
      // Only ever compared with the retry's cap: a longer wait than a day reads as a day.
      if (end != it->second.front().c_str() && *end == '\0' && s >= 0) {
        answer.retryAfter = std::chrono::seconds(std::min(s, 86400L));
      }
    }
  };
  request.onBody = [&answer](std::string_view piece) {
    answer.body.append(piece);
    return base::Status();
  };
  xnet::HttpReply reply = xnet::Do(request);
  if (!reply.status) return base::Err(reply.status.error().Wrap(what));
  return answer;
}

// Sorts statuses for callers that look at the class. Session::call decides on its retries of
// refused requests by code and status instead, see retryable.
base::ErrorClass classOf(int code) {
  if (code == 400) return base::ErrorClass::kInvalid;
  if (code == 401 || code == 403) return base::ErrorClass::kPermissionDenied;
  if (code == 404) return base::ErrorClass::kNotFound;
  if (code == 429 || code >= 500) return base::ErrorClass::kUnavailable;
  return base::ErrorClass::kUnknown;
}

// serviceError is the error of a non-2xx answer of either protocol.
base::Error serviceError(const Answer& a) {
  std::string code, message, requestId;
  // The first character picks the protocol. If the body then does not parse, the fields stay empty
  // and the fallbacks below fill them.
  if (!a.body.empty() && a.body.front() == '<') {
    pugi::xml_document doc;
    if (doc.load_buffer(a.body.data(), a.body.size())) {
      pugi::xml_node error = doc.select_node("//Error").node();
      code = XmlText(error, "Code");
      message = XmlText(error, "Message");
      requestId = doc.select_node("//RequestId").node().text().get();
      // Services differ in how they spell this element.
      if (requestId.empty()) requestId = doc.select_node("//RequestID").node().text().get();
    }
  } else if (json doc = json::parse(a.body, nullptr, false); doc.is_object()) {
    // The later key wins when both are present as strings.
    for (const char* key : {"__type", "code"}) {
      if (doc.contains(key) && doc[key].is_string()) code = doc[key].get<std::string>();
    }
    // The code may come with a namespace: "some.service#ThrottlingException" becomes
    // "ThrottlingException", the form that the comparisons expect.
    if (size_t hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
    for (const char* key : {"message", "Message"}) {
      if (doc.contains(key) && doc[key].is_string()) message = doc[key].get<std::string>();
    }
  }
  // Without a code from the service, 429 gets one that IsThrottling knows, so it is retried; a
  // bare 503 becomes "HTTP503" and is retried for its status.
  if (code.empty()) code = a.code == 429 ? "Throttling" : fmt::format("HTTP{}", a.code);
  if (message.empty()) message = base::Excerpt(a.body);
  // ErrorCode cuts this text at the first colon, so the code has to stay in front.
  std::string text = fmt::format("{}: {}\n\tstatus code: {}, request id: {}", base::Excerpt(code, 64),
                                 base::Excerpt(message), a.code, base::Excerpt(requestId, 64));
  return base::Error(std::move(text), a.code, std::string(kErrorKind)).WithClass(classOf(a.code));
}

// staleCredentials tells whether the service refused the credentials themselves: expired
// temporary ones, or keys rotated since they were read. Fresh ones may pass.
bool staleCredentials(const base::Error& e) {
  const std::string code = ErrorCode(e);
  return code == "ExpiredToken" || code == "ExpiredTokenException" || code == "InvalidClientTokenId" ||
         code == "UnrecognizedClientException";
}

// Throttling is looked up by code because services also report it with status 400, which the
// status alone would make final. The kind is checked so that another error's number is not taken
// for an HTTP status.
bool retryable(const base::Error& e) { return IsThrottling(e) || (e.Kind() == kErrorKind && e.Code() >= 500); }

// Action and Version are set last and so replace entries of the same name in `params`.
std::string formBody(std::string_view action, std::string_view version, const Params& params) {
  Params all = params;
  all["Action"] = std::string(action);
  all["Version"] = std::string(version);
  return CanonicalQuery(all);
}

// The document keeps its own copy of the text, so `body` may go away after the return.
base::Result<pugi::xml_document> parseXml(std::string_view what, const std::string& body) {
  pugi::xml_document doc;
  if (pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size()); !r) {
    return base::Err(fmt::format("{}: answer is not XML ({}): {}", what, r.description(), base::Excerpt(body, 80)));
  }
  return doc;
}

}  // namespace

std::string EndpointFor(const Service& service, std::string_view region) {
  if (std::string url = env(fmt::format("AWS_ENDPOINT_URL_{}", service.envName)); !url.empty()) return trimSlash(url);
  if (std::string url = env("AWS_ENDPOINT_URL"); !url.empty()) return trimSlash(url);
  return fmt::format("https://{}.{}.amazonaws.com", service.signingName, region);
}

std::string RegionFromEnvironment() {
  std::string region = env("AWS_REGION");
  return region.empty() ? env("AWS_DEFAULT_REGION") : region;
}

// Works only on an error as serviceError made it. Text put in front by Wrap would be returned as
// the code; errors of another kind give an empty string.
std::string ErrorCode(const base::Error& error) {
  if (error.Kind() != kErrorKind) return {};
  const std::string& m = error.Message();
  return m.substr(0, m.find(':'));
}

// Codes are compared whole and with their case. The size of the array has to match the list, since
// spare places would be filled with empty names.
bool IsThrottling(const base::Error& error) {
  static constexpr std::array<std::string_view, 13> kCodes = {"Throttling",
                                                              "ThrottlingException",
                                                              "ThrottledException",
                                                              "RequestThrottledException",
                                                              "TooManyRequestsException",
                                                              "ProvisionedThroughputExceededException",
                                                              "RequestLimitExceeded",
                                                              "BandwidthLimitExceeded",
                                                              "LimitExceededException",
                                                              "RequestThrottled",
                                                              "SlowDown",
                                                              "PriorRequestNotComplete",
                                                              "EC2ThrottledException"};
  const std::string code = ErrorCode(error);
  return !code.empty() && std::ranges::find(kCodes, code) != kCodes.end();
}

// Encoding can change the order, so sorting has to follow it: "a1" comes before "a:" as plain
// text, but "a:" encodes to "a%3A", and '%' sorts before '1'.
std::string CanonicalQuery(const Params& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [k, v] : params) encoded.emplace_back(xnet::PercentEncode(k), xnet::PercentEncode(v));
  std::ranges::sort(encoded);  // by the encoded names, as the signature orders them
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// A null node or a path that leads nowhere gives an empty string, so callers need no check of
// their own.
std::string XmlText(const pugi::xml_node& node, const char* path) {
  return node.first_element_by_path(path).text().get();
}

// Prepares the request to be signed by libcurl during the transfer. It must come after the last
// header is added, because the list to sign is built here; a header added later would not be in
// it.
void Sign(xnet::HttpRequest& request, std::string_view region, std::string_view service, const Credentials& creds) {
  // Added before the list is built, so that the token is signed along with the rest.
  if (!creds.sessionToken.empty()) request.headers.emplace_back("X-Amz-Security-Token", creds.sessionToken);
  // The handle copies the texts it is given, so the keys live on only in this closure, whose
  // copy of the secret is wiped when the request is done with.
  struct Keys {
    std::string sigv4, id, secret;
    // libcurl does not copy this list, so it has to live until the transfer is over. The
    // destructor frees it.
    curl_slist* headers = nullptr;
    ~Keys() {
      OPENSSL_cleanse(secret.data(), secret.size());
      curl_slist_free_all(headers);
    }
  };
  // Shared, because copies of the closure must refer to one set of keys: the wipe and the freeing
  // of the list then happen once, when the last copy goes.
  auto keys = std::make_shared<Keys>();
  // For example "aws:amz:eu-west-1:rds": provider names, then region and service.
  keys->sigv4 = fmt::format("aws:amz:{}:{}", region, service);
  keys->id = creds.accessKeyId;
  keys->secret = creds.secretAccessKey;
  // libcurl signs every header it is handed, also the empty ones that only suppress a header
  // ("Expect:") and are never sent; the service would then miss a signed header. So the signed
  // request carries exactly the request's own headers.
  for (const auto& [name, value] : request.headers) {
    if (!value.empty()) keys->headers = curl_slist_append(keys->headers, fmt::format("{}: {}", name, value).c_str());
  }
  request.configure = [keys](CURL* h) -> base::Status {
    // Fails on a libcurl built without this option. Stopping here keeps the request from going out
    // unsigned.
    if (curl_easy_setopt(h, CURLOPT_AWS_SIGV4, keys->sigv4.c_str()) != CURLE_OK) {
      return base::Err("this libcurl cannot sign AWS requests");
    }
    curl_easy_setopt(h, CURLOPT_USERNAME, keys->id.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, keys->secret.c_str());
    // Replaces a header list set earlier on the handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, keys->headers);
    return {};
  };
}

// Fills in what the settings leave out. A clock that is passed in stays the caller's and must
// outlive the session.
Session::Session(Settings settings) : settings_(std::move(settings)) {
  if (!settings_.credentials) settings_.credentials = DefaultCredentials();
  if (settings_.clock == nullptr) settings_.clock = &task::RealClock();
}

// The one path of signed calls. `headers` are those the protocol needs beyond the content type;
// `what` names the operation in errors and warnings.
base::Result<std::string> Session::call(const Service& service, std::string_view what, std::string_view contentType,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        const std::string& body) const {
  if (settings_.region.empty()) {
    return base::Err("MissingRegion: could not find region configuration (AWS_REGION, AWS_DEFAULT_REGION)");
  }
  const std::string url = EndpointFor(service, settings_.region) + "/";
  headers.emplace_back("Content-Type", std::string(contentType));
  bool refreshed = false;
  std::chrono::milliseconds wait = settings_.retryBase;
  for (int attempt = 1;; ++attempt) {
    // Asked for anew on every attempt, so that a retry after Invalidate does not sign with the
    // refused keys.
    base::Result<aws::Credentials> creds = settings_.credentials->Get();
    if (!creds) return base::Err(creds.error().Wrap(fmt::format("{}: credentials", what)));
    xnet::HttpRequest request{.method = "POST", .url = url, .headers = headers, .body = body, .totalLimit = kCallLimit};
    // Signing anew each time also matters because a signature carries its time and would grow
    // stale over the waits.
    Sign(request, settings_.region, service.signingName, *creds);
    base::Result<Answer> answer = exchange(what, std::move(request));
    // By now the request, which was moved into exchange, is finished with, so these copies can be
    // wiped whatever the outcome.
    OPENSSL_cleanse(creds->secretAccessKey.data(), creds->secretAccessKey.size());
    OPENSSL_cleanse(creds->sessionToken.data(), creds->sessionToken.size());
    base::Error error;
    if (!answer) {
      error = answer.error();
      // Only an unreachable service or a timeout is worth another try; other transport errors end
      // the call at once.
      if (!error.Is(base::ErrorClass::kUnavailable) && !error.Is(base::ErrorClass::kTimedOut)) return base::Err(error);
    } else if (answer->code / 100 == 2) {
      return std::move(answer->body);
    } else {
      error = serviceError(*answer);  // unwrapped: the service's code comes first
      // Fresh credentials get one chance, at once and without a pause. The round still counts as
      // an attempt. A second refusal falls through to the ordinary check, where these codes are
      // not retried unless the status is 500 or more.
      if (staleCredentials(error) && !refreshed) {
        settings_.credentials->Invalidate();
        refreshed = true;
        continue;
      }
      if (!retryable(error)) return base::Err(error);
    }
    // Checked before the pause, so the last failure is returned without waiting first.
    if (attempt >= kMaxAttempts) return base::Err(error);
    // The wait doubles each round up to the cap: a base of 100 ms and a cap of 1 s would give 100,
    // 200, 400, 800, then 1000 ms.
    std::chrono::milliseconds pause = std::min(wait, settings_.retryCap);
    if (answer && answer->retryAfter) {
      const auto asked = std::chrono::duration_cast<std::chrono::milliseconds>(*answer->retryAfter);
      // The service's wish replaces the computed wait, even when it is shorter; zero means no
      // pause.
      pause = std::min(asked, settings_.retryCap);
      // The flag is only touched once the cap is exceeded, so shorter requests do not use up the
      // single warning.
      if (asked > settings_.retryCap && !retryAfterCapped_->exchange(true)) {
        logging::Warnf("{}: the service asked to wait {} before retrying; waiting {} instead", what,
                       base::FormatDuration(asked), base::FormatDuration(pause));
      }
    }
    settings_.clock->SleepFor(pause);
    wait *= 2;
  }
}

// The error of a refused call is passed on unchanged, which keeps it readable by ErrorCode.
base::Result<pugi::xml_document> Session::Query(const Service& service, std::string_view action,
                                                const Params& params) const {
  const std::string body = formBody(action, service.apiVersion, params);
  ASSIGN_OR_RETURN(std::string answer,
                   call(service, action, "application/x-www-form-urlencoded; charset=utf-8", {}, body));
  return parseXml(action, answer);
}

// The operation travels in the X-Amz-Target header, as the service's target prefix, a dot and the
// name; the URL is the same for all operations.
base::Result<json> Session::Json(const Service& service, std::string_view operation, const json& request) const {
  const std::string body = request.dump();
  ASSIGN_OR_RETURN(std::string answer,
                   call(service, operation, "application/x-amz-json-1.1",
                        {{"X-Amz-Target", fmt::format("{}.{}", service.jsonTarget, operation)}}, body));
  // Text that does not parse and valid JSON of another shape, such as an array, end in the same
  // error.
  json doc = json::parse(answer, nullptr, false);
  if (!doc.is_object())
    return base::Err(fmt::format("{}: answer is not a JSON object: {}", operation, base::Excerpt(answer, 80)));
  return doc;
}

// For calls made without a signature. There is no retry here, so a caller that wants one has to
// repeat the call.
base::Result<pugi::xml_document> UnsignedQuery(const Service& service, std::string_view region, std::string_view action,
                                               const Params& params) {
  std::string body = formBody(action, service.apiVersion, params);
  xnet::HttpRequest request{.method = "POST",
                            .url = EndpointFor(service, region) + "/",
                            .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                            .body = body,
                            .totalLimit = kCallLimit};
  base::Result<Answer> answer = exchange(action, std::move(request));
  // With no signature, whatever proves the caller's identity has to be among the parameters. The
  // body is therefore wiped after the exchange and before any of the returns.
  OPENSSL_cleanse(body.data(), body.size());
  if (!answer) return base::Err(answer.error());
  if (answer->code / 100 != 2) return base::Err(serviceError(*answer));
  return parseXml(action, answer->body);
}

// An explicit region wins over the environment. If both are empty the session is still made, and
// its calls then fail with MissingRegion.
base::Result<Session> NewSession(std::string region) {
  if (region.empty()) region = RegionFromEnvironment();
  return Session(Session::Settings{.region = std::move(region), .credentials = SharedCredentials()});
}

}  // namespace aws
