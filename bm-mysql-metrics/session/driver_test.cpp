/*
 * Checks the connection driver at two levels. The first tests call free functions with tables of
 * inputs and expected results. The DriverLadder tests run a real Driver whose Opener is scripted,
 * so no server is contacted: each opening records its configuration in opened_ and takes the next
 * answer from answers_. Such a test queues its answers, calls getDB or TryConnecting, and then
 * compares the recorded configurations, the credentials as the driver changed them, and the
 * captured log.
 */
#include "bm-mysql-metrics/session/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include <fmt/format.h>

#include "bm-mysql-metrics/util/password.h"
#include "platform/mysql/error.h"
#include "tests/support/captured_log.h"
#include "zarn-agents/metricagent/credentials.h"

namespace mysqlagent::session {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

TEST(BaseDsnParams, CleartextPasswordsOnlyWhereThePasswordCannotBeOverheard) {
  struct Case {
    Credentials creds;
    bool cleartext;
  } cases[] = {
      {{{"unix", "/run/mysqld.sock"}}, true},
      {{{"host", "localhost"}}, true},
      {{{"host", "127.0.0.1"}}, true},
      {{{"host", "::1"}, {"port", "3306"}}, true},
      {{{"host", "db1.example"}}, false},
      {{{"host", "db1.example"}, {"sslEnabled", "true"}}, true},  // TLS requested
      {{{"host", "db1.example"}, {"sslEnabled", "1"}}, false},    // only "true" requests TLS
  };
  for (const auto& c : cases) {
    auto params = BaseDsnParams(c.creds);
    // Counting the exact pair also catches a duplicate. Where 0 is expected, the parameter may be
    // absent or carry another value.
    EXPECT_EQ(std::ranges::count(params, DsnParam{"allowCleartextPasswords", "true"}), c.cleartext ? 1 : 0)
        << metricagent::MaskedLiteral(c.creds);
    // These must be present for each endpoint in the table, with or without TLS.
    EXPECT_THAT(params, AllOf(Contains(Pair("interpolateParams", "true")), Contains(Pair("parseTime", "true")),
                              Contains(Pair("sql_notes", "0")), Contains(Pair("autocommit", "1")),
                              Contains(Pair("wait_timeout", "300"))));
  }
}

TEST(ParseCustomDsnAttributes, ReadsItemsAndRejectsWhiteSpace) {
  EXPECT_THAT(*ParseCustomDsnAttributes(""), ElementsAre());
  // The empty items left by leading, doubled and trailing bars vanish. "sql_mode=" keeps an empty
  // value, and "x=a=b" splits at its first "=", giving the value "a=b".
  EXPECT_THAT(*ParseCustomDsnAttributes("||wait_timeout=600||sql_mode=|x=a=b|"),
              ElementsAre(Pair("wait_timeout", "600"), Pair("sql_mode", ""), Pair("x", "a=b")));
  for (std::string_view bad : {
           " a=1",     // leading space
           "a=1 ",     // trailing space
           "a =1",     // space before "="
           "a= 1",     // space after "="
           "novalue",  // no "="
       }) {
    // The valid item in front shows that one bad item fails the whole text, and that the message
    // quotes just that item with its white space intact.
    auto parsed = ParseCustomDsnAttributes(std::string("ok=1|") + std::string(bad));
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().Message(), "invalid custom DSN attr [" + std::string(bad) + "]");
  }
}

TEST(EndpointConfig, MapsSocketHostPortAndAccount) {
  auto tcp = EndpointConfig({{"host", "::1"}, {"port", "3307"}, {"user", "u"}, {"pass", "p"}, {"db", "app"}});
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->host, "::1");
  EXPECT_EQ(tcp->port, 3307);
  EXPECT_EQ(tcp->user, "u");
  EXPECT_EQ(tcp->password, "p");
  EXPECT_EQ(tcp->schema, "app");

  // Both a socket and a host are given. The path is the one field compared, so what the host field
  // then holds is not pinned down here.
  auto sock = EndpointConfig({{"unix", "/tmp/m.sock"}, {"host", "ignored"}});
  ASSERT_TRUE(sock);
  EXPECT_EQ(sock->unix_socket, "/tmp/m.sock");

  // The values next to both ends of 1..65535, a letter among digits, and a sign. The message must
  // repeat the text as given.
  for (std::string_view port : {"0", "65536", "33o6", "-1"}) {
    auto bad = EndpointConfig({{"host", "h"}, {"port", std::string(port)}});
    ASSERT_FALSE(bad) << port;
    EXPECT_THAT(bad.error().Message(), HasSubstr(port));
  }
}

