/*
 * Turns a credentials file, or the metadata server when there is none, into OAuth2 access tokens,
 * and gives the HTTP exchange and error mapping this needs. NewTokenSource picks one of three
 * TokenSource subclasses by the file name and the file's "type"; nothing is requested until
 * AccessToken is called. AccessToken holds the source's mutex, serves the cached token or calls
 * the subclass's fetch, and keeps the result. Each fetch ends in Exchange, whose 2xx body goes
 * through parseToken and whose other answers go through ErrorFromAnswer. File contents and answers
 * are parsed by parseJson, and secret members are copied out of the JSON before they are
 * overwritten there.
 */
#include "zarn-agents/gcp/auth.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarn-core/base/excerpt.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/json_limits.h"

namespace gcp {
namespace {

using json = nlohmann::json;
using std::chrono::system_clock;

constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
// A key file is a few kilobytes; anything much larger is not one.
constexpr std::streamsize kKeyFileLimit = 64 * 1024;
// Applies to credentials files as well as to answers, since both go through parseJson.
constexpr base::JsonLimits kAnswerShape{.depth = 64, .values = 1'000'000};

// Encodes in the URL-safe base64 alphabet without padding, as JWT segments require, by rewriting
// OpenSSL's standard base64. Empty input gives an empty string.
std::string base64Url(std::string_view bytes) {
  // Every started group of 3 bytes takes 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra 1. One input byte needs 4 * ((1 + 2) / 3) + 1 = 5 bytes; the
  // call returns 4, the NUL is cut off, and dropping two "=" leaves 2 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// parseJson parses a text from outside, checked for its shape first.
std::optional<json> parseJson(std::string_view text) {
  // The limits are checked on the raw text, before json::parse builds a document from it.
  if (!base::JsonWithinLimits(text, kAnswerShape)) return std::nullopt;
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value and
  // callers see nullopt.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// A missing member and one that is not a string both read as "", so callers need a single empty
// check for either case.
std::string textField(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// parseToken reads a token endpoint's or metadata server's answer.
base::Result<Token> parseToken(std::string_view what, std::string_view body, system_clock::time_point now) {
  std::optional<json> doc = parseJson(body);
  if (!doc || !doc->is_object()) return base::Err(fmt::format("{}: answer is not a JSON object", what));
  std::string token = textField(*doc, "access_token");
  if (token.empty()) return base::Err(fmt::format("{}: answer has no access_token", what));
  // One hour is assumed when expires_in is absent or not an integer; a number sent as a string,
  // such as "3599", counts as not an integer.
  int64_t seconds = 3600;
  if (auto it = doc->find("expires_in"); it != doc->end() && it->is_number_integer()) seconds = it->get<int64_t>();
  // The lifetime is counted from `now`, which the fetch methods take before they send the request.
  // The computed expiry therefore errs on the early side by the time the exchange took.
  return Token{std::move(token), now + std::chrono::seconds(seconds)};
}

// postForToken posts `form` to the token endpoint at `uri` and reads the token it answers with.
// The form holds a secret: it is overwritten once sent.
base::Result<Token> postForToken(const std::string& uri, std::string& form, system_clock::time_point now) {
  xnet::HttpRequest request{.method = "POST",
                            .url = uri,
                            .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                            .body = form,
                            .totalLimit = kTokenLimit};
  base::Result<std::string> body = Exchange("token endpoint", request);
  // Runs before the result is looked at, so the form is overwritten after a failed exchange too.
  OPENSSL_cleanse(form.data(), form.size());
  if (!body) return base::Err(body.error());
  return parseToken("token endpoint", *body, now);
}

// Signs a new assertion for each fetch and trades it for an access token; the assertion itself is
// not kept.
class ServiceAccountTokens final : public TokenSource {
 public:
  ServiceAccountTokens(ServiceAccountKey key, std::string tokenUri, task::Clock& clock)
      : TokenSource(clock), key_(std::move(key)), tokenUri_(std::move(tokenUri)) {}

 private:
  base::Result<Token> fetch() override {
    const system_clock::time_point now = clock_.Now();
    // The audience is the same URI the form is posted to, so an overridden token endpoint also
    // changes the signed "aud" claim. One clock reading serves both the claim's issue time and the
    // token's expiry.
    ASSIGN_OR_RETURN(std::string assertion, SignedAssertion(key_, kMonitoringReadScope, tokenUri_, now));
    // The grant type contains colons and needs percent-encoding. The assertion is base64url text
    // joined by dots, which are all unreserved characters, so it goes in as it is.
    std::string form = "grant_type=" + xnet::PercentEncode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                       "&assertion=" + assertion;
    OPENSSL_cleanse(assertion.data(), assertion.size());
    return postForToken(tokenUri_, form, now);
  }

  const ServiceAccountKey key_;
  const std::string tokenUri_;
};

// Needs no credentials of its own: the metadata server answers for the instance's default service
// account, in the same JSON form as the token endpoint.
class MetadataTokens final : public TokenSource {
 public:
  MetadataTokens(Endpoints endpoints, task::Clock& clock) : TokenSource(clock), endpoints_(std::move(endpoints)) {}

 private:
  base::Result<Token> fetch() override {
    const system_clock::time_point now = clock_.Now();
    ASSIGN_OR_RETURN(std::string body, MetadataValue(endpoints_, "instance/service-accounts/default/token"));
    return parseToken("metadata server", body, now);
  }

  const Endpoints endpoints_;
};

// Lets a unique_ptr own the key while it is being checked, so early error returns free it.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

Endpoints Endpoints::FromEnvironment() {
  Endpoints e;
  // A variable that is set but empty counts as unset, here and below. This one holds a bare host,
  // so the scheme is added; the other two are taken as complete URLs.
  if (const char* host = std::getenv("GCE_METADATA_HOST"); host && *host) e.metadata = std::string("http://") + host;
  if (const char* url = std::getenv("GCP_ENDPOINT_URL_MONITORING"); url && *url) e.monitoring = url;
  if (const char* url = std::getenv("GCP_ENDPOINT_URL_TOKEN"); url && *url) e.token = url;
  return e;
}

namespace {

// readCredentialsFile reads a credentials file's JSON object; `file` is its quoted name.
base::Result<json> readCredentialsFile(const std::string& path, const std::string& file) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved at once because later calls, such as the formatting of the message, may
    // change it.
    const int err = errno;
    if (err == ENOENT) return base::Err(fmt::format("credentials file {} is missing", file));
    return base::Err(fmt::format("credentials file {} is unreadable: {}", file, std::strerror(err)));
  }
  // The buffer is one byte larger than the limit so that a file that is too long shows itself:
  // 65536 bytes are accepted, while a longer file fills all 65537 and is refused below.
  std::string text(static_cast<size_t>(kKeyFileLimit) + 1, '\0');
  in.read(text.data(), kKeyFileLimit + 1);
  // Reaching the end of a short file sets eofbit and failbit, which is the normal case here, so
  // bad() is tested rather than the stream as a whole. gcount() then gives the real length.
  if (in.bad()) return base::Err(fmt::format("credentials file {} is unreadable", file));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > static_cast<size_t>(kKeyFileLimit)) {
    return base::Err(fmt::format("credentials file {} is over the {} byte limit", file, kKeyFileLimit));
  }
  std::optional<json> doc = parseJson(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!doc || !doc->is_object()) return base::Err(fmt::format("credentials file {} is not JSON", file));
  return std::move(*doc);
}

// cleanseField overwrites a secret text member of `doc` in place.
void cleanseField(json& doc, const char* key) {
  if (auto it = doc.find(key); it != doc.end() && it->is_string()) {
    OPENSSL_cleanse(it->get_ref<std::string&>().data(), it->get_ref<std::string&>().size());
  }
}

// AuthorizedUser is a user's credentials as gcloud writes them ("authorized_user"): exchanged
// for access tokens with the refresh token.
struct AuthorizedUser {
  std::string clientId;
  std::string clientSecret;
  std::string refreshToken;
  std::string tokenUri;
};

// Takes the document by value so the secrets can be overwritten in it once they are copied to
// `user`. token_uri may be empty; NewTokenSource then falls back to the default.
base::Result<AuthorizedUser> loadAuthorizedUser(json doc, const std::string& file) {
  AuthorizedUser user{.clientId = textField(doc, "client_id"),
                      .clientSecret = textField(doc, "client_secret"),
                      .refreshToken = textField(doc, "refresh_token"),
                      .tokenUri = textField(doc, "token_uri")};
  cleanseField(doc, "client_secret");
  cleanseField(doc, "refresh_token");
  if (user.clientId.empty() || user.clientSecret.empty() || user.refreshToken.empty()) {
    return base::Err(fmt::format("credentials file {} lacks client_id, client_secret or refresh_token", file));
  }
  return user;
}

// UserTokens exchanges a user's refresh token for access tokens.
class UserTokens final : public TokenSource {
 public:
  UserTokens(AuthorizedUser user, std::string tokenUri, task::Clock& clock)
      : TokenSource(clock), user_(std::move(user)), tokenUri_(std::move(tokenUri)) {}
  // user_ is not const because these two fields are overwritten when the source goes away; until
  // then each fetch needs them.
  ~UserTokens() override {
    OPENSSL_cleanse(user_.clientSecret.data(), user_.clientSecret.size());
    OPENSSL_cleanse(user_.refreshToken.data(), user_.refreshToken.size());
  }

 private:
  base::Result<Token> fetch() override {
    const system_clock::time_point now = clock_.Now();
    // The values come from a file and may hold characters such as "&" or "=", which would split
    // the form without percent-encoding.
    std::string form = "grant_type=refresh_token&client_id=" + xnet::PercentEncode(user_.clientId) +
                       "&client_secret=" + xnet::PercentEncode(user_.clientSecret) +
                       "&refresh_token=" + xnet::PercentEncode(user_.refreshToken);
    return postForToken(tokenUri_, form, now);
  }

  AuthorizedUser user_;
  const std::string tokenUri_;
};

}  // namespace

std::string DefaultCredentialsFile() {
  // Returned without looking whether the file exists, so a wrong path shows up later as a
  // "missing" error instead of a silent switch to the metadata server. The well-known file below
  // is returned only if it is there.
  if (const char* file = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); file && *file) return file;
  std::filesystem::path dir;
  if (const char* config = std::getenv("CLOUDSDK_CONFIG"); config && *config) {
    dir = config;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dir = std::filesystem::path(home) / ".config" / "gcloud";
  } else {
    return {};
  }
  // With an error_code, is_regular_file reports a path it can't examine as false instead of
  // throwing.
  std::error_code ec;
  const std::filesystem::path wellKnown = dir / "application_default_credentials.json";
  return std::filesystem::is_regular_file(wellKnown, ec) ? wellKnown.string() : std::string();
}

base::Result<std::string> CredentialsFileProject(const std::string& path) {
  ASSIGN_OR_RETURN(json doc, readCredentialsFile(path, base::Quote(path)));
  // No secret is needed to find the project, so they are overwritten first. The "type" is not
  // checked, and fields the file lacks are skipped.
  cleanseField(doc, "private_key");
  cleanseField(doc, "client_secret");
  cleanseField(doc, "refresh_token");
  std::string project = textField(doc, "project_id");
  return project.empty() ? textField(doc, "quota_project_id") : project;
}

base::Result<ServiceAccountKey> LoadServiceAccountKey(const std::string& path) {
  const std::string file = base::Quote(path);
  ASSIGN_OR_RETURN(json doc, readCredentialsFile(path, file));
  // The type is text from the file, so the error quotes a shortened excerpt of it.
  if (std::string type = textField(doc, "type"); type != "service_account") {
    return base::Err(fmt::format("credentials file {} is of type {}, not a service account", file,
                                 base::Quote(base::Excerpt(type, 40))));
  }
  std::string pem = textField(doc, "private_key");
  cleanseField(doc, "private_key");
  if (pem.empty()) return base::Err(fmt::format("credentials file {} has no private_key", file));
  // The BIO reads straight from pem's buffer without copying it, so pem must stay alive and
  // unchanged until the key is parsed. It is overwritten right after that, before the result is
  // checked.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!pkey) return base::Err(fmt::format("credentials file {}'s private_key is not a PEM private key", file));
  // SignedAssertion announces RS256, which works with RSA keys alone; an EC key, for instance,
  // parses as PEM but is refused here.
  if (EVP_PKEY_base_id(pkey.get()) != EVP_PKEY_RSA) {
    return base::Err(fmt::format("credentials file {}'s private_key is not an RSA key", file));
  }
  ServiceAccountKey key{.clientEmail = textField(doc, "client_email"),
                        .privateKeyId = textField(doc, "private_key_id"),
                        .projectId = textField(doc, "project_id"),
                        .tokenUri = textField(doc, "token_uri"),
                        .signer = std::shared_ptr<void>(pkey.release(), [](void* k) {
                          EVP_PKEY_free(static_cast<EVP_PKEY*>(k));
                        })};
  // The email becomes the assertion's "iss" claim, so it is required. The key id, project and
  // token URI may be empty.
  if (key.clientEmail.empty()) return base::Err(fmt::format("credentials file {} has no client_email", file));
  return key;
}

base::Result<std::string> SignedAssertion(const ServiceAccountKey& key, std::string_view scope,
                                          std::string_view audience, system_clock::time_point now) {
  // JWT times are whole seconds since the Unix epoch: issued at 1700000000, the assertion expires
  // at 1700003600.
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key.privateKeyId.empty()) header["kid"] = key.privateKeyId;
  const json claims = {{"iss", key.clientEmail}, {"scope", scope}, {"aud", audience}, {"iat", iat},
                       {"exp", iat + 3600}};
  // The signature covers exactly these bytes, header and claims joined by a dot, so the same
  // string must open the result.
  std::string signingInput = base64Url(header.dump()) + "." + base64Url(claims.dump());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  auto* pkey = static_cast<EVP_PKEY*>(key.signer.get());
  size_t length = 0;
  // This first EVP_DigestSign has no output buffer and just reports the largest signature size;
  // the second one signs. A key without a signer fails here as well.
  if (!ctx || !pkey || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signingInput.data()),
                     signingInput.size()) != 1) {
    return base::Err("can't sign the token request");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) != 1) {
    return base::Err("can't sign the token request");
  }
  // The second call stores the actual size in `length`. A 2048-bit key gives 256 bytes, which
  // become 342 base64url characters.
  signature.resize(length);
  return signingInput + "." + base64Url(signature);
}

