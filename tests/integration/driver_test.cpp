// The MySQL session set-up against the private MariaDB: monitoring-user creation, the retries
// of TryConnecting, grants and version logging, and the object-existence checks.
#include "bm-mysql-metrics/session/driver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bm-mysql-metrics/util/objects.h"
#include "tests/integration/private_mariadb.h"
#include "tests/support/captured_log.h"
#include "tests/support/process_helpers.h"

namespace mysqlagent::session {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const Driver::Settings kSettings = {.query_comment_prefix = "/*bmopts=sampleexplain*/ ", .custom_dsn_attributes = ""};

// Runs against the shared server, so an account made by one test is still there for the next;
// tests that need a fresh account drop it first.
class DriverOnMariaDB : public ::testing::Test {
 protected:
  void SetUp() override { db_ = testdb::PrivateMariaDB::Shared(); }

  // Admin: the all-privileges account over TCP.
  Credentials Admin() const {
    return {{"host", db_->host()},
            {"port", std::to_string(db_->port())},
            {"user", db_->user()},
            {"pass", db_->password()},
            {"source", "file"}};
  }

  // getDB may change the credentials it is given, as the TLS tests below show, so it gets a local
  // copy. A failure is recorded here and null returned, which callers must assert on before using
  // the pool.
  std::shared_ptr<mysql::Pool> AdminPool() {
    Credentials creds = Admin();
    auto pool = Driver(kSettings).getDB(creds, false);
    EXPECT_TRUE(pool) << pool.error().Message();
    return pool ? *pool : nullptr;
  }

  // The pointer form of any_cast gives null for an empty or differently typed value instead of
  // throwing, so a failed attempt comes back as a null pool.
  static std::shared_ptr<mysql::Pool> PoolOf(const metricagent::ConnectAttempt& attempt) {
    auto* pool = std::any_cast<std::shared_ptr<mysql::Pool>>(&attempt.db);
    return pool ? *pool : nullptr;
  }

  testdb::PrivateMariaDB* db_ = nullptr;
};

TEST_F(DriverOnMariaDB, SetupUserCreatesAUserThatReadsReplicaStatus) {
  auto admin = AdminPool();
  ASSERT_TRUE(admin);
  // With the account gone, SetupUser has to create it and cannot find one left by an earlier test.
  ASSERT_TRUE(admin->Exec("DROP USER IF EXISTS brindlemoss@'%'"));

  testsupport::CapturedLog log;
  Driver driver(kSettings);
  Credentials root = Admin();
  root["root"] = "true";
  root["db"] = "mysql";
  auto created = driver.SetupUser(root, "");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->at("user"), "brindlemoss");
  EXPECT_EQ(created->at("host"), db_->host());
  EXPECT_EQ(created->at("port"), std::to_string(db_->port()));
  EXPECT_FALSE(created->contains("db"));
  const std::string password = created->at("pass");
  EXPECT_EQ(password.size(), 16u);

  // A second call shares the user.
  auto again = driver.SetupUser(root, "");
  ASSERT_TRUE(again);
  // Equality includes the password: a second call that set a new one would make the credentials
  // from the first call useless.
  EXPECT_EQ(*again, *created);

  // Logging in with the returned credentials proves the password took effect, and the query needs
  // a privilege beyond plain SELECT.
  auto attempt = driver.TryConnecting(*created, "");
  auto pool = PoolOf(attempt);
  ASSERT_TRUE(pool) << attempt.first_error.Message();
  auto status = pool->Query("SHOW SLAVE STATUS");
  EXPECT_TRUE(status) << status.error().Message();
  for (const auto& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr(password)));
}

TEST_F(DriverOnMariaDB, ReplicationClientAloneCannotReadReplicaStatusHere) {
  // Why the monitoring user gets SLAVE MONITOR on this server.
  auto admin = AdminPool();
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Exec("DROP USER IF EXISTS bm_rc_only@'%'"));
  ASSERT_TRUE(admin->Exec("CREATE USER bm_rc_only@'%' IDENTIFIED BY 'rc-only-pw'"));
  ASSERT_TRUE(admin->Exec("GRANT SELECT, PROCESS, SHOW VIEW, REPLICATION CLIENT ON *.* TO bm_rc_only@'%'"));
  Credentials creds = Admin();
  creds["user"] = "bm_rc_only";
  creds["pass"] = "rc-only-pw";
  auto pool = Driver(kSettings).getDB(creds, false);
  ASSERT_TRUE(pool) << pool.error().Message();
  auto status = (*pool)->Query("SHOW SLAVE STATUS");
  ASSERT_FALSE(status);
  EXPECT_EQ(mysql::Number(status.error()), mysql::kErSpecificAccessDenied);
}