TEST(ApplyDsnParam, MapsClientParametersAndSessionVariables) {
  // One config is carried through the whole test, so later parameters meet what earlier ones left
  // behind.
  mysql::Config config;
  mysql::TlsConfig bmssl{.mode = mysql::TlsMode::kRequired, .ca_path = "/ca.pem", .cert_path = "c", .key_path = "k"};
  // "1500ms" becomes 2 seconds and "2m" becomes 120. A bare "0" is accepted although it has no
  // unit, while "5" is refused further down.
  for (DsnParam p : std::vector<DsnParam>{
           {"parseTime", "false"},  // accepted, nothing to change
           {"allowCleartextPasswords", "true"},
           {"timeout", "1500ms"},  // rounded up
           {"readTimeout", "2m"},
           {"writeTimeout", "0"},
           {"wait_timeout", "300"},
           {"sql_mode", "ANSI"},
           {"wait_timeout", "600"},  // replaces the earlier value
       }) {
    ASSERT_TRUE(ApplyDsnParam(config, p, bmssl)) << p.first;
  }
  EXPECT_TRUE(config.allow_cleartext_passwords);
  EXPECT_EQ(config.connect_timeout, std::chrono::seconds(2));
  EXPECT_EQ(config.read_timeout, std::chrono::seconds(120));
  EXPECT_EQ(config.write_timeout, std::chrono::seconds(0));
  // The order matters in this comparison: the second wait_timeout overwrites the first in place,
  // so it still stands before sql_mode.
  EXPECT_THAT(config.session_variables, ElementsAre(Pair("wait_timeout", "600"), Pair("sql_mode", "ANSI")));

  struct TlsCase {
    std::string value;
    mysql::TlsMode mode;
  } tls_cases[] = {{"false", mysql::TlsMode::kNone},
                   {"true", mysql::TlsMode::kRequired},
                   {"skip-verify", mysql::TlsMode::kSkipVerify},
                   {"preferred", mysql::TlsMode::kPreferred}};
  for (const auto& c : tls_cases) {
    // bmssl is passed along with each value, yet these four must not pick up its CA path.
    ASSERT_TRUE(ApplyDsnParam(config, {"tls", c.value}, bmssl));
    EXPECT_EQ(config.tls.mode, c.mode) << c.value;
    EXPECT_EQ(config.tls.ca_path, "") << c.value;
  }
  // The loop has just left the same config without a CA path, so the paths found now must come
  // from bmssl.
  ASSERT_TRUE(ApplyDsnParam(config, {"tls", "bmssl"}, bmssl));
  EXPECT_EQ(config.tls.ca_path, "/ca.pem");
  EXPECT_EQ(config.tls.cert_path, "c");

  for (DsnParam bad : std::vector<DsnParam>{
           {"tls", "bmssl"},  // no client certificate configured (below)
           {"tls", "yes"},
           {"parseTime", "1"},
           {"timeout", "5"},              // a duration needs a unit
           {"charset", "utf8mb4"},        // a client parameter this client does not take
           {"columnsWithAlias", "true"},  // likewise
           {"Wait-Timeout", "1"},         // not a variable name
       }) {
    // With no bmssl passed, the value "bmssl" that worked above becomes an error. The other pairs
    // fail by their own name or value.
    EXPECT_FALSE(ApplyDsnParam(config, bad, std::nullopt)) << bad.first << "=" << bad.second;
  }
}

