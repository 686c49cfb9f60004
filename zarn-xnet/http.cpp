/*
 * Runs single HTTP exchanges over libcurl and decides which proxy and certificates they use.
 * NetSetup builds a Transport and swaps it in under a mutex; Do takes a snapshot of it, so one
 * request keeps the same settings throughout. Do sets up an easy handle on the process-wide cache,
 * and curl calls back into onHeader, onBody, onRead and onProgress, which record what happens in
 * one Exchange on Do's stack. Do then turns that record and curl's result code into a reply.
 * Before any NetSetup, requests go direct with default certificate checks.
 */
#include "zarn-xnet/http.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "zarn-core/base/gotext.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/strings.h"
#include "zarn-xnet/ca_bundle.h"

namespace xnet {
namespace {

// Transport is what NetSetup decided; immutable once installed.
struct Transport {
  enum class Proxy {
    kNone,         // always direct
    kEnvironment,  // the HTTP layer reads the HTTP proxy variables itself
    kHttp,         // `httpProxy`, except for link-local targets
    kDialer,       // `dialer` decides per target host
  };
  Proxy proxy = Proxy::kNone;
  std::string httpProxy;
  std::shared_ptr<const proxy::Dialer> dialer;
  bool overrideCerts = false;
  bool skipVerify = false;
};

base::Mutex transportMux;
// Returns a reference so that NetSetup can replace the pointer; the caller must hold transportMux
// for as long as it uses that reference.
std::shared_ptr<const Transport>& installed() REQUIRES(transportMux) {
  static auto transport = std::make_shared<const Transport>();
  return transport;
}

// Returns a copy of the pointer, which keeps the Transport alive for a running request even if
// NetSetup installs another.
std::shared_ptr<const Transport> currentTransport() {
  base::MutexLock lock(transportMux);
  return installed();
}

// The process-wide connection, DNS and TLS session cache shared by all requests, so that
// requests to the service reuse their connections.
class Share {
 public:
  // Global initialisation has to precede other curl handles. The callbacks get this object's
  // address, so it must never move or die while curl uses the share.
  Share() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return share_; }

 private:
  // curl takes a lock in one callback and lets it go in the other, and the data a lock covers
  // lives inside curl: there is no scope and no member for the analysis to check.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) NO_THREAD_SAFETY_ANALYSIS {
    // One mutex per kind of data, so work on the DNS cache does not block the connection cache.
    // The modulo keeps the index inside the array, and unlock must compute the same one.
    static_cast<Share*>(self)->mutexes_[static_cast<size_t>(data) % kLocks].Lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(self)->mutexes_[static_cast<size_t>(data) % kLocks].Unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<base::Mutex, kLocks> mutexes_;
  CURLSH* share_;
};

// The share lives for the whole process: connections in its cache may be in use by any thread
// until exit.
CURLSH* sharedCache() {
  static Share* share = new Share();
  return share->get();
}

// embeddedBundleValid reports whether the built-in bundle holds at least one certificate.
bool embeddedBundleValid() {
  // Parsed once, on the first call; later calls return the stored result.
  static const bool valid = [] {
    std::string_view pem = EmbeddedRootCertificates();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    bool ok = infos != nullptr && sk_X509_INFO_num(infos) > 0;
    // Frees the stack together with its entries.
    if (infos != nullptr) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    BIO_free(bio);
    return ok;
  }();
  return valid;
}

// Gives the host of a URL, or an empty string when the URL does not parse.
std::string hostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string host;
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    // curl keeps the brackets of an IPv6 host: "[::1]" has 5 characters, and dropping the first
    // and last leaves "::1".
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  }
  curl_free(part);
  curl_url_cleanup(u);
  return host;
}

// An empty route means no proxy from here. Do tells the two cases apart: for kNone it forces a
// direct connection, for kEnvironment it leaves curl's own proxy lookup alone.
proxy::Route chooseRoute(const Transport& t, const std::string& url) {
  switch (t.proxy) {
    case Transport::Proxy::kNone:
    case Transport::Proxy::kEnvironment:
      return {};
    case Transport::Proxy::kHttp:
      // Link-local addresses are the cloud instance-metadata services: never proxied.
      if (hostOf(url).starts_with("169.254.")) return {};
      return {.proxy = t.httpProxy};
    case Transport::Proxy::kDialer:
      return t.dialer->RouteFor(hostOf(url));
  }
  return {};
}

