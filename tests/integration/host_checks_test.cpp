// The host security checks against the private MariaDB, which runs on this machine: the
// anonymous accounts, and the server process's user, open-files limit and file modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "bm-mysql-metrics/collectors/host_checks.h"
#include "bm-mysql-metrics/collectors/owned_context.h"
#include "bm-mysql-metrics/collectors/sources.h"
#include "bm-mysql-metrics/util/objects.h"
#include "platform/mysql/pool.h"
#include "tests/integration/private_mariadb.h"

namespace mysqlagent::collectors {
namespace {

using std::chrono::seconds;

// Calls each check directly on the test's own thread and reads its result from one shared HostVars
// channel. The fixture opens a pool, builds a Context on it, and Next takes one published map
// without waiting, so a check must have sent its map before it returns. Maps come out one at a
// time, which is why a test that runs several checks takes each map before calling the next check.
constexpr std::string_view kPrefix = "/*bmopts-sampleexplain*/ ";

class HostChecks : public ::testing::Test {
 protected:
  // A failed open is a fatal failure here, and gtest then skips the test body, so no test
  // dereferences an empty ctx_.
  void SetUp() override {
    const testdb::PrivateMariaDB& server = *testdb::PrivateMariaDB::Shared();
    mysql::Config c;
    c.host = server.host();
    c.port = server.port();
    c.user = server.user();
    c.password = server.password();
    c.connect_timeout = seconds(5);
    auto pool = mysql::Pool::Open(c);
    ASSERT_TRUE(pool) << pool.error().Message();
    db_ = *pool;
    ctx_.emplace(owned_.On(*db_));
  }

  std::map<std::string, std::string> Next() { return vars_.TryRecv().value_or(std::map<std::string, std::string>{}); }

  std::shared_ptr<mysql::Pool> db_;
  OwnedContext owned_{{.prefix = kPrefix, .hostId = 0, .samples = 10, .events = 10}};
  // Optional because the Context needs the pool, which exists only once SetUp has run. Declared
  // after db_ and owned_, it is destroyed before both.
  std::optional<Context> ctx_;
  HostVars vars_{10};
};

TEST_F(HostChecks, AnonymousAccountsAreCounted) {
  ASSERT_TRUE(db_->Exec("CREATE USER IF NOT EXISTS ''@'bm-anon.example'"));
  // The expected number is read from the server, since other anonymous accounts may exist beside
  // the one created above.
  auto count = db_->QueryRow("SELECT count(*) FROM mysql.user WHERE User=''");
  ASSERT_TRUE(count);
  GetDbAnonymousUsers(*ctx_, vars_);
  EXPECT_EQ(Next(), (std::map<std::string, std::string>{{"login_anonymous_user_count", *count->at(0)}}));
  EXPECT_NE(*count->at(0), "0");
  ASSERT_TRUE(db_->Exec("DROP USER ''@'bm-anon.example'"));
}

TEST_F(HostChecks, ServerProcessChecksReadItsProcEntries) {
  ServerPid pid;
  EXPECT_EQ(pid.Get(*ctx_), testdb::PrivateMariaDB::Shared()->pid());

  GetDbUserGroupRoot(*ctx_, pid, vars_);
  // Compares with this process's own effective user, so it holds only while the server runs as the
  // same user as the test.
  EXPECT_EQ(Next(), (std::map<std::string, std::string>{{"backend_is_root", ::geteuid() == 0 ? "user" : "false"}}));

  GetDbFdLimit(*ctx_, pid, vars_);
  const std::string limit = Next()["soft_fd_limit"];
  EXPECT_TRUE(limit == "unlimited" || std::stoll(limit) > 0) << limit;

  MySQLVariables variables({.db = db_, .prefix = std::string(kPrefix)}, 15, false);
  ASSERT_TRUE(variables.Update(1, nullptr, true));
  GetDbFsPrivileges(variables, vars_);
  std::map<std::string, std::string> modes = Next();
  EXPECT_EQ(modes.size(), 5u);
  EXPECT_THAT(modes["path|datadir|privileges"], ::testing::MatchesRegex("d[rwx-]{9}"));
  EXPECT_THAT(modes["path|pid_file|privileges"], ::testing::MatchesRegex("-[rwx-]{9}"));
  EXPECT_TRUE(modes.contains("mysql_upgrade_version"));
}

TEST_F(HostChecks, NoProcessNoProcChecks) {
  ServerPid pid;
  // The pid is fresh and the proc root does not exist; a map from either check would fail the
  // single expectation below.
  GetDbUserGroupRoot(*ctx_, pid, vars_, "/nonexistent-proc");
  GetDbFdLimit(*ctx_, pid, vars_, "/nonexistent-proc");
  EXPECT_FALSE(vars_.TryRecv());
}

}  // namespace
}  // namespace mysqlagent::collectors
