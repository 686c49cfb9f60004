// The process-list collector against the private MariaDB: 200 idle clients, one client holding
// a table's metadata lock with 20 statements queued behind it, and one statement waiting for a
// row lock. The status collector keeps its one-second rhythm meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/owned_context.h"
#include "bm-mysql-metrics/collectors/processlist.h"
#include "bm-mysql-metrics/collectors/sources.h"
#include "bm-mysql-metrics/collectors/status_task.h"
#include "bm-mysql-metrics/util/objects.h"
#include "bm-mysql-metrics/util/query_method.h"
#include "platform/mysql/pool.h"
#include "tests/integration/private_mariadb.h"
#include "tests/integration/test_pool.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/task/task.h"

namespace mysqlagent::collectors {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "/*bmopts-sampleexplain*/ ";
constexpr uint64_t kHost = 42;
// With the 20 waiters, both lock holders and the row waiter, the first test keeps 223 sessions
// open, besides the admin and collector pools.
constexpr int kIdle = 200;
constexpr int kWaiters = 20;

// countWhere counts the server's client connections matching `condition`.
int countWhere(mysql::Pool& admin, std::string_view condition) {
  // The condition goes into the SQL as it stands. This query is itself in the list, but its INFO
  // starts with SELECT, so a condition such as INFO LIKE 'UPDATE bm_pl.rows%' does not count it.
  auto rows = admin.Query("SELECT COUNT(*) FROM information_schema.processlist WHERE " + std::string(condition));
  // A failed query or an empty result gives -1, which waitFor takes as "not yet" and polls again.
  return rows && !rows->rows.empty() ? std::stoi(rows->rows[0][0].value_or("0")) : -1;
}

// waitFor polls until `n` connections match `condition`, for at most 20 seconds.
bool waitFor(mysql::Pool& admin, std::string_view condition, int n) {
  // 200 rounds of 100 ms sleep make up the 20 seconds; the time the queries take comes on top.
  for (int i = 0; i < 200; ++i) {
    if (countWhere(admin, condition) >= n) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The server is shared and SetUp runs before each test, so its statements must work on a server
// that already has the schema, the tables and the row.
class ProcessListOnMariaDB : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testdb::PrivateMariaDB::Shared();
    admin_ = testdb::PoolOn(*db_);
    ASSERT_TRUE(admin_);
    // Must stay above the 223 sessions of the first test plus the pools, or some clients could not
    // connect.
    testdb::Exec(*admin_, "SET GLOBAL max_connections = 400");
    testdb::Exec(*admin_, "CREATE DATABASE IF NOT EXISTS bm_pl");
    testdb::Exec(*admin_, "CREATE TABLE IF NOT EXISTS bm_pl.meta (id INT PRIMARY KEY) ENGINE=InnoDB");
    testdb::Exec(*admin_, "CREATE TABLE IF NOT EXISTS bm_pl.rows (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
    // The row-lock scenario needs a row with id 1. REPLACE also resets v, which an earlier test
    // may have left at 2.
    testdb::Exec(*admin_, "REPLACE INTO bm_pl.rows VALUES (1, 0)");
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion, and admin_ is null then.
    if (admin_) (void)admin_->Exec("SET GLOBAL max_connections = 200");  // best effort: the server is shared
  }

  // session is a pool of one connection, so that its session state stays.
  std::shared_ptr<mysql::Pool> session() {
    std::shared_ptr<mysql::Pool> p = testdb::PoolOn(*db_);
    // Table locks and transactions belong to one connection: UNLOCK TABLES and ROLLBACK must reach
    // the connection that took the locks.
    if (p) p->SetMaxOpenConns(1);
    return p;
  }

  testdb::PrivateMariaDB* db_ = nullptr;
  std::shared_ptr<mysql::Pool> admin_;
};

TEST_F(ProcessListOnMariaDB, HeldMetadataLockShowsItsQueueAndBlocksNoOtherCollector) {
  // 200 idle clients.
  std::vector<std::shared_ptr<mysql::Pool>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(session());
    ASSERT_TRUE(idle.back());
    testdb::Exec(*idle.back(), "DO 1");
  }
  // One client holds the table; 20 statements queue behind it.
  std::shared_ptr<mysql::Pool> holder = session();
  testdb::Exec(*holder, "LOCK TABLES bm_pl.meta WRITE");
  std::vector<std::shared_ptr<mysql::Pool>> waiters;
  std::vector<task::Task> waiting;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(session());
    waiting.push_back(task::Go("waiter", [p = waiters.back()] { (void)p->Query("SELECT * FROM bm_pl.meta"); }));
  }
  // One statement waits for a row lock an idle transaction holds.
  std::shared_ptr<mysql::Pool> rowHolder = session();
  testdb::Exec(*rowHolder, "START TRANSACTION");
  testdb::Exec(*rowHolder, "UPDATE bm_pl.rows SET v = 1 WHERE id = 1");
  std::shared_ptr<mysql::Pool> rowWaiter = session();
  task::Task rowWaiting = task::Go("rowWaiter", [&] { (void)rowWaiter->Exec("UPDATE bm_pl.rows SET v = 2 WHERE id = 1"); });
  ASSERT_TRUE(waitFor(*admin_, "STATE = 'Waiting for table metadata lock'", kWaiters));
  ASSERT_TRUE(waitFor(*admin_, "INFO LIKE 'UPDATE bm_pl.rows%' AND TIME >= 2", 1));