TEST_F(DriverOnMariaDB, WrongPasswordIsAccessDeniedWithoutThePassword) {
  testsupport::CapturedLog log;
  Credentials creds = Admin();
  creds["pass"] = "wrong-Pa55word";
  creds.erase("source");  // every variation of host, user and password
  auto attempt = Driver(kSettings).TryConnecting(creds, "");
  EXPECT_FALSE(attempt.db.has_value());
  EXPECT_EQ(mysql::Number(attempt.first_error), mysql::kErAccessDenied);
  EXPECT_THAT(attempt.first_error.Message(), Not(HasSubstr("wrong-Pa55word")));
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("[WARN] connection failed for ")));
  for (const auto& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr("wrong-Pa55word")));
}

TEST_F(DriverOnMariaDB, UnknownSchemaFallsBackToNoSchema) {
  testsupport::CapturedLog log;
  Credentials creds = Admin();
  creds["db"] = "no_such_schema";
  auto attempt = Driver(kSettings).TryConnecting(creds, "");
  ASSERT_TRUE(PoolOf(attempt)) << attempt.first_error.Message();
  // first_error keeps the error of the first try even though a later try succeeded, so a set error
  // does not mean the attempt failed; db decides that.
  EXPECT_EQ(mysql::Number(attempt.first_error), mysql::kErBadDb);
  EXPECT_EQ(attempt.creds.at("db"), "");
  EXPECT_THAT(log.Lines(), Contains(HasSubstr(" (original db was no_such_schema)")));
}

TEST_F(DriverOnMariaDB, LogsVersionAndGrantsWithoutHashes) {
  testsupport::CapturedLog log;
  Credentials creds = {{"unix", db_->socket()}, {"user", db_->user()}, {"pass", db_->password()}};
  auto attempt = Driver(kSettings).TryConnecting(creds, "");
  ASSERT_TRUE(PoolOf(attempt)) << attempt.first_error.Message();
  EXPECT_TRUE(ExplainCapable());
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("; enabling EXPLAIN of subqueries and DELETE/INSERT/UPDATE")));
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("connected to MySQL server version '10.")));
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("[INFO] Grants: GRANT ALL PRIVILEGES")));
  for (const auto& line : log.Lines()) {
    if (line.find("Grants:") == std::string::npos) continue;
    EXPECT_THAT(line, Not(HasSubstr("'*")));  // a native password hash starts with '*'
  }
}

TEST_F(DriverOnMariaDB, ClosedPortCannotConnect) {
  testproc::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  Credentials creds = Admin();
  creds["port"] = std::to_string(refusing.port());
  auto attempt = Driver(kSettings).TryConnecting(creds, "");
  EXPECT_FALSE(attempt.db.has_value());
  EXPECT_EQ(attempt.first_error.Kind(), mysql::kClientErrorKind);
  EXPECT_THAT(mysql::Number(attempt.first_error), ::testing::AnyOf(mysql::kCrConnectionError, mysql::kCrConnHostError));
  // A failed attempt returns no credentials, unlike the successful ones above, whose creds show
  // what worked.
  EXPECT_TRUE(attempt.creds.empty());
}

TEST_F(DriverOnMariaDB, ObjectChecksOnTheServer) {
  auto pool = AdminPool();
  ASSERT_TRUE(pool);
  util::ObjectCache objects("");
  EXPECT_EQ(util::DbColumnExists(objects, *pool, "performance_schema", "threads", "PROCESSLIST_ID"),
            util::Existence::kExists);
  EXPECT_EQ(util::DbColumnExists(objects, *pool, "performance_schema", "threads", "no_such_column"),
            util::Existence::kMissing);
  // Leaving out the column asks about the table, and leaving out the table as well asks about the
  // schema.
  EXPECT_EQ(util::DbColumnExists(objects, *pool, "mysql", "no_such_table"), util::Existence::kMissing);
  EXPECT_EQ(util::DbColumnExists(objects, *pool, "mysql"), util::Existence::kExists);
  // A hyphen is not allowed in an unquoted identifier; such a name has to come back as missing,
  // not as an error.
  EXPECT_EQ(util::DbColumnExists(objects, *pool, "my-db"), util::Existence::kMissing);
}

