/*
 * Checks the host lookups, identifier rules, metric names, environment diagnosis and instance
 * identity without real DNS or AWS. Lookups go to an in-memory alias table, and metadata requests
 * to a fake server. The environment tests work on the real process environment, which their
 * fixture clears first, and one of them adapts to whether the machine has a credentials file for
 * root.
 */
#include "zarn-agents/aws/host/host.h"

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-agents/aws/fake_aws.h"

namespace aws::host {
namespace {

using Creds = std::map<std::string, std::string, std::less<>>;

// A DNS of the test's own: name -> canonical name; a missing name does not exist.
CnameLookup dns(std::map<std::string, std::string> aliases) {
  // The lambda owns the table, so the returned lookup stays valid after dns returns. Names are
  // matched exactly, final dot included.
  return [aliases = std::move(aliases)](const std::string& name) -> base::Result<std::string> {
    // This error carries no kHostUnknown class, which is what makes hostInDomain log it.
    if (name == "broken.example.") return base::Err(base::Error("lookup broken.example.: server misbehaving"));
    auto it = aliases.find(name);
    if (it == aliases.end()) {
      return base::Err(base::Error("lookup " + name + ": no such host").WithClass(base::ErrorClass::kHostUnknown));
    }
    return it->second;
  };
}

TEST(RdsHostInfoTest, RecognisesEndpoints) {
  const CnameLookup none = dns({});
  // The final dot is dropped before the domain is compared, and the name matches at once, so the
  // empty table is never asked.
  base::Result<AWSHostInfo> info = GetRDSHostInfo({{"host", "db1.abc123.eu-west-1.rds.amazonaws.com."}}, none);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(*info, (AWSHostInfo{.Region = "eu-west-1", .Instance = "db1", .CwNamespace = "AWS/RDS", .Cluster = false}));

  // A reader endpoint has "cluster-ro-" in its second part, which also starts with "cluster-".
  info = GetRDSHostInfo({{"host", "prod.cluster-ro-abc123.us-east-2.rds.amazonaws.com"}}, none);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Instance, "prod");
  EXPECT_TRUE(info->Cluster);

  // An alias of an endpoint, two hops away.
  info = GetRDSHostInfo({{"host", "db.corp.example"}},
                        dns({{"db.corp.example", "db-alias.corp.example."},
                             {"db-alias.corp.example.", "db2.xyz.eu-west-1.rds.amazonaws.com."}}));
  // The second key in the table ends in a dot because hostInDomain looks up the canonical name
  // just as it received it.
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Instance, "db2");

  // A fourth part is an error even though the name lies in the RDS domain; there is no fallback to
  // the credentials.
  EXPECT_EQ(GetRDSHostInfo({{"host", "a.b.c.d.rds.amazonaws.com"}}, none).error().Message(),
            R"(unexpected RDS host name "a.b.c.d.rds.amazonaws.com" with prefix "a.b.c.d" (4 parts))");
}

TEST(RdsHostInfoTest, FallsBackToTheCredentials) {
  const CnameLookup none = dns({});
  // The address is not in the table, so the lookup reports an unknown host and the identifier and
  // region come from the credentials.
  base::Result<AWSHostInfo> info =
      GetRDSHostInfo({{"host", "10.0.0.5"}, {"awsRDSInstanceId", "my-db1"}, {"awsRegion", "eu-west-3"}}, none);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (AWSHostInfo{.Region = "eu-west-3", .Instance = "my-db1", .CwNamespace = "AWS/RDS"}));
  // With neither an RDS name nor an identifier, the message carries both the host and the reason
  // the identifier was refused.
  EXPECT_EQ(GetRDSHostInfo({{"host", "db.local"}}, none).error().Message(),
            R"(host "db.local" in unrecognized domain and creds[awsRDSInstanceId]="": InstanceIdentifier is blank)");
}

TEST(RdsHostInfoTest, OnlyUnexpectedLookupErrorsAreLogged) {
  testsupport::CapturedLog log(logging::kInfo);
  // A name that does not exist is a normal outcome and must leave the log empty; the count of one
  // line further down relies on that.
  EXPECT_EQ(hostInDomain(kRdsDomain, "missing.example", dns({})), "");
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(hostInDomain(kRdsDomain, "broken.example.", dns({})), "");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "[WARN] error resolving CNAME: lookup broken.example.: server misbehaving");
  // A name that is its own canonical name ends the search.
  EXPECT_EQ(hostInDomain(kRdsDomain, "self.example.", dns({{"self.example.", "self.example."}})), "");
}

TEST(InstanceIdentifierTest, Rules) {
  // Each invalid identifier breaks the rule whose message it expects; 63 and 64 characters stand
  // on either side of the length limit.
  const struct {
    std::string id;
    std::string error;  // "" when valid
  } cases[] = {
      {"my-db1", ""},
      {"", "InstanceIdentifier is blank"},
      {std::string(64, 'a'), "InstanceIdentifier=\"" + std::string(64, 'a') + "\" too long, len=64>63"},
      {std::string(63, 'a'), ""},  // the longest allowed
      {"1db", R"(InstanceIdentifier="1db" does not start with a letter)"},
      {"db-", R"(InstanceIdentifier="db-" ends with a hyphen)"},
      {"my--db", R"(InstanceIdentifier="my--db" contains two consecutive hyphens)"},
      {"my_db", R"(InstanceIdentifier="my_db" contains invalid characters)"},
  };
  for (const auto& c : cases) {
    base::Status s = validInstanceIdentifier(c.id);
    // A valid identifier is compared as "", so one table serves both outcomes.
    EXPECT_EQ(s ? "" : s.error().Message(), c.error) << c.id;
  }
}

