#include "zarn-xnet/address.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

namespace xnet {
namespace {

TEST(GetIPTest, FormsAndTexts) {
  struct Case {
    std::string_view in;
    size_t size;  // 0: no address
    std::string_view text;
  } cases[] = {
      {"127.0.0.1", 4, "127.0.0.1"},
      {"[10.1.2.3]", 4, "10.1.2.3"},          // brackets allowed around any address
      {"::ffff:10.1.2.3", 4, "10.1.2.3"},     // IPv4-mapped IPv6 is IPv4
      {"[::FFFF:0a01:0203]", 4, "10.1.2.3"},  // mapped, in hex and upper case
      {"::1", 16, "::1"},
      {"[2001:DB8:0:0:0:0:0:1]", 16, "2001:db8::1"},  // canonical lower-case compressed
      {"::", 16, "::"},
      {"", 0, ""},
      {"localhost", 0, ""},
      {"010.1.2.3", 0, ""},     // leading zero
      {"1.2.3.4:80", 0, ""},    // a port is not part of an address
      {"fe80::1%eth0", 0, ""},  // zones are not accepted
      {"[::1", 0, ""},          // unbalanced bracket
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<IP> ip = GetIP(c.in);
    EXPECT_EQ(ip ? ip->size : 0, c.size);
    EXPECT_EQ(GetIPStr(c.in), c.text);
  }
}

TEST(GetIPandPortStrTest, AddressAndPort) {
  struct Case {
    std::string_view in;
    std::optional<HostPort> want;
  } cases[] = {
      {"127.0.0.1:3306", HostPort{"127.0.0.1", 3306}},
      {"[::1]:3306", HostPort{"::1", 3306}},
      {"::1:3306", HostPort{"::1", 3306}},             // bare IPv6: port after the last ":"
      {"[::ffff:1.2.3.4]:0", HostPort{"1.2.3.4", 0}},  // mapped address, port 0
      {"1.2.3.4:65535", HostPort{"1.2.3.4", 65535}},
      {"1.2.3.4:65536", std::nullopt},  // port out of range
      {"1.2.3.4:99999", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4:-1", std::nullopt},
      {"1.2.3.4:+80", std::nullopt},
      {"1.2.3.4", std::nullopt},       // no port
      {"[1.2.3.4]:80", std::nullopt},  // brackets only around IPv6
      {"0:9999", std::nullopt},        // "0" only in bind form
      {"db1:3306", std::nullopt},      // names are not addresses
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetIPandPortStr(c.in), c.want);
  }
}

TEST(GetBindStrTest, NormalisedBindForm) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"0:9999", "[::]:9999"},  // all interfaces
      {"0:1", "[::]:1"},        // three characters
      {"127.0.0.1:3306", "127.0.0.1:3306"},
      {"[::1]:3306", "[::1]:3306"},
      {"::1:3306", "[::1]:3306"},
      {"[::ffff:7f00:1]:3306", "127.0.0.1:3306"},
      {"0.0.0.0:3306", "0.0.0.0:3306"},
      {"1.2.3.4:99999", ""},
      {"00:9999", ""},
      {"localhost:3306", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetBindStr(c.in), c.want);
  }
}

TEST(SplitHostAndPortTest, HostAndPort) {
  struct Case {
    std::string_view in;
    std::optional<HostPort> want;
  } cases[] = {
      {"db1.example.com:3306", HostPort{"db1.example.com", 3306}},
      {"[::1]:3306", HostPort{"::1", 3306}},
      {"::1:3306", HostPort{"::1", 3306}},
      {":3306", HostPort{"", 3306}},
      {"db1", std::nullopt},  // no port
      {"db1:70000", std::nullopt},
      {"db 1:3306", std::nullopt},     // blank
      {"db1,db2:3306", std::nullopt},  // list separator
      {"ns@(db1:3306", std::nullopt},  // container syntax
      {"db1!:3306", std::nullopt},
      {"[a]b]:3306", std::nullopt},  // bracket left inside
      {"[db1:3306", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitHostAndPort(c.in), c.want);
  }
}

TEST(GetOrResolveBindStrTest, AddressesPassNamesResolve) {
  EXPECT_THAT(GetOrResolveBindStr("0:9999"), testing::ElementsAre("[::]:9999"));
  // localhost resolves from the hosts file, without any name server.
  EXPECT_THAT(GetOrResolveBindStr("localhost:3306"), testing::Contains("127.0.0.1:3306"));
  EXPECT_THAT(GetOrResolveBindStr("localhost:99999"), testing::IsEmpty());
  EXPECT_THAT(GetOrResolveBindStr("local host:3306"), testing::IsEmpty());
  EXPECT_THAT(GetOrResolveBindStr(":3306"), testing::IsEmpty());
}

}  // namespace
}  // namespace xnet
