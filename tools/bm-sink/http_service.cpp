/*
 * Turns HTTP requests into answers picked from a rule list, and writes what arrived as JSON lines.
 * The handlers set up by install copy a library request into a Request, pass it to Service::Handle
 * and send the result back through answer. Handle tries the pages, the path prefix, the token, the
 * rules and the default in that order, and a malformed records call can still overturn a success.
 * Worker threads share one Service, whose config is const and whose outputMutex_ guards the output
 * files and watcher calls. A listener needs Create, then Start; its destructor waits for running
 * handlers, so Service::Stop belongs before it when answers are delayed.
 */
#include "tools/bm-sink/http_service.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>

#include "tools/bm-sink/pages.h"
#include "tools/bm-sink/recorder.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/select.h"

namespace sink {
namespace {

using nlohmann::json;

// The closing slash counts: "/v2" alone falls outside the API and gets 404.
constexpr std::string_view kApiPrefix = "/v2/";
constexpr std::string_view kRedacted = "[redacted]";

// The length test comes first, so "Content" does not equal "Content-Type" and strncasecmp stays
// within both views, which need not end in a null byte.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Headers the HTTP library adds to every request to describe the connection; the client never
// sent them.
bool connectionPseudoHeader(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// A known key whose value has the wrong type or range falls through to the last branch, so a
// status of 99 and a misspelt name give the same kind of error. Fields left out keep the defaults
// of Rule.
base::Result<Rule> parseRule(const json& j) {
  if (!j.is_object()) return base::Err("not an object");
  Rule rule;
  for (const auto& [key, value] : j.items()) {
    if (key == "method" && value.is_string()) {
      rule.method = value.get<std::string>();
      // MatchRule knows a single form of "any method", the empty string.
      if (rule.method == "*") rule.method.clear();
    } else if (key == "path" && value.is_string()) {
      rule.path = value.get<std::string>();
    } else if (key == "status" && value.is_number_integer() && value.get<int64_t>() >= 100 &&
               value.get<int64_t>() <= 599) {
      rule.status = value.get<int>();
    } else if (key == "body") {
      // The text comes from the parsed value, not from the file: spacing is dropped and keys are
      // sorted, so {"b": 1, "a": 2} is sent as {"a":2,"b":1}.
      rule.body = value.is_string() ? value.get<std::string>() : value.dump();
    } else if (key == "headers" && value.is_object()) {
      for (const auto& [name, text] : value.items()) {
        if (!text.is_string()) return base::Err(fmt::format("header \"{}\" is not a string", name));
        rule.headers[name] = text.get<std::string>();
      }
    } else if (key == "delay_ms" && value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX) {
      // The unsigned test has turned away -1 and 2.5, and the bound keeps the value from being cut
      // when narrowed to 32 bits.
      rule.delayMs = value.get<uint32_t>();
    } else {
      return base::Err(fmt::format("bad or unknown field \"{}\"", key));
    }
  }
  if (rule.path.empty()) return base::Err("no \"path\"");
  return rule;
}

// bodyJson is the body as the recorded line holds it.
json bodyJson(const std::optional<std::string>& body) {
  if (!body || body->empty()) return nullptr;
  // Parsing without exceptions marks bad text as discarded, and the raw string is then recorded
  // instead. Plain json sorts the keys of an embedded object, unlike FormatRecordLines, which
  // keeps them as sent.
  json parsed = json::parse(*body, nullptr, false);
  if (parsed.is_discarded()) return *body;
  return parsed;
}

// Leaves body unset, which is recorded as null; withBody fills it in once it has read one. The
// query is cut undecoded after the first '?', so "/v2/x?a=1?b" gives "a=1?b".
Request fromLibrary(const httplib::Request& req, std::string_view scheme) {
  Request r;
  r.scheme = scheme;
  r.method = req.method;
  r.path = req.path;
  if (const size_t q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    if (!connectionPseudoHeader(name)) r.headers.emplace(name, value);
  }
  return r;
}

// Content-Type is held back from set_header because set_content takes it as an argument and sets
// that header itself.
void answer(const Response& response, httplib::Response& res) {
  res.status = response.status;
  std::string contentType = "application/json";
  for (const auto& [name, value] : response.headers) {
    if (equalsIgnoringCase(name, "Content-Type")) {
      contentType = value;
    } else {
      res.set_header(name, value);
    }
  }
  res.set_content(response.body, contentType);
}

// install routes every method the HTTP library knows to service.
void install(httplib::Server& server, Service& service, const std::string& scheme) {
  // A GET or HEAD (routed to the GET handler) or OPTIONS never has its body read.
  auto withoutBody = [&service, scheme](const httplib::Request& req, httplib::Response& res) {
    answer(service.Handle(fromLibrary(req, scheme)), res);
    // A Content-Length of 0 leaves nothing unread, so the connection may stay open. A chunked body
    // states no length, so its header alone is enough to close.
    if (req.get_header_value<uint64_t>("Content-Length") > 0 || req.has_header("Transfer-Encoding")) {
      res.set_header("Connection", "close");
    }
  };
  // Both handlers outlive this call: they keep their own copy of scheme but only a reference to
  // service, which must therefore outlive the server.
  auto withBody = [&service, scheme](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    Request request = fromLibrary(req, scheme);
    // Serves does not look at the config, so page paths take this way even when no pages are
    // configured; Handle then goes on to its other checks with no body in the request.
    if (Pages::Serves(request.path)) {
      // The pages take no body: refuse without reading it.
      answer(service.Handle(request), res);
      res.set_header("Connection", "close");
      return;
    }
    std::string body;
    bool tooLarge = false;
    // The size is tested before each append, so body never outgrows kMaxRequestBody, and a body of
    // exactly that size passes. Returning false ends the reading; tooLarge then tells this cut
    // (413) from other failures (400).
    const bool read = reader([&](const char* data, size_t size) {
      tooLarge = body.size() + size > kMaxRequestBody;
      if (!tooLarge) body.append(data, size);
      return !tooLarge;
    });
    if (!read) {
      // What is left of the body stays unread: the connection cannot carry another request.
      res.set_header("Connection", "close");
      const Response refused = {.status = tooLarge ? 413 : 400,
                                .body = tooLarge ? "request body too large" : "unreadable request body",
                                .headers = {{"Content-Type", "text/plain"}}};
      // Handle is not reached on this path, so the request is logged here. Its body is still
      // unset: the line shows null and no watcher is told.
      service.Record(request, refused.status);
      answer(refused, res);
      return;
    }
    request.body = std::move(body);
    answer(service.Handle(request), res);
  };
  server.Get(".*", withoutBody);
  server.Options(".*", withoutBody);
  server.Post(".*", withBody);
  server.Put(".*", withBody);
  server.Patch(".*", withBody);
  server.Delete(".*", withBody);
}

}  // namespace

// All or nothing: the first bad rule drops the whole list, and its index counts from 0, so a bad
// second rule is reported as "rules[1]". An empty list is valid.
base::Result<std::vector<Rule>> ParseRules(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return base::Err("rules: not a JSON list");
  std::vector<Rule> rules;
  for (size_t i = 0; i < j.size(); ++i) {
    auto rule = parseRule(j[i]);
    if (!rule) return base::Err(fmt::format("rules[{}]: {}", i, rule.error().Message()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// Errors gain the path in front, as in "rules.json: rules[1]: not an object". An empty file is an
// error too, since it holds no JSON list.
base::Result<std::vector<Rule>> LoadRules(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err(fmt::format("{}: cannot read", path));
  std::stringstream text;
  text << in.rdbuf();
  auto rules = ParseRules(text.str());
  if (!rules) return base::Err(fmt::format("{}: {}", path, rules.error().Message()));
  return rules;
}

const Rule* MatchRule(const std::vector<Rule>& rules, std::string_view method, std::string_view path) {
  for (const Rule& rule : rules) {
    if (!rule.method.empty() && rule.method != method) continue;
    const bool prefix = rule.path.ends_with('*');
    const std::string_view want =
        prefix ? std::string_view(rule.path).substr(0, rule.path.size() - 1) : std::string_view(rule.path);
    if (prefix ? path.starts_with(want) : path == want) return &rule;
  }
  return nullptr;
}

RecordsCall RecordsCallOf(std::string_view method, std::string_view path) {
  if (method == "PUT" && path == "/v2/queries") return RecordsCall::kQueries;
  if (method == "POST" && path == "/v2/queries/samples") return RecordsCall::kSamples;
  return RecordsCall::kNone;
}

// A missing body is parsed as empty text and so is an error, while "[]" succeeds with no lines.
// Nothing is returned unless every element is an object, so a caller never writes half a batch.
base::Result<std::vector<std::string>> FormatRecordLines(const std::optional<std::string>& body) {
  // Ordered, so that each record keeps its keys in the order they were sent.
  const nlohmann::ordered_json list = nlohmann::ordered_json::parse(body.value_or(""), nullptr, false);
  if (list.is_discarded() || !list.is_array()) return base::Err("body is not a JSON list");
  std::vector<std::string> lines;
  lines.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) return base::Err(fmt::format("record {} is not an object", i));
    lines.push_back(list[i].dump());
  }
  return lines;
}

std::string FormatRequestLine(const Request& request, int status) {
  nlohmann::ordered_json j;
  j["scheme"] = request.scheme;
  j["method"] = request.method;
  j["path"] = request.path;
  j["query"] = request.query;
  j["headers"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : request.headers) {
    // A header repeated under the same spelling keeps one entry, the last value, because each
    // assignment replaces the one before.
    j["headers"][name] = equalsIgnoringCase(name, "Authorization") ? std::string(kRedacted) : value;
  }
  j["body"] = bodyJson(request.body);
  j["status"] = status;
  // Indent -1 keeps the record on one line. Headers and bodies may hold bytes that are not UTF-8,
  // on which the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Response Service::Handle(const Request& request) {
  Response response;
  const Rule* rule = nullptr;
  // Returning from this block is what keeps pages free of both the token check and the log.
  if (config_.pages && Pages::Serves(request.path)) {
    if (request.method != "GET" && request.method != "HEAD") {
      return {.status = 405,
              .body = "method not allowed",
              .headers = {{"Content-Type", "text/plain"}, {"Allow", "GET, HEAD"}}};
    }
    return config_.pages->Get(request.path, request.query);
  }
  if (!request.path.starts_with(kApiPrefix)) {
    response = {.status = 404, .body = R"({"error":"not found"})", .headers = {}};
  } else if (!authorized(request)) {
    response = {.status = 401, .body = R"({"error":"unauthorized"})", .headers = {}};
  } else if ((rule = MatchRule(config_.rules, request.method, request.path))) {
    response = {.status = rule->status, .body = rule->body, .headers = rule->headers};
  } else if (request.method == "GET") {
    response.body = "{}";  // an empty object reads as "nothing stored" for every GET the agent makes
  }                        // writes are answered with no body, as the service does
  const RecordsCall call = RecordsCallOf(request.method, request.path);
  // Only a success can be overturned: with a rule that answers 503 the body is not even parsed and
  // no record is written.
  if (call != RecordsCall::kNone && response.status < 300 && !takeRecords(call, request)) {
    response = {.status = 400, .body = R"({"error":"malformed records"})", .headers = {}};
  }
  // Logged before the delay, so the line can be read while the client still waits.
  Record(request, response.status);
  // rule is set only once prefix and token have passed, so a 401 or 404 is never delayed. The wait
  // holds no lock and ends at the deadline or at Stop, whichever is first.
  if (rule && rule->delayMs > 0) {
    task::Clock& clock = task::RealClock();
    task::Select(task::OnNotice(stopping_), task::Until(clock, clock.Now() + std::chrono::milliseconds(rule->delayMs)));
  }
  return response;
}

// The first Authorization header found decides. CRYPTO_memcmp takes the same time wherever the
// bytes differ, but needs equal lengths: for the token "tok" the value must be the 10 bytes
// "Bearer tok".
bool Service::authorized(const Request& request) const {
  const std::string expected = "Bearer " + config_.token;
  for (const auto& [name, value] : request.headers) {
    if (equalsIgnoringCase(name, "Authorization")) {
      return value.size() == expected.size() && CRYPTO_memcmp(value.data(), expected.data(), expected.size()) == 0;
    }
  }
  return false;
}

// The body is checked before the file, so a malformed one is refused even when no output is set.
// An empty list is accepted and writes nothing. One lock spans the batch, so records of two calls
// do not mix.
bool Service::takeRecords(RecordsCall call, const Request& request) {
  auto lines = FormatRecordLines(request.body);
  if (!lines) return false;
  std::FILE* out = call == RecordsCall::kQueries ? config_.queries : config_.samples;
  if (!out) return true;
  base::MutexLock lock(outputMutex_);
  for (const std::string& line : *lines) WriteLine(out, line);
  std::fflush(out);
  return true;
}

void Service::Record(const Request& request, int status) {
  base::MutexLock lock(outputMutex_);
  if (config_.requests) {
    WriteLine(config_.requests, FormatRequestLine(request, status));
    std::fflush(config_.requests);
  }
  if (config_.print) {
    const std::string target = request.query.empty() ? request.path : request.path + "?" + request.query;
    WriteLine(config_.print, fmt::format("{} {} {} {}", request.scheme, request.method, target, status));
    std::fflush(config_.print);
  }
  // Watchers hear of status 200 exactly, not 201, and only when a body was read, even an empty
  // one. They run under outputMutex_, so a slow watcher holds up the recording of other requests.
  if (request.body && status == 200) {
    for (Watcher* w : config_.watchers) w->Posted(request.method, request.path, *request.body);
  }
}

HttpListener::HttpListener(std::unique_ptr<httplib::Server> server, uint16_t port, std::string scheme)
    : server_(std::move(server)), port_(port), scheme_(std::move(scheme)) {}

base::Result<std::unique_ptr<HttpListener>> HttpListener::Create(Service& service, uint16_t port,
                                                                 const std::optional<Tls>& tls,
                                                                 const ConnectionLimits& limits) {
  ASSIGN_OR_RETURN(std::unique_ptr<httplib::Server> server, MakeGuardedServer(tls, limits));
  const std::string scheme = tls ? "https" : "http";
  server->set_payload_max_length(kMaxRequestBody);
  install(*server, service, scheme);
  auto bound = BindLoopback(*server, port);
  // The scheme in front tells which listener failed when a caller creates two; the error's code is
  // passed on unchanged.
  if (!bound) return base::Err(fmt::format("{} {}", scheme, bound.error().Message()), bound.error().Code());
  // The constructor is private, out of reach of std::make_unique.
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(server), *bound, scheme));
}

// Handlers in progress use the service until join returns, so it must still exist here. Without
// Start there is no thread to join.
HttpListener::~HttpListener() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Call it once: assigning to a std::thread that is still joinable ends the program.
void HttpListener::Start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the server runs: wait, or the destructor could hang in join().
  while (!server_->is_running()) std::this_thread::yield();
}

}  // namespace sink
