/*
 * Finds the credentials that requests are signed with and keeps them until shortly before they
 * expire. CredentialsProvider::Get owns the cache and calls the subclass's fetch only when nothing
 * usable is cached; Invalidate empties the cache, so the next Get fetches again. The default
 * provider tries the environment, the shared credentials file, a web identity and the instance
 * metadata service, in that order, and stops at the first success. The metadata client keeps a
 * session token of its own under its own lock, separate from the credentials it helps to read.
 */
#include "zarn-agents/aws/credentials.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarn-agents/aws/aws.h"
#include "zarn-core/base/excerpt.h"
#include "zarn-core/base/strings.h"
#include "zarn-xnet/http.h"

namespace aws {
namespace {

using json = nlohmann::json;

// A metadata session token lives this long; it is renewed a minute before.
constexpr int kTokenTtlSeconds = 21600;

// An unset variable and an empty one both give "", so callers treat empty as not configured. The
// copy matters because a later setenv may invalidate the pointer from getenv.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The blanks cut from both ends of metadata answers and of credentials file lines.
constexpr std::string_view kBlanks = " \t\r\n";

// readFile reads at most kFileLimit bytes of `path`.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err(base::Error(fmt::format("cannot open {}", path)).WithClass(base::ErrorClass::kNotFound));
  // One byte more than the limit is asked for: a file of exactly kFileLimit bytes passes, and a
  // longer one is noticed without reading it all.
  std::string text(kFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer leaves the stream in a failed state, but gcount() still tells
  // how much was read. An empty file gives "".
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kFileLimit) return base::Err(fmt::format("{} is over the {} byte limit", path, kFileLimit));
  return text;
}

// parseTime reads an ISO 8601 UTC time such as "2027-01-02T16:00:00Z" (fractions ignored).
std::optional<task::TimePoint> parseTime(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  // Parsing stops after the seconds, so a rest such as "Z" or ".123Z" is left unread.
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // Without a time the credentials count as having no expiry, and the provider keeps them until
  // Invalidate.
  if (end == nullptr) return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// wipe clears a text that held a secret before its memory is freed.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// Credentials given by the caller. After Invalidate, fetch returns the same ones again, so a
// refresh cannot change them. The clock matters only when they carry an expiry.
class Static final : public CredentialsProvider {
 public:
  explicit Static(Credentials c) : CredentialsProvider(task::RealClock()), c_(std::move(c)) {}

 private:
  base::Result<Credentials> fetch() override { return c_; }
  const Credentials c_;
};

base::Result<Credentials> fromEnvironment() {
  Credentials c{.accessKeyId = env("AWS_ACCESS_KEY_ID"),
                .secretAccessKey = env("AWS_SECRET_ACCESS_KEY"),
                .sessionToken = env("AWS_SESSION_TOKEN"),
                .source = "environment"};
  // Each half falls back on its own, so AWS_ACCESS_KEY_ID may pair with AWS_SECRET_KEY.
  if (c.accessKeyId.empty()) c.accessKeyId = env("AWS_ACCESS_KEY");
  if (c.secretAccessKey.empty()) c.secretAccessKey = env("AWS_SECRET_KEY");
  if (c.accessKeyId.empty()) return base::Err("environment: AWS_ACCESS_KEY_ID not set");
  if (c.secretAccessKey.empty()) return base::Err("environment: AWS_SECRET_ACCESS_KEY not set");
  return c;
}

base::Result<Credentials> fromSharedFile() {
  std::string path = env("AWS_SHARED_CREDENTIALS_FILE");
  if (path.empty()) {
    const std::string home = env("HOME");
    if (home.empty()) return base::Err("shared credentials file: neither AWS_SHARED_CREDENTIALS_FILE nor HOME set");
    path = home + "/.aws/credentials";
  }
  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  base::Result<std::string> text = readFile(path);
  if (!text) return base::Err(text.error().Wrap("shared credentials file"));
  base::Result<Credentials> c = ReadProfile(*text, profile);
  // ReadProfile has copied what it needs, so the file's text is wiped before the result is
  // checked, on failure as well as on success.
  wipe(*text);
  if (!c) return base::Err(c.error().Wrap(fmt::format("shared credentials file {}", path)));
  c->source = "shared credentials file " + path;
  return c;
}

// Reads the credentials element of an STS answer. A node that was not found gives empty texts and
// so ends in the error below; a missing Expiration only leaves the expiry unset.
base::Result<Credentials> fromXmlCredentials(const pugi::xml_node& node, std::string source) {
  Credentials c{.accessKeyId = XmlText(node, "AccessKeyId"),
                .secretAccessKey = XmlText(node, "SecretAccessKey"),
                .sessionToken = XmlText(node, "SessionToken"),
                .expiry = parseTime(XmlText(node, "Expiration")),
                .source = std::move(source)};
  // `source` has been moved from by now, so the text is taken from c.
  if (c.accessKeyId.empty() || c.secretAccessKey.empty()) return base::Err(c.source + ": answer without credentials");
  return c;
}

base::Result<Credentials> fromWebIdentity() {
  const std::string tokenFile = env("AWS_WEB_IDENTITY_TOKEN_FILE"), role = env("AWS_ROLE_ARN");
  // Neither value is of use without the other, so one missing counts as this source not being
  // configured.
  if (tokenFile.empty() || role.empty()) {
    return base::Err("web identity: AWS_WEB_IDENTITY_TOKEN_FILE or AWS_ROLE_ARN not set");
  }
  base::Result<std::string> token = readFile(tokenFile);
  if (!token) return base::Err(token.error().Wrap("web identity"));
  std::string session = env("AWS_ROLE_SESSION_NAME");
  if (session.empty()) session = "bm-mysql-metrics";
  std::string region = RegionFromEnvironment();
  // The exchange needs a region for its endpoint even when none is configured.
  if (region.empty()) region = "us-east-1";
  // The call goes out unsigned because there are no credentials yet: this exchange is what obtains
  // them.
  base::Result<pugi::xml_document> doc =
      UnsignedQuery(kSts, region, "AssumeRoleWithWebIdentity",
                    {{"RoleArn", role},
                     {"RoleSessionName", session},
                     {"WebIdentityToken", std::string(base::Trim(*token, kBlanks))}});
  // The parameters were built from the token, so it can be wiped only after the call. Doing so
  // before `doc` is checked covers both outcomes.
  wipe(*token);
  if (!doc) return base::Err(doc.error().Wrap("web identity"));
  return fromXmlCredentials(doc->select_node("//AssumeRoleWithWebIdentityResult/Credentials").node(),
                            "web identity " + role);
}

// Takes two reads: the first lists the role's name, the second fetches the credentials under that
// name.
base::Result<Credentials> fromMetadata(Metadata& metadata) {
  ASSIGN_OR_RETURN(std::string roles, metadata.Get("meta-data/iam/security-credentials/"));
  // Only the first line counts: "agent\nother" gives "agent". Without a line break find returns
  // npos and substr keeps the whole text.
  const std::string role(base::Trim(roles.substr(0, roles.find('\n')), kBlanks));
  if (role.empty()) return base::Err("instance metadata: no instance role");
  ASSIGN_OR_RETURN(std::string body, metadata.Get("meta-data/iam/security-credentials/" + role));
  // With exceptions turned off, bad JSON gives a discarded value, which is_object() below rejects
  // along with arrays and plain values.
  json doc = json::parse(body, nullptr, false);
  wipe(body);
  if (!doc.is_object()) return base::Err("instance metadata: credentials of role " + role + " are not JSON");
  // A key that is missing or not a string reads as "", since get<std::string>() would throw on
  // another type.
  const auto text = [&doc](const char* key) {
    return doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : std::string();
  };
  Credentials c{.accessKeyId = text("AccessKeyId"),
                .secretAccessKey = text("SecretAccessKey"),
                .sessionToken = text("Token"),
                .expiry = parseTime(text("Expiration")),
                .source = "instance role " + role};
  // The parsed document holds copies of the secrets apart from `body`, so they are wiped in place
  // too, once c has its own.
  for (auto& [key, value] : doc.items()) {
    if (value.is_string()) wipe(value.get_ref<std::string&>());
  }
  if (c.accessKeyId.empty() || c.secretAccessKey.empty()) {
    return base::Err("instance metadata: role " + role + " without credentials (" + base::Excerpt(text("Code")) + ")");
  }
  return c;
}

// Asks the sources in a fixed order and collects why each one failed. Get calls fetch with the
// provider's lock held, and the metadata client then takes its own, so the locks are always taken
// in that order.
class Chain final : public CredentialsProvider {
 public:
  explicit Chain(task::Clock& clock) : CredentialsProvider(clock) {}

 private:
  base::Result<Credentials> fetch() override {
    std::vector<std::string> why;
    for (auto* source : {&fromEnvironment, &fromSharedFile, &fromWebIdentity}) {
      base::Result<Credentials> c = source();
      if (c) return c;
      why.push_back(c.error().Message());
    }
    // Last, and outside the loop, because it needs the metadata client kept in this object. Off
    // EC2 it may also have to wait for a network limit to pass.
    base::Result<Credentials> c = fromMetadata(metadata_);
    if (c) return c;
    why.push_back(c.error().Wrap("instance metadata").Message());
    std::string text = "no valid credentials found";
    // Every reason ends up in one text: "no valid credentials found; environment:
    // AWS_ACCESS_KEY_ID not set; ...".
    for (const std::string& w : why) text += "; " + w;
    return base::Err(base::Error(text).WithClass(base::ErrorClass::kPermissionDenied));
  }

  // Kept for the life of the chain, so a metadata token got in one fetch still serves the next.
  Metadata metadata_;
};

}  // namespace

Metadata::Metadata(std::string endpoint, MetadataLimits limits) : endpoint_(std::move(endpoint)), limits_(limits) {}

xnet::HttpRequest Metadata::request(std::string method, std::string url) const {
  // The total limit covers the whole exchange, while the connect limit is set on the curl handle.
  // It is captured by value, so the callback does not depend on this object.
  return {.method = std::move(method),
          .url = std::move(url),
          .totalLimit = limits_.total,
          .configure = [dial = limits_.dial](CURL* h) {
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(dial.count()));
            return base::Status();
          }};
}