TEST(CleanGrantRow, RemovesPasswordHashes) {
  // In the third row the SQL literal is 'x\'y'. A scan that stopped at the escaped quote would
  // leave part of the secret in the row. The text after a USING literal, such as "OR unix_socket
  // WITH GRANT OPTION", has to survive.
  struct Case {
    std::string_view row, want;
  } cases[] = {
      {"GRANT USAGE ON *.* TO `bm`@`%` IDENTIFIED BY PASSWORD '*A4B6157319038724E3560894F7F932C8886EBFCF'",
       "GRANT USAGE ON *.* TO `bm`@`%` IDENTIFIED BY PASSWORD '<removed>'"},
      {"GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost` IDENTIFIED VIA mysql_native_password USING "
       "'*81F5E21E35407D884A6CD4A731AEBFB6AF209E1B' OR unix_socket WITH GRANT OPTION",
       "GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost` IDENTIFIED VIA mysql_native_password USING "
       "'<removed>' OR unix_socket WITH GRANT OPTION"},
      {"GRANT USAGE ON *.* TO `a`@`%` IDENTIFIED VIA ed25519 USING 'x\\'y' OR mysql_native_password USING 'z'",
       "GRANT USAGE ON *.* TO `a`@`%` IDENTIFIED VIA ed25519 USING '<removed>' OR mysql_native_password USING "
       "'<removed>'"},
      {"GRANT SELECT ON `db`.* TO `bm`@`%`", "GRANT SELECT ON `db`.* TO `bm`@`%`"},  // nothing secret
      {"IDENTIFIED BY PASSWORD 'x'", "IDENTIFIED BY PASSWORD 'x'"},                  // only after the first character
  };
  for (const auto& c : cases) EXPECT_EQ(CleanGrantRow(c.row), c.want) << c.row;
}

TEST(NormaliseAccount, FillsMissingParts) {
  EXPECT_EQ(NormaliseAccount(""), "@");
  EXPECT_EQ(NormaliseAccount("@localhost"), "''@localhost");
  EXPECT_EQ(NormaliseAccount("bm@"), "bm@''");
  EXPECT_EQ(NormaliseAccount("monitor@%"), "monitor@%");
}

TEST(ExplainSupportFor, ThresholdsByFlavour) {
  // The versions sit on both sides of each threshold: 5.6.2 and 5.6.3, 10.0.4 and 10.0.5. The
  // flavour must follow from the number alone, as no text here names the product.
  struct Case {
    std::string_view version, flavour;
    bool allowed;
  } cases[] = {
      {"5.6.2", "MySQL", false},    {"5.6.3", "MySQL", true},    {"8.0.34", "MySQL", true},
      {"10.0.4", "MariaDB", false}, {"10.0.5", "MariaDB", true}, {"10.11.6", "MariaDB", true},
  };
  for (const auto& c : cases) {
    ExplainSupport s = ExplainSupportFor(*version::New(c.version));
    EXPECT_EQ(s.flavour, c.flavour) << c.version;
    EXPECT_EQ(s.allowed, c.allowed) << c.version;
  }
}

TEST(MonitorGrantStatement, AddsSlaveMonitorWhereMariaDBNeedsIt) {
  const std::string base = "GRANT SELECT, PROCESS, SHOW VIEW, REPLICATION CLIENT";
  const std::string to = " ON *.* TO brindlemoss@'%'";
  EXPECT_EQ(MonitorGrantStatement("8.0.34"), base + to);
  EXPECT_EQ(MonitorGrantStatement("10.5.8-MariaDB"), base + to);
  // 10.5.8 and 10.5.9 straddle the limit, and the suffix after the number must not disturb the
  // comparison.
  EXPECT_EQ(MonitorGrantStatement("10.5.9-MariaDB-log"), base + ", SLAVE MONITOR" + to);
  // The minor version has to be compared as a number: 11 is above 5, though the text "11" sorts
  // before "5".
  EXPECT_EQ(MonitorGrantStatement("10.11.6-MariaDB-0+deb12u1"), base + ", SLAVE MONITOR" + to);
  // An unreadable version yields the basic grant instead of a failure.
  EXPECT_EQ(MonitorGrantStatement("garbage"), base + to);
}

TEST(GeneratePassword, UsesTheSafeAlphabet) {
  std::set<std::string> seen;
  // With 64 possible characters, 16 places give 2^96 combinations. If the choice is uniform, a
  // repeat among 20 passwords is too unlikely to upset the uniqueness check below.
  for (int i = 0; i < 20; ++i) {
    auto pw = util::GeneratePassword(16);
    ASSERT_TRUE(pw);
    ASSERT_EQ(pw->size(), 16u);
    // The alphabet has no quote or backslash, so such a password needs no escaping inside a quoted
    // SQL literal.
    EXPECT_EQ(pw->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
              std::string::npos)
        << *pw;
    seen.insert(*pw);
  }
  EXPECT_EQ(seen.size(), 20u);
  // Length zero is a success with an empty password, not an error.
  EXPECT_EQ(util::GeneratePassword(0).value(), "");
}

