// Replication on a private primary and its GTID replica: the status collector's replica paths
// (delay, stop and start events, several channels) and the heartbeat delay checks, with their
// faults (I/O thread broken, primary gone, table dropped or unwritable, read-only flip).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/heartbeat.h"
#include "bm-mysql-metrics/collectors/owned_context.h"
#include "bm-mysql-metrics/collectors/sources.h"
#include "bm-mysql-metrics/collectors/status_task.h"
#include "bm-mysql-metrics/detectors/detectors.h"
#include "bm-mysql-metrics/util/objects.h"
#include "platform/mysql/pool.h"
#include "tests/integration/private_mariadb.h"
#include "tests/support/captured_log.h"
#include "tests/integration/test_pool.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/task/task.h"

namespace mysqlagent::collectors {
namespace {

using testdb::Exec;
using testdb::PoolOn;

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr std::string_view kPrefix = "/*bmopts-sampleexplain*/ ";
constexpr uint64_t kHost = 42;
constexpr std::string_view kTable = "brindlemoss.heartbeat";

// Pair is one primary (server_id 1) and its replica (server_id 2) for the whole program, stopped
// at its exit.
struct Pair {
  std::unique_ptr<testdb::PrivateMariaDB> primary, replica;
  static Pair& Shared() {
    static Pair pair = [] {
      auto primary = testdb::PrivateMariaDB::Start({.serverId = 1});
      auto replica = testdb::PrivateMariaDB::Start({.serverId = 2});
      if (!primary || !replica) std::abort();
      Pair p{std::move(*primary), std::move(*replica)};
      if (auto r = p.replica->ReplicateFrom(*p.primary); !r) std::abort();
      return p;
    }();
    return pair;
  }
};

// WaitFor polls `done` every 100 ms for up to 20 seconds.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

// CaughtUp waits until the replica has applied everything the primary has written.
void CaughtUp(mysql::Pool& primary, mysql::Pool& replica) {
  auto pos = primary.QueryRow("SELECT @@gtid_binlog_pos");
  ASSERT_TRUE(pos) << pos.error().Message();
  const std::string wait = "SELECT MASTER_GTID_WAIT('" + pos->at(0).value_or("") + "', 20)";
  auto r = replica.QueryRow(wait);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->at(0), "0") << "replica did not catch up";
}

class Replication : public ::testing::Test {
 protected:
  void SetUp() override {
    Pair& pair = Pair::Shared();
    primary_ = PoolOn(*pair.primary);
    replica_ = PoolOn(*pair.replica);
    ASSERT_TRUE(primary_ && replica_);
  }

  // Drain empties the events queue and returns the event types, in order.
  std::vector<std::string> Drain() {
    std::vector<std::string> types;
    while (auto e = owned_.events.TryRecv()) types.push_back(e->Type + ": " + e->Message);
    return types;
  }