// The TLS ladder against a server that serves TLS with a certificate of its own test CA, for
// 127.0.0.1 and localhost.
class DriverOnTlsMariaDB : public ::testing::Test {
 protected:
  // The server is started once for the suite; release() passes ownership to the raw static
  // pointer, so TearDownTestSuite has to delete it.
  static void SetUpTestSuite() {
    auto db = testdb::PrivateMariaDB::Start({.tls = true});
    ASSERT_TRUE(db) << db.error().Message();
    db_ = db->release();
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // Creds over TCP to `host`, with TLS asked for.
  static Credentials Tls(std::string host) {
    return {{"host", std::move(host)}, {"port", std::to_string(db_->port())},
            {"user", db_->user()},     {"pass", db_->password()},
            {"sslEnabled", "true"},    {"source", "file"}};
  }
  // A client certificate the server accepts: its own, signed by its CA.
  static void AddClientCert(Credentials& creds) {
    // The certificate files lie beside the CA file, so cutting the path at its last slash gives
    // their directory: /d/ca.pem becomes /d.
    const std::string dir = db_->ca_path().substr(0, db_->ca_path().rfind('/'));
    creds["sslCert"] = dir + "/server-cert.pem";
    creds["sslKey"] = dir + "/server-key.pem";
  }
  // A CA file that did not sign the server certificate.
  static std::string WrongCa() { return db_->ca_path().substr(0, db_->ca_path().rfind('/')) + "/server-cert.pem"; }

  static std::string Cipher(mysql::Pool& pool) {
    // The row holds a name and a value, and the server leaves the value empty when the session is
    // not encrypted.
    auto row = pool.QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    return row && row->size() == 2 ? row->at(1).value_or("") : "error";
  }

  static testdb::PrivateMariaDB* db_;
};
testdb::PrivateMariaDB* DriverOnTlsMariaDB::db_ = nullptr;

TEST_F(DriverOnTlsMariaDB, TlsWithoutClientCertSkipsVerification) {
  Credentials creds = Tls("127.0.0.1");
  creds["sslCA"] = WrongCa();  // not used without a client certificate
  auto pool = Driver(kSettings).getDB(creds, true);
  // A CA that did not sign the server certificate would make verification fail, so a connection
  // here shows that none took place.
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_NE(Cipher(**pool), "");
  EXPECT_EQ(creds.at("sslEnabled"), "true");
}

TEST_F(DriverOnTlsMariaDB, ClientCertVerifiesAHostNameAgainstTheCa) {
  Credentials creds = Tls("localhost");
  AddClientCert(creds);
  creds["sslCA"] = db_->ca_path();
  auto pool = Driver(kSettings).getDB(creds, true);
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_NE(Cipher(**pool), "");
  // Still present, so verification passed with this CA; the next test shows the entry being erased
  // when it fails.
  EXPECT_EQ(creds.at("sslCA"), db_->ca_path());
}

TEST_F(DriverOnTlsMariaDB, WrongCaIsDroppedForTheSystemRoots) {
  Credentials creds = Tls("localhost");
  AddClientCert(creds);
  creds["sslCA"] = WrongCa();
  // The system roots do not know the test CA either: the ladder ends with the error instead of
  // retrying for ever.
  auto pool = Driver(kSettings).getDB(creds, true);
  ASSERT_FALSE(pool);
  EXPECT_EQ(mysql::Number(pool.error()), mysql::kCrSslConnectionError);
  // getDB edits the caller's map: the CA that failed is erased, yet sslEnabled stays, so there was
  // no step down to an unencrypted connection.
  EXPECT_FALSE(creds.contains("sslCA"));
  EXPECT_EQ(creds.at("sslEnabled"), "true");
}

// Only the host differs from the test before: the same wrong CA fails for localhost and passes for
// 127.0.0.1.
TEST_F(DriverOnTlsMariaDB, ClientCertToAnIpAddressSkipsVerification) {
  Credentials creds = Tls("127.0.0.1");
  AddClientCert(creds);
  creds["sslCA"] = WrongCa();
  auto pool = Driver(kSettings).getDB(creds, true);
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_NE(Cipher(**pool), "");
}

TEST_F(DriverOnTlsMariaDB, AccountRequiringTlsIsReachedByTheUpgrade) {
  Credentials admin = Tls("127.0.0.1");
  auto pool = Driver(kSettings).getDB(admin, false);
  ASSERT_TRUE(pool) << pool.error().Message();
  ASSERT_TRUE((*pool)->Exec("DROP USER IF EXISTS bm_tls_only@'%'"));
  // REQUIRE SSL makes the server refuse this account over a plain connection, even with the right
  // password.
  ASSERT_TRUE((*pool)->Exec("CREATE USER bm_tls_only@'%' IDENTIFIED BY 'tls-only-pw' REQUIRE SSL"));

  testsupport::CapturedLog log;
  Credentials creds = {{"host", "127.0.0.1"},
                       {"port", std::to_string(db_->port())},
                       {"user", "bm_tls_only"},
                       {"pass", "tls-only-pw"},
                       {"source", "file"}};
  auto attempt = Driver(kSettings).TryConnecting(creds, "");
  auto* upgraded = std::any_cast<std::shared_ptr<mysql::Pool>>(&attempt.db);
  ASSERT_TRUE(upgraded && *upgraded) << attempt.first_error.Message();
  // The error of the refused plain try is kept beside the working pool, and the returned
  // credentials gain sslEnabled so that a later connection can start with TLS.
  EXPECT_EQ(mysql::Number(attempt.first_error), mysql::kErAccessDenied);
  EXPECT_NE(Cipher(**upgraded), "");
  EXPECT_EQ(attempt.creds.at("sslEnabled"), "true");
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("authenticated with creds bm_tls_only:****@127.0.0.1:")));
  EXPECT_THAT(log.Lines(), Contains(HasSubstr(" (upgraded to TLS)")));
}

