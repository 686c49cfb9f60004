/*
 * Tests signed calls, the credential sources, the metadata client, the profile reader and the
 * choice of endpoints. Most cases use a fixture that owns one FakeAws and points the process
 * environment at it, so a session finds its endpoints and default credentials through environment
 * variables. A case scripts the fake, calls it through a Session and then reads the fake's
 * counters to see how often the service was really asked. The default credential chain reads the
 * environment when it fetches, not when it is built, so the order of setenv, unsetenv and calls
 * matters.
 */
#include "zarn-agents/aws/aws.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"
#include "zarn-agents/aws/fake_aws.h"

namespace aws {
namespace {

using ::testing::ElementsAre;

// GoogleTest builds a new fixture for each case, so every case starts with its own fake and its
// own counts.
class AwsTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.PointEnvironmentHere(); }

  // Without `creds` each call builds a new credential chain with an empty cache, so a case about
  // caching must hold on to one Session. The 1 ms base keeps real back-off short: doubling gives
  // waits of about 1, 2 and 4 ms when the service names none.
  Session session(std::shared_ptr<CredentialsProvider> creds = nullptr) {
    return Session({.region = "eu-west-1",
                    .credentials = creds ? creds : DefaultCredentials(),
                    .retryBase = std::chrono::milliseconds(1)});
  }
  base::Result<pugi::xml_document> describe(const Session& s) {
    return s.Query(kRds, "DescribeDBInstances", {{"DBInstanceIdentifier", "db1"}});
  }
  // useInstanceRole leaves the instance metadata service as the only source of credentials.
  void useInstanceRole() { fake_.PointEnvironmentHere(false); }

  FakeAws fake_;
};

TEST_F(AwsTest, QueryCallIsSignedAndAnswered) {
  fake_.AddInstance({.id = "db1", .instanceClass = "db.t3.micro"});
  base::Result<pugi::xml_document> doc = describe(session());
  ASSERT_TRUE(doc) << doc.error().Message();
  // The path starts below the document element, so the name of the answer's root is not part of
  // it.
  EXPECT_EQ(XmlText(doc->document_element(), "DescribeDBInstancesResult/DBInstances/DBInstance/DBInstanceClass"),
            "db.t3.micro");
  EXPECT_EQ(fake_.BadSignatures(), 0);
}

TEST_F(AwsTest, JsonCallIsSignedAndAnswered) {
  fake_.SetParameter("/bm/log-level", "6");
  base::Result<nlohmann::json> doc =
      session().Json(kSsm, "GetParametersByPath", {{"Path", "/bm/"}, {"WithDecryption", true}});
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ((*doc)["Parameters"][0]["Value"], "6");
}

TEST_F(AwsTest, ServiceErrorsCarryTheirCode) {
  base::Result<pugi::xml_document> doc = describe(session());  // no such instance
  ASSERT_FALSE(doc);
  EXPECT_EQ(ErrorCode(doc.error()), "DBInstanceNotFound");
  EXPECT_TRUE(doc.error().Is(base::ErrorClass::kNotFound));
  EXPECT_EQ(doc.error().Code(), 404);

  // The next call needs a new session: environment credentials carry no expiry, so the earlier
  // session's provider would go on using the key it had cached.
  setenv("AWS_SECRET_ACCESS_KEY", "wrong", 1);
  doc = describe(session());
  ASSERT_FALSE(doc);
  EXPECT_EQ(ErrorCode(doc.error()), "SignatureDoesNotMatch");
  // Text shaped like "Code: message" is not enough; an error that no service answered with has no
  // code.
  EXPECT_EQ(ErrorCode(base::Error("Throttling: not from a service")), "");
}

TEST_F(AwsTest, ThrottledCallsBackOffAndRetry) {
  fake_.AddInstance({.id = "db1"});
  fake_.Throttle("DescribeDBInstances", 2, 0);  // the service asks for no wait
  EXPECT_TRUE(describe(session()));
  // Two throttled answers and the one that succeeds make three calls.
  EXPECT_EQ(fake_.Calls("DescribeDBInstances"), 3);

  // Far more throttled answers than there are attempts, so the call has to give up.
  fake_.Throttle("DescribeDBInstances", 100);
  base::Result<pugi::xml_document> doc = describe(session());
  ASSERT_FALSE(doc);
  EXPECT_TRUE(IsThrottling(doc.error()));
  // The fake's count runs on from the first part: 3 earlier calls plus 4 attempts make 7.
  EXPECT_EQ(fake_.Calls("DescribeDBInstances"), 3 + kMaxAttempts);

  // The same retry has to work for the JSON protocol, whose errors come in another format.
  fake_.Throttle("GetParametersByPath", 1);
  EXPECT_TRUE(session().Json(kSsm, "GetParametersByPath", {{"Path", "/"}, {"WithDecryption", true}}));
}

