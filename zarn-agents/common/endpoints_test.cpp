#include "zarn-agents/common/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-core/base/strings.h"

namespace common {
namespace {

using testing::ElementsAre;

// Serves as the extra user list and the extra password list. The empty string is a real
// alternative: next to user u it adds a try without a user.
const std::vector<std::string> kOneEmpty = {""};

// HostPorts renders variations as "host:port" (and "user/pass" when asked) for compact tables.
std::vector<std::string> HostPorts(const std::vector<Credentials>& list, bool with_account = false) {
  // Unset keys print as empty text, so a pruned map shows as ":". IPv6 hosts get no brackets: ::1
  // with port 3306 reads "::1:3306".
  std::vector<std::string> out;
  for (const Credentials& c : list) {
    std::string s = fmt::format("{}:{}", Get(c, "host"), Get(c, "port"));
    if (with_account) s += fmt::format(" {}/{}", Get(c, "user"), Get(c, "pass"));
    out.push_back(s);
  }
  return out;
}

// Order is part of the result. A loopback host stays first with the two others behind it, while a
// wildcard or the bracketed [::1] is itself left out.
TEST(HostCandidatesTest, LocalHostsExpand) {
  struct Case {
    std::string_view host;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"db1.example.com", {"db1.example.com"}},
      {"localhost", {"localhost", "127.0.0.1", "::1"}},  // loopback first as given
      {"::1", {"::1", "127.0.0.1", "localhost"}},
      {"%", {"127.0.0.1", "::1", "localhost"}},  // wildcards: the local list
      {"0.0.0.0", {"127.0.0.1", "::1", "localhost"}},
      {"[::1]", {"127.0.0.1", "::1", "localhost"}},  // bracketed is a wildcard-set member, not loopback
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostCandidates(c.host), c.want);
  }
}

TEST(LocalNameTest, FixedNamesAndOwnHostName) {
  EXPECT_TRUE(IsLocalName(""));
  EXPECT_TRUE(IsLocalName("ip6-allrouters"));
  EXPECT_FALSE(IsLocalName("db1"));
  char own[256] = {};
  ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
  EXPECT_TRUE(IsLocalName(base::ToLower(own)));
}

