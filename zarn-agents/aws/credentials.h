// AWS credentials in the standard order: the environment, the shared credentials file, a web
// identity token exchanged at STS, and the EC2 instance metadata service (IMDSv2 with a session
// token, IMDSv1 when the service refuses tokens). Credentials that expire are fetched again
// shortly before they do, and at once when a service calls them expired.
//
//   auto provider = aws::DefaultCredentials();
//   ASSIGN_OR_RETURN(aws::Credentials c, provider->Get());
//
// A Credentials value holds secrets: it is never formatted, logged or put into an error.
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

namespace aws {

struct Credentials {
  std::string accessKeyId{};
  std::string secretAccessKey{};
  std::string sessionToken{};               // "" for long-term keys
  std::optional<task::TimePoint> expiry{};  // none: does not expire
  std::string source{};                     // where they came from, for messages
};

// Credentials are renewed this long before they expire.
inline constexpr std::chrono::minutes kRefreshMargin{5};
// Every exchange with the instance metadata service ends within this limit, and its connection
// is made within the dial limit: off EC2 nothing answers at its address.
inline constexpr std::chrono::seconds kMetadataLimit{5};
inline constexpr std::chrono::seconds kMetadataDialLimit{3};
// After a token request that had no answer in time, the service is read without a token
// (IMDSv1) for this long before a token is asked for again.
inline constexpr std::chrono::minutes kImdsV1Fallback{5};
// The most bytes read from a credentials or token file.
inline constexpr size_t kFileLimit = 1 << 20;

// MetadataLimits bound each exchange with the instance metadata service.
struct MetadataLimits {
  std::chrono::milliseconds total = kMetadataLimit;
  std::chrono::milliseconds dial = kMetadataDialLimit;
};

// Metadata reads the EC2 instance metadata service at `endpoint`, or when that is empty at
// AWS_EC2_METADATA_SERVICE_ENDPOINT as it is at each read (default http://169.254.169.254).
// Thread-safe.
class Metadata {
 public:
  explicit Metadata(std::string endpoint = "", MetadataLimits limits = {});

  // Get reads "latest/" + path ("meta-data/placement/region"). It asks for a session token
  // first (IMDSv2) and keeps it; a service that refuses tokens with an HTTP answer is read
  // without one (IMDSv1), and so is one whose token answer does not come in time (a container
  // beyond the token's hop limit) for kImdsV1Fallback. AWS_EC2_METADATA_DISABLED=true fails
  // every read.
  base::Result<std::string> Get(std::string_view path);

  // Available tells whether the service answers: whether the instance ID can be read.
  bool Available();

 private:
  base::Result<std::string> token();
  std::string endpoint() const;

  // request is an exchange with the service within the limits.
  xnet::HttpRequest request(std::string method, std::string url) const;

  const std::string endpoint_;
  const MetadataLimits limits_;
  base::Mutex mu_;
  std::string tokenEndpoint_ GUARDED_BY(mu_);         // where token_ came from
  std::optional<std::string> token_ GUARDED_BY(mu_);  // "": read without a token until the expiry
  task::SteadyTime tokenExpiry_ GUARDED_BY(mu_);
};

// CredentialsProvider hands out credentials, fetching them only when none are cached or the
// cached ones are within kRefreshMargin of expiry. Thread-safe: concurrent callers share a fetch.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  base::Result<Credentials> Get();
  // Invalidate forgets the cached credentials: a service said they expired.
  void Invalidate();

 protected:
  explicit CredentialsProvider(task::Clock& clock) : clock_(clock) {}
  // fetch obtains fresh credentials. Called with mu_ held, by one caller at a time.
  virtual base::Result<Credentials> fetch() = 0;
  task::Clock& clock_;

 private:
  base::Mutex mu_;
  std::optional<Credentials> cached_ GUARDED_BY(mu_);
};

// StaticCredentials always hands out `c`.
std::shared_ptr<CredentialsProvider> StaticCredentials(Credentials c);

// DefaultCredentials is the standard chain, asked in order at each fetch:
//   - AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY) with AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY) and
//     AWS_SESSION_TOKEN;
//   - the profile AWS_PROFILE (default "default") of AWS_SHARED_CREDENTIALS_FILE, else
//     $HOME/.aws/credentials;
//   - AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN, exchanged with STS AssumeRoleWithWebIdentity;
//   - the instance role's credentials from the instance metadata service.
// When none gives credentials the error lists why each failed.
std::shared_ptr<CredentialsProvider> DefaultCredentials(task::Clock& clock = task::RealClock());

// SharedCredentials is the process's one default chain, shared by every session made with
// NewSession so that credentials are fetched once and refreshed in one place.
std::shared_ptr<CredentialsProvider> SharedCredentials();

// ReadProfile reads the keys of `profile` from a shared credentials file's text.
base::Result<Credentials> ReadProfile(std::string_view text, std::string_view profile);

}  // namespace aws