// A driver whose openings are scripted: each opening records its configuration and takes the
// next scripted answer (success when the script is empty).
class DriverLadder : public ::testing::Test {
 protected:
  // Replaces the fixture's driver, so a reference from an earlier call becomes invalid. The opener
  // reads answers_ when it is called, which lets a test queue answers before or after this.
  Driver& MakeDriver(std::string custom_dsn_attributes = "") {
    driver_ = std::make_unique<Driver>(
        Driver::Settings{.query_comment_prefix = "/*p*/ ", .custom_dsn_attributes = std::move(custom_dsn_attributes)},
        [this](const mysql::Config& c) -> base::Result<std::shared_ptr<mysql::Pool>> {
          // Recorded before the answer is looked up, so failed openings count in opened_ as well.
          opened_.push_back(c);
          // Success is a null pool: the driver must pass it on without using it, and tests may
          // check its presence but not query it.
          if (answers_.empty()) return std::shared_ptr<mysql::Pool>();
          base::Error e = answers_.front();
          answers_.pop_front();
          // An error with an empty message stands for a success, which allows one in the middle of
          // a script.
          if (e.Message().empty()) return std::shared_ptr<mysql::Pool>();
          return base::Err(e);
        });
    return *driver_;
  }
  void Answer(base::Error e) { answers_.push_back(std::move(e)); }
  void Succeed() { answers_.emplace_back(); }
  // The SQLSTATE and text are the same for each number, so scripted server errors differ by number
  // alone.
  static base::Error Server(int number) { return mysql::ServerError(number, "HY000", "scripted"); }
  // The number is fixed here and the text varies, because the driver's reaction to a TLS failure
  // depends on its text.
  static base::Error Tls(std::string_view text) {
    return mysql::ClientError(mysql::kCrSslConnectionError, "HY000", text);
  }

  std::unique_ptr<Driver> driver_;
  // Consumed from the front. Once it is empty, further openings succeed, so a retry that should
  // not happen shows up as an unexpected success.
  std::deque<base::Error> answers_;
  std::vector<mysql::Config> opened_;
};

TEST_F(DriverLadder, AccessDeniedUpgradesToTls) {
  testsupport::CapturedLog log;
  Answer(Server(mysql::kErAccessDenied));
  // A Unix socket limits the driver to one variation, so the two openings are the plain try and
  // its TLS retry.
  auto attempt =
      MakeDriver().TryConnecting({{"unix", "/s.sock"}, {"user", "u"}, {"pass", "pw-unseen"}, {"source", "file"}}, "");
  ASSERT_TRUE(attempt.db.has_value());
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0].tls.mode, mysql::TlsMode::kNone);
  EXPECT_EQ(opened_[1].tls.mode, mysql::TlsMode::kSkipVerify);
  EXPECT_TRUE(opened_[1].allow_cleartext_passwords);
  EXPECT_EQ(attempt.creds.at("sslEnabled"), "true");
  // The first failure is still reported although the attempt ended in success.
  EXPECT_EQ(mysql::Number(attempt.first_error), mysql::kErAccessDenied);
  // The masks differ: four stars here, where a password is set, and three in the test below that
  // gives none.
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("authenticated with creds u:****@")));
  EXPECT_THAT(log.Lines(), Contains(HasSubstr(" (upgraded to TLS)")));
  // Covers the whole captured log, including what was written about the denied first try.
  for (const auto& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr("pw-unseen")));
}

TEST_F(DriverLadder, UnknownSchemaFallsBackToOtherSchemas) {
  testsupport::CapturedLog log;
  // Four refusals use up "app", "", "brindlemoss" and "test". The fifth opening, "mysql", finds
  // the script empty and succeeds.
  for (int i = 0; i < 4; ++i) Answer(Server(mysql::kErBadDb));
  auto attempt = MakeDriver().TryConnecting({{"unix", "/s.sock"}, {"user", "u"}, {"db", "app"}}, "");
  ASSERT_TRUE(attempt.db.has_value());
  std::vector<std::string> schemas;
  for (const auto& c : opened_) schemas.push_back(c.schema);
  EXPECT_THAT(schemas, ElementsAre("app", "", "brindlemoss", "test", "mysql"));
  // The credentials are rewritten to the schema that worked, and the log line keeps the original
  // name.
  EXPECT_EQ(attempt.creds.at("db"), "mysql");
  EXPECT_THAT(log.Lines(), Contains(HasSubstr(" (original db was app)")));
}