// An endpoint given to the constructor wins over the environment, which wins over the built-in
// address. The environment is read on each call, so a change takes effect at once, and token() has
// to check where its token came from.
std::string Metadata::endpoint() const {
  if (!endpoint_.empty()) return endpoint_;
  const std::string configured = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  return configured.empty() ? std::string("http://169.254.169.254") : configured;
}

// Returns the token to send with reads, where "" means reading without one. An unset token_ is
// different: it means the service must be asked. The lock is held during the request, so callers
// arriving together share one token instead of each asking for one.
base::Result<std::string> Metadata::token() {
  base::MutexLock lock(mu_);
  // Taken before the request, so the time spent on it counts against the token's life and the
  // token is never thought to last longer than it does.
  const auto now = std::chrono::steady_clock::now();
  const std::string base = endpoint();
  if (base != tokenEndpoint_) token_.reset();  // a token is good only where it came from
  if (token_ && now < tokenExpiry_) return *token_;
  // Set before the request, so that whatever is stored below, a token or "", belongs to this
  // endpoint.
  tokenEndpoint_ = base;
  std::string body;
  xnet::HttpRequest put = request("PUT", base + "/latest/api/token");
  put.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", std::to_string(kTokenTtlSeconds)}};
  put.onBody = [&body](std::string_view piece) -> base::Status {
    // Checked before appending, so the body never grows past 4096 bytes.
    if (body.size() + piece.size() > 4096) return base::Err("token over 4096 bytes");
    body.append(piece);
    return {};
  };
  xnet::HttpReply reply = xnet::Do(put);
  if (!reply.status) {
    // The answer may have been lost on its way (the token's hop limit): the service may still
    // answer reads without a token. Off EC2 those fail in their turn.
    if (reply.status.error().Is(base::ErrorClass::kTimedOut)) {
      token_ = "";
      // The empty token is kept only for a while, so reads do not each wait for the timeout again
      // but a real token is still tried later. Other transport errors store nothing, and the next
      // call asks again.
      tokenExpiry_ = now + kImdsV1Fallback;
      return *token_;
    }
    return base::Err(reply.status.error().Wrap("instance metadata token"));
  }
  const int code = reply.response->code;
  if (code == 200) {
    token_ = base::Trim(body, kBlanks);
    // 21600 - 60 = 21540 seconds from the start of the request.
    tokenExpiry_ = now + std::chrono::seconds(kTokenTtlSeconds - 60);
  } else if (code == 403 || code == 404 || code == 405) {
    token_ = "";  // IMDSv1 only
    // This never runs out by time; a change of endpoint or a 401 on a read clears it.
    tokenExpiry_ = task::SteadyTime::max();
  } else {
    return base::Err(fmt::format("instance metadata token: HTTP {}", code));
  }
  return *token_;
}

