// The agent's own client of the few Amazon Web Services calls it makes: where each service is,
// signed requests over the process's HTTP transport (libcurl signs them with SigV4), the answers
// of the Query (XML) and JSON 1.1 protocols, and the errors the services return.
//
//   ASSIGN_OR_RETURN(aws::Session session, aws::NewSession("eu-west-1"));
//   ASSIGN_OR_RETURN(pugi::xml_document doc,
//                    session.Query(aws::kRds, "DescribeDBInstances", {{"DBInstanceIdentifier", "db1"}}));
//
// Endpoints follow AWS_ENDPOINT_URL_<SERVICE> (RDS, CLOUDWATCH, CLOUDWATCH_LOGS, EC2, STS, SSM)
// and then AWS_ENDPOINT_URL, so tests point every call at a fake on loopback.
//
// Secrets stay inside: no secret key, session token or signature is ever part of an error text
// or a log line at any level.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "zarn-agents/aws/credentials.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/clock.h"
#include "zarn-xnet/http.h"

namespace aws {

// Service describes one service as the layer calls it.
struct Service {
  std::string_view signingName{};  // SigV4 service name and endpoint prefix ("rds")
  std::string_view envName{};      // the AWS_ENDPOINT_URL_<envName> override
  std::string_view apiVersion{};   // Query protocol: the Version parameter
  std::string_view jsonTarget{};   // JSON protocol: the X-Amz-Target prefix
};

inline constexpr Service kRds{"rds", "RDS", "2014-10-31", ""};
inline constexpr Service kCloudWatch{"monitoring", "CLOUDWATCH", "2010-08-01", ""};
inline constexpr Service kEc2{"ec2", "EC2", "2016-11-15", ""};
inline constexpr Service kSts{"sts", "STS", "2011-06-15", ""};
inline constexpr Service kLogs{"logs", "CLOUDWATCH_LOGS", "", "Logs_20140328"};
inline constexpr Service kSsm{"ssm", "SSM", "", "AmazonSSM"};

// The kind of every error a service answered with; its text is "Code: message" followed by the
// status and request ID, so that ErrorCode finds the service's code.
inline constexpr std::string_view kErrorKind = "awserr.requestError";

// Every exchange with a service ends within this limit.
inline constexpr std::chrono::seconds kCallLimit{30};
// The most attempts of a call that the service throttled or failed with a 5xx answer.
inline constexpr int kMaxAttempts = 4;

// EndpointFor is the base URL of `service` in `region`, without a trailing "/".
std::string EndpointFor(const Service& service, std::string_view region);

// RegionFromEnvironment is AWS_REGION, else AWS_DEFAULT_REGION, else "".
std::string RegionFromEnvironment();

// ErrorCode is the service's error code of an error the service answered with ("Throttling",
// "DBInstanceNotFound"), "" for any other error.
std::string ErrorCode(const base::Error& error);

// IsThrottling tells whether a service error asks the caller to slow down.
bool IsThrottling(const base::Error& error);

// Params are the parameters of a Query-protocol call, by name ("Filters.member.1.Name").
using Params = std::map<std::string, std::string>;

// CanonicalQuery is the parameters sorted by name and encoded, joined by "&": the form the
// signature covers, so it is also the form sent.
std::string CanonicalQuery(const Params& params);

// Sign makes the transport sign `request` with SigV4 for `service` in `region` with `creds`:
// the session token travels as X-Amz-Security-Token, the time as X-Amz-Date (taken from the
// request's headers when it has one), and the signature covers every header of the request.
void Sign(xnet::HttpRequest& request, std::string_view region, std::string_view service, const Credentials& creds);

// Session makes signed calls in one region with one credential provider. Copyable; copies share
// the provider. Thread-safe.
class Session {
 public:
  struct Settings {
    std::string region{};
    std::shared_ptr<CredentialsProvider> credentials{};
    task::Clock* clock = nullptr;  // for back-off waits; nullptr: the real clock
    // The first back-off wait when the service gives none; it doubles with each attempt.
    std::chrono::milliseconds retryBase{500};
    // The longest wait before a retry, also when the service asks for a longer one
    // ("Retry-After"): that is logged once per session.
    std::chrono::milliseconds retryCap{20000};
  };
  explicit Session(Settings settings);

  const std::string& Region() const { return settings_.region; }
  CredentialsProvider& Credentials() const { return *settings_.credentials; }

  // Query makes a Query-protocol call (form POST, XML answer) and returns the answer document.
  base::Result<pugi::xml_document> Query(const Service& service, std::string_view action, const Params& params) const;

  // Json makes a JSON 1.1 call of `operation` and returns the answer object.
  base::Result<nlohmann::json> Json(const Service& service, std::string_view operation,
                                    const nlohmann::json& request) const;

 private:
  // call sends one signed POST, retrying throttled and failed attempts and, once, refreshing
  // credentials the service calls expired or unknown, and returns the 2xx answer's body.
  base::Result<std::string> call(const Service& service, std::string_view what, std::string_view contentType,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 const std::string& body) const;

  Settings settings_;
  // Shared by the copies: whether a Retry-After over the cap was logged.
  std::shared_ptr<std::atomic<bool>> retryAfterCapped_ = std::make_shared<std::atomic<bool>>(false);
};

// NewSession: a session in `region` (RegionFromEnvironment when empty) with the default
// credential chain. A missing region is an error naming where it was looked for.
base::Result<Session> NewSession(std::string region = "");

// UnsignedQuery makes a Query-protocol call without a signature (STS's web-identity exchange,
// whose token is its own proof).
base::Result<pugi::xml_document> UnsignedQuery(const Service& service, std::string_view region, std::string_view action,
                                               const Params& params);

// XmlText is the text of the first element at `path` ("DBInstances/DBInstance") below `node`,
// "" when there is none.
std::string XmlText(const pugi::xml_node& node, const char* path);

}  // namespace aws
