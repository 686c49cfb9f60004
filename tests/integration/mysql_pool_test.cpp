/*
 * Drives mysql::Pool against real MariaDB servers and checks what callers see: values, errors,
 * session set-up, connection limits, time-outs and TLS. A typical test takes the settings
 * ConfigFor gives, changes the fields it is about, opens a pool with OpenPool and reads single
 * values through One, which folds an error into its text. Tests that must watch or end sessions
 * from the server's side do so through Admin, whose separate pool takes no slot from the one under
 * test. PoolTest uses the server shared by the whole program, while TlsServerTest starts its own,
 * so that its restarts cannot break sessions of other tests.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/mysql/pool.h"
#include "tests/integration/private_mariadb.h"
#include "tests/support/process_helpers.h"
#include "zarn-core/base/mutex.h"

namespace {

using testdb::ConfigFor;

using mysql::Pool;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A failed open is recorded as a non-fatal failure and gives null. The message is streamed only
// when the check fails, so error() is not called on a success.
std::shared_ptr<Pool> OpenPool(const mysql::Config& c) {
  auto pool = Pool::Open(c);
  EXPECT_TRUE(pool.has_value()) << pool.error().Message();
  return pool ? *pool : nullptr;
}

// NULL gets a visible marker, so that comparing texts still tells it from an empty string.
std::string Text(const mysql::Cell& cell) { return cell.value_or("<NULL>"); }

// One value through the pool, or the error text.
std::string One(Pool& pool, std::string_view sql) {
  // Only the first column is read. A failed query comes back as "error: ..." and so fails a
  // comparison with the expected value while showing its cause; a test may also compare that text
  // itself.
  auto row = pool.QueryRow(sql);
  if (!row) return "error: " + row.error().Message();
  return Text(row->at(0));
}

// Admin runs statements on a session of its own, outside any pool under test.
class Admin {
 public:
  explicit Admin(const testdb::PrivateMariaDB& db) {
    auto c = ConfigFor(db);
    // One session is enough for statements run one after another. ConfigFor names no schema, so
    // this session does not add to the CountSessions figure for a test's own schema.
    c.max_open = 1;
    pool_ = OpenPool(c);
  }
  void Exec(std::string_view sql) {
    auto r = pool_->Exec(sql);
    // An ASSERT leaves only this helper, not the test that called it: the failure is recorded and
    // the caller goes on.
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  // CountSessions counts the server's sessions whose default schema is `schema`, waiting up to
  // two seconds for it to reach `want` (the server drops a closed session asynchronously).
  int CountSessions(const std::string& schema, int want) { return count("DB='" + schema + "'", want); }
  // Kill ends session `id` and waits until the server has let it go.
  void Kill(const std::string& id) {
    Exec("KILL " + id);
    EXPECT_EQ(count("ID=" + id, 0), 0) << "session " << id << " still there";
  }

 private:
  int count(const std::string& where, int want) {
    std::string sql = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE " + where;
    int n = -1;
    for (int i = 0; i < 200; ++i) {
      // Polls up to 200 times with 10 ms pauses, which makes the two seconds. On a miss the last
      // count is returned, so the caller's EXPECT_EQ prints what the server really had.
      n = std::stoi(One(*pool_, sql));
      if (n == want) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return n;
  }

  std::shared_ptr<Pool> pool_;
};

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Admin admin(*db());
    admin.Exec("CREATE DATABASE IF NOT EXISTS pooltest");
  }
  static testdb::PrivateMariaDB* db() { return testdb::PrivateMariaDB::Shared(); }
  // Each call builds a new Config, so a test can change its copy without touching the next test.
  mysql::Config config() const { return ConfigFor(*db()); }
};

TEST_F(PoolTest, QueriesKeepNullApartFromEmptyAndReportServerErrors) {
  auto pool = OpenPool(config());
  // The doubled backslash leaves \0 for the server to turn into a NUL byte, which checks that
  // cells are carried by length and not cut at the NUL. The expected value needs the explicit
  // length 3 for the same reason. The second row swaps NULL and the empty string, so each of the
  // two is seen in both the e column and elsewhere.
  auto rows = pool->Query(
      "SELECT NULL AS n, '' AS e, 'a\\0b' AS t, 42 AS i UNION ALL "
      "SELECT 'x', NULL, '', NULL");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"n", "e", "t", "i"}));
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0], (mysql::Row{std::nullopt, "", std::string("a\0b", 3), "42"}));
  EXPECT_EQ(rows->rows[1], (mysql::Row{"x", std::nullopt, "", std::nullopt}));

  // A query without rows is an error of its own kind from QueryRow, which IsNoRows tells from a
  // real failure.
  auto none = pool->QueryRow("SELECT 1 FROM DUAL WHERE 1=0");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(mysql::IsNoRows(none.error()));

  auto missing = pool->Query("SELECT * FROM pooltest.nosuch");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "Error 1146 (42S02): Table 'pooltest.nosuch' doesn't exist");
  EXPECT_TRUE(mysql::IsServerError(missing.error()));
  EXPECT_EQ(One(*pool, "SELECT 2"), "2") << "a statement error leaves the connection usable";

  // OR REPLACE starts from an empty table even when the test is repeated on the same server.
  ASSERT_TRUE(pool->Exec("CREATE OR REPLACE TABLE pooltest.t (a INT)").has_value());
  EXPECT_EQ(pool->Exec("INSERT INTO pooltest.t VALUES (1), (2), (3)").value_or(0), 3u);
  // Of 1, 2 and 3 only the last two match a>1, hence 2. In these checks the value_or fallback
  // differs from the expected count, so an error cannot pass as a result.
  EXPECT_EQ(pool->Exec("UPDATE pooltest.t SET a=a+1 WHERE a>1").value_or(0), 2u);
  EXPECT_EQ(pool->Exec("SELECT 1").value_or(9), 1u) << "a result set is read and dropped";
}

TEST_F(PoolTest, SetsSessionVariablesSchemaAndSocket) {
  auto c = config();
  c.schema = "pooltest";
  // The sql_mode value holds a comma itself, so this also checks that it reaches the server as one
  // value rather than as two settings.
  c.session_variables = {{"wait_timeout", "300"}, {"sql_mode", "ANSI_QUOTES,NO_ZERO_DATE"}};
  auto pool = OpenPool(c);
  auto row = pool->QueryRow("SELECT @@session.wait_timeout, @@session.sql_mode, DATABASE()");
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(*row, (mysql::Row{"300", "ANSI_QUOTES,NO_ZERO_DATE", "pooltest"}));

  c.unix_socket = db()->socket();
  c.host = "localhost";
  c.session_variables.clear();
  EXPECT_EQ(One(*OpenPool(c), "SELECT @@socket = '" + db()->socket() + "'"), "1");
  // "localhost" over TCP stays TCP rather than falling back to a default socket.
  c.unix_socket.clear();
  auto tcp = OpenPool(c);
  EXPECT_EQ(One(*tcp, "SELECT 1"), "1");
}

TEST_F(PoolTest, ConnPinsOneSessionAndReturnsIt) {
  auto c = config();
  // With a single slot, the query after the block must use the pinned session again if that was
  // kept; with more slots it could land elsewhere and @x would prove nothing.
  c.max_open = 1;
  auto pool = OpenPool(c);
  {
    auto conn = pool->GetConn();
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    // A user variable lives in its session, so reading it back shows that successive calls on conn
    // stay on one session.
    ASSERT_TRUE(conn->Exec("SET @x = 5").has_value());
    EXPECT_EQ(Text(conn->QueryRow("SELECT @x").value().at(0)), "5");
    EXPECT_EQ(Text(conn->QueryRow("SELECT CONNECTION_ID()").value().at(0)), std::to_string(conn->ThreadId()));
    EXPECT_EQ(pool->Stats().in_use, 1);
  }
  // Leaving the block destroyed conn, and that alone gave the session back; there is no Release
  // call here.
  EXPECT_EQ(pool->Stats().in_use, 0);
  EXPECT_EQ(One(*pool, "SELECT @x"), "5") << "the only connection was kept and reused";
}

TEST_F(PoolTest, EightThreadsShareTwoConnections) {
  auto c = config();
  c.max_open = 2;
  auto pool = OpenPool(c);
  base::Mutex mu;
  std::set<std::string> ids;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // The short SLEEP keeps a connection busy, so that eight threads really compete for two
        // and the waits counter checked at the end rises above zero.
        auto row = pool->QueryRow("SELECT CONNECTION_ID(), SLEEP(0.001)");
        if (!row) {
          ++failures;
          continue;
        }
        // Taken only after the query has finished. Holding the mutex across it would run the
        // queries one at a time and remove the contention.
        base::MutexLock lock(mu);
        ids.insert(Text(row->at(0)));
        EXPECT_LE(pool->Stats().open, 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // This checks reuse as well as the limit: closing and reopening connections along the way would
  // bring in a third ID, even with no more than two open at once.
  EXPECT_LE(ids.size(), 2u);
  EXPECT_GT(pool->Stats().waits, 0u);
}

TEST_F(PoolTest, KilledConnectionsAreReplaced) {
  Admin admin(*db());
  auto pool = OpenPool(config());
  std::string first = One(*pool, "SELECT CONNECTION_ID()");
  admin.Exec("KILL " + first);  // no wait: either the idle check or the one repeat catches it
  std::string second = One(*pool, "SELECT CONNECTION_ID()");
  EXPECT_NE(second, first);
  // An error text would also differ from `first`, so the check above could not notice a failed
  // query by itself.
  EXPECT_NE(second.rfind("error", 0), 0u) << second;

  // Kill waits until the session is gone, unlike the bare KILL above, so the pool is sure to hold
  // a dead idle connection when the write comes.
  admin.Kill(second);
  EXPECT_EQ(pool->Exec("DO 1").value_or(9), 0u) << "a killed idle connection never gets the write";

  // A pinned connection killed under its user reports it and is discarded when returned.
  auto conn = pool->GetConn();
  ASSERT_TRUE(conn.has_value());
  admin.Exec("KILL " + std::to_string(conn->ThreadId()));
  auto broken = conn->Query("SELECT 1");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(mysql::IsConnectionBroken(broken.error())) << broken.error().Message();
  conn->Release();
  EXPECT_EQ(One(*pool, "SELECT 1"), "1");
}

TEST_F(PoolTest, MaxIdleIsHonoured) {
  Admin admin(*db());
  admin.Exec("CREATE DATABASE IF NOT EXISTS poolidle");
  auto c = config();
  // A schema used by this test alone lets the server's process list count just this pool's
  // sessions.
  c.schema = "poolidle";
  c.max_idle = 1;
  auto pool = OpenPool(c);
  {
    // Holding four at once forces four sessions. When the vector goes, all four return: one may
    // stay idle and three are closed.
    std::vector<mysql::Conn> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::move(pool->GetConn().value()));
    EXPECT_EQ(admin.CountSessions("poolidle", 4), 4);
  }
  // The pool's own count is right at once, while the server's needs the polling in CountSessions.
  EXPECT_EQ(pool->Stats().open, 1);
  EXPECT_EQ(admin.CountSessions("poolidle", 1), 1);
  // Lowering the limit also closes the connection already idle, without waiting for its next use.
  pool->SetMaxIdleConns(0);
  EXPECT_EQ(admin.CountSessions("poolidle", 0), 0);
  EXPECT_EQ(One(*pool, "SELECT 1"), "1");
  EXPECT_EQ(admin.CountSessions("poolidle", 0), 0) << "max idle 0 closes after each use";
}

TEST_F(PoolTest, WaitingForAFreeConnectionIsBounded) {
  auto c = config();
  c.max_open = 1;
  c.acquire_timeout = milliseconds(200);
  auto pool = OpenPool(c);
  // Takes the only slot, so the Query below can do nothing but wait out its 200 ms. Releasing it
  // later is what lets the next query through.
  auto held = pool->GetConn();
  ASSERT_TRUE(held.has_value());
  auto r = pool->Query("SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), mysql::kPoolErrorKind);
  EXPECT_TRUE(r.error().Is(base::ErrorClass::kTimedOut));
  EXPECT_EQ(r.error().Message(), "mysql: timed out after 200ms waiting for a free connection (1 open, max 1)");
  held->Release();
  EXPECT_EQ(One(*pool, "SELECT 1"), "1");
  pool->Close();
  EXPECT_EQ(One(*pool, "SELECT 1"), "error: mysql: pool is closed");
}

TEST_F(PoolTest, WrongPasswordGivesAccessDeniedWithoutThePassword) {
  auto c = config();
  c.password = "Wr0ng-Passw0rd-bm";
  auto pool = OpenPool(c);  // opening does not connect
  // Since opening does not connect, the login is first tried here.
  auto r = pool->Ping();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(mysql::Number(r.error()), mysql::kErAccessDenied);
  EXPECT_TRUE(r.error().Is(base::ErrorClass::kPermissionDenied));
  // The password set above is an unusual text, so finding it in the message could not be chance.
  EXPECT_EQ(r.error().Message().find(c.password), std::string::npos) << r.error().Message();
  EXPECT_EQ(pool->Stats().open, 0) << "the failed attempt gives its slot back";
}

TEST_F(PoolTest, ASilentServerIsBoundedByTheConnectTimeout) {
  // Accepts TCP connections (the kernel completes them) but never says a word.
  const testproc::SilentPort silent;
  ASSERT_NE(silent.port(), 0);

  auto c = config();
  c.port = silent.port();
  c.connect_timeout = seconds(1);
  auto pool = OpenPool(c);
  auto start = std::chrono::steady_clock::now();
  auto r = pool->Ping();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), mysql::kClientErrorKind) << r.error().Message();
  // The bound lies between the 1 s connect limit and the 10 s read limit: wide enough for a slow
  // machine, yet failed if the wait for the server's greeting were held to the read limit.
  EXPECT_LT(took, seconds(8)) << "read time-out is 10 s; the connect time-out must apply";
}

TEST_F(PoolTest, PlainServerRefusesRequiredTls) {
  auto c = config();
  // Skipping verification drops only the certificate check; TLS itself is still demanded, so this
  // mode fails here just as kRequired does. Only kPreferred falls back to a plain session.
  c.tls.mode = mysql::TlsMode::kSkipVerify;
  auto r = OpenPool(c)->Ping();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(mysql::IsTlsUnsupported(r.error())) << r.error().Message();
  c.tls.mode = mysql::TlsMode::kRequired;
  r = OpenPool(c)->Ping();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(mysql::IsTlsUnsupported(r.error())) << r.error().Message();

  c.tls.mode = mysql::TlsMode::kPreferred;
  EXPECT_EQ(One(*OpenPool(c), "SELECT 1"), "1");
}

// A server of its own: restarted under a running pool, and serving TLS.
class TlsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = testdb::PrivateMariaDB::Start({.tls = true});
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    // The static pointer takes over ownership, so the server outlives this function and stops when
    // TearDownTestSuite deletes it.
    db_ = std::move(*db).release();
  }
  static void TearDownTestSuite() { delete db_; }
  static testdb::PrivateMariaDB* db_;
};
testdb::PrivateMariaDB* TlsServerTest::db_ = nullptr;

TEST_F(TlsServerTest, VerifiesTheServerCertificate) {
  auto c = ConfigFor(*db_);
  c.tls.mode = mysql::TlsMode::kRequired;
  c.tls.ca_path = db_->ca_path();
  // Column 0 is the variable's name and column 1 its value, which names a cipher only when the
  // session is encrypted.
  auto cipher = OpenPool(c)->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  ASSERT_TRUE(cipher.has_value()) << cipher.error().Message();
  EXPECT_NE(Text(cipher->at(1)), "");

  c.tls.ca_path.clear();  // the system roots do not know the test CA
  auto r = OpenPool(c)->Ping();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(mysql::Number(r.error()), mysql::kCrSslConnectionError) << r.error().Message();
  // A certificate that fails verification must not look like a server without TLS, which is a
  // different condition for callers.
  EXPECT_FALSE(mysql::IsTlsUnsupported(r.error()));

  c.tls.mode = mysql::TlsMode::kSkipVerify;
  EXPECT_EQ(One(*OpenPool(c), "SELECT 1"), "1");
}

TEST_F(TlsServerTest, TheNextQueryAfterARestartWorks) {
  auto pool = OpenPool(ConfigFor(*db_));
  // Leaves a connection idle in the pool before the restart. Without it, the next query would
  // simply open a new one and never meet the dead session.
  ASSERT_EQ(One(*pool, "SELECT 1"), "1");
  ASSERT_TRUE(db_->Restart().has_value());
  EXPECT_EQ(One(*pool, "SELECT 2"), "2");
  // The second restart repeats the case for Exec, since the first covered only a query that
  // returns rows.
  ASSERT_TRUE(db_->Restart().has_value());
  EXPECT_EQ(pool->Exec("DO 1").value_or(9), 0u);
}

}  // namespace
