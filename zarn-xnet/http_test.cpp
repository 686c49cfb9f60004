#include "zarn-xnet/http.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "zarn-xnet/ca_bundle.h"

namespace xnet {
namespace {

class NetSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    ASSERT_TRUE(NetSetup("", false, false));
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(NetSetupTest, ProxyOptionChoosesRoutes) {
  struct Case {
    std::string option;
    std::string url;
    proxy::Route want;
  } cases[] = {
      {"", "https://api.example.com/api", {}},
      {"http://web-proxy:3128", "https://api.example.com/api", {"http://web-proxy:3128"}},
      {"https://web-proxy:3128", "http://169.254.169.254/latest/meta-data", {}},  // link-local: direct
      {"http://web-proxy:3128", "http://[fe80::1]/", {"http://web-proxy:3128"}},
      {"socks5://u:pw@socks.local", "https://api.example.com/api", {"socks5h://socks.local:1080", "u", "pw"}},
      {"socks://socks.local:9050", "https://169.254.169.254/", {"socks5h://socks.local:9050"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(NetSetup(c.option, false, false)) << c.option;
    EXPECT_EQ(RouteFor(c.url), c.want) << c.option << " " << c.url;
  }
}

TEST_F(NetSetupTest, BadProxyOptions) {
  struct Case {
    std::string option;
    std::string error;
  } cases[] = {
      {"ftp://files.example.com", "unknown scheme ftp"},
      {"web-proxy:3128", "unknown scheme web-proxy"},
      {"10.0.0.1:3128", R"(parse "10.0.0.1:3128": first path segment in URL cannot contain colon)"},
      {"socks5://h:70000", "proxy: invalid port in h:70000"},
      {"socks5:h", "proxy: invalid URL"},
  };
  for (const Case& c : cases) {
    base::Status s = NetSetup(c.option, false, false);
    ASSERT_FALSE(s) << c.option;
    EXPECT_EQ(s.error().Message(), c.error);
  }
}

TEST_F(NetSetupTest, AutoTakesSocksFromEnvironmentWithBypass) {
  setenv("SOCKS_SERVER", "socks.local", 1);
  setenv("NO_PROXY", "*.internal.example, 127.0.0.1", 1);
  ASSERT_TRUE(NetSetup("auto", false, false));
  EXPECT_EQ(RouteFor("https://api.example.com/x").proxy, "socks5h://socks.local:1080");
  EXPECT_EQ(RouteFor("https://db.internal.example/x").proxy, "");
  EXPECT_EQ(RouteFor("http://127.0.0.1:8080/").proxy, "");

  unsetenv("SOCKS_SERVER");
  ASSERT_TRUE(NetSetup("auto", false, false));  // HTTP proxy variables: left to the HTTP layer
  EXPECT_EQ(RouteFor("https://api.example.com/x").proxy, "");
}

TEST(EmbeddedRootCertificatesTest, IsAPublicBundle) {
  std::string_view pem = EmbeddedRootCertificates();
  EXPECT_GT(pem.size(), 100000u);
  EXPECT_TRUE(pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos);
  EXPECT_TRUE(NetSetup("", true, false));
}

TEST(CanonicalHeaderKeyTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-BM-META-region", "X-Bm-Meta-Region"},
      {"etag", "Etag"},
      {"bad header", "bad header"},  // not a token: unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out);
}

TEST(DoTest, RejectsHeaderValuesThatWouldSplitTheRequest) {
  HttpRequest r{.url = "http://127.0.0.1:1/", .headers = {{"Authorization", "Bearer x\r\nX-Evil: 1"}}};
  HttpReply reply = Do(r);
  ASSERT_FALSE(reply.status);
  EXPECT_EQ(reply.status.error().Message(),
            R"(Get "http://127.0.0.1:1/": invalid header field value for "Authorization")");
}

}  // namespace
}  // namespace xnet
