// Access to Google Cloud: where its endpoints are, and the OAuth2 access tokens its APIs want,
// from a service-account key file (a JWT signed RS256, exchanged at the token endpoint) or from
// the compute metadata server when no file is given.
//
//   gcp::Endpoints endpoints = gcp::Endpoints::FromEnvironment();
//   ASSIGN_OR_RETURN(auto tokens, gcp::NewTokenSource(credentialsFile, endpoints, clock));
//   ASSIGN_OR_RETURN(std::string token, tokens->AccessToken());  // cached until shortly before expiry
//
// Secrets stay inside: no private key, signed assertion or token is ever part of an error text
// or a log line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarn-core/base/mutex.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/clock.h"
#include "zarn-xnet/http.h"

namespace gcp {

// The scope asked for: reading Cloud Monitoring.
inline constexpr std::string_view kMonitoringReadScope = "https://www.googleapis.com/auth/monitoring.read";
// A token is renewed this long before it expires, so no request goes out with a stale one.
inline constexpr std::chrono::seconds kTokenRenewMargin{60};
// Every exchange with the metadata server ends within this limit: off Google Cloud nothing
// answers at its address, and the agent must not wait long to learn that.
inline constexpr std::chrono::seconds kMetadataLimit{2};
// Every exchange with the token endpoint ends within this limit.
inline constexpr std::chrono::seconds kTokenLimit{10};

// Endpoints are the base URLs of the services the layer talks to, without a trailing "/".
struct Endpoints {
  std::string monitoring = "https://monitoring.googleapis.com";
  // The token endpoint; empty: the key file's "token_uri", else Google's OAuth2 endpoint.
  std::string token;
  std::string metadata = "http://169.254.169.254";

  // FromEnvironment: the defaults, with the metadata server at GCE_METADATA_HOST (host or
  // host:port), and the monitoring and token endpoints at GCP_ENDPOINT_URL_MONITORING and
  // GCP_ENDPOINT_URL_TOKEN when they are set.
  static Endpoints FromEnvironment();
};

// ServiceAccountKey is what the agent uses of a service-account JSON key file. Move-only; the
// private key lives only inside `signer`.
struct ServiceAccountKey {
  std::string clientEmail;
  std::string privateKeyId;
  std::string projectId;
  std::string tokenUri;
  std::shared_ptr<void> signer;  // the RSA private key (an EVP_PKEY)
};

// LoadServiceAccountKey reads the key file at `path`. Every failure is one error that names the
// file and the problem ("... is missing", "... is not JSON", "... has no private_key", "... is
// of type \"authorized_user\", not a service account", "...'s private_key is not an RSA key");
// the key's bytes never appear in it.
base::Result<ServiceAccountKey> LoadServiceAccountKey(const std::string& path);

// SignedAssertion is the JWT asking for `scope` at `audience`, issued at `now` for one hour,
// signed RS256 with the key.
base::Result<std::string> SignedAssertion(const ServiceAccountKey& key, std::string_view scope,
                                          std::string_view audience, std::chrono::system_clock::time_point now);

// Token is an access token and the wall time it expires.
struct Token {
  std::string value;
  std::chrono::system_clock::time_point expiry;
};

// TokenSource hands out an access token, fetching a new one only when the cached one is within
// kTokenRenewMargin of its expiry. Thread-safe: concurrent callers share one fetch.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  base::Result<std::string> AccessToken();

 protected:
  explicit TokenSource(task::Clock& clock) : clock_(clock) {}
  // fetch obtains a fresh token. Called with mu_ held, by one caller at a time.
  virtual base::Result<Token> fetch() = 0;
  task::Clock& clock_;

 private:
  base::Mutex mu_;
  std::optional<Token> cached_ GUARDED_BY(mu_);
};

// DefaultCredentialsFile is the file of the default credentials: GOOGLE_APPLICATION_CREDENTIALS
// when it is set, else gcloud's well-known file (application_default_credentials.json in
// $CLOUDSDK_CONFIG, else in ~/.config/gcloud) when there is one; "" leaves the metadata server.
std::string DefaultCredentialsFile();

// CredentialsFileProject is the project a credentials file names: its "project_id", else a
// user's "quota_project_id"; "" when it names none.
base::Result<std::string> CredentialsFileProject(const std::string& path);

// NewTokenSource: tokens for the credentials file at `credentialsFile` (a service account's key,
// or a user's credentials as gcloud writes them, exchanged with their refresh token), or the
// metadata server's tokens of the instance's default service account when it is empty.
// REQUIRES: clock outlives the source.
base::Result<std::unique_ptr<TokenSource>> NewTokenSource(const std::string& credentialsFile,
                                                          const Endpoints& endpoints, task::Clock& clock);

// MetadataValue reads one text value of the metadata server, e.g. "project/project-id" or
// "instance/name".
base::Result<std::string> MetadataValue(const Endpoints& endpoints, std::string_view path);

// ErrorFromAnswer is the error of a request that got answer `code` with `body`: the class
// follows the HTTP status; the code is the API's status code number (3 invalid argument, 5 not
// found, 8 resource exhausted, ...) when the body names one, else the HTTP status; the text is
// `what`, the status and a short excerpt of the API's message.
base::Error ErrorFromAnswer(std::string_view what, int code, std::string_view body);

// CodeName is the name of an API status code number: "InvalidArgument", "NotFound", ...
std::string_view CodeName(int64_t code);

// Exchange runs one request and returns the answer's body when it is a 2xx. Failed transfers
// keep their error; other answers become ErrorFromAnswer(what, ...).
base::Result<std::string> Exchange(std::string_view what, const xnet::HttpRequest& request);

}  // namespace gcp