  // The collectors share one pool, as in the agent.
  std::shared_ptr<mysql::Pool> pool = testdb::PoolOn(*db_);
  ASSERT_TRUE(pool);
  const OwnedContext::Settings owned{.prefix = kPrefix, .hostId = kHost, .method = util::kDigestSummary, .events = 100};
  OwnedContext plOwned(owned), statusOwned(owned);
  IdleConnections idleSeconds;
  checkin::Registry registry;
  const Context plCtx = plOwned.On(*pool);
  const Context statusCtx = statusOwned.On(*pool);
  auto plState = registry.StartWithTimeout("getProcessList", {});
  util::ThreadOrigins origins{[] { return uint64_t{0}; }};
  const ProcessListTask plTask{.ctx = plCtx,
                               .idle = idleSeconds,
                               .origins = origins,
                               .checkin = *plState,
                               .options = {.method = "information_schema"}};
  ProcessList pl(plTask);
  task::Notice stop;
  task::Task plRun = task::Go("getProcessList", [&] { GetProcessList(pl, stop); });

  SourceSettings settings{.db = pool, .prefix = std::string(kPrefix), .events = &statusOwned.events, .hostId = kHost};
  SlaveStatus replica(settings, 15);
  MySQLStatus status(settings, &replica);
  auto statusState = registry.StartWithTimeout("getStatus", {});
  task::Chan<task::TimePoint> ticks(1);
  task::Task statusRun = task::Go("getStatus", [&] {
    GetStatus({.ctx = statusCtx, .status = status, .replica = replica, .ticks = ticks, .checkin = *statusState});
  });
  // Five ticks a second apart: each status sample comes well within its second.
  for (int i = 0; i < 5; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    ticks.Send(std::chrono::system_clock::now());
    ASSERT_TRUE(statusOwned.samples.Recv().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s) << "tick " << i;
    std::this_thread::sleep_until(sent + 1s);
  }
  ticks.Close();
  statusRun.Join();

