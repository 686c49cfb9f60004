// Which AWS resource the agent watches and where it runs: the RDS instance behind the server's
// host name (followed through DNS aliases), the EC2 instance identity, a diagnosis of the AWS
// credential environment for messages, and CloudWatch names turned into the agent's metric
// names.
//
//   ASSIGN_OR_RETURN(aws::host::AWSHostInfo info, aws::host::GetRDSHostInfo(creds));
//   logging::Printf("RDS instance {} at region {}", info.Instance, info.Region);
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "zarn-agents/aws/credentials.h"
#include "zarn-core/base/result.h"

namespace aws::host {

// The DNS domain under which RDS names its endpoints: db1.abc123.eu-west-1.rds.amazonaws.com.
inline constexpr std::string_view kRdsDomain = "rds.amazonaws.com";
inline constexpr std::string_view kRdsNamespace = "AWS/RDS";

struct AWSHostInfo {
  std::string AccountID{};
  std::string Region{};
  std::string Instance{};  // the RDS instance or cluster identifier
  std::string InstanceType{};
  std::string CwNamespace{};
  bool Cluster = false;  // the host name is a cluster endpoint

  friend bool operator==(const AWSHostInfo&, const AWSHostInfo&) = default;
  friend auto operator<=>(const AWSHostInfo&, const AWSHostInfo&) = default;
};

// FormatHostInfo is the host info as "%v" prints it: "{AccountID Region Instance ...}".
std::string FormatHostInfo(const AWSHostInfo& info);

// CnameLookup returns the canonical name of a host name. Errors of class kHostUnknown mean the
// name does not exist.
using CnameLookup = std::function<base::Result<std::string>(const std::string& name)>;

// SystemCnameLookup asks the system's resolver.
base::Result<std::string> SystemCnameLookup(const std::string& name);

// GetRDSHostInfo identifies the RDS instance of the credentials map ("host", "awsRDSInstanceId",
// "awsRegion").
base::Result<AWSHostInfo> GetRDSHostInfo(const std::map<std::string, std::string, std::less<>>& creds,
                                         const CnameLookup& lookup = SystemCnameLookup);

// hostInDomain returns the part of `name` (or of a canonical name it is an alias of) before
// "." + domain, "" when there is none.
std::string hostInDomain(std::string_view domain, const std::string& name, const CnameLookup& lookup);

// validInstanceIdentifier checks an RDS instance identifier.
base::Status validInstanceIdentifier(std::string_view id);

// InstanceIdentityDocument is what the agent uses of the EC2 instance identity document.
struct InstanceIdentityDocument {
  std::string region{};
  std::string instanceId{};
  std::string accountId{};
  std::string instanceType{};
  std::string availabilityZone{};
  std::string imageId{};
  std::string privateIp{};
};

// GetInstanceIdentity reads the identity of the EC2 instance the agent runs on from the instance
// metadata service. A document without a region gets the instance's region.
base::Status GetInstanceIdentity(InstanceIdentityDocument& doc, Metadata& metadata);

// ExamineEnvVars is a one-line diagnosis of the AWS credential environment. Without HOME and
// USERPROFILE it points AWS_SHARED_CREDENTIALS_FILE at /root/.aws/credentials when that exists.
std::string ExamineEnvVars();

// CwToBMMetricName is prefix, namespace and metric name as one metric name:
// ("aws", "AWS/RDS", "CPUUtilization") gives "aws.aws_rds.cpu_utilization".
std::string CwToBMMetricName(std::string_view prefix, std::string_view ns, std::string_view metric);

}  // namespace aws::host