TEST(CwToBMMetricNameTest, Examples) {
  // The cases cover the word splits, their two exceptions, runs of other characters and digits. An
  // empty namespace must add neither a part nor a second dot.
  const struct {
    const char* ns;
    const char* metric;
    const char* want;
  } cases[] = {
      {"AWS/RDS", "CPUUtilization", "aws.aws_rds.cpu_utilization"},
      {"AWS/RDS", "FreeableMemory", "aws.aws_rds.freeable_memory"},
      {"AWS/RDS", "DBLoadCPU", "aws.aws_rds.db_load_cpu"},
      {"AWS/RDS", "NumCPUs", "aws.aws_rds.num_cpus"},      // the final "s" does not split
      {"AWS/RDS", "ReadIOsPS", "aws.aws_rds.read_iosps"},  // the five-character rule
      {"AWS/RDS", "ReadIOPS", "aws.aws_rds.read_iops"},
      {"", "--Disk  Queue--Depth__", "aws.disk_queue_depth"},  // runs collapse, ends vanish
      {"", "Buffer2Cache", "aws.buffer2cache"},
  };
  for (const auto& c : cases) EXPECT_EQ(CwToBMMetricName("aws", c.ns, c.metric), c.want) << c.metric;
  // With prefix and namespace both empty the result has no leading dot, and only the "I" after the
  // lowercase "d" starts a new word.
  EXPECT_EQ(CwToBMMetricName("", "", "readIOPS"), "read_iops");
}

// Clears the variables ExamineEnvVars reads, so that neither the caller's shell nor an earlier
// test affects the result. Variables set by a test are not restored afterwards.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY",
          "AWS_SHARED_CREDENTIALS_FILE", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "HOME", "USERPROFILE"}) {
      unsetenv(v);
    }
  }
};

// The steps build on each other: each adds or replaces variables and keeps the earlier ones, so
// their order matters.
TEST_F(EnvTest, Diagnoses) {
  setenv("HOME", "/nonexistent", 1);
  EXPECT_EQ(ExamineEnvVars(),
            "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; HOME is /nonexistent but /nonexistent/.aws/credentials does "
            "not exist");
  setenv("AWS_ACCESS_KEY", "k", 1);
  setenv("AWS_WEB_IDENTITY_TOKEN_FILE", "/t", 1);
  setenv("AWS_ROLE_ARN", "arn", 1);
  EXPECT_EQ(ExamineEnvVars(),
            "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN "
            "set; HOME is /nonexistent but /nonexistent/.aws/credentials does not exist");
  // From here on a shared file is named, so HOME and the web identity variables, though still set,
  // vanish from the message.
  setenv("AWS_SECRET_KEY", "s", 1);
  // Stands for a file that exists without the test having to create one; it needs a system with
  // /proc.
  setenv("AWS_SHARED_CREDENTIALS_FILE", "/proc/self/status", 1);
  EXPECT_EQ(ExamineEnvVars(), "AWS_*_KEY set; using AWS_SHARED_CREDENTIALS_FILE = /proc/self/status");
  setenv("AWS_SHARED_CREDENTIALS_FILE", "/missing", 1);
  EXPECT_EQ(ExamineEnvVars(), "AWS_*_KEY set; AWS_SHARED_CREDENTIALS_FILE /missing does not exist");
}

TEST_F(EnvTest, WithoutHomeTheRootFileIsForced) {
  // Whether this file exists depends on the machine and the user running the test, so both
  // outcomes are accepted.
  const bool rootFile = access("/root/.aws/credentials", F_OK) == 0;
  const std::string diagnosis = ExamineEnvVars();
  if (rootFile) {
    EXPECT_EQ(diagnosis,
              "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; forced AWS_SHARED_CREDENTIALS_FILE to "
              "/root/.aws/credentials");
    // Besides the message, the variable itself must have been set, since that is the function's
    // side effect.
    EXPECT_STREQ(std::getenv("AWS_SHARED_CREDENTIALS_FILE"), "/root/.aws/credentials");
  } else {
    EXPECT_EQ(diagnosis, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found");
    // Without the file, the environment must stay untouched.
    EXPECT_EQ(std::getenv("AWS_SHARED_CREDENTIALS_FILE"), nullptr);
  }
}

TEST(InstanceIdentityTest, ReadsTheDocument) {
  FakeAws fake;
  fake.PointEnvironmentHere();
  Metadata metadata(fake.Url());
  InstanceIdentityDocument doc;
  // The missing region forces the separate metadata request for it.
  fake.SetIdentityDocument({{"instanceId", "i-0abc"}, {"accountId", "123456789012"}});  // no region
  ASSERT_TRUE(GetInstanceIdentity(doc, metadata));
  EXPECT_EQ(doc.instanceId, "i-0abc");
  EXPECT_EQ(doc.region, "eu-west-1");  // asked for separately

  // doc still holds "i-0abc" from the first read; the error shows that a document without an
  // instance identifier clears the old value.
  fake.SetIdentityDocument({{"region", "eu-west-1"}});
  EXPECT_EQ(GetInstanceIdentity(doc, metadata).error().Message(), "EC2 blank InstanceID");

  // Relies on nothing listening on that port, so that the availability check fails before any
  // document is requested.
  Metadata nowhere("http://127.0.0.1:1");
  EXPECT_EQ(GetInstanceIdentity(doc, nowhere).error().Message(),
            "EC2 metadata not available or agent not running within an EC2 instance");
}

}  // namespace
}  // namespace aws::host