// A service asking for a longer wait than the retry's own longest is made to wait no longer, and
// that is said once.
TEST_F(AwsTest, RetryAfterIsCappedAtTheLongestBackOffAndSaidOnce) {
  fake_.AddInstance({.id = "db1"});
  // With a fake clock the back-off ends only when the test advances the time, so the length of the
  // wait can be checked exactly.
  task::FakeClock clock;
  const Session s({.region = "eu-west-1",
                   .credentials = DefaultCredentials(),
                   .clock = &clock,
                   .retryBase = std::chrono::milliseconds(1),
                   .retryCap = std::chrono::seconds(2)});
  testsupport::CapturedLog log{logging::kWarn};
  // Both rounds use the same session, because the mark that the warning was logged belongs to a
  // session and its copies.
  for (int round = 0; round < 2; ++round) {
    fake_.Throttle("DescribeDBInstances", 1, 3600);
    // The call blocks in its back-off until the clock moves, so it runs on a thread of its own.
    std::future<bool> call = std::async(std::launch::async, [&] { return bool(describe(s)); });
    // The clock may move only once the call is asleep; moved earlier, the wait would start from
    // the later time and not end.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // Exactly the cap: enough for a wait cut to 2 s, far too little for the 3600 s the service
    // asked for.
    clock.Advance(std::chrono::seconds(2));
    const bool done = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // If the cap did not hold, an hour more lets the call end, so the test fails instead of
    // hanging in get().
    if (!done) clock.Advance(std::chrono::hours(1));
    EXPECT_TRUE(done) << "waited for as long as the service said";
    EXPECT_TRUE(call.get());
  }
  // ElementsAre wants this one line and no other, so a second warning from the second round would
  // fail here.
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] DescribeDBInstances: the service asked to wait 1h0m0s before retrying; "
                                       "waiting 2s instead"));
}

TEST_F(AwsTest, RefusedRequestsAreNotRetried) {
  // Five refusals are lined up, so a retry would be refused too and would show in the count.
  fake_.FailNext("DescribeDBInstances", 5, 403, "AccessDenied");
  base::Result<pugi::xml_document> doc = describe(session());
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().Is(base::ErrorClass::kPermissionDenied));
  EXPECT_EQ(fake_.Calls("DescribeDBInstances"), 1);
}

TEST_F(AwsTest, InstanceRoleCredentialsComeWithAnImdsV2Token) {
  useInstanceRole();
  fake_.AddInstance({.id = "db1"});
  // One session for both calls: the cache lives in its provider, and a second session() would
  // fetch the role's credentials again.
  Session s = session();
  ASSERT_TRUE(describe(s));
  ASSERT_TRUE(describe(s));
  EXPECT_EQ(fake_.RoleCredentialsIssued(), 1);  // cached
  EXPECT_GE(fake_.ImdsTokens(), 1);
  EXPECT_EQ(fake_.BadSignatures(), 0);
}

TEST_F(AwsTest, ImdsV1IsTheFallBack) {
  useInstanceRole();
  fake_.UseImdsV1Only();
  fake_.AddInstance({.id = "db1"});
  EXPECT_TRUE(describe(session()));
  // No token was handed out, so the credentials were read without one.
  EXPECT_EQ(fake_.ImdsTokens(), 0);
  EXPECT_EQ(fake_.RoleCredentialsIssued(), 1);
}