TEST(EndpointVariationsTest, HostsAndPortsInGenerationOrder) {
  struct Case {
    const char* name;
    Credentials creds;
    std::string_view binding;
    std::vector<std::string> want;
  } cases[] = {
      {"localhost with matching binding",
       {{"host", "localhost"}, {"port", "3306"}},
       "127.0.0.1:3306",
       {"localhost:3306", "127.0.0.1:3306", "::1:3306"}},
      {"no binding: the credentials alone", {{"host", "db1"}, {"port", "3306"}}, "", {"db1:3306"}},
      {"no host, binding with its own port", {{"port", "3306"}}, "10.0.0.5:3307", {"10.0.0.5:3306", "10.0.0.5:3307"}},
      {"no host and no port", {}, "10.0.0.5:3307", {"10.0.0.5:3307"}},
      {"named host, wildcard binding on another port",
       {{"host", "db1"}, {"port", "3306"}},
       "0.0.0.0:3307",
       {"db1:3306", "db1:3307", "127.0.0.1:3306", "127.0.0.1:3307", "::1:3306", "::1:3307", "localhost:3306",
        "localhost:3307"}},
      {"cluster port skipped in a list", {{"port", "3306"}}, "10.0.0.5:3306,10.0.0.5:4567", {"10.0.0.5:3306"}},
      {"cluster port alone is used", {{"port", "3306"}}, "10.0.0.5:4567", {"10.0.0.5:3306", "10.0.0.5:4567"}},
      {"items without a numeric port ignored", {{"host", "db1"}, {"port", "3306"}}, "db2,db3:x,:", {"db1:3306"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostPorts(EndpointVariations(c.creds, c.binding)), c.want);
  }
}

TEST(EndpointVariationsTest, OtherKeysAreKept) {
  Credentials creds = {{"host", "localhost"}, {"port", "3306"}, {"user", "u"}, {"db", "app"}, {"sslEnabled", "true"}};
  for (const Credentials& v : EndpointVariations(creds, "127.0.0.1:3306")) {
    EXPECT_EQ(Get(v, "user"), "u");
    EXPECT_EQ(Get(v, "db"), "app");
    EXPECT_EQ(Get(v, "sslEnabled"), "true");
  }
}

// Two users times two passwords give four entries in the first case. An unset value counts as
// empty, so without an account the extra "" equals the own user and is dropped, which leaves
// monitor as the single user to try.
TEST(CredentialVariationsTest, UsersOuterPasswordsInner) {
  struct Case {
    const char* name;
    Credentials creds;
    std::vector<std::string> users, passwords;
    std::vector<std::string> want;
  } cases[] = {
      {"user and password with one empty extra each",
       {{"user", "u"}, {"pass", "p"}},
       kOneEmpty,
       kOneEmpty,
       {"u/p", "u/", "/p", "/"}},
      {"user without password", {{"user", "u"}}, kOneEmpty, kOneEmpty, {"u/", "/"}},
      {"no account is kept as it is", {}, kOneEmpty, kOneEmpty, {"/"}},
      {"no account tries the named extras", {}, {"", "monitor"}, kOneEmpty, {"monitor/"}},
      {"extras equal to the own values are dropped", {{"user", "u"}, {"pass", "p"}}, {"u", "v"}, {"p"}, {"u/p", "v/p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const Credentials& v : CredentialVariations(c.creds, c.users, c.passwords)) {
      got.push_back(fmt::format("{}/{}", Get(v, "user"), Get(v, "pass")));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(EndpointScoreTest, APIScore) {
  const Credentials named = {{"host", "db1.example.com"}, {"port", "3306"}, {"user", "u"}, {"pass", "p"}};
  const Credentials local = {{"host", "localhost"}, {"port", "3306"}, {"user", "u"}, {"pass", "p"}};
  struct Case {
    const char* name;
    const Credentials& base;
    Credentials variation;
    uint32_t want;
  } cases[] = {
      {"identical", named, named, 1 + 256 + 48},
      {"other port, no password", named, {{"host", "db1.example.com"}, {"port", "3307"}, {"user", "u"}}, 256 + 32},
      {"short name", named, {{"host", "db1"}, {"port", "3306"}, {"user", "u"}, {"pass", "p"}}, 1 + 192 + 48},
      {"dotted host", named, {{"host", "10.0.0.5"}, {"port", "3306"}}, 1 + 64 + 16},
      {"IPv6 host, other user with password", named, {{"host", "::1"}, {"user", "x"}, {"pass", "p"}}, 0},
      {"local base, same host", local, local, 1 + 8 + 48},
      {"local base, short name", local, {{"host", "db1"}, {"port", "3306"}, {"user", "u"}, {"pass", "p"}}, 1 + 6 + 48},
      {"local base, dotted",
       local,
       {{"host", "127.0.0.1"}, {"port", "3306"}, {"user", "u"}, {"pass", "p"}},
       1 + 2 + 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndpointScoreAPI(c.variation, c.base), c.want);
  }
}

TEST(EndpointScoreTest, BindingScore) {
  struct Case {
    const char* name;
    std::string_view host, port, binding;
    uint32_t want;
  } cases[] = {
      {"loopback IPv4 on the bound port", "127.0.0.1", "3306", "127.0.0.1:3306", 1 + 16 + 32},
      {"::1 against a wildcard binding", "::1", "3306", "0.0.0.0:3306", 1 + 8 + 32},
      {"localhost against [::]", "localhost", "3306", "[::]:3306", 1 + 4 + 32},
      {"named host, other port", "db1", "3307", "db1:3306", 2},
      {"port only", "db1", "3306", "db2:3306", 1},
      {"host and port from different items", "db1", "3306", "db1:3307,db2:3306", 1 + 2},
      {"invalid variation port", "db1", "0", "db1:0", 2},
      {"no match", "db1", "3306", "db2:3307", 0},
      {"bad items ignored", "db1", "3306", "db1 :3306,db1:x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndpointScoreBinding({{"host", std::string(c.host)}, {"port", std::string(c.port)}}, c.binding), c.want);
  }
}

class PrioritizedTest : public testing::Test {
 protected:
  std::vector<std::string> Order(Credentials creds, std::string_view binding, bool with_account = true) {
    return HostPorts(PrioritizedEndpointVariations(creds, binding, kOneEmpty, kOneEmpty), with_account);
  }
  // GoogleTest builds a new fixture for each test, so a "source" set here by one test doesn't
  // reach the next.
  Credentials local_ = {{"host", "localhost"}, {"port", "3306"}, {"user", "u"}, {"pass", "p"}};
};

// Three hosts times four accounts make twelve entries. Account steps of 16 outweigh host steps of
// at most 8, which keeps each account's hosts together: localhost gets 1 + 8 + 48 = 57 with u/p,
// 41 with u/ and 25 with no account.
TEST_F(PrioritizedTest, APICredentialsSortByAPIScore) {
  EXPECT_THAT(Order(local_, "127.0.0.1:3306"),
              ElementsAre("localhost:3306 u/p", "127.0.0.1:3306 u/p", "::1:3306 u/p",  //
                          "localhost:3306 u/", "127.0.0.1:3306 u/", "::1:3306 u/",     //
                          "localhost:3306 /", "127.0.0.1:3306 /", "::1:3306 /",        //
                          "localhost:3306 /p", "127.0.0.1:3306 /p", "::1:3306 /p"));
}

TEST_F(PrioritizedTest, NoBindingStillExpandsAccounts) {
  EXPECT_THAT(Order(local_, ""),
              ElementsAre("localhost:3306 u/p", "localhost:3306 u/", "localhost:3306 /", "localhost:3306 /p"));
}

TEST_F(PrioritizedTest, EnvironmentCredentialsPreferTheBinding) {
  local_["source"] = "environment";
  std::vector<std::string> order = Order(local_, "127.0.0.1:3306", false);
  // Stops the test on a wrong size, because the slices below would step past the end of a shorter
  // list.
  ASSERT_EQ(order.size(), 12u);
  EXPECT_THAT(std::vector(order.begin(), order.begin() + 4), testing::Each("127.0.0.1:3306"));
  EXPECT_THAT(std::vector(order.begin() + 4, order.begin() + 8), testing::Each("::1:3306"));
  EXPECT_THAT(std::vector(order.begin() + 8, order.end()), testing::Each("localhost:3306"));
}

// One account leaves one entry per host. The list is still sorted by binding score: localhost
// leads in generation order but comes last here.
TEST_F(PrioritizedTest, FileCredentialsAreNotExpanded) {
  local_["source"] = "file";
  EXPECT_THAT(Order(local_, "127.0.0.1:3306"), ElementsAre("127.0.0.1:3306 u/p", "::1:3306 u/p", "localhost:3306 u/p"));
  EXPECT_THAT(Order(local_, ""), ElementsAre("localhost:3306 u/p"));
}

// With no account the empty extras add nothing. In the second call port 3306 is paired with both
// hosts; db2 also brings its own 3307, while db1's own port is the same 3306.
TEST_F(PrioritizedTest, UnnamedCredentialsKeepGenerationOrder) {
  // Only a schema: nothing to prefer, so the binding's order stands.
  EXPECT_THAT(Order({{"db", "app"}}, "db2.example.com:3307,db1:3306", false),
              ElementsAre("db2.example.com:3307", "db1:3306"));
  // The same with a port is sorted: the short name scores higher than the dotted one.
  EXPECT_THAT(Order({{"port", "3306"}}, "db2.example.com:3307,db1:3306", false),
              ElementsAre("db1:3306", "db2.example.com:3306", "db2.example.com:3307"));
}

class PruneTest : public testing::Test {
 protected:
  // db1:3306 stands at 0 and, with another user, at 3; db1:3307 stands at 1 and 4. The tests below
  // rely on these positions.
  std::vector<Credentials> list_ = {
      {{"host", "db1"}, {"port", "3306"}}, {{"host", "db1"}, {"port", "3307"}},
      {{"host", "db2"}, {"port", "3306"}}, {{"host", "db1"}, {"port", "3306"}, {"user", "x"}},
      {{"host", "db1"}, {"port", "3307"}},
  };
  testsupport::CapturedLog log_;
};

// Entries 1, 3 and 4 share db1 and become empty maps whatever their port or user. The list keeps
// its length, so a caller's loop index stays valid, and three dropped entries give one log line.
TEST_F(PruneTest, NameResolutionFailureDropsTheHost) {
  PruneEndpoints(list_, 0,
                 base::Error("Unknown server host 'db1' (-2)", 2005).WithClass(base::ErrorClass::kHostUnknown));
  EXPECT_THAT(HostPorts(list_), ElementsAre("db1:3306", ":", "db2:3306", ":", ":"));
  EXPECT_THAT(log_.Lines(), ElementsAre("[DEBUG] DNS error trying to connect to db1"));
}

// Index 4 is the one later entry with both db1 and 3307; index 3 has the same host but another
// port.
TEST_F(PruneTest, RefusedConnectionDropsHostAndPort) {
  PruneEndpoints(list_, 1,
                 base::Error("connect: connection refused", 2002).WithClass(base::ErrorClass::kConnectionRefused));
  EXPECT_THAT(HostPorts(list_), ElementsAre("db1:3306", "db1:3307", "db2:3306", "db1:3306", ":"));
  EXPECT_THAT(log_.Lines(), ElementsAre("[DEBUG] Connection refused trying to connect to db1:3307"));
}

TEST_F(PruneTest, OtherErrorsAndEarlierVariationsAreKept) {
  // The class decides, not the text.
  PruneEndpoints(list_, 0,
                 base::Error("connection refused; no such host", 2002).WithClass(base::ErrorClass::kUnavailable));
  // Nothing follows index 4, so the equal db1:3307 at index 1 must survive.
  PruneEndpoints(list_, 4, base::Error("refused", 2002).WithClass(base::ErrorClass::kConnectionRefused));  // the last
  EXPECT_THAT(HostPorts(list_), ElementsAre("db1:3306", "db1:3307", "db2:3306", "db1:3306", "db1:3307"));
}

TEST(LoggingDSNTest, PasswordIsAlwaysMasked) {
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"pass", "secret"}, {"host", "db1"}, {"port", "3306"}, {"db", "app"}}),
            "u:****@db1:3306/app");
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"host", "db1"}}), "u:***@db1:/");
  EXPECT_EQ(LoggingDSN({}), ":***@:/");
}

