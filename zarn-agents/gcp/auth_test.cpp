#include "zarn-agents/gcp/auth.h"

#include <openssl/ec.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-core/base/gotext.h"
#include "zarn-agents/gcp/fake_google.h"
#include "zarn-agents/gcp/monitoring.h"

namespace gcp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xnet::NetSetup("", false, false));
    dir_ = fs::temp_directory_path() / ("gcp_auth_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  task::FakeClock clock_;
  FakeGoogle google_{clock_};
  fs::path dir_;
};

TEST_F(AuthTest, KeyFileFaultsNameTheFileAndTheProblemButNoKeyBytes) {
  const std::string pem = google_.PrivatePem();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* ecData = nullptr;
  const long ecLength = BIO_get_mem_data(bio.get(), &ecData);
  const std::string ecPem(ecData, static_cast<size_t>(ecLength));
  int keys = 0;
  auto key = [&](nlohmann::json changes) {
    return google_.WriteKeyFile(dir_, std::move(changes), fmt::format("key{}.json", ++keys));
  };

  struct {
    std::string path;
    std::string want;
  } cases[] = {
      {(dir_ / "absent.json").string(), "is missing"},
      {dir_.string(), "is unreadable"},  // a directory opens but does not read
      {Write("text.json", "-----BEGIN PRIVATE KEY-----\n" + pem.substr(28, 40)), "is not JSON"},
      {Write("array.json", "[1, 2]"), "is not JSON"},
      {key({{"private_key", nullptr}}), "has no private_key"},
      {key({{"type", "authorized_user"}}), "is of type \"authorized_user\", not a service account"},
      {key({{"private_key", ecPem}}), "private_key is not an RSA key"},
      {key({{"private_key", pem.substr(0, 200)}}), "private_key is not a PEM private key"},  // cut short
  };
  for (const auto& c : cases) {
    base::Result<ServiceAccountKey> loaded = LoadServiceAccountKey(c.path);
    ASSERT_FALSE(loaded) << c.path;
    const std::string& message = loaded.error().Message();
    EXPECT_THAT(message, HasSubstr(base::Quote(c.path))) << message;
    EXPECT_THAT(message, HasSubstr(c.want)) << message;
    EXPECT_THAT(message, Not(HasSubstr("PRIVATE KEY"))) << message;
    EXPECT_THAT(message, Not(HasSubstr(pem.substr(40, 16)))) << message;
  }
}

TEST_F(AuthTest, ServiceAccountTokensAreSignedCachedAndRenewedBeforeExpiry) {
  testsupport::CapturedLog log;
  google_.SetTokenLifetime(std::chrono::seconds(300));
  auto tokens = NewTokenSource(google_.WriteKeyFile(dir_), google_.Endpoints(), clock_);
  ASSERT_TRUE(tokens) << tokens.error().Message();

  base::Result<std::string> first = (*tokens)->AccessToken();
  ASSERT_TRUE(first) << first.error().Message() << " " << ::testing::PrintToString(google_.AssertionErrors());
  EXPECT_EQ((*tokens)->AccessToken(), first);  // cached
  clock_.Advance(std::chrono::seconds(300) - kTokenRenewMargin - std::chrono::seconds(1));
  EXPECT_EQ((*tokens)->AccessToken(), first);  // still more than the margin left
  clock_.Advance(std::chrono::seconds(2));
  base::Result<std::string> second = (*tokens)->AccessToken();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(google_.TokensIssued(), 2);
  EXPECT_THAT(google_.AssertionErrors(), IsEmpty());
  for (const std::string& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr("fake-token"))) << line;
}

// Without a file of its own the agent takes the default credentials: the file named by
// GOOGLE_APPLICATION_CREDENTIALS, else gcloud's well-known file, else the metadata server.
TEST_F(AuthTest, DefaultCredentialsComeFromTheUsualPlaces) {
  const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  ::unsetenv("CLOUDSDK_CONFIG");
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(DefaultCredentialsFile(), "") << "none: the metadata server";
  fs::create_directories(dir_ / ".config" / "gcloud");
  const std::string wellKnown =
      google_.WriteUserFile(dir_ / ".config" / "gcloud", "application_default_credentials.json");
  EXPECT_EQ(DefaultCredentialsFile(), wellKnown);
  const std::string named = google_.WriteKeyFile(dir_, nlohmann::json::object(), "named.json");
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", named.c_str(), 1);
  EXPECT_EQ(DefaultCredentialsFile(), named);
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  ::setenv("HOME", saved.c_str(), 1);

  // A user's credentials are exchanged with their refresh token, and name their quota project.
  testsupport::CapturedLog log;
  auto tokens = NewTokenSource(wellKnown, google_.Endpoints(), clock_);
  ASSERT_TRUE(tokens) << tokens.error().Message();
  base::Result<std::string> token = (*tokens)->AccessToken();
  ASSERT_TRUE(token) << token.error().Message() << " " << ::testing::PrintToString(google_.AssertionErrors());
  EXPECT_EQ(CredentialsFileProject(wellKnown), std::string(FakeGoogle::kProject));
  EXPECT_EQ(CredentialsFileProject(named), std::string(FakeGoogle::kProject));
  for (const std::string& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr("fake-refresh-token"))) << line;

  const std::string lacking = Write("lacking.json", R"({"type": "authorized_user", "client_id": "c"})");
  auto refused = NewTokenSource(lacking, google_.Endpoints(), clock_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("lacks client_id, client_secret or refresh_token"));
}