// GarbledTlsServer greets every connection on a loopback port as a server that offers TLS, then
// answers the client's TLS hello with bytes that are no TLS at all: a TLS failure that has
// nothing to do with certificates.
class GarbledTlsServer {
 public:
  // port_ stays 0 and no thread starts when binding or listening fails, so a test must check
  // port() first. The thread starts after port_ is set.
  GarbledTlsServer() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int port = testproc::BindLoopback(listener_);
    if (port != 0 && listen(listener_, 8) == 0) {
      port_ = port;
      server_ = std::thread([this] { serve(); });
    }
  }
  ~GarbledTlsServer() {
    // On Linux shutdown makes the blocked accept return with an error, which ends serve. The
    // descriptor is closed after the join, so its number cannot be reused while the thread still
    // accepts on it.
    shutdown(listener_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    // Clients are served one at a time, and close sits in the loop header so that continue also
    // releases the connection.
    for (int client; (client = accept(listener_, nullptr, nullptr)) >= 0; close(client)) {
      // Protocol 10 greeting: version, thread id, scramble, capabilities with TLS
      // (long password, protocol 41, TLS, transactions, secure connection; plugin auth).
      static constexpr char kGreeting[] =
          "\x0a"
          "5.7.99\0"
          "\1\0\0\0"
          "abcdefgh\0"
          "\x01\xaa"
          "\x21"
          "\x02\0"
          "\x08\0"
          "\x15"
          "\0\0\0\0\0\0\0\0\0\0"
          "ijklmnopqrst\0"
          "mysql_native_password\0";
      // The greeting holds zero bytes, so its length has to be given; the minus 1 leaves out the
      // literal's implicit terminator and keeps the written one after the plugin name.
      const std::string greeting(kGreeting, sizeof kGreeting - 1);
      // A packet header is a three-byte length, low byte first, and a sequence number, here 0. The
      // greeting is 74 bytes, so the header is 74, 0, 0, 0; one length byte is enough up to 255.
      const std::string header{static_cast<char>(greeting.size()), 0, 0, 0};
      const std::string packet = header + greeting;
      char buf[4096];
      // The read waits until the client has answered the greeting, so the garbage arrives where
      // the client expects the server's TLS reply.
      if (write(client, packet.data(), packet.size()) < 0 || read(client, buf, sizeof buf) <= 0) continue;
      const std::string garbage = "HTTP/1.1 400 Bad Request\r\n\r\n";
      [[maybe_unused]] ssize_t n = write(client, garbage.data(), garbage.size());
    }
  }

  int listener_;
  int port_ = 0;
  std::thread server_;
};

TEST(DriverTlsFailure, OneThatIsNoCertificateProblemIsReturnedWithTlsKept) {
  GarbledTlsServer server;
  ASSERT_GT(server.port(), 0);
  Credentials creds = {{"host", "127.0.0.1"},  {"port", std::to_string(server.port())},
                       {"user", "u"},          {"pass", "p"},
                       {"sslEnabled", "true"}, {"source", "file"}};
  auto pool = Driver(kSettings).getDB(creds, true);
  ASSERT_FALSE(pool);
  EXPECT_EQ(mysql::Number(pool.error()), mysql::kCrSslConnectionError) << pool.error().Message();
  // This server offered TLS, so the failure is an error to report; the server in the next test
  // does not offer it, and there the driver goes on without.
  EXPECT_EQ(creds.at("sslEnabled"), "true") << "fell back to a connection without TLS";
}

TEST_F(DriverOnMariaDB, TlsAskedOfAServerWithoutItFallsBackToPlain) {
  Credentials creds = Admin();
  creds["sslEnabled"] = "true";
  auto attempt = Driver(kSettings).TryConnecting(creds, "");
  ASSERT_TRUE(PoolOf(attempt)) << attempt.first_error.Message();
  // The entry is erased from the returned credentials, so a connection made from them does not ask
  // for TLS again.
  EXPECT_FALSE(attempt.creds.contains("sslEnabled"));
}

}  // namespace
}  // namespace mysqlagent::session