TEST(ConnLogTest, SuccessAndFailureLines) {
  testsupport::CapturedLog log;
  const Credentials creds = {{"user", "u"}, {"pass", "secret"}, {"host", "db1"}, {"port", "3306"}, {"db", "app"}};
  // Index 0 gets no variation number and an unchanged schema no note. The next call has "" as
  // original schema, which prints as <empty>; suffixes bring their own leading space or
  // punctuation.
  LogConnSuccess(creds, 0, "app", "");
  LogConnSuccess(creds, 2, "", " via TLS");
  LogConnSuccess(creds, 1, "other", "");
  LogConnFailure("connection failed for ", "; will try up to 3 variations to find usable connection parameters", creds,
                 base::Error("Access denied", 1045, "*mysql.MySQLError"));
  EXPECT_THAT(log.Lines(),
              ElementsAre("[INFO] authenticated with creds u:****@db1:3306/app",
                          "[INFO] (variation 2) authenticated with creds u:****@db1:3306/app (original db was "
                          "<empty>) via TLS",
                          "[INFO] (variation 1) authenticated with creds u:****@db1:3306/app (original db was other)",
                          "[WARN] connection failed for u:****@db1:3306/app with *mysql.MySQLError: Access denied; "
                          "will try up to 3 variations to find usable connection parameters"));
}

}  // namespace
}  // namespace common