  std::shared_ptr<mysql::Pool> primary_, replica_;
  checkin::Registry registry_;
  OwnedContext owned_{{.prefix = kPrefix, .hostId = kHost}};
};

// Ticks hands out tick times one second apart from now on.
struct Ticks {
  task::Chan<task::TimePoint> chan{1};
  task::TimePoint next = std::chrono::time_point_cast<seconds>(std::chrono::system_clock::now());
  void Send() {
    chan.Send(next);
    next += seconds(1);
  }
};

TEST_F(Replication, StatusCollectorSeesStopStartAndDelayOfTheReplica) {
  SourceSettings settings{.db = replica_, .prefix = std::string(kPrefix), .events = &owned_.events, .hostId = kHost};
  SlaveStatus replica(settings, 1);
  MySQLStatus status(settings, &replica);
  MySQLVariables variables(settings, 15, false);
  std::atomic<bool> heartbeat = false;
  auto state = registry_.StartWithTimeout("getStatus", {});
  Ticks ticks;
  task::Task collector = task::Go("getStatus", [&] {
    const Context ctx = owned_.On(*replica_);
    GetStatus({.ctx = ctx,
               .status = status,
               .replica = replica,
               .ticks = ticks.chan,
               .checkin = *state,
               .replHeartbeat = &heartbeat,
               .statusDetectors = detectors::StatusDetectors({}, kHost, &replica, variables, [] {})});
  });
  auto tick = [&] {
    ticks.Send();
    auto sample = owned_.samples.Recv();
    EXPECT_TRUE(sample);
    return sample.value_or(telemetry::Sample{});
  };

  telemetry::Sample running = tick();
  EXPECT_EQ(running.Get("mysql.status.replication_delay_us").Value, 0);
  EXPECT_EQ(running.Get("mysql.status.replication_delay_us").Type, 'g');
  EXPECT_EQ(status.GetVariable("Slave_running"), "ON");
  EXPECT_EQ(replica.GetVariable("Slave_SQL_Running"), "Yes");

  // While the heartbeat reports the delay, the status collector does not.
  heartbeat = true;
  EXPECT_FALSE(tick().Has("mysql.status.replication_delay_us"));
  heartbeat = false;
  Drain();

  // Stopped and started by statement, for the default connection and for all of them.
  for (const auto& [stop, start] : {std::pair{"STOP SLAVE SQL_THREAD", "START SLAVE SQL_THREAD"},
                                    std::pair{"STOP ALL SLAVES", "START ALL SLAVES"}}) {
    Exec(*replica_, stop);
    telemetry::Sample stopped = tick();
    EXPECT_FALSE(stopped.Has("mysql.status.replication_delay_us")) << stop;  // NULL while stopped
    EXPECT_THAT(Drain(), ::testing::ElementsAre(
                             "MySQL Replication Stopped: MySQL slave has stopped because STOP SLAVE was executed"))
        << stop;
    Exec(*replica_, start);
    ASSERT_TRUE(WaitFor([&] {
      auto row = replica_->QueryRow("SHOW GLOBAL STATUS LIKE 'Slave_running'");
      return row && row->at(1) == "ON";
    }));
    tick();
    EXPECT_THAT(Drain(), ::testing::ElementsAre(
                             "MySQL Replication Started: MySQL slave has started because START SLAVE was executed"))
        << start;
  }

  // Delayed by 3 seconds, a fresh write shows as a growing delay.
  Exec(*replica_, "STOP SLAVE");
  Exec(*replica_, "CHANGE MASTER TO MASTER_DELAY=3");
  Exec(*replica_, "START SLAVE");
  Exec(*primary_, "CREATE DATABASE IF NOT EXISTS bm_repl");
  Exec(*primary_, "CREATE OR REPLACE TABLE bm_repl.t (id INT)");
  double largest = 0;
  for (int i = 0; i < 40 && largest < 1'000'000; ++i) {
    std::this_thread::sleep_for(milliseconds(200));
    largest = std::max(largest, tick().Get("mysql.status.replication_delay_us").Value);
  }
  EXPECT_GE(largest, 1'000'000);
  EXPECT_LE(largest, 10'000'000);
  ticks.chan.Close();
  collector.Join();
  Exec(*replica_, "STOP SLAVE");
  Exec(*replica_, "CHANGE MASTER TO MASTER_DELAY=0");
  Exec(*replica_, "START SLAVE");
  Drain();
}

TEST_F(Replication, SeveralChannelsKeepTheOneFurthestBehind) {
  // A second, never started connection: its delay is NULL, which counts as 0. The statement of
  // the source sees only the default connection, so the rows of every channel come from the
  // server's multi-source listing.
  Exec(*replica_,
       "CHANGE MASTER 'idle' TO MASTER_HOST='127.0.0.1', MASTER_PORT=1, MASTER_USER='x', MASTER_USE_GTID=no");
  auto rows = replica_->Query("SHOW ALL SLAVES STATUS");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->rows.size(), 2u);
  SlaveStatus replica({.db = replica_, .prefix = std::string(kPrefix)}, 1);
  // Give the default connection a known delay in its row; the idle one stays NULL.
  const int delayColumn = rows->ColumnIndex("Seconds_Behind_Master");
  const int nameColumn = rows->ColumnIndex("Connection_name");
  ASSERT_GE(delayColumn, 0);
  for (auto& row : rows->rows) {
    if (row[nameColumn] == "") row[delayColumn] = "30";
  }
  ASSERT_TRUE(replica.Record(1, *rows));
  EXPECT_EQ(replica.GetVariable("Connection_name"), "");
  EXPECT_EQ(replica.GetVariable("Seconds_Behind_Master"), "30");
  EXPECT_EQ(replica.GetVariable("Master_Port"), std::to_string(Pair::Shared().primary->port()));
  Exec(*replica_, "RESET SLAVE 'idle' ALL");
}

