// The process-wide HTTP transport: every HTTP request of the agent goes through Do, which
// applies the settings installed once at start-up by NetSetup (proxy, trusted roots,
// certificate verification, fixed time limits).
//
//   if (auto s = xnet::NetSetup(options.proxy_uri, options.override_os_certs, options.skip_certs); !s)
//     logging::Fatalln("bad proxy:", s.error().Message());
//   xnet::HttpRequest req{.method = "GET", .url = "https://api.example.com/api/v2/ping"};
//   xnet::HttpReply reply = xnet::Do(req);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "zarn-core/base/result.h"
#include "zarn-xnet/proxy/proxy.h"

namespace xnet {

// Fixed limits of the transport.
inline constexpr std::chrono::seconds kDialLimit{30};
inline constexpr std::chrono::seconds kResponseHeaderLimit{30};
inline constexpr std::chrono::seconds kIdleConnectionLimit{180};
inline constexpr std::chrono::seconds kDefaultTotalLimit{60};
// The most bytes of one answer body, counted both as received and after decompression: a
// larger answer (or a gzip bomb) fails the request with "answer body over the 16 MiB limit".
inline constexpr int64_t kAnswerLimit = int64_t{16} << 20;

// NetSetup installs the transport settings used by every later request.
//   proxyOption: "" for none; "auto" for SOCKS_SERVER/ALL_PROXY/all_proxy (SOCKS) or else the
//     standard HTTP proxy variables; an http(s) URL (bypassed for hosts beginning with
//     "169.254."); a socks/socks5 URL.
//   overrideCerts: trust the CA bundle built into the program instead of the system's.
//   skipVerify: accept any certificate and any host name.
// REQUIRES: called during start-up, before requests are made from other threads.
base::Status NetSetup(std::string_view proxyOption, bool overrideCerts, bool skipVerify);

// HttpResponse is the head of an answer. Header names are canonical ("Content-Type").
struct HttpResponse {
  int code = 0;
  std::string status;  // code and reason: "404 Not Found"
  std::map<std::string, std::vector<std::string>> headers;
  std::optional<int64_t> contentLength;
};

// HttpRequest is one exchange. The body is either `body` or, when `bodySource` is set, read
// from it in pieces until it returns 0 (length unknown, sent chunked).
struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string_view body{};
  std::function<base::Result<size_t>(std::span<char>)> bodySource{};
  // The whole exchange, body included, must end within this limit.
  std::chrono::milliseconds totalLimit = kDefaultTotalLimit;
  // Called once with the head of the final answer, before any of its body.
  std::function<void(const HttpResponse&)> onHead{};
  // Receives the response body in pieces; an error aborts the transfer and becomes the
  // outcome. When unset the body is dropped.
  std::function<base::Status(std::string_view)> onBody{};
  // Sets further options on the handle (e.g. CURLOPT_AWS_SIGV4) after the transport's own.
  std::function<base::Status(CURL*)> configure{};
};

// HttpReply: the head when one arrived (also when the transfer failed later), and the outcome.
// A failed transfer's error has the class TransferErrorClass gives it; running out of the
// response-header limit is kTimedOut.
// Redirects are never followed: a 3xx answer is an ordinary response.
struct HttpReply {
  std::optional<HttpResponse> response;
  base::Status status;
};

// Do runs one request. Thread-safe.
HttpReply Do(const HttpRequest& request);

// TransferErrorClass is the class of a transfer that failed with `code`; `osErrno` is the
// operating system's reason for a failed connect (CURLINFO_OS_ERRNO), 0 when none.
base::ErrorClass TransferErrorClass(CURLcode code, long osErrno);

// RouteFor is the route the installed transport takes to `url`. Under "auto" without a SOCKS
// proxy the HTTP layer picks from the proxy variables itself and the route is direct.
proxy::Route RouteFor(const std::string& url);

// PercentEncode writes a text for a URL query, a form or a signature: the unreserved characters
// (letters, digits, "-", "_", ".", "~") stay, every other byte is %XX in upper-case hexadecimal.
std::string PercentEncode(std::string_view text);

// CanonicalHeaderKey writes a header name as "Content-Type": the first letter and every letter
// after "-" upper case, the rest lower case. Names with bytes outside letters, digits and "-"
// are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace xnet
