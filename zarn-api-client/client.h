// The HTTPS JSON client of the monitoring service. Every service operation goes through one
// routine, Client::MakeRequest: it joins the base URI, the API version and the operation's path,
// sets the fixed headers with the bearer token, sends JSON bodies gzip-compressed under a hard
// time limit without following redirects, turns any status above 299 into an error (its code the
// status, its class from HttpStatusErrorClass), decodes the JSON answer (at most
// xnet::kAnswerLimit bytes, of bounded depth and number of values) and counts requests and bytes
// sent per endpoint family. Texts of the answer that enter an error are cut to a short
// base::Excerpt.
//
//   api::SetBaseURI(options.api_uri);                 // before the first client exists
//   auto client = api::NewClient(options.api_token);
//   client->SetLog(std::make_shared<api::AgentLogger>());
//   nlohmann::json answer;
//   api::Reply r = client->MakeRequest("GET", "/hosts/42", {}, {}, &answer);
//   if (!r.status) return base::Err(r.status.error());
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarn-core/base/json_limits.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/result.h"

namespace api {

// The API version path segment put between the base URI and every path.
inline constexpr std::string_view kApiVersion = "v2";
// The base URI used until SetBaseURI is called.
inline constexpr std::string_view kDefaultBaseURI = "https://api.example.com/api";
// The "User-Agent" of every request: the client-library identifier and its version.
inline constexpr std::string_view kUserAgent = "bm-api-client/v0.2.4";
// The total time limit of one request.
inline constexpr std::chrono::seconds kRequestTimeLimit{60};

// SetBaseURI sets the service's base URI (no trailing "/"), e.g. "https://api.example.com/api".
// REQUIRES: called during start-up, before any request is made.
void SetBaseURI(std::string uri);
// BaseURI is the base URI requests are sent to.
const std::string& BaseURI();

// ErrEmptyHostType is the shared error "empty host type" of the credentials operations.
const base::Error& ErrEmptyHostType();

// Logger receives the client's warnings. The format is an {fmt} format string.
// Implementations are thread-safe.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(fmt::string_view format, fmt::format_args args) = 0;
};

// AgentLogger writes the client's warnings to the agent's log at WARN.
class AgentLogger final : public Logger {
 public:
  void Warnf(fmt::string_view format, fmt::format_args args) override;
};

// Reader is a byte source for a request body. Used by one request at a time.
class Reader {
 public:
  virtual ~Reader() = default;
  // Read fills a prefix of `buffer` and returns its length; 0 means the end of the data.
  virtual base::Result<size_t> Read(std::span<char> buffer) = 0;
  // Close releases the source. It is called at most once, when the request ends.
  virtual void Close() {}
};

// StringReader reads a string it owns.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buffer) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

// Writer is a byte sink for a response body. Used by one request at a time.
class Writer {
 public:
  virtual ~Writer() = default;
  // Write takes the next piece of the body; an error ends the transfer with that error.
  virtual base::Status Write(std::string_view data) = 0;
};

// StringWriter appends the body to a string.
class StringWriter final : public Writer {
 public:
  base::Status Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
};

// Stream is a request body given as a byte source. Move-only; its reader is closed exactly
// once, by Close or at destruction, whichever comes first.
class Stream {
 public:
  Stream(std::unique_ptr<Reader> reader, std::string contentType, std::string contentEncoding = "",
         bool gzipIt = false);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  Reader& Source() { return *reader_; }
  const std::string& ContentType() const { return contentType_; }
  const std::string& ContentEncoding() const { return contentEncoding_; }
  bool GzipIt() const { return gzipIt_; }
  void Close();

 private:
  std::unique_ptr<Reader> reader_;
  std::string contentType_;
  std::string contentEncoding_;
  bool gzipIt_ = false;
};

// StreamWriter takes a response body instead of a JSON value. A non-empty contentType is sent
// as "Accept", a non-empty contentEncoding as "Accept-Encoding".
struct StreamWriter {
  Writer* writer = nullptr;
  std::string contentType;
  std::string contentEncoding;
};

// StreamJSON serialises a JSON value into a Stream of "application/json" that asks for gzip.
// Invalid UTF-8 in a string becomes U+FFFD: a bad byte in a text from the server must not cost
// the whole record (or every later check-in, while it stays in the check-in table).
Stream StreamJSON(const nlohmann::json& value);
// GzipStream compresses the rest of `stream` at `level` (-1 = the compressor's default, else
// 0..9) and returns the whole gzip member.
base::Result<std::string> GzipStream(Stream& stream, int level);
// UnGzipPayload decompresses a complete gzip byte string.
base::Result<std::string> UnGzipPayload(std::string_view compressed);

// ApiResponse is the head of the service's HTTP answer. The body is consumed by MakeRequest.
class ApiResponse {
 public:
  // Header names are canonical ("Content-Type", "X-Bm-Meta-Region"); values in arrival order.
  using HeaderMap = std::map<std::string, std::vector<std::string>>;