TEST_F(DriverLadder, AccessDeniedForUserTriesNoSchemas) {
  testsupport::CapturedLog log;
  Answer(Server(mysql::kErAccessDenied));
  // Without this second answer the script would be empty and the TLS retry would succeed.
  Answer(Server(mysql::kErAccessDenied));  // the TLS upgrade too
  auto attempt = MakeDriver().TryConnecting({{"unix", "/s.sock"}, {"user", "u"}, {"db", "app"}}, "");
  EXPECT_FALSE(attempt.db.has_value());
  // Exactly the plain and the TLS try. A fallback to other schemas would add openings.
  EXPECT_EQ(opened_.size(), 2u);
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("connection failed for u:***@")));
}

TEST_F(DriverLadder, ServerWithoutTlsDowngradesToPlain) {
  // The client's own "unsupported" text is what separates this case from a certificate error.
  Answer(Tls(fmt::format("TLS/SSL error: {}", mysql::kTlsUnsupportedText)));
  Credentials creds = {{"host", "db1"}, {"sslEnabled", "true"}, {"sslCA", "/ca.pem"}};
  ASSERT_TRUE(MakeDriver().getDB(creds, true));
  ASSERT_EQ(opened_.size(), 2u);
  // The ladder goes straight to plain although a CA is set; it does not first retry TLS without
  // the CA.
  EXPECT_EQ(opened_[1].tls.mode, mysql::TlsMode::kNone);
  EXPECT_FALSE(creds.contains("sslEnabled"));
}

TEST_F(DriverLadder, CertificateErrorWithClientCertDropsTheCa) {
  testsupport::CapturedLog log;
  // With a client certificate configured, the step down keeps TLS and gives up just the private
  // CA.
  Answer(Tls("TLS/SSL error: certificate verify failed"));
  Credentials creds = {{"host", "db1.example"},
                       {"sslEnabled", "true"},
                       {"sslCA", "/nonexistent/ca.pem"},
                       {"sslCert", "/nonexistent/c.pem"},
                       {"sslKey", "/nonexistent/k.pem"}};
  ASSERT_TRUE(MakeDriver().getDB(creds, true));
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0].tls.mode, mysql::TlsMode::kRequired);  // a host name is verified
  EXPECT_EQ(opened_[0].tls.ca_path, "/nonexistent/ca.pem");
  EXPECT_EQ(opened_[1].tls.ca_path, "");  // system roots
  EXPECT_FALSE(creds.contains("sslCA"));
  EXPECT_EQ(creds.at("sslEnabled"), "true");
  // Unreadable certificate files lead to warnings, not to a failure: the first opening above still
  // carried the CA path.
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("[WARN] Failed to load client cert & key /nonexistent/c.pem")));
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("[WARN] Failed to read root cert /nonexistent/ca.pem :")));
}

TEST_F(DriverLadder, CertificateErrorWithSystemRootsStops) {
  // More answers than needed, so that a wrong retry would fail too and be counted in opened_.
  for (int i = 0; i < 3; ++i) Answer(Tls("TLS/SSL error: certificate verify failed"));
  Credentials creds = {{"host", "10.0.0.5"}, {"sslEnabled", "true"}, {"sslCert", "c"}, {"sslKey", "k"}};
  auto db = MakeDriver().getDB(creds, true);
  ASSERT_FALSE(db);
  // With a client certificate and no CA to drop, there is no further step, and the error is
  // returned.
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].tls.mode, mysql::TlsMode::kSkipVerify);  // an IP address is not verified
}

