// The sink's stand-in for the monitoring service's API: HTTP and HTTPS listeners on loopback
// that accept any method and path under "/v2/", check the bearer token, record every request as
// one JSON line and answer from a list of rules, so that tests can make the service succeed,
// fail, redirect or stall. Beside the API the same ports serve the sink's own pages (pages.h)
// to GET and HEAD, without the token; any other method on a page is answered 405 and any other
// path outside the API 404, neither with its body read.
//
//   ASSIGN_OR_RETURN(auto rules, sink::LoadRules("rules.json"));
//   sink::Service service({.token = token, .rules = rules, .requests = file, .print = stdout});
//   ASSIGN_OR_RETURN(auto http, sink::HttpListener::Create(service, 0, std::nullopt));
//   http->Start();  ...  service.Stop();  http.reset();
//
// Besides the request log, the records the service takes are written one JSON line each: the
// query digests and tag batches of "PUT /v2/queries" (`Query` records) to one file, the query
// samples of "POST /v2/queries/samples" to another. Such a call whose body is not a JSON list of
// objects is refused with 400, as the service refuses it.
//
// Rules file: a JSON list, first match wins; unmatched requests get 200, with "{}" for GET and no
// body for other methods.
//   [{"method": "POST", "path": "/v2/events", "status": 500, "body": "{\"error\":\"x\"}"},
//    {"path": "/v2/hosts/*", "status": 302, "headers": {"Location": "https://elsewhere/"}},
//    {"method": "PUT", "path": "/v2/queries", "delay_ms": 3000}]
// "method" absent or "*" matches any method; a "path" ending in "*" matches by prefix, any
// other path exactly (the query string is not part of the path). "status" defaults to 200,
// "body" to "{}" (a string is sent as is, any other JSON value as its JSON text), "headers" to
// none ("Content-Type" defaults to application/json), "delay_ms" to 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/bm-sink/guarded_server.h"
#include "tools/bm-sink/watcher.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/notice.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace sink {

class Pages;

// The largest request body accepted, after gzip decoding; larger ones are answered 413.
inline constexpr size_t kMaxRequestBody = 64 << 20;

struct Rule {
  std::string method;  // empty matches any
  std::string path;    // exact, or a prefix when it ends in '*'
  int status = 200;
  std::string body = "{}";
  std::map<std::string, std::string> headers;
  uint32_t delayMs = 0;
};

// ParseRules reads a rules list from JSON text; errors name the rule by its index.
base::Result<std::vector<Rule>> ParseRules(std::string_view json);
base::Result<std::vector<Rule>> LoadRules(const std::string& path);

// MatchRule returns the first rule matching method and path, or null.
const Rule* MatchRule(const std::vector<Rule>& rules, std::string_view method, std::string_view path);

// Request is what the service records of one request.
struct Request {
  std::string scheme;  // "http" or "https"
  std::string method;
  std::string path;
  std::string query;  // raw, without '?'; empty when none
  std::multimap<std::string, std::string> headers;
  std::optional<std::string> body;  // decoded; none when no body was read
};

// FormatRequestLine gives the recorded JSON line of a request answered with status:
// {"scheme","method","path","query","headers":{name:value},"body":..,"status":..}. The
// Authorization value is replaced by "[redacted]"; a body that is JSON is embedded as such,
// any other body as a string (bytes that are not UTF-8 become U+FFFD), no body as null.
std::string FormatRequestLine(const Request& request, int status);

// RecordsCall names the calls whose records the service keeps apart.
enum class RecordsCall { kNone, kQueries, kSamples };

// RecordsCallOf tells which records call a request is: "PUT /v2/queries" (digests and tag
// batches) or "POST /v2/queries/samples".
RecordsCall RecordsCallOf(std::string_view method, std::string_view path);

// FormatRecordLines gives one JSON line per record of a records call's body, each record with
// its keys in the order they were sent, or an error when the body is not a JSON list of objects.
base::Result<std::vector<std::string>> FormatRecordLines(const std::optional<std::string>& body);

struct ServiceConfig {
  std::string token;  // requests must carry "Authorization: Bearer <token>"
  std::vector<Rule> rules;
  std::FILE* requests = nullptr;     // JSON lines, one per request; not owned, may be null
  std::FILE* queries = nullptr;      // JSON lines, one per `Query` record taken; not owned, may be null
  std::FILE* samples = nullptr;      // JSON lines, one per `QuerySample` taken; not owned, may be null
  std::FILE* print = nullptr;        // one short line per request; not owned, may be null
  std::vector<Watcher*> watchers{};  // told of every request answered 200; not owned
  const Pages* pages = nullptr;      // the pages beside the API; not owned, may be null
};

// Response is the service's answer to one request.
struct Response {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Service decides the answer to each request and records it. Thread-safe: the listeners call
// Handle from their worker threads.
class Service {
 public:
  explicit Service(ServiceConfig config) : config_(std::move(config)) {}

  // Handle answers a page unrecorded (405 for a method other than GET and HEAD), else records
  // request and returns its answer: 404 outside "/v2/", 401 without the right
  // token, else the first matching rule's, after its delay (cut short by Stop). A records call
  // answered with a success has its records written, or is answered 400 when it has none.
  Response Handle(const Request& request);

  // Record writes the lines of a request answered with status, for the requests answered
  // without Handle (a body that could not be read).
  void Record(const Request& request, int status);

  // Stop ends every delay in progress and every later one at once.
  void Stop() { stopping_.Close(); }

 private:
  bool authorized(const Request& request) const;
  // takeRecords writes the records of a records call to its file; false when the body holds none.
  bool takeRecords(RecordsCall call, const Request& request);

  const ServiceConfig config_;
  task::Notice stopping_;
  base::Mutex outputMutex_;  // serialises lines written to the outputs
};

// HttpListener serves one Service on 127.0.0.1 over HTTP, or over HTTPS when given certificate
// and key files (PEM), within the connection limits (guarded_server.h), so that slow clients
// cannot hold up the others. Requests are read with their gzip bodies decoded; a body that a GET
// or HEAD announces is not read by the HTTP library, so such a request is answered with
// "Connection: close" to keep the connection from going out of step.
class HttpListener {
 public:
  using Tls = TlsFiles;

  // Create binds 127.0.0.1:port (0 picks a free port); connections wait until Start.
  static base::Result<std::unique_ptr<HttpListener>> Create(Service& service, uint16_t port,
                                                            const std::optional<Tls>& tls,
                                                            const ConnectionLimits& limits = {});
  // Stops serving and waits for the requests in progress.
  ~HttpListener();

  uint16_t port() const { return port_; }
  const std::string& scheme() const { return scheme_; }

  // Start serves on a thread of its own until destruction.
  void Start();

 private:
  HttpListener(std::unique_ptr<httplib::Server> server, uint16_t port, std::string scheme);

  std::unique_ptr<httplib::Server> server_;
  uint16_t port_;
  std::string scheme_;
  std::thread thread_;
};

}  // namespace sink