std::string_view socksReplyText(long code) {
  switch (code) {
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
      return "general failure";
    case CURLPX_REPLY_NOT_ALLOWED:
      return "connection forbidden";
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
      return "network unreachable";
    case CURLPX_REPLY_HOST_UNREACHABLE:
      return "host unreachable";
    case CURLPX_REPLY_CONNECTION_REFUSED:
      return "connection refused";
    case CURLPX_REPLY_TTL_EXPIRED:
      return "TTL expired";
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
      return "command not supported";
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

// socksError restates what a SOCKS5 proxy refused, where curl tells the cause; else none.
std::optional<std::string> socksError(CURL* h, const proxy::Route& route, const std::string& url) {
  // The codes below are SOCKS5 results, so other proxies keep curl's own text.
  if (!route.proxy.starts_with("socks5h://")) return std::nullopt;
  long code = CURLPX_OK;
  curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &code);
  const std::string address = route.proxy.substr(std::string_view("socks5h://").size());
  switch (code) {
    case CURLPX_NO_AUTH:
      return fmt::format("proxy: SOCKS5 proxy at {} requires authentication", address);
    case CURLPX_USER_REJECTED:
      return fmt::format("proxy: SOCKS5 proxy at {} rejected username/password", address);
    case CURLPX_LONG_HOSTNAME:
      return fmt::format("proxy: destination hostname too long: {}", hostOf(url));
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
    case CURLPX_REPLY_NOT_ALLOWED:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_REPLY_TTL_EXPIRED:
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
    case CURLPX_REPLY_UNASSIGNED:
      return fmt::format("proxy: SOCKS5 proxy at {} failed to connect: {}", address, socksReplyText(code));
    default:
      return std::nullopt;
  }
}

// Exchange is the state of one running request, shared with curl's callbacks.
struct Exchange {
  const HttpRequest& request;
  CURL* handle;
  std::optional<HttpResponse> head{};        // the answer being read, or the final one
  bool headDone = false;                     // the final answer's head is complete
  std::optional<base::Error> callerError{};  // from bodySource or onBody: ends the transfer
  bool headerTimedOut = false;
  int64_t bodyBytes = 0;   // of the final answer, after decompression
  bool overLimit = false;  // the answer passed kAnswerLimit
};

// Called once per header line, with the line end still attached. A status line "HTTP/1.1 200 OK"
// leaves "200 OK" as status, and the number parse stops at the blank with code 200.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto& x = *static_cast<Exchange*>(userdata);
  std::string_view line = base::TrimSpace(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {  // a new answer: informational ones are replaced
    x.head.emplace();
    size_t sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? "" : base::TrimSpace(line.substr(sp + 1));
    x.head->status = std::string(status);
    std::from_chars(status.data(), status.data() + status.size(), x.head->code);
  } else if (line.empty()) {
    // The blank line ends a head. After a 1xx answer nothing is marked done, and the next status
    // line starts afresh.
    if (x.head && x.head->code >= 200) {
      auto length = x.head->headers.find("Content-Length");
      int64_t n = -1;
      if (length != x.head->headers.end() && !length->second.empty()) {
        const std::string& v = length->second.front();
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // Accepts the length only if the whole value is a number: "12x" stops early and counts as
        // unknown.
        if (ec != std::errc() || end != v.data() + v.size()) n = -1;
      }
      if (n >= 0) x.head->contentLength = n;
      // These codes carry no body, whatever length the header names.
      if (x.head->code == 204 || x.head->code == 304) x.head->contentLength = 0;
      x.headDone = true;
      if (x.request.onHead) x.request.onHead(*x.head);
    }
  } else if (x.head) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Keys are stored in canonical form, so the lookup of "Content-Length" above works for any
      // spelling. Repeated headers keep all values in order of arrival.
      x.head->headers[CanonicalHeaderKey(base::TrimSpace(line.substr(0, colon)))].emplace_back(
          base::TrimSpace(line.substr(colon + 1)));
    }
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto& x = *static_cast<Exchange*>(userdata);
  // Counts before handing on, so the chunk that crosses the limit never reaches the caller.
  x.bodyBytes += static_cast<int64_t>(size * count);
  if (x.bodyBytes > kAnswerLimit) {
    x.overLimit = true;
    return 0;
  }
  if (!x.request.onBody) return size * count;
  if (base::Status s = x.request.onBody(std::string_view(data, size * count)); !s) {
    x.callerError = s.error();
    return 0;  // anything short of the full count aborts the transfer
  }
  return size * count;
}