base::Result<std::string> Metadata::Get(std::string_view path) {
  // Checked on each call and before any request. Only the exact text "true" switches the service
  // off.
  if (env("AWS_EC2_METADATA_DISABLED") == "true") return base::Err("instance metadata disabled");
  ASSIGN_OR_RETURN(std::string tok, token());
  std::string body;
  xnet::HttpRequest get = request("GET", endpoint() + "/latest/" + std::string(path));
  get.onBody = [&body](std::string_view piece) -> base::Status {
    if (body.size() + piece.size() > kFileLimit) return base::Err("answer over 1 MiB");
    body.append(piece);
    return {};
  };
  if (!tok.empty()) get.headers.emplace_back("X-aws-ec2-metadata-token", tok);
  xnet::HttpReply reply = xnet::Do(get);
  if (!reply.status) return base::Err(reply.status.error().Wrap("instance metadata " + std::string(path)));
  const int code = reply.response->code;
  if (code == 401) {  // the token expired early: take a new one next time
    // The lock is not held during the read, so reads can run side by side, and it has to be taken
    // again here. This call still fails; the next one asks for a new token.
    base::MutexLock lock(mu_);
    token_.reset();
  }
  if (code != 200) {
    // A 404 says that the path does not exist; any other status counts as the service being
    // unavailable.
    base::ErrorClass c = code == 404 ? base::ErrorClass::kNotFound : base::ErrorClass::kUnavailable;
    return base::Err(base::Error(fmt::format("instance metadata {}: HTTP {}", path, code), code).WithClass(c));
  }
  return body;
}