TEST_F(AwsTest, ExpiredCredentialsAreRefreshed) {
  useInstanceRole();
  fake_.AddInstance({.id = "db1"});
  Session s = session();
  ASSERT_TRUE(describe(s));
  // The client learns of this only from the service's answer to the next call, which must drop the
  // cached credentials, fetch new ones and try again.
  fake_.ExpireRoleCredentials();  // the service now calls them expired
  base::Result<pugi::xml_document> doc = describe(s);
  EXPECT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(fake_.RoleCredentialsIssued(), 2);

  fake_.SetCredentialLifetime(std::chrono::minutes(4));  // inside the refresh margin
  fake_.ExpireRoleCredentials();
  ASSERT_TRUE(describe(s));
  // Counted only now because the call above may itself fetch more than once. From here each call
  // should add exactly one fetch, as credentials with four minutes left are never served from the
  // cache.
  const int issued = fake_.RoleCredentialsIssued();
  ASSERT_TRUE(describe(s));
  EXPECT_EQ(fake_.RoleCredentialsIssued(), issued + 1);  // renewed before use
}

TEST_F(AwsTest, ChainOrder) {
  testsupport::TempDir dir;
  const std::string file = (dir.Path() / "credentials").string();
  // Only the second profile holds the keys of the fake, so the result shows whether AWS_PROFILE
  // was followed or the default profile was read.
  std::ofstream(file) << "[default]\naws_access_key_id = AKIDOTHER\naws_secret_access_key = x\n"
                         "[agent]\naws_access_key_id = "
                      << FakeAws::kAccessKey << "\naws_secret_access_key = " << FakeAws::kSecretKey << "\n";
  useInstanceRole();
  setenv("AWS_SHARED_CREDENTIALS_FILE", file.c_str(), 1);
  setenv("AWS_PROFILE", "agent", 1);
  base::Result<Credentials> c = DefaultCredentials()->Get();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->accessKeyId, FakeAws::kAccessKey);
  // The chain stops at the first source that succeeds, so the instance role was never asked.
  EXPECT_EQ(fake_.RoleCredentialsIssued(), 0);

  // The environment comes before the file.
  setenv("AWS_ACCESS_KEY", "AKIDENV", 1);
  // These are the second-choice names, read when AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are
  // empty. Both are needed: with one alone the environment source fails and the chain moves on to
  // the file.
  setenv("AWS_SECRET_KEY", "s", 1);
  EXPECT_EQ(DefaultCredentials()->Get()->accessKeyId, "AKIDENV");
  // Left set, these would win over the sources tested next.
  unsetenv("AWS_ACCESS_KEY");
  unsetenv("AWS_SECRET_KEY");

  // A web identity comes after the file and before the instance role.
  unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  const std::string token = (dir.Path() / "token").string();
  // The line break at the end has to be cut before the token is sent.
  std::ofstream(token) << FakeAws::kWebToken << "\n";
  setenv("AWS_WEB_IDENTITY_TOKEN_FILE", token.c_str(), 1);
  setenv("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/agent", 1);
  fake_.AddInstance({.id = "db1"});
  EXPECT_TRUE(describe(session()));
  EXPECT_EQ(fake_.Calls("AssumeRoleWithWebIdentity"), 1);
  EXPECT_EQ(fake_.BadSignatures(), 0);
}

TEST_F(AwsTest, NoCredentialsSaysWhyEachSourceFailed) {
  useInstanceRole();
  // With the last source switched off too, the chain has nothing left and must report the reasons
  // it collected.
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  base::Result<Credentials> c = DefaultCredentials()->Get();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("AWS_ACCESS_KEY_ID not set"), std::string::npos);
  EXPECT_NE(c.error().Message().find("/nonexistent/.aws/credentials"), std::string::npos);
  EXPECT_NE(c.error().Message().find("instance metadata disabled"), std::string::npos);
}

TEST(MetadataTest, SilentServiceFailsWithinTheLimit) {
  // A listener that never accepts: connects succeed, answers never come.
  const testproc::SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  Metadata metadata("http://127.0.0.1:" + std::to_string(silent.port()),
                    {.total = std::chrono::milliseconds(300), .dial = std::chrono::milliseconds(200)});
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::string> r = metadata.Get("meta-data/placement/region");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorClass::kTimedOut)) << r.error().Message();
  // Get makes two requests here, one for the token and one for the read, each limited to 300 ms,
  // so about 600 ms is expected.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the token's and the read's limits";
  EXPECT_FALSE(metadata.Available());
}