// The mutex stays held during fetch, so other callers wait and then find the new token in the
// cache. A failed fetch is not remembered: its error is returned and the next caller tries again.
base::Result<std::string> TokenSource::AccessToken() {
  base::MutexLock lock(mu_);
  // With the 60 second margin, a token that expires at second 3600 is served through second 3539
  // and renewed from second 3540. A token that lives 60 seconds or less is fetched anew on each
  // call.
  if (cached_ && clock_.Now() + kTokenRenewMargin < cached_->expiry) return cached_->value;
  ASSIGN_OR_RETURN(Token fresh, fetch());
  cached_ = std::move(fresh);
  return cached_->value;
}

base::Result<std::unique_ptr<TokenSource>> NewTokenSource(const std::string& credentialsFile,
                                                          const Endpoints& endpoints, task::Clock& clock) {
  // Makes no request, so a host without a metadata server gets a source here and sees the error
  // from its first AccessToken.
  if (credentialsFile.empty()) return std::make_unique<MetadataTokens>(endpoints, clock);
  {
    const std::string file = base::Quote(credentialsFile);
    ASSIGN_OR_RETURN(json doc, readCredentialsFile(credentialsFile, file));
    if (textField(doc, "type") == "authorized_user") {
      ASSIGN_OR_RETURN(AuthorizedUser user, loadAuthorizedUser(std::move(doc), file));
      // The environment's endpoint comes first, then the file's token_uri, then Google's default.
      // The URI is chosen before `user` is moved into the source.
      std::string uri = !endpoints.token.empty() ? endpoints.token
                        : !user.tokenUri.empty() ? user.tokenUri
                                                 : std::string(kDefaultTokenUri);
      return std::make_unique<UserTokens>(std::move(user), std::move(uri), clock);
    }
    cleanseField(doc, "private_key");
  }
  // Reads the file a second time, after the block above has dropped its document, and reports
  // types other than service_account as errors.
  ASSIGN_OR_RETURN(ServiceAccountKey key, LoadServiceAccountKey(credentialsFile));
  std::string uri = !endpoints.token.empty()  ? endpoints.token
                    : !key.tokenUri.empty()   ? key.tokenUri
                                              : std::string(kDefaultTokenUri);
  return std::make_unique<ServiceAccountTokens>(std::move(key), std::move(uri), clock);
}