class Heartbeat : public Replication {
 protected:
  void SetUp() override {
    Replication::SetUp();
    Exec(*primary_, "CREATE DATABASE IF NOT EXISTS brindlemoss");
    Exec(*primary_,
         "CREATE OR REPLACE TABLE brindlemoss.heartbeat (server_id INT UNSIGNED NOT NULL PRIMARY KEY, "
         "host_id BIGINT UNSIGNED NOT NULL, ts DECIMAL(16,6) NOT NULL)");
    CaughtUp(*primary_, *replica_);
  }

  // Task runs `body` over `ticks` in a task of its own.
  task::Task Go(void (*body)(const HeartbeatTask&), mysql::Pool& db, Ticks& ticks, uint32_t serverId,
                VariableChecker* variables = nullptr) {
    return task::Go("heartbeat", [this, body, &db, &ticks, serverId, variables] {
      auto state = registry_.StartWithTimeout("heartbeat", {});
      const Context ctx = owned_.On(db);
      body({.ctx = ctx,
            .table = kTable,
            .serverId = serverId,
            .ticks = ticks.chan,
            .checkin = *state,
            .variables = variables});
    });
  }

  // Read sends one reader tick at `t` and returns the delay it reports, in seconds.
  double Read(Ticks& reader, task::TimePoint t) {
    reader.chan.Send(t);
    auto sample = owned_.samples.Recv();
    EXPECT_TRUE(sample);
    return sample ? sample->Get("mysql.status.replication_delay_us").Value / 1e6 : -1;
  }

  std::string Ts(mysql::Pool& db) {
    auto row = db.QueryRow("SELECT ts FROM brindlemoss.heartbeat WHERE server_id = 1");
    return row ? row->at(0).value_or("NULL") : "none";
  }

  // Written waits until the primary's row holds `t`.
  bool Written(task::TimePoint t) {
    const double want = std::chrono::duration<double>(t.time_since_epoch()).count();
    return WaitFor([&] { return ParseNumber(Ts(*primary_)) == want; });
  }
};

TEST_F(Heartbeat, MissingTableTurnsTheFeatureOff) {
  SourceSettings settings{.db = replica_, .prefix = std::string(kPrefix)};
  MySQLVariables variables(settings, 15, false);
  ASSERT_TRUE(variables.Update(1, nullptr, true));
  const Context ctx = owned_.On(*replica_);
  std::atomic<bool> enabled = true;
  auto id = ValidateHeartbeat(ctx, variables, kTable, enabled);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, 2u);
  EXPECT_TRUE(enabled);

  auto missing = ValidateHeartbeat(ctx, variables, "brindlemoss.nothere", enabled);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(enabled);
  EXPECT_THAT(Drain(), ::testing::ElementsAre(HasSubstr("Replication Heartbeat Not Configured: Heartbeat table "
                                                        "could not be reached.")));
  enabled = true;
  EXPECT_FALSE(ValidateHeartbeat(ctx, variables, "brindlemoss.heartbeat; DROP DATABASE x", enabled));
  EXPECT_FALSE(enabled);
  EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(Heartbeat, ReplicaMeasuresThePrimarysWritesAndTheirFaults) {
  Ticks writer, reader;
  task::Task ping = Go(PingReplDelay, *primary_, writer, 1);
  task::Task get = Go(GetReplDelay, *replica_, reader, 2);
  writer.Send();  // inserts
  writer.Send();  // updates
  const task::TimePoint written = writer.next - seconds(1);
  ASSERT_TRUE(Written(written));
  CaughtUp(*primary_, *replica_);
  EXPECT_NEAR(Read(reader, written + milliseconds(600)), 0.1, 1e-3);

  // I/O thread broken: the primary's writes stop arriving and the delay grows with the reader's
  // clock.
  Exec(*replica_, "STOP SLAVE IO_THREAD");
  writer.next += seconds(5);
  writer.Send();
  ASSERT_TRUE(Written(written + seconds(6)));
  EXPECT_NEAR(Read(reader, written + milliseconds(5600)), 5.1, 1e-3);
  Exec(*replica_, "START SLAVE IO_THREAD");
  CaughtUp(*primary_, *replica_);
  EXPECT_NEAR(Read(reader, written + milliseconds(5600)), 5.1, 1e-3);  // nothing newer qualifies yet
  EXPECT_NEAR(Read(reader, written + milliseconds(6600)), 0.1, 1e-3);

  // Made unwritable from outside: one failure event, however often the update fails.
  Exec(*primary_, "CREATE OR REPLACE USER bm_hb@'127.0.0.1' IDENTIFIED BY 'hb-pw'");
  Exec(*primary_, "GRANT SELECT, INSERT ON brindlemoss.heartbeat TO bm_hb@'127.0.0.1'");
  std::shared_ptr<mysql::Pool> limited = PoolOn(*Pair::Shared().primary, "bm_hb", "hb-pw");
  Ticks limitedWriter;
  limitedWriter.next = writer.next;
  task::Task pingLimited = Go(PingReplDelay, *limited, limitedWriter, 1);
  for (int i = 0; i < 3; ++i) limitedWriter.Send();
  limitedWriter.chan.Close();
  pingLimited.Join();
  EXPECT_THAT(Drain(), ::testing::ElementsAre(AllOf(HasSubstr("Replication Heartbeat Failure: Can't UPDATE "
                                                              "heartbeat table brindlemoss.heartbeat:"),
                                                    HasSubstr("UPDATE command denied"))));

  // Dropped from outside: the replica's reader reports it once and sends no delay.
  Exec(*primary_, "DROP TABLE brindlemoss.heartbeat");
  CaughtUp(*primary_, *replica_);
  reader.Send();
  reader.Send();
  writer.Send();
  writer.chan.Close();
  reader.chan.Close();
  ping.Join();
  get.Join();
  EXPECT_THAT(Drain(),
              ::testing::UnorderedElementsAre(
                  HasSubstr("Replication Heartbeat Failure: Can't SELECT heartbeat table brindlemoss.heartbeat:"),
                  HasSubstr("Replication Heartbeat Failure: Can't UPDATE heartbeat table")));
  EXPECT_FALSE(owned_.samples.TryRecv());
  Exec(*primary_, "DROP USER bm_hb@'127.0.0.1'");
}