  // The process list's latest sample: the queue, the idle clients, the lock holder and waiter.
  std::optional<telemetry::Sample> s;
  while (auto next = plOwned.samples.TryRecv()) s = std::move(next);
  stop.Close();
  plRun.Join();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Get("mysql.processlist.state.waiting_for_table_metadata_lock.count").Value, kWaiters);
  const std::string queued = fmt::format(
      "{:016x}", DigestQuery(digest::ProcessSettings(), "SELECT * FROM bm_pl.meta", DigestObfuscation::kNone).id);
  EXPECT_EQ(s->Get("mysql.processlist.query." + queued + ".count").Value, kWaiters);
  EXPECT_GE(s->Get("mysql.processlist.command.sleep.count").Value, kIdle + 2);  // idle, both holders
  const std::string update = fmt::format(
      "{:016x}",
      DigestQuery(digest::ProcessSettings(), "UPDATE bm_pl.rows SET v = 2 WHERE id = 1", DigestObfuscation::kNone).id);
  EXPECT_EQ(s->Get("mysql.processlist.query." + update + ".locked").Value, 1);
  EXPECT_EQ(s->Get("mysql.totals.processlist.query.locked").Value, 1);
  EXPECT_FALSE(s->Has("mysql.totals.processlist.query.lock"));  // the holder runs no statement
  EXPECT_EQ(plState->Get(), "OK");
  EXPECT_EQ(pl.lockDetector(), ProcessList::LockDetector::kLegacy);
  EXPECT_GT(idleSeconds.Seconds(std::stoull(holder->QueryRow("SELECT CONNECTION_ID()")->at(0).value_or("0")))
                .value_or(0),
            0u);

  testdb::Exec(*holder, "UNLOCK TABLES");
  testdb::Exec(*rowHolder, "ROLLBACK");
  for (task::Task& t : waiting) t.Join();
  rowWaiting.Join();
}

TEST_F(ProcessListOnMariaDB, WithoutProcessOnlyThePerformanceSchemaServes) {
  testdb::Exec(*admin_, "DROP USER IF EXISTS bm_plnoproc@'%'");
  testdb::Exec(*admin_, "CREATE USER bm_plnoproc@'%' IDENTIFIED BY 'plnoproc-pw'");
  testdb::Exec(*admin_, "GRANT SELECT ON *.* TO bm_plnoproc@'%'");
  std::shared_ptr<mysql::Pool> pool = testdb::PoolOn(*db_, "bm_plnoproc", "plnoproc-pw");
  ASSERT_TRUE(pool);
  OwnedContext owned({.prefix = kPrefix, .hostId = kHost, .method = util::kDigestSummary, .samples = 10, .events = 10});
  IdleConnections idle;
  checkin::Registry registry;
  const Context ctx = owned.On(*pool);
  auto state = registry.StartWithTimeout("getProcessList", {});

  // Automatic: the performance schema lists every connection without PROCESS.
  util::ThreadOrigins origins{[] { return uint64_t{0}; }};
  const ProcessListTask automatic{.ctx = ctx, .idle = idle, .origins = origins, .checkin = *state};
  ProcessList pl(automatic);
  ASSERT_TRUE(pl.Setup());
  EXPECT_EQ(pl.method(), ProcessList::Method::kPerformanceSchema);
  ASSERT_TRUE(pl.GenerateProcessListStats(1'700'000'000, 0));
  std::optional<telemetry::Sample> s = owned.samples.TryRecv();
  ASSERT_TRUE(s.has_value());
  EXPECT_GE(s->Get("mysql.totals.processlist.command.count").Value, 2);  // this pool and the admin's

  // The information schema would show only the user's own: the collector does not run.
  const ProcessListTask informationSchema{
      .ctx = ctx, .idle = idle, .origins = origins, .checkin = *state, .options = {.method = "information_schema"}};
  ProcessList refused(informationSchema);
  EXPECT_FALSE(refused.Setup());
  EXPECT_FALSE(owned.privileges.HasPrivilege(kProcessPrivilegeKey));
  std::optional<api::Event> event = owned.events.TryRecv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Type, "MySQL User Lacks Privileges");
  EXPECT_EQ(state->Get().substr(0, 4), "Warn");
  testdb::Exec(*admin_, "DROP USER IF EXISTS bm_plnoproc@'%'");
}

}  // namespace
}  // namespace mysqlagent::collectors