base::Result<std::string> MetadataValue(const Endpoints& endpoints, std::string_view path) {
  // `path` is appended after a slash, so it should not start with one. The Metadata-Flavor header
  // is required: the server refuses requests without it.
  xnet::HttpRequest request{.url = fmt::format("{}/computeMetadata/v1/{}", endpoints.metadata, path),
                            .headers = {{"Metadata-Flavor", "Google"}},
                            .totalLimit = kMetadataLimit};
  return Exchange("metadata server", request);
}

std::string_view CodeName(int64_t code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",           "Canceled",          "Unknown",          "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange",   "Unimplemented",     "Internal",         "Unavailable",     "DataLoss",         "Unauthenticated"};
  // Numbers outside 0 to 16 give "Unknown". That includes an HTTP status which ErrorFromAnswer
  // kept as the code: 5 gives "NotFound", but 404 gives "Unknown".
  return code >= 0 && code < static_cast<int64_t>(kNames.size()) ? kNames[static_cast<size_t>(code)] : "Unknown";
}

base::Error ErrorFromAnswer(std::string_view what, int code, std::string_view body) {
  // The API's status names, upper case, in the order of their numbers.
  static constexpr std::array<std::string_view, 17> kStatuses = {
      "OK",      "CANCELLED",    "UNKNOWN",        "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
      "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL",  "UNAVAILABLE",      "DATA_LOSS",         "UNAUTHENTICATED"};
  // Stays the HTTP status unless the body carries one of the status names above. An answer 429
  // with status "RESOURCE_EXHAUSTED" gets code 8, while its class below still comes from 429.
  int64_t apiCode = code;
  std::string message;
  if (std::optional<json> doc = parseJson(body); doc && doc->is_object()) {
    // The API wraps its details in an "error" member; without one, the top-level object is read
    // for the same fields.
    const json& error = doc->contains("error") ? (*doc)["error"] : *doc;
    if (error.is_object()) {
      message = textField(error, "message");
      if (message.empty()) message = textField(error, "error_description");
      const std::string status = textField(error, "status");
      for (size_t i = 0; i < kStatuses.size(); ++i) {
        if (status == kStatuses[i]) apiCode = static_cast<int64_t>(i);
      }
    } else if (error.is_string()) {  // the token endpoint's {"error": "invalid_grant", ...}
      message = textField(*doc, "error_description");
      if (message.empty()) message = error.get<std::string>();
    }
  }
  std::string text = fmt::format("{}: HTTP status {}", what, code);
  if (!message.empty()) text += ": " + base::Excerpt(message);
  // The ranges don't overlap, so the order of the tests doesn't matter. Statuses not listed, such
  // as 409, and the 0 that Exchange passes when there was no response stay kUnknown.
  base::ErrorClass cls = base::ErrorClass::kUnknown;
  if (code == 400) cls = base::ErrorClass::kInvalid;
  if (code == 401 || code == 403) cls = base::ErrorClass::kPermissionDenied;
  if (code == 404) cls = base::ErrorClass::kNotFound;
  if (code == 429 || code >= 500) cls = base::ErrorClass::kUnavailable;
  return base::Error(std::move(text), apiCode).WithClass(cls);
}

base::Result<std::string> Exchange(std::string_view what, const xnet::HttpRequest& request) {
  std::string body;
  // The request is const, so a copy receives the body callback; an onBody set by the caller is
  // replaced. The callback refers to the local `body`, which outlives the call to Do.
  xnet::HttpRequest r = request;
  r.onBody = [&body](std::string_view piece) {
    body.append(piece);
    return base::Status();
  };
  xnet::HttpReply reply = xnet::Do(r);
  if (!reply.status) return base::Err(reply.status.error().Wrap(what));
  // A reply without a response counts as code 0 and so fails the 2xx test below. Integer division
  // keeps the hundreds: 204 / 100 is 2 and passes, 302 / 100 is 3 and becomes an error.
  const int code = reply.response ? reply.response->code : 0;
  if (code / 100 != 2) return base::Err(ErrorFromAnswer(what, code, body));
  return body;
}

}  // namespace gcp