TEST_F(Heartbeat, WriterPausesWhileReadOnlyAndReportsThePrimaryGoneOnce) {
  // The writer's account may write to a read-only server, as an administrator's may: it must
  // hold back itself.
  SourceSettings settings{.db = primary_, .prefix = std::string(kPrefix)};
  MySQLVariables variables(settings, 15, false);
  ASSERT_TRUE(variables.Update(1, nullptr, true));
  Ticks writer;
  task::Task ping = Go(PingReplDelay, *primary_, writer, 1, &variables);
  writer.Send();
  writer.Send();
  ASSERT_TRUE(Written(writer.next - seconds(1)));
  const std::string before = Ts(*primary_);
  Exec(*primary_, "SET GLOBAL read_only = 1");
  ASSERT_TRUE(variables.Update(2, nullptr, true));
  {
    testsupport::CapturedLog log(logging::kInfo);
    // A tick is taken off the queue only once the one before it has been handled.
    for (int i = 0; i < 3; ++i) writer.Send();
    EXPECT_EQ(Ts(*primary_), before);
    EXPECT_THAT(log.Lines(), ::testing::Contains(HasSubstr("Heartbeat: read-only server, disabling writes [ON/")));
  }
  Exec(*primary_, "SET GLOBAL read_only = 0");
  ASSERT_TRUE(variables.Update(3, nullptr, true));
  writer.Send();
  ASSERT_TRUE(Written(writer.next - seconds(1)));
  EXPECT_TRUE(Drain().empty());

  ASSERT_TRUE(Pair::Shared().primary->Stop());
  for (int i = 0; i < 3; ++i) writer.Send();
  writer.chan.Close();
  ping.Join();
  EXPECT_THAT(Drain(), ::testing::ElementsAre(HasSubstr("Can't UPDATE heartbeat table brindlemoss.heartbeat:")));
  ASSERT_TRUE(Pair::Shared().primary->Restart());
  ASSERT_TRUE(WaitFor([&] {
    auto rows = replica_->Query("SHOW SLAVE STATUS");
    return rows && !rows->rows.empty() && rows->rows[0][rows->ColumnIndex("Slave_IO_Running")] == "Yes";
  }));
}

}  // namespace
}  // namespace mysqlagent::collectors