// True only when a real read succeeds, so it may take up to two total limits, one for the token
// and one for the read. It is false when metadata is disabled.
bool Metadata::Available() { return static_cast<bool>(Get("meta-data/instance-id")); }

// Credentials without an expiry stay cached until Invalidate; others are replaced once less than
// kRefreshMargin is left. The lock is held during fetch, so threads that find the cache stale
// together cause one fetch. A failed fetch returns its error and leaves the cache as it was, so
// the next Get tries again.
base::Result<Credentials> CredentialsProvider::Get() {
  base::MutexLock lock(mu_);
  if (cached_ && (!cached_->expiry || clock_.Now() + kRefreshMargin < *cached_->expiry)) return *cached_;
  ASSIGN_OR_RETURN(Credentials fresh, fetch());
  cached_ = std::move(fresh);
  return *cached_;
}

// Wipes the secret parts before dropping them. Callers that already hold credentials keep their
// own copies; only the next Get fetches anew.
void CredentialsProvider::Invalidate() {
  base::MutexLock lock(mu_);
  if (cached_) {
    wipe(cached_->secretAccessKey);
    wipe(cached_->sessionToken);
  }
  cached_.reset();
}

std::shared_ptr<CredentialsProvider> StaticCredentials(Credentials c) { return std::make_shared<Static>(std::move(c)); }

// Each call makes a separate chain with its own cache and metadata token; SharedCredentials gives
// one for the whole process.
std::shared_ptr<CredentialsProvider> DefaultCredentials(task::Clock& clock) { return std::make_shared<Chain>(clock); }

std::shared_ptr<CredentialsProvider> SharedCredentials() {
  // Built on the first call; C++ makes this initialization happen once even when threads race for
  // it.
  static const std::shared_ptr<CredentialsProvider> shared = DefaultCredentials();
  return shared;
}

base::Result<Credentials> ReadProfile(std::string_view text, std::string_view profile) {
  std::istringstream in{std::string(text)};
  std::string line, section;
  // Kept apart from the keys so that a missing profile and an incomplete one give different
  // errors.
  bool found = false;
  Credentials c;
  while (std::getline(in, line)) {
    const std::string_view l = base::Trim(line, kBlanks);
    // Only whole lines are comments: in "key = b # c" the value is "b # c".
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l.front() == '[' && l.back() == ']') {
      section = base::Trim(l.substr(1, l.size() - 2), kBlanks);
      // A section that appears twice goes on filling the same credentials, and later values
      // replace earlier ones.
      if (section == profile) found = true;
      continue;
    }
    if (section != profile) continue;
    // Splits at the first "=", so a value that contains one stays whole: "k = a=b" gives "a=b".
    const size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = base::Trim(l.substr(0, eq), kBlanks), value = base::Trim(l.substr(eq + 1), kBlanks);
    if (key == "aws_access_key_id") c.accessKeyId = value;
    if (key == "aws_secret_access_key") c.secretAccessKey = value;
    if (key == "aws_session_token") c.sessionToken = value;
  }
  if (!found) return base::Err(fmt::format("no profile {}", profile));
  if (c.accessKeyId.empty() || c.secretAccessKey.empty()) {
    return base::Err(fmt::format("profile {} lacks aws_access_key_id or aws_secret_access_key", profile));
  }
  return c;
}

}  // namespace aws
