// The InnoDB status collector against the private MariaDB: a real deadlock and a real
// foreign-key error become their events, and the gauges come from the server's own text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/innodb_status.h"
#include "bm-mysql-metrics/collectors/owned_context.h"
#include "bm-mysql-metrics/collectors/privileges.h"
#include "bm-mysql-metrics/util/objects.h"
#include "platform/mysql/pool.h"
#include "tests/integration/private_mariadb.h"
#include "tests/integration/test_pool.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/metricagent/db_status.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"
#include "zarn-core/task/task.h"

namespace mysqlagent::collectors {
namespace {

using std::chrono::seconds;

// Drives the collector in its own task with hand-made ticks, so the test decides when each reading
// happens. The first tick sets the baseline; the test thread then provokes both errors, and a
// second tick lets the collector find them. Closing the tick channel ends the collector, and only
// after joining it does the test look at the events and queued digests.
constexpr std::string_view kPrefix = "/*bmopts-sampleexplain*/ ";
constexpr uint64_t kHost = 42;

// Hashes the digest of a statement, in which literals no longer count: the updates for id=1 and
// id=2 give one id, so a single value stands for both sessions.
uint64_t queryId(std::string_view statement) {
  return digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), statement).digest);
}

TEST(InnodbStatusOnMariaDB, DeadlockAndForeignKeyErrorBecomeEvents) {
  testdb::PrivateMariaDB* server = testdb::PrivateMariaDB::Shared();
  std::shared_ptr<mysql::Pool> db = testdb::PoolOn(*server);
  ASSERT_TRUE(db);
  ASSERT_TRUE(server->ExecBatch(
      "DROP DATABASE IF EXISTS innodb_cap; CREATE DATABASE innodb_cap;"
      "CREATE TABLE innodb_cap.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB;"
      "INSERT INTO innodb_cap.t VALUES (1, 0), (2, 0);"
      "CREATE TABLE innodb_cap.parent (id INT PRIMARY KEY) ENGINE=InnoDB;"
      "CREATE TABLE innodb_cap.child (id INT PRIMARY KEY, p INT, FOREIGN KEY (p) REFERENCES innodb_cap.parent (id))"
      " ENGINE=InnoDB"));

  metricagent::Checkpoint alive;
  alive.Set();
  OwnedContext owned({.prefix = kPrefix, .hostId = kHost});
  owned.highAlert = true;  // every tick 5 s after the last reading reads
  IdleConnections idle;
  DeadlockMemory deadlocks;
  checkin::Registry registry;
  std::shared_ptr<checkin::State> state = registry.StartWithTimeout("getInnodbStatus", {});
  task::Chan<task::TimePoint> ticks(1);
  // Filled by the collector's task and read here only after Join, so it needs no lock.
  std::vector<uint64_t> queued;
  task::Task collector = task::Go("getInnodbStatus", [&] {
    const Context ctx = owned.On(*db);
    GetInnodbStatus({.ctx = ctx,
                     .ticks = ticks,
                     .checkin = *state,
                     .alive = alive,
                     .idle = idle,
                     .deadlocks = deadlocks,
                     .queueDigest = [&](uint64_t id, std::string_view) { queued.push_back(id); },
                     .interval = 60});
  });

  // The first reading: whatever the server's text holds now is not news.
  const task::TimePoint start(seconds(1'700'000'000));
  ticks.Send(start);
  // Blocks until the first reading has produced its sample; provoking the errors earlier could
  // make them part of the baseline, and no events would follow.
  std::optional<telemetry::Sample> first = owned.samples.Recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Has("mysql.innodb.log_sequence"));
  EXPECT_TRUE(first->Has("mysql.innodb.trx.count"));

  // Two sessions lock the two rows in opposite order; the server kills one of them.
  auto session = [&](int a, int b) {
    // Copies a and b because the thread outlives this call's parameters. With (1, 2) a session
    // locks row 1, sleeps a second and asks for row 2, while (2, 1) holds row 2 and asks for row
    // 1. The sleep gives both time to take their first lock, which closes the cycle.
    return std::thread([&, a, b] {
      (void)server->ExecBatch(fmt::format("BEGIN; UPDATE innodb_cap.t SET v=v+1 WHERE id={}; DO SLEEP(1);"
                                          "UPDATE innodb_cap.t SET v=v+1 WHERE id={}; COMMIT",
                                          a, b));
    });
  };
  std::thread one = session(1, 2), two = session(2, 1);
  one.join();
  two.join();
  EXPECT_FALSE(server->ExecBatch("INSERT INTO innodb_cap.child VALUES (1, 42)")) << "no parent row";

  // The five seconds exist only in the tick's value; nothing sleeps for them. Without high alert,
  // the 60 second interval would not be due yet.
  ticks.Send(start + seconds(5));
  ticks.Close();
  collector.Join();

  const uint64_t update = queryId("UPDATE innodb_cap.t SET v=v+1 WHERE id=1");
  const uint64_t insert = queryId("INSERT INTO innodb_cap.child VALUES (1, 42)");
  // The collector has finished, so TryRecv is enough: no event can still be on its way. The
  // deadlock is expected ahead of the foreign-key error.
  std::optional<api::Event> deadlock = owned.events.TryRecv();
  ASSERT_TRUE(deadlock);
  EXPECT_EQ(deadlock->Type, "MySQL deadlock");
  EXPECT_EQ(deadlock->Message,
            fmt::format("Query {0:016x} was killed due to a deadlock with query {0:016x}", update));
  EXPECT_EQ(deadlock->Digest, update);
  std::optional<api::Event> fk = owned.events.TryRecv();
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->Type, "MySQL new Foreign Key error");
  EXPECT_EQ(fk->Digest, insert);
  EXPECT_THAT(fk->Message, testing::HasSubstr("triggered a Foreign Key error: Foreign key constraint fails for table "
                                              "`innodb_cap`.`child`"));
  EXPECT_THAT(fk->Meta, testing::HasSubstr("INSERT INTO innodb_cap.child VALUES (1, 42)"));
  EXPECT_FALSE(owned.events.TryRecv());
  // A superset, because the collector may queue digests of other statements too, and their order
  // does not matter.
  EXPECT_THAT(queued, testing::IsSupersetOf({update, insert}));
  EXPECT_EQ(state->Get(), "OK");
}

}  // namespace
}  // namespace mysqlagent::collectors