// A token answer that does not come in time (a container beyond the token's hop limit) leaves
// the service read without a token.
TEST(MetadataTest, ATokenThatDoesNotComeFallsBackToReadsWithoutOne) {
  FakeAws fake;
  // Three times the 500 ms limit below, so the request for a token times out.
  fake.StallImdsTokens(std::chrono::milliseconds(1500));
  Metadata metadata(fake.Url(), {.total = std::chrono::milliseconds(500), .dial = std::chrono::milliseconds(500)});
  EXPECT_TRUE(metadata.Available());
  base::Result<std::string> region = metadata.Get("meta-data/placement/region");
  ASSERT_TRUE(region) << region.error().Message();
  EXPECT_EQ(*region, "eu-west-1");
  EXPECT_EQ(fake.ImdsTokens(), 0);
}

TEST(ProfileTest, ReadsTheNamedProfile) {
  // The sample mixes "=" with and without blanks, a trailing blank and a comment line. Its second
  // profile has no secret key.
  const std::string text =
      "# comment\n[default]\naws_access_key_id=A\naws_secret_access_key = B \n"
      "aws_session_token=T\n[other]\naws_access_key_id=C\n";
  base::Result<Credentials> c = ReadProfile(text, "default");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->accessKeyId, "A");
  EXPECT_EQ(c->secretAccessKey, "B");
  EXPECT_EQ(c->sessionToken, "T");
  // The secret key of the default profile must not fill the gap in this one.
  EXPECT_EQ(ReadProfile(text, "other").error().Message(),
            "profile other lacks aws_access_key_id or aws_secret_access_key");
  EXPECT_EQ(ReadProfile(text, "missing").error().Message(), "no profile missing");
}

TEST(EndpointTest, OverridesComeFirst) {
  // The built-in addresses show only when neither override is set in the environment the test
  // inherits.
  unsetenv("AWS_ENDPOINT_URL");
  unsetenv("AWS_ENDPOINT_URL_RDS");
  EXPECT_EQ(EndpointFor(kRds, "eu-west-1"), "https://rds.eu-west-1.amazonaws.com");
  EXPECT_EQ(EndpointFor(kCloudWatch, "us-east-2"), "https://monitoring.us-east-2.amazonaws.com");
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9/", 1);
  // The trailing "/" of the override is dropped.
  EXPECT_EQ(EndpointFor(kRds, "eu-west-1"), "http://127.0.0.1:9");
  setenv("AWS_ENDPOINT_URL_RDS", "http://127.0.0.1:10", 1);
  EXPECT_EQ(EndpointFor(kRds, "eu-west-1"), "http://127.0.0.1:10");
  // The RDS override leaves other services alone, so this one still follows the general one.
  EXPECT_EQ(EndpointFor(kLogs, "eu-west-1"), "http://127.0.0.1:9");
  unsetenv("AWS_ENDPOINT_URL");
  unsetenv("AWS_ENDPOINT_URL_RDS");
}

// No secret key, session token or signature reaches the log or an error text, whatever
// happens: success, refusal, expiry, throttling.
TEST_F(AwsTest, SecretsNeverReachTheLog) {
  testsupport::CapturedLog log(logging::kSource);
  useInstanceRole();
  fake_.AddInstance({.id = "db1"});
  std::vector<std::string> texts;
  Session s = session();
  // Successful answers are passed over; only error texts are kept for the search below.
  auto note = [&](const auto& r) {
    if (!r) texts.push_back(r.error().Message());
  };
  note(describe(s));
  fake_.ExpireRoleCredentials();
  note(describe(s));
  fake_.Throttle("DescribeDBInstances", 100);
  note(describe(s));
  note(s.Query(kRds, "DescribeDBInstances", {{"DBInstanceIdentifier", "none"}}));
  // Brings back keys in the environment, which comes before the instance role, so that the wrong
  // secret set next is really used.
  fake_.PointEnvironmentHere();
  setenv("AWS_SECRET_ACCESS_KEY", "wrong-secret-key", 1);
  note(describe(session()));
  // Without errors to look through, the search below would prove little.
  ASSERT_GE(texts.size(), 2u);
  for (const std::string& l : log.Lines()) texts.push_back(l);
  for (const std::string& t : texts) {
    // The search is for substrings, so a prefix such as "role-secret-" finds every secret that
    // begins with it.
    for (const char* secret :
         {"role-secret-", "role-session-token-", "wrong-secret-key", "Signature=", "fake/Secret"}) {
      EXPECT_EQ(t.find(secret), std::string::npos) << t;
    }
  }
}

}  // namespace
}  // namespace aws