size_t onRead(char* buffer, size_t size, size_t count, void* userdata) {
  auto& x = *static_cast<Exchange*>(userdata);
  // A result of 0 bytes tells curl that the body is complete.
  base::Result<size_t> n = x.request.bodySource(std::span<char>(buffer, size * count));
  if (!n) {
    x.callerError = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// onProgress ends a request whose answer has not begun within the response-header limit of
// the request being handed over (the dial limit covers the time before), and one whose body as
// received (still compressed) has passed the answer limit.
int onProgress(void* userdata, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(userdata);
  // Works on the bytes from the network, while onBody counts decompressed ones; a small compressed
  // answer that expands past the limit is caught there.
  if (received > kAnswerLimit) {
    x.overLimit = true;
    return 1;
  }
  if (x.headDone) return 0;
  curl_off_t sentAt = 0, now = 0;
  curl_easy_getinfo(x.handle, CURLINFO_PRETRANSFER_TIME_T, &sentAt);
  // Still zero while the connection is being set up, so the wait for the header has not begun.
  if (sentAt == 0) return 0;
  curl_easy_getinfo(x.handle, CURLINFO_TOTAL_TIME_T, &now);
  // Both times are microseconds since the start: sent at 300000 and now 1300000 means one second
  // of waiting.
  if (now - sentAt < std::chrono::microseconds(kResponseHeaderLimit).count()) return 0;
  x.headerTimedOut = true;
  return 1;
}

// Turns "POST" into "Post", the form that opens the error texts in Do.
std::string operationName(std::string_view method) {
  return std::string(method.substr(0, 1)) + base::ToLower(method.substr(1));
}

bool validHeaderValue(std::string_view value) {
  // A line break would end the header early, and a zero byte would cut the text where it becomes a
  // C string. The zero byte is searched for separately because the literal's list would stop at
  // it.
  return value.find_first_of("\r\n") == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

}  // namespace

// Builds the new Transport completely before installing it, so a failing call leaves the previous
// settings in force.
base::Status NetSetup(std::string_view proxyOption, bool overrideCerts, bool skipVerify) {
  auto t = std::make_shared<Transport>();
  t->overrideCerts = overrideCerts;
  t->skipVerify = skipVerify;
  if (proxyOption == "auto") {
    std::shared_ptr<const proxy::Dialer> dialer = proxy::FromEnvironment();
    // Compares pointers, not contents: getting the shared direct dialer means the environment
    // named no dialer, and curl is left to read the HTTP proxy variables.
    if (dialer == proxy::Direct()) {
      t->proxy = Transport::Proxy::kEnvironment;
    } else {
      t->proxy = Transport::Proxy::kDialer;
      t->dialer = std::move(dialer);
    }
  } else if (!proxyOption.empty()) {
    ASSIGN_OR_RETURN(proxy::URL url, proxy::ParseURL(proxyOption));
    if (url.scheme == "http" || url.scheme == "https") {
      t->proxy = Transport::Proxy::kHttp;
      // Keeps the option text as given, so curl parses the whole proxy URL itself.
      t->httpProxy = std::string(proxyOption);
    } else if (url.scheme == "socks" || url.scheme == "socks5") {
      ASSIGN_OR_RETURN(t->dialer, proxy::FromURL(url));
      t->proxy = Transport::Proxy::kDialer;
    } else {
      return base::Err("unknown scheme " + url.scheme);
    }
  }
  if (overrideCerts && !embeddedBundleValid()) return base::Err("invalid PEM");
  base::MutexLock lock(transportMux);
  installed() = std::move(t);
  return {};
}

HttpReply Do(const HttpRequest& request) {
  const std::string op = operationName(request.method);
  auto fail = [&](std::string_view message, base::ErrorClass errorClass = base::ErrorClass::kUnknown) {
    const std::string text = fmt::format("{} {}: {}", op, base::Quote(request.url), message);
    return base::Err(base::Error(text).WithClass(errorClass));
  };
  std::shared_ptr<const Transport> t = currentTransport();
  HttpReply reply;

  curl_slist* headers = nullptr;
  bool acceptEncoding = false;
  for (const auto& [name, value] : request.headers) {
    if (!validHeaderValue(value)) {
      reply.status = fail(fmt::format("invalid header field value for {}", base::Quote(name)));
      curl_slist_free_all(headers);
      return reply;
    }
    acceptEncoding |= CanonicalHeaderKey(name) == "Accept-Encoding";
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // send bodies at once, no 100-continue round
  // A body of unknown length goes in chunks.
  if (request.bodySource) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");

  // Must come before curl_easy_init, since the first call runs curl's global initialisation.
  CURLSH* share = sharedCache();
  CURL* h = curl_easy_init();
  Exchange x{.request = request, .handle = h};
  std::array<char, CURL_ERROR_SIZE> errorText{};
  const proxy::Route route = chooseRoute(*t, request.url);

  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps curl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText.data());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // curl reads 0 as no limit at all.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalLimit.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kDialLimit).count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Multiplies before dividing, as 3 / 4 alone is 0 in integers: a count of 30 gives 90 / 4 = 22.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kDialLimit.count() * 3 / 4));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kDialLimit.count() * 3 / 4));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionLimit.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Makes curl ask for gzip and unpack it. A caller that sets Accept-Encoding itself gets the body
  // as it was sent.
  if (!acceptEncoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

  if (t->proxy != Transport::Proxy::kEnvironment) {
    // An explicit choice: the HTTP layer must not consult the proxy variables on its own.
    curl_easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str());
    // An empty list overrides the environment's exclusions, which could otherwise bypass the
    // chosen proxy. Likewise an empty proxy string above forces a direct connection.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }
  if (!route.user.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, route.user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, route.password.c_str());
  }
  // Without this the proxy's reply to CONNECT would reach onHeader, and its 200 and blank line
  // would pass for the final answer's head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (t->overrideCerts) {
    std::string_view pem = EmbeddedRootCertificates();
    // NOCOPY makes curl keep a pointer to the bundle's bytes, so they must stay in place until the
    // transfer is over.
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    // The bundle replaces the system's CA file but not its CA directory: without this, every
    // authority in the system's directory would still be trusted beside the bundle.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  }
  if (t->skipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }

  const bool hasBody = request.bodySource || !request.body.empty();
  // HEAD needs curl's no-body mode; otherwise curl would wait for the body that Content-Length
  // announces.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hasBody || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (request.bodySource) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &x);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    } else {
      // curl keeps a pointer to the body rather than a copy, and request outlives the transfer.
      // The explicit size allows zero bytes inside it.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // Never null: a null field list would make the HTTP layer read the body from stdin.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    }
  }
  // Replaces only the method word, so PUT or PATCH goes out with the body handling chosen above.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  // curl calls onProgress only when progress reporting is switched on.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  // Runs after the options above, so the caller's hook can change them. If it fails, nothing is
  // sent.
  base::Status configured = request.configure ? request.configure(h) : base::Status();
  CURLcode rc = configured ? curl_easy_perform(h) : CURLE_OK;

  // Independent of the status: a transfer that broke off in the body returns both the response and
  // an error.
  if (x.headDone) reply.response = std::move(x.head);
  // Causes recorded by the callbacks come before rc, because curl reports such a stop only as a
  // general write or abort error.
  if (!configured) {
    reply.status = base::Err(configured.error());
  } else if (x.callerError) {
    reply.status = base::Err(*x.callerError);
  } else if (x.overLimit) {
    reply.status = fail(fmt::format("answer body over the {} MiB limit", kAnswerLimit >> 20));
  } else if (x.headerTimedOut) {
    reply.status = fail("timeout awaiting response headers", base::ErrorClass::kTimedOut);
  } else if (rc != CURLE_OK) {
    std::optional<std::string> socks = rc == CURLE_PROXY ? socksError(h, route, request.url) : std::nullopt;
    // Takes the most specific text there is: the SOCKS cause, then curl's detailed message, then
    // the generic text for the code.
    std::string text = socks ? *socks : errorText[0] != '\0' ? std::string(errorText.data()) : curl_easy_strerror(rc);
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    reply.status = fail(text, TransferErrorClass(rc, osErrno));
  }
  // Closes the handle before freeing the header list it still points to. Details such as the
  // system error must be read before this.
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  return reply;
}

base::ErrorClass TransferErrorClass(CURLcode code, long osErrno) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return base::ErrorClass::kInvalid;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return base::ErrorClass::kHostUnknown;
    case CURLE_COULDNT_CONNECT:
      // Only a refused connection shows that the host answered; other connect failures count as
      // unavailable.
      return osErrno == ECONNREFUSED ? base::ErrorClass::kConnectionRefused : base::ErrorClass::kUnavailable;
    case CURLE_OPERATION_TIMEDOUT:
      return base::ErrorClass::kTimedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return base::ErrorClass::kUnavailable;
    default:
      return base::ErrorClass::kUnknown;
  }
}

proxy::Route RouteFor(const std::string& url) { return chooseRoute(*currentTransport(), url); }

// Encodes byte by byte, so "a b/ü" in UTF-8 becomes "a%20b%2F%C3%BC". The unsigned type keeps
// bytes above 127 valid for isalnum.
std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Capitalises the first letter and each one after a hyphen, and lowers the rest: "content-TYPE"
// becomes "Content-Type". A name with any other character, such as "x_id", comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-') return std::string(name);
    c = upper ? static_cast<char>(std::toupper(u)) : base::ToLower(c);
    upper = c == '-';
  }
  return out;
}

}  // namespace xnet