TEST_F(DriverLadder, CertificateErrorWithoutClientCertDropsTls) {
  // Neither a CA nor a client certificate is set, so the next step after skip-verify is a plain
  // connection.
  Answer(Tls("TLS/SSL error: certificate verify failed"));
  Credentials creds = {{"host", "db1"}, {"sslEnabled", "true"}};
  ASSERT_TRUE(MakeDriver().getDB(creds, true));
  EXPECT_EQ(opened_[0].tls.mode, mysql::TlsMode::kSkipVerify);
  EXPECT_EQ(opened_[1].tls.mode, mysql::TlsMode::kNone);
  EXPECT_FALSE(creds.contains("sslEnabled"));
}

TEST_F(DriverLadder, TlsFailureThatIsNoCertificateProblemKeepsTls) {
  Answer(Tls("TLS/SSL error: handshake failure"));
  Credentials creds = {{"host", "db1"}, {"sslEnabled", "true"}};
  // The script is empty after the first answer, so any retry would succeed and break this
  // expectation.
  EXPECT_FALSE(MakeDriver().getDB(creds, true));
  EXPECT_EQ(opened_.size(), 1u);  // no second try in the clear
  EXPECT_TRUE(creds.contains("sslEnabled"));
}

TEST_F(DriverLadder, NoDowngradeWithoutPermission) {
  // The same failure that leads to a plain connection when downgrades are allowed. Here the flag
  // is false, so there is one opening and the credentials stay as they were.
  Answer(Tls(fmt::format("TLS/SSL error: {}", mysql::kTlsUnsupportedText)));
  Credentials creds = {{"host", "db1"}, {"sslEnabled", "true"}};
  EXPECT_FALSE(MakeDriver().getDB(creds, false));
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_EQ(creds.at("sslEnabled"), "true");
}

TEST_F(DriverLadder, CustomAttributesOverrideTheDefaults) {
  Credentials creds = {{"host", "db1"}};
  ASSERT_TRUE(MakeDriver("wait_timeout=600|tls=preferred").getDB(creds, false));
  // Custom attributes are applied after the defaults: wait_timeout changes from 300 to 600 and
  // keeps its third place.
  EXPECT_THAT(opened_[0].session_variables,
              ElementsAre(Pair("sql_notes", "0"), Pair("autocommit", "1"), Pair("wait_timeout", "600")));
  EXPECT_EQ(opened_[0].tls.mode, mysql::TlsMode::kPreferred);
}

TEST_F(DriverLadder, BadCustomAttributeEndsTheProcess) {
  Credentials creds = {{"host", "db1"}};
  // The driver ends the process, so the statement runs in a child process. The pattern is a
  // regular expression matched against its error output, hence the escaped brackets. This item
  // fails while the text is parsed.
  EXPECT_EXIT((void)MakeDriver("wait_timeout=600| a=1").getDB(creds, false), ::testing::ExitedWithCode(2),
              "invalid custom DSN attr \\[ a=1\\]");
  // This item is well formed and fails later, when it is applied to the configuration, so the
  // message also carries a reason.
  EXPECT_EXIT((void)MakeDriver("charset=utf8").getDB(creds, false), ::testing::ExitedWithCode(2),
              "invalid custom DSN attr \\[charset=utf8\\]: unsupported parameter");
}

TEST_F(DriverLadder, TooManyConnectionsSkipsTheSameEndpoint) {
  // 1040 is MySQL's "Too many connections". Trying the same server under the same address again
  // would not help.
  Answer(Server(1040));
  // Enough denials to keep the driver walking through its variations; an empty script would end
  // the walk with a success.
  for (int i = 0; i < 20; ++i) Answer(Server(mysql::kErAccessDenied));
  MakeDriver().TryConnecting({{"host", "localhost"}, {"port", "3306"}, {"user", "u"}, {"pass", "p"}}, "127.0.0.1:3306");
  ASSERT_FALSE(opened_.empty());
  // Taken from the first opening, so the test does not depend on which variation comes first.
  const std::string first = opened_[0].host;
  for (size_t i = 1; i < opened_.size(); ++i) EXPECT_NE(opened_[i].host, first) << i;
}

TEST_F(DriverLadder, NothingToTryIsAnError) {
  // Empty credentials and an empty binding give no variation. The caller must still receive an
  // error text, although no opening took place.
  auto attempt = MakeDriver().TryConnecting({}, "");
  EXPECT_FALSE(attempt.db.has_value());
  EXPECT_FALSE(attempt.first_error.Message().empty());
  EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace mysqlagent::session
