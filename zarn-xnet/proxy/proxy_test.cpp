#include "zarn-xnet/proxy/proxy.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

namespace xnet::proxy {
namespace {

// A dialer whose routes name it, so tests can see which side of a PerHost was chosen.
class Named final : public Dialer {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  Route RouteFor(std::string_view) const override { return {.proxy = name_}; }

 private:
  std::string name_;
};

TEST(PerHostTest, ChoosesBypassForListedTargets) {
  PerHost p(std::make_shared<Named>("default"), std::make_shared<Named>("bypass"));
  p.AddFromString(" 10.0.0.0/8, 192.168.1.7 ,*.corp.example., localhost., ,2001:db8::/32, bad/99, fe80::1");
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {
      {"10.1.2.3", "bypass"},            // inside the network
      {"11.0.0.1", "default"},           // outside it
      {"192.168.1.7", "bypass"},         // listed address
      {"192.168.1.8", "default"},        // its neighbour
      {"::ffff:192.168.1.7", "bypass"},  // the same address in IPv6 notation
      {"db.corp.example", "bypass"},     // below the zone
      {"corp.example", "bypass"},        // the zone itself
      {"xcorp.example", "default"},      // a suffix that is not a label boundary
      {"localhost", "bypass"},           // host name without its trailing dot
      {"localhost2", "default"},
      {"2001:db8::5", "bypass"},  // IPv6 network
      {"fe80::1", "bypass"},      // IPv6 address
      {"fe80::2", "default"},
      {"api.example.com", "default"},
  };
  for (const Case& c : cases) EXPECT_EQ(p.RouteFor(c.host).proxy, c.want) << c.host;
}

TEST(ParseURLTest, SplitsParts) {
  base::Result<URL> u = ParseURL("SOCKS5://us%40er:p%3Ass@[::1]:1081/x");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "socks5");
  EXPECT_EQ(u->user, "us@er");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "[::1]:1081");

  struct Case {
    std::string text;
    std::string error;
  } bad[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"10.0.0.1:3128", R"(parse "10.0.0.1:3128": first path segment in URL cannot contain colon)"},
      {"socks5://h:1x", R"(parse "socks5://h:1x": invalid port ":1x" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      // The password never shows.
      {"socks5://u:hunter2@h:1x", R"(parse "socks5://u:xxxxx@h:1x": invalid port ":1x" after host)"},
      {"socks5://u:hun/ter2@h:1080",
       R"(parse "socks5://u:xxxxx@h:1080": the user information holds an unescaped '/', '?' or '#')"},
      {"socks5://u:h?u#n@t@h:1080",
       R"(parse "socks5://u:xxxxx@h:1080": the user information holds an unescaped '/', '?' or '#')"},
  };
  for (const Case& c : bad) {
    base::Result<URL> r = ParseURL(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(FromURLTest, MakesSocks5DialerOrFails) {
  struct Case {
    std::string url;
    std::string proxyOrError;  // the route's proxy, or the error text
    std::string user;
    std::string password;
  } cases[] = {
      {"socks5://u:pw@proxy.local", "socks5h://proxy.local:1080", "u", "pw"},  // default port, credentials
      {"socks://proxy.local:9050", "socks5h://proxy.local:9050", "", ""},
      {"socks5://[::1]", "socks5h://[::1]:1080", "", ""},
      {"socks5://h:0", "proxy: invalid port in h:0", "", ""},
      {"socks5://h:65536", "proxy: invalid port in h:65536", "", ""},
      {"socks5:opaque", "proxy: invalid URL", "", ""},
      {"socks4://h", "proxy: unknown scheme: socks4", "", ""},
      {"socks5://" + std::string(256, 'u') + ":p@h", "socks5h://h:1080", "", ""},  // too long to offer
  };
  for (const Case& c : cases) {
    base::Result<URL> url = ParseURL(c.url);
    ASSERT_TRUE(url) << c.url;
    base::Result<std::shared_ptr<const Dialer>> d = FromURL(*url);
    if (!d) {
      EXPECT_EQ(d.error().Message(), c.proxyOrError) << c.url;
      continue;
    }
    EXPECT_EQ((*d)->RouteFor("target"), (Route{c.proxyOrError, c.user, c.password})) << c.url;
  }
}

// Sets environment variables for one test and restores them afterwards.
class EnvTest : public ::testing::Test {
 protected:
  void Set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  void SetUp() override {
    for (const char* v : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) Set(v, "");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(EnvTest, NothingSetIsDirect) { EXPECT_EQ(FromEnvironment(), Direct()); }

TEST_F(EnvTest, SocksServerNameAloneUsesPort1080AndNoProxyBypasses) {
  Set("SOCKS_SERVER", "proxy.local");
  Set("ALL_PROXY", "socks5://other:1");
  Set("no_proxy", "*.internal.example");
  std::shared_ptr<const Dialer> d = FromEnvironment();
  EXPECT_EQ(d->RouteFor("api.example.com").proxy, "socks5h://proxy.local:1080");
  EXPECT_EQ(d->RouteFor("db.internal.example").proxy, "");
}

TEST_F(EnvTest, UnusableValuesAreSkipped) {
  Set("SOCKS_SERVER", "http://web-proxy:3128");  // not a SOCKS scheme
  Set("ALL_PROXY", "socks5://h:99999");          // bad port
  Set("all_proxy", "socks5://fallback:1081");
  EXPECT_EQ(FromEnvironment()->RouteFor("x").proxy, "socks5h://fallback:1081");
  Set("all_proxy", "");
  EXPECT_EQ(FromEnvironment(), Direct());
}

}  // namespace
}  // namespace xnet::proxy