TEST_F(AuthTest, RefusedAssertionsAndRefusingEndpoints) {
  // A key the endpoint does not know: same account, another key pair.
  task::FakeClock otherClock;
  FakeGoogle other(otherClock);
  nlohmann::json changes = {{"private_key", other.PrivatePem()}};
  auto tokens = NewTokenSource(google_.WriteKeyFile(dir_, changes), google_.Endpoints(), clock_);
  ASSERT_TRUE(tokens);
  base::Result<std::string> refused = (*tokens)->AccessToken();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "token endpoint: HTTP status 400: refused: bad signature");
  EXPECT_TRUE(refused.error().Is(base::ErrorClass::kInvalid));
  EXPECT_THAT(google_.AssertionErrors(), ElementsAre("bad signature"));

  // A clock far from the endpoint's: the assertion's times are refused.
  task::FakeClock late(task::FakeClock::kDefaultStart + std::chrono::hours(2));
  auto lateTokens = NewTokenSource(google_.WriteKeyFile(dir_), google_.Endpoints(), late);
  ASSERT_TRUE(lateTokens);
  EXPECT_FALSE((*lateTokens)->AccessToken());
  EXPECT_THAT(google_.AssertionErrors(), ElementsAre("bad signature", "iat"));

  auto good = NewTokenSource(google_.WriteKeyFile(dir_), google_.Endpoints(), clock_);
  ASSERT_TRUE(good);
  google_.FailNext(1, 503);
  base::Result<std::string> down = (*good)->AccessToken();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(base::ErrorClass::kUnavailable));
  EXPECT_TRUE((*good)->AccessToken());  // the next call tries again
}

TEST_F(AuthTest, MetadataServer) {
  Endpoints endpoints = google_.Endpoints();
  auto tokens = NewTokenSource("", endpoints, clock_);
  ASSERT_TRUE(tokens);
  EXPECT_TRUE((*tokens)->AccessToken());
  EXPECT_EQ(MetadataValue(endpoints, "project/project-id"), base::Result<std::string>("fake-project"));

  // Nothing listens: the answer comes at once.
  endpoints.metadata = "http://127.0.0.1:1";
  EXPECT_FALSE(MetadataValue(endpoints, "instance/name"));
  // A server that does not answer costs the metadata limit, not the transport's minute.
  google_.FailNext(1, 0, "", std::chrono::milliseconds(4000));
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::string> slow = MetadataValue(google_.Endpoints(), "instance/name");
  EXPECT_FALSE(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kMetadataLimit + std::chrono::seconds(1));
}

TEST(EndpointsTest, FromEnvironment) {
  ::unsetenv("GCE_METADATA_HOST");
  ::unsetenv("GCP_ENDPOINT_URL_MONITORING");
  ::unsetenv("GCP_ENDPOINT_URL_TOKEN");
  Endpoints defaults = Endpoints::FromEnvironment();
  EXPECT_EQ(defaults.metadata, "http://169.254.169.254");
  EXPECT_EQ(defaults.monitoring, "https://monitoring.googleapis.com");
  EXPECT_EQ(defaults.token, "");
  ::setenv("GCE_METADATA_HOST", "127.0.0.1:8081", 1);
  ::setenv("GCP_ENDPOINT_URL_MONITORING", "http://127.0.0.1:8082", 1);
  ::setenv("GCP_ENDPOINT_URL_TOKEN", "http://127.0.0.1:8083/token", 1);
  Endpoints set = Endpoints::FromEnvironment();
  EXPECT_EQ(set.metadata, "http://127.0.0.1:8081");
  EXPECT_EQ(set.monitoring, "http://127.0.0.1:8082");
  EXPECT_EQ(set.token, "http://127.0.0.1:8083/token");
  ::unsetenv("GCE_METADATA_HOST");
  ::unsetenv("GCP_ENDPOINT_URL_MONITORING");
  ::unsetenv("GCP_ENDPOINT_URL_TOKEN");
}

TEST(Timestamps, ParseAndFormat) {
  EXPECT_EQ(ParseTimestamp("2023-11-14T22:14:00Z"), base::Result<int64_t>(int64_t{1'700'000'040} * 1'000'000'000));
  EXPECT_EQ(ParseTimestamp("2023-11-14T22:14:00.25Z"),
            base::Result<int64_t>(int64_t{1'700'000'040} * 1'000'000'000 + 250'000'000));
  for (std::string_view bad : {"", "2023-11-14 22:14:00Z", "2023-11-14T22:14:00", "2023-11-14T22:14:00.Z",
                               "2023-11-14T22:1x:00Z", "2023-11-14T22:14:00.1234567890Z"}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
  EXPECT_EQ(FormatTimestamp(1'700'000'040), "2023-11-14T22:14:00Z");
}

}  // namespace
}  // namespace gcp
