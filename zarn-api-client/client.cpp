/*
 * Sends requests to the API and turns each exchange into a Reply with the response head, if there
 * was one, and a status. MakeRequest picks the form of the body; send compresses it, builds the
 * headers and runs the exchange with callbacks that decide, once the head is known, where the
 * answer's body goes. One status is then chosen from transfer, redirect, HTTP code and decoding,
 * in that order. Clients count their own traffic, and NewClient lists them process-wide so that
 * the free GetStats can add them up.
 */
#include "zarn-api-client/client.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "zarn-core/base/excerpt.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/json_limits.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/strings.h"
#include "zarn-log/log.h"
#include "zarn-xnet/http.h"

namespace api {
namespace {

std::string& baseURI() {
  static std::string uri(kDefaultBaseURI);
  return uri;
}

base::Mutex clientsMux;
// The list only grows, so a client made by NewClient, and its counts, last as long as the process.
std::vector<std::shared_ptr<Client>>& clients() REQUIRES(clientsMux) {
  static std::vector<std::shared_ptr<Client>> list;
  return list;
}

// queryEscape writes a query component in URL form encoding: letters, digits and "-_.~" stay,
// a space becomes "+", every other byte "%XX".
void queryEscape(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes must be unsigned: isalnum is undefined for negative values, and c >> 4 indexes kHex.
  // "a b&c" becomes "a+b%26c".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string queryString(const Params& params) {
  std::string query;
  for (const auto& [key, value] : params) {  // std::map: keys ascending
    // The first pair gets "?" and later ones "&"; without parameters the result is empty and the
    // URL has no stray "?".
    query += query.empty() ? '?' : '&';
    queryEscape(query, key);
    query += '=';
    queryEscape(query, value);
  }
  return query;
}

// endpointFamily is the first segment of `path`, or "_" when there is none.
std::string endpointFamily(std::string_view path) {
  // "/hosts/7/tags" gives "hosts"; "/", "hosts" and "//x" give "_".
  if (path.size() <= 1 || path.front() != '/') return "_";
  std::string_view rest = path.substr(1);
  std::string_view family = rest.substr(0, rest.find('/'));
  return family.empty() ? "_" : std::string(family);
}

// An answer holds at most this many JSON values, nested at most this deep. Parsed, each value
// costs tens of bytes: within the byte limit, an answer of "[[[[..." or "{},{},..." would
// otherwise cost gigabytes.
constexpr base::JsonLimits kAnswerLimits{.depth = 64, .values = 100000};

std::string zlibError(const z_stream& z, int code) {
  if (z.msg != nullptr) return fmt::format("gzip: {}", z.msg);
  // Reached when inflate can go no further, as when the input ends before the gzip trailer.
  if (code == Z_BUF_ERROR) return "unexpected EOF";
  return fmt::format("gzip: error {}", code);
}

}  // namespace

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

base::Error RedirectError(std::string_view client, std::string_view method, std::string_view url,
                          std::string_view location) {
  std::string target = base::Excerpt(location);
  if (target.starts_with('/')) {
    size_t schemeEnd = url.find("://");
    size_t hostEnd = schemeEnd == std::string_view::npos ? 0 : url.find('/', schemeEnd + 3);
    target = std::string(url.substr(0, hostEnd)) + target;
  }
  // "GET" becomes "Get". The method must not be empty, or substr(1) throws.
  const std::string op = std::string(method.substr(0, 1)) + base::ToLower(method.substr(1));
  return base::Error(fmt::format("{} {}: {} does not follow HTTP redirects", op, base::Quote(target), client));
}

base::Result<nlohmann::json> ParseAnswer(const std::string& text, base::JsonLimits limits) {
  if (text.empty()) return base::Err("EOF");
  // Checked on the raw text, because parse would already have built the values that the limits are
  // there to bound.
  if (!base::JsonWithinLimits(text, limits)) {
    return base::Err(fmt::format("answer nested deeper than {} levels or holding more than {} values", limits.depth,
                                 limits.values));
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Err(base::Excerpt(e.what()));
  }
}

// No lock guards the URI, and BaseURI returns a reference to it, so set it before other tasks send
// requests.
void SetBaseURI(std::string uri) { baseURI() = std::move(uri); }
const std::string& BaseURI() { return baseURI(); }

const base::Error& ErrEmptyHostType() {
  static const base::Error error("empty host type");
  return error;
}

void AgentLogger::Warnf(fmt::string_view format, fmt::format_args args) {
  logging::Warnf("{}", fmt::vformat(format, args));
}

base::Result<size_t> StringReader::Read(std::span<char> buffer) {
  // Once the text is used up this is 0, which GzipStream takes as the end of the stream.
  size_t n = std::min(buffer.size(), data_.size() - offset_);
  std::copy_n(data_.data() + offset_, n, buffer.data());
  offset_ += n;
  return n;
}

Stream::Stream(std::unique_ptr<Reader> reader, std::string contentType, std::string contentEncoding, bool gzipIt)
    : reader_(std::move(reader)),
      contentType_(std::move(contentType)),
      contentEncoding_(std::move(contentEncoding)),
      gzipIt_(gzipIt) {}

Stream::Stream(Stream&& other) noexcept = default;

Stream& Stream::operator=(Stream&& other) noexcept {
  // Without this check, assigning a stream to itself would close and drop its own reader.
  if (this != &other) {
    Close();
    reader_ = std::move(other.reader_);
    contentType_ = std::move(other.contentType_);
    contentEncoding_ = std::move(other.contentEncoding_);
    gzipIt_ = other.gzipIt_;
  }
  return *this;
}

Stream::~Stream() { Close(); }

void Stream::Close() {
  // Makes Close repeatable: the destructor does nothing after an explicit Close or after the
  // reader was moved away.
  if (reader_ == nullptr) return;
  reader_->Close();
  reader_.reset();
}

Stream StreamJSON(const nlohmann::json& value) {
  // With the default handler dump throws on invalid UTF-8; this one writes the replacement
  // character instead.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Stream(std::make_unique<StringReader>(std::move(text)), "application/json", "", true);
}

base::Result<std::string> GzipStream(Stream& stream, int level) {
  // -1 is zlib's default level, 0 stores without compressing and 9 compresses most.
  if (level < -1 || level > 9) return base::Err(fmt::format("gzip: invalid compression level: {}", level));
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer around the deflate data.
  if (int rc = deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    return base::Err(zlibError(z, rc));
  }
  std::string out;
  std::array<char, 16 * 1024> in;
  base::Status status;
  for (bool end = false; !end && status;) {
    base::Result<size_t> n = stream.Source().Read(in);
    if (!n) {
      status = base::Err(n.error());
      // Leaves the loop rather than the function, so that deflateEnd still frees zlib's state.
      break;
    }
    // A read of 0 bytes ends the input. The round still runs, with Z_FINISH, to write out what
    // deflate holds back and the trailer, so even an empty stream gives a complete gzip member.
    end = *n == 0;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(*n);
    // A completely filled chunk may mean that more output is waiting, so deflate runs again until
    // it leaves room. Only then has it taken the whole input, and the buffer may be refilled.
    do {
      constexpr uInt kChunk = 16 * 1024;
      size_t used = out.size();
      out.resize(used + kChunk);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = kChunk;
      int rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      out.resize(used + (kChunk - z.avail_out));
      // Z_BUF_ERROR is no failure here: it only says that the extra call after an exactly filled
      // chunk had nothing to do.
      if (rc == Z_STREAM_ERROR) status = base::Err(zlibError(z, rc));
    } while (status && z.avail_out == 0);
  }
  deflateEnd(&z);
  if (!status) return base::Err(status.error());
  return out;
}

base::Result<std::string> UnGzipPayload(std::string_view compressed) {
  z_stream z{};
  if (int rc = inflateInit2(&z, 15 + 16); rc != Z_OK) return base::Err(zlibError(z, rc));
  // zlib declares next_in without const, but inflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  int rc = Z_OK;
  // Ends at the last member's end or on an error. Input cut short, or empty, finally makes no
  // progress, gives Z_BUF_ERROR and is reported as "unexpected EOF". After a member with more
  // input behind it, inflateReset returns Z_OK and the loop goes on.
  while (rc == Z_OK) {
    constexpr uInt kChunk = 64 * 1024;
    size_t used = out.size();
    out.resize(used + kChunk);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = kChunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(used + (kChunk - z.avail_out));
    // Concatenated gzip members form one payload.
    if (rc == Z_STREAM_END && z.avail_in > 0) rc = inflateReset(&z);
  }
  std::string error = rc == Z_STREAM_END ? "" : zlibError(z, rc);
  inflateEnd(&z);
  if (!error.empty()) return base::Err(error);
  return out;
}

base::ErrorClass HttpStatusErrorClass(int status) {
  switch (status) {
    case 400:
      return base::ErrorClass::kInvalid;
    case 401:
    case 403:
      return base::ErrorClass::kPermissionDenied;
    case 404:
      return base::ErrorClass::kNotFound;
    case 408:
      return base::ErrorClass::kTimedOut;
    case 429:
      return base::ErrorClass::kUnavailable;
    default:
      // 503 is kUnavailable like 429, while codes without a case, such as 409, are kUnknown.
      return status >= 500 && status <= 599 ? base::ErrorClass::kUnavailable : base::ErrorClass::kUnknown;
  }
}

ApiResponse::ApiResponse(int statusCode, std::string status, HeaderMap headers, std::optional<int64_t> contentLength)
    : statusCode_(statusCode),
      status_(std::move(status)),
      headers_(std::move(headers)),
      contentLength_(contentLength) {}

std::string ApiResponse::Header(std::string_view name) const {
  // Only the name asked for is converted, so the keys of headers_ must already be in canonical
  // form.
  auto it = headers_.find(xnet::CanonicalHeaderKey(name));
  return it == headers_.end() || it->second.empty() ? "" : it->second.front();
}

std::map<std::string, std::string> ApiResponse::Meta() const {
  static constexpr std::string_view kMeta = "X-Bm-Meta-";
  std::map<std::string, std::string> meta;
  for (const auto& [name, values] : headers_) {
    size_t at = name.find(kMeta);
    if (at == std::string::npos || values.empty()) continue;
    // The marker is cut out and the rest of the name kept: "X-Bm-Meta-Region" becomes "Region".
    // Only the first value counts.
    meta[name.substr(0, at) + name.substr(at + kMeta.size())] = values.front();
  }
  return meta;
}

// The Authorization header is built from token_, not from the parameter, which has been moved from
// by then. This relies on token_ being declared before headers_.
Client::Client(std::string token)
    : token_(std::move(token)),
      headers_{
          {"Accept", "application/json"},        {"Cache-Control", "no-cache, no-store"}, {"Pragma", "no-cache"},
          {"Authorization", "Bearer " + token_}, {"User-Agent", std::string(kUserAgent)},
      } {}

std::shared_ptr<Client> NewClient(std::string token) {
  auto client = std::make_shared<Client>(std::move(token));
  base::MutexLock lock(clientsMux);
  clients().push_back(client);
  return client;
}

Reply Client::MakeRequest(std::string_view method, std::string_view path, const Params& params, Body body,
                          Sink result) {
  // A read-only client answers writing methods with a made-up 200. Nothing is sent or counted, and
  // the result sink is left untouched.
  if (readOnly_ && method != "GET" && method != "HEAD") return {ApiResponse(200, "200 OK"), {}};
  if (auto* record = std::get_if<nlohmann::json>(&body)) {
    // The stream is a local that must outlive the exchange; send finishes with it before
    // returning.
    Stream stream = StreamJSON(*record);
    return send(method, path, params, &stream, result);
  }
  return send(method, path, params, std::get_if<Stream>(&body), result);
}

Reply Client::send(std::string_view method, std::string_view path, const Params& params, Stream* stream, Sink result) {
  xnet::HttpRequest request{.method = std::string(method),
                            .url = fmt::format("{}/{}{}{}", BaseURI(), kApiVersion, path, queryString(params)),
                            .totalLimit = timeLimit_};
  std::string contentType = "application/json";
  std::string contentEncoding;
  std::string compressed;
  // Stays 0 for a body that is streamed without compression. Such a request is counted but its
  // bytes are not, and an error text says "sending 0 bytes".
  uint64_t bytesToSend = 0;
  if (stream != nullptr) {
    contentType = stream->ContentType();
    contentEncoding = stream->ContentEncoding();
    if (stream->GzipIt()) {
      base::Result<std::string> gz = GzipStream(*stream, compressionLevel_);
      // The body is compressed in full before the exchange, so a failing reader ends here with no
      // response and no request counted.
      if (!gz) return {std::nullopt, base::Err(gz.error())};
      compressed = std::move(*gz);
      request.body = compressed;
      bytesToSend = compressed.size();
      contentEncoding = "gzip";
    } else {
      request.bodySource = [stream](std::span<char> buffer) { return stream->Source().Read(buffer); };
    }
  }

  // A copy, so that the headers of this request do not stay with the client.
  std::map<std::string, std::string> headers = headers_;
  headers["Content-Type"] = contentType;
  if (!contentEncoding.empty()) headers["Content-Encoding"] = contentEncoding;
  StreamWriter* const* writer = std::get_if<StreamWriter*>(&result);
  if (writer != nullptr && *writer != nullptr) {
    // A writer's own content type replaces the client's default "application/json" in Accept.
    if (!(*writer)->contentType.empty()) headers["Accept"] = (*writer)->contentType;
    if (!(*writer)->contentEncoding.empty()) headers["Accept-Encoding"] = (*writer)->contentEncoding;
  }
  request.headers.assign(headers.begin(), headers.end());

  // What happens to the body is decided once the head is known; see below.
  const bool wantsResult = !std::holds_alternative<std::monostate>(result) && method != "HEAD";
  // Set by onHead and read by onBody, so the head has to arrive before the first piece of the
  // body.
  bool consume = false;
  std::string json;        // the body when it is decoded as JSON
  std::string unexpected;  // the first bytes of a body nobody asked for
  uint64_t unexpectedLength = 0;
  std::optional<base::Error> sinkError;
  request.onBody = [&](std::string_view data) -> base::Status {
    if (!consume) {
      // Keeps the first 50 bytes across pieces: of 30 and then 40 bytes it keeps 30 and 20, while
      // unexpectedLength reaches 70.
      if (unexpected.size() < 50) unexpected.append(data.substr(0, 50 - unexpected.size()));
      unexpectedLength += data.size();
      return {};
    }
    if (writer != nullptr) {
      if (base::Status s = (*writer)->writer->Write(data); !s) {
        // Kept apart so that the sink's own error can be told from a failed transfer when the
        // status is chosen.
        sinkError = s.error();
        return s;
      }
      return {};
    }
    json.append(data);
    return {};
  };
  request.onHead = [&](const xnet::HttpResponse& head) {
    // An unknown length is an empty optional, which differs from 0, so such a body is consumed.
    // Only a length given as 0 rules it out.
    consume = wantsResult && head.contentLength != 0;
    // A writer sink with nothing to write to is treated as if no result was wanted, which also
    // protects the dereference in onBody.
    if (consume && writer != nullptr && (*writer == nullptr || (*writer)->writer == nullptr)) consume = false;
  };

  xnet::HttpReply exchange = xnet::Do(request);
  // Counted whatever the outcome of the exchange, failed ones included.
  count(path, bytesToSend);

  std::optional<ApiResponse> response;
  base::Status status;
  if (exchange.response) {
    xnet::HttpResponse& head = *exchange.response;
    response.emplace(head.code, head.status, std::move(head.headers), head.contentLength);
  }
  // A transfer error outranks the HTTP code, even when a head arrived; the Reply then carries
  // both. When the sink failed, this branch is skipped so that its error can be reported below. A
  // redirect code without a Location falls through to the plain status error.
  if (!exchange.status && !sinkError) {
    status = base::Err(exchange.status.error());
  } else if (!response) {
    status = base::Err("HTTP nil response");
  } else if (std::string location = response->Header("Location");
             IsRedirect(response->StatusCode()) && !location.empty()) {
    status = base::Err(RedirectError("api-client", method, request.url, location));
  } else if (response->StatusCode() > 299) {
    const int code = response->StatusCode();
    const std::string text =
        fmt::format("HTTP Status Code: {} [sending {} bytes]", base::Excerpt(response->Status()), bytesToSend);
    // The error carries the code as well as a class, so callers need not read the text.
    status = base::Err(base::Error(text, code).WithClass(HttpStatusErrorClass(code)));
  }

  if (response && consume) {
    base::Status decoded;
    if (sinkError) {
      decoded = base::Err(*sinkError);
    } else if (auto** target = std::get_if<nlohmann::json*>(&result);
               target != nullptr && *target != nullptr && exchange.status) {
      // A body cut short by a failed transfer (e.g. at the answer limit) is not parsed: the
      // transfer's error stands. An empty body of unknown length is no answer rather than a
      // broken one.
      if (!json.empty() || response->ContentLength().has_value()) {
        // Runs for error answers too: a 404 with a JSON body fills the target while the status
        // stays the 404 error.
        if (base::Result<nlohmann::json> parsed = ParseAnswer(json, kAnswerLimits)) {
          **target = std::move(*parsed);
        } else {
          decoded = base::Err(parsed.error());
        }
      }
    }
    // A decoding or sink error counts only if nothing went wrong earlier: a 500 whose body is not
    // JSON is reported as the 500.
    if (status && !decoded) status = decoded;
  } else if (status && log_ != nullptr && unexpectedLength > 0) {
    std::string shown = base::Quote(base::Excerpt(unexpected, 50));
    // make_format_args keeps references to its arguments, which is why shown is a named variable
    // that lives through the call.
    log_->Warnf("{} {} unexpected payload[{}] {}", fmt::make_format_args(method, path, unexpectedLength, shown));
  }
  return {std::move(response), std::move(status)};
}

void Client::count(std::string_view path, uint64_t bytesSent) {
  base::MutexLock lock(statsMux_);
  ++stats_.requests;
  // Returning here keeps families that sent no bytes out of the map.
  if (bytesSent == 0) return;
  stats_.bytes += bytesSent;
  stats_.bytesByFamily[endpointFamily(path)] += bytesSent;
}

Stats Client::GetStats() const {
  base::MutexLock lock(statsMux_);
  return stats_;
}

Stats GetStats() {
  Stats total;
  // Held while each client's statsMux_ is taken in turn, so code holding a statsMux_ must not ask
  // for clientsMux. Clients are read one after another, so the total is not a picture of a single
  // instant.
  base::MutexLock lock(clientsMux);
  for (const auto& client : clients()) {
    Stats one = client->GetStats();
    total.requests += one.requests;
    total.bytes += one.bytes;
    for (const auto& [family, bytes] : one.bytesByFamily) total.bytesByFamily[family] += bytes;
  }
  return total;
}

}  // namespace api