  ApiResponse(int statusCode, std::string status, HeaderMap headers = {},
              std::optional<int64_t> contentLength = std::nullopt);

  int StatusCode() const { return statusCode_; }
  // Status is the code and the reason, e.g. "404 Not Found".
  const std::string& Status() const { return status_; }
  const HeaderMap& Headers() const { return headers_; }
  // Header is the first value of the named header (any case), or "".
  std::string Header(std::string_view name) const;
  // ContentLength is the announced body length; none when unknown.
  std::optional<int64_t> ContentLength() const { return contentLength_; }
  // Meta maps every header whose name contains "X-Bm-Meta-" (name without that first
  // occurrence) to its first value.
  std::map<std::string, std::string> Meta() const;

 private:
  int statusCode_;
  std::string status_;
  HeaderMap headers_;
  std::optional<int64_t> contentLength_;
};

// Stats counts the requests that reached the HTTP exchange and the request-body bytes sent per
// endpoint family (the first path segment, "_" when there is none).
struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytesByFamily;

  friend bool operator==(const Stats&, const Stats&) = default;
};

using Params = std::map<std::string, std::string>;
// A request body: none, a stream, or a record as JSON (always sent gzip-compressed).
using Body = std::variant<std::monostate, Stream, nlohmann::json>;
// Where the answer goes: nowhere, into a writer, or decoded into a JSON value.
using Sink = std::variant<std::monostate, StreamWriter*, nlohmann::json*>;

// HttpStatusErrorClass is the class of an answer with HTTP status `status` above 299: 400
// kInvalid, 401 and 403 kPermissionDenied, 404 kNotFound, 408 kTimedOut, 429 and 5xx
// kUnavailable, others kUnknown.
base::ErrorClass HttpStatusErrorClass(int status);

// IsRedirect tells whether an HTTP status asks the client to go elsewhere.
bool IsRedirect(int code);

// RedirectError is the error of a refused redirect, named the way the request operation would:
// `Post "https://host/new": <client> does not follow HTTP redirects`, with a relative location
// resolved against the origin of `url`.
base::Error RedirectError(std::string_view client, std::string_view method, std::string_view url,
                          std::string_view location);

// ParseAnswer parses a JSON answer within `limits`. Errors quote the answer only as an excerpt:
// the parser's own message carries the text it stopped at, which may be most of it.
base::Result<nlohmann::json> ParseAnswer(const std::string& text, base::JsonLimits limits);

// Reply of MakeRequest: the response head whenever one came back (also with a status error,
// so callers can look at the code), and the outcome.
struct Reply {
  std::optional<ApiResponse> response;
  base::Status status;

  // UnexpectedStatus is the HTTP status of the answer when one came with a status other than
  // 200, else 0: `if (int status = reply.UnexpectedStatus()) ...`.
  int UnexpectedStatus() const { return response && response->StatusCode() != 200 ? response->StatusCode() : 0; }
};

// Client is the process's one connection to the service. Thread-safe: MakeRequest and
// GetStats may be called from any task; the setters and SetLog belong to start-up.
class Client {
 public:
  explicit Client(std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Headers are the fixed headers of every request (canonical names).
  const std::map<std::string, std::string>& Headers() const { return headers_; }

  // SetReadOnly mutes writes: methods other than GET and HEAD answer a synthetic "200 OK"
  // without being sent or counted.
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  // SetCompressionLevel sets the gzip level of request bodies (-1 = default, 0..9).
  void SetCompressionLevel(int level) { compressionLevel_ = level; }
  // SetLog installs the receiver of warnings; none by default.
  void SetLog(std::shared_ptr<Logger> log) { log_ = std::move(log); }
  // SetTimeLimit replaces the total time limit of a request (60 s by default).
  void SetTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }

  // MakeRequest sends one request. `method` is "GET", "HEAD", "POST", "PUT" or "DELETE";
  // `path` begins with "/" and may carry its own query; `params` are added as a query string
  // in key order. Nothing is retried.
  Reply MakeRequest(std::string_view method, std::string_view path, const Params& params, Body body, Sink result);

  Stats GetStats() const;

 private:
  Reply send(std::string_view method, std::string_view path, const Params& params, Stream* stream, Sink result);
  void count(std::string_view path, uint64_t bytesSent);

  // Constant after start-up.
  const std::string token_;
  std::map<std::string, std::string> headers_;
  int compressionLevel_ = -1;
  bool readOnly_ = false;
  std::shared_ptr<Logger> log_;
  std::chrono::milliseconds timeLimit_ = kRequestTimeLimit;

  mutable base::Mutex statsMux_;
  Stats stats_ GUARDED_BY(statsMux_);
};

// NewClient creates a client with the fixed headers and registers it for the process-wide
// statistics. REQUIRES: called during start-up.
std::shared_ptr<Client> NewClient(std::string token);

// GetStats sums the statistics of every client created in this process.
Stats GetStats();

}  // namespace api
