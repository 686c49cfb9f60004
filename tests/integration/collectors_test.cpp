// The server collectors against the private MariaDB: status metrics, configuration changes,
// open tables, and a monitoring user without the PROCESS privilege.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/innodb_metrics.h"
#include "bm-mysql-metrics/collectors/open_tables.h"
#include "bm-mysql-metrics/collectors/owned_context.h"
#include "bm-mysql-metrics/collectors/privileges.h"
#include "bm-mysql-metrics/collectors/sources.h"
#include "bm-mysql-metrics/collectors/status_task.h"
#include "bm-mysql-metrics/collectors/variables_task.h"
#include "bm-mysql-metrics/util/objects.h"
#include "bm-mysql-metrics/util/query_method.h"
#include "platform/mysql/pool.h"
#include "tests/integration/private_mariadb.h"
#include "tests/integration/test_pool.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/task/task.h"

namespace mysqlagent::collectors {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

// A plain SQL comment with a trailing space, so it can stand before a statement without changing
// what the statement returns.
constexpr std::string_view kPrefix = "/*bmopts-sampleexplain*/ ";
constexpr uint64_t kHost = 42;

// A failed query fails the running test and gives an empty map, so a later `at()` on it throws. A
// NULL value is kept as the text "NULL". Names keep the server's own capitals, as in
// `Innodb_page_size`.
std::map<std::string, std::string> GlobalStatus(mysql::Pool& pool) {
  std::map<std::string, std::string> out;
  auto rows = pool.Query("SHOW GLOBAL STATUS");
  EXPECT_TRUE(rows) << rows.error().Message();
  if (rows) {
    for (const auto& row : rows->rows) out[*row[0]] = row[1].value_or("NULL");
  }
  return out;
}

// Tick drives a task: each Send is one tick at the next second.
struct Ticks {
  task::Chan<task::TimePoint> chan{1};
  // After a `Send`, `next` is already one second past the tick just sent, so after two sends it is
  // 1'700'000'002 and the first tick lies two seconds back.
  task::TimePoint next = task::TimePoint(seconds(1'700'000'000));
  void Send() {
    chan.Send(next);
    next += seconds(1);
  }
};

// Each test runs its collector on a task of its own and talks to it through channels: ticks go in,
// and samples and events come out through `owned_`. The server is shared, so a test that changes a
// global setting or adds a user has to undo it.
class CollectorsOnMariaDB : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = testdb::PoolOn(*testdb::PrivateMariaDB::Shared());
    ASSERT_TRUE(admin_);
  }

  std::shared_ptr<mysql::Pool> admin_;
  checkin::Registry registry_;
  // Outlives the collector tasks of a test, so what one collector learns, such as a missing
  // privilege, is still there for the next one that uses it.
  OwnedContext owned_{{.prefix = kPrefix, .hostId = kHost}};
};

// The server's counters move all the time, so exact values can't be expected. The test reads the
// status before and after the collector does and requires each counter to lie between the two
// readings.
TEST_F(CollectorsOnMariaDB, StatusMetricsMatchTheServersStatus) {
  SourceSettings settings{.db = admin_, .prefix = std::string(kPrefix), .events = &owned_.events, .hostId = kHost};
  SlaveStatus replica(settings, 15);
  MySQLStatus status(settings, &replica);
  auto state = registry_.StartWithTimeout("getStatus", {});
  Ticks ticks;
  task::Task collector = task::Go("getStatus", [&] {
    // Built inside the task so that the context lives as long as the collector that refers to it.
    const Context ctx = owned_.On(*admin_);
    GetStatus({.ctx = ctx, .status = status, .replica = replica, .ticks = ticks.chan, .checkin = *state});
  });

  // The order matters here: this reading must finish before the tick goes out, and the second must
  // start only after the sample has arrived. Otherwise the two don't enclose the collector's own
  // reading.
  auto before = GlobalStatus(*admin_);
  ticks.Send();
  std::optional<telemetry::Sample> sample = owned_.samples.Recv();
  auto after = GlobalStatus(*admin_);
  // The closed channel is what ends the collector, and `Join` would wait forever without it.
  ticks.chan.Close();
  collector.Join();

  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->Host, kHost);
  // The sample carries the time of its tick, not the clock's time: the first tick is second
  // 1'700'000'000.
  EXPECT_EQ(sample->Timestamp, 1'700'000'000u);
  EXPECT_EQ(state->Get(), "OK");

  EXPECT_EQ(sample->Get("mysql.status.questions").Type, 'd');
  EXPECT_EQ(sample->Get("mysql.status.threads_connected").Type, 'g');
  EXPECT_EQ(sample->Get("mysql.status.uptime").Type, 'g');
  EXPECT_EQ(sample->Get("mysql.status.innodb_page_size").Value, std::stod(after.at("Innodb_page_size")));
  EXPECT_FALSE(sample->Has("mysql.status.ssl_cipher"));            // ignored by name
  EXPECT_FALSE(sample->Has("mysql.status.replication_delay_us"));  // not a replica
  EXPECT_EQ(status.GetVariable("Slave_running"), "OFF");           // the server's own row

  // Every metric is a status row; counters lie between the reads before and after.
  for (const auto& [name, specimen] : sample->GetAll()) {
    std::string row;
    for (const auto& [n, v] : after) {
      // Metric names are the row names in lower case behind a prefix, so `Innodb_page_size` is
      // looked for as `mysql.status.innodb_page_size`.
      if ("mysql.status." + base::ToLower(n) == name) row = n;
    }
    ASSERT_FALSE(row.empty()) << name;
    // Only type 'd' is compared, since a gauge such as `threads_connected` may fall between the
    // readings. The value compared is the server's running total, not a difference between ticks.
    if (specimen.Type == 'd' && before.contains(row)) {
      EXPECT_LE(std::stod(before.at(row)), specimen.Value) << row;
      EXPECT_LE(specimen.Value, std::stod(after.at(row))) << row;
    }
  }
}

TEST_F(CollectorsOnMariaDB, ConfigurationChangeIsReportedAndSignificantOneRestarts) {
  SourceSettings settings{.db = admin_, .prefix = std::string(kPrefix), .events = &owned_.events, .hostId = kHost};
  MySQLVariables variables(settings, 15, /*performanceSchema=*/true);
  task::Chan<std::map<std::string, std::string>> hostVars(10);
  auto state = registry_.StartWithTimeout("getVariables", {});
  std::vector<std::string> detected;
  int detectorCalls = 0;
  std::string restart;
  Ticks ticks;
  // Sets a known starting value, because the shared server may hold another one.
  ASSERT_TRUE(admin_->Exec("SET GLOBAL max_connections = 151"));
  task::Task collector = task::Go("getVariables", [&] {
    const Context ctx = owned_.On(*admin_);
    GetVariables({.ctx = ctx,
                  .variables = variables,
                  .ticks = ticks.chan,
                  .hostVars = hostVars,
                  .checkin = *state,
                  .significantVariables = RestartVariables(util::kHistoryLong, true),
                  .configChangeDetector =
                      [&](ts::Ts, const ChangeMap& changes, const telemetry::Sample*, std::vector<api::Event>&) {
                        // Counts every call, whatever changed, so that a call on a tick with
                        // nothing due would show up in the total.
                        ++detectorCalls;
                        if (changes.contains("max_connections"))
                          detected.push_back(changes.at("max_connections").Current);
                      },
                  .significantChange = [&](std::string what) { restart = what; }});
  });

  ticks.Send();  // the first read is forced and reports everything
  auto first = hostVars.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("max_connections"), "151");
  // The server may start with this consumer on or off. The test remembers the state, flips it
  // later and puts it back at the end.
  const std::string history = first->at("performance_schema_events_statements_history");
  ASSERT_TRUE(history == "YES" || history == "NO") << history;
  const std::string flipped = history == "YES" ? "NO" : "YES";
  variables.Wait();  // released by that read

  // The next tick is in the window already read: nothing is due, and the detector hears nothing.
  // The next reading is at the second the next window chooses.
  ASSERT_TRUE(admin_->Exec("SET GLOBAL max_connections = 77"));
  ticks.Send();
  // Works out the collector's next reading with the same rule and the same interval of 15 that
  // `variables` was given. With another interval the tick could fall on a second when nothing is
  // due, and the `Recv` below would wait forever.
  VariableManager due(15);
  // The first read was at second 1'700'000'000. Two ticks have gone out since the start, so `next`
  // is 1'700'000'002 and two seconds less is that read.
  due.Tried(TickSecond(ticks.next - seconds(2)));
  while (!due.CanUpdate(TickSecond(ticks.next))) ticks.next += seconds(1);
  ticks.Send();
  auto second = hostVars.Recv();
  ASSERT_TRUE(second);
  // Unlike the first read, this one holds only what changed.
  EXPECT_EQ(*second, (std::map<std::string, std::string>{{"max_connections", "77"}}));
  EXPECT_EQ(detected, (std::vector<std::string>{"151", "77"}));
  // Three ticks have been sent but only two led to a call, which shows that the middle one was
  // skipped.
  EXPECT_EQ(detectorCalls, 2);
  EXPECT_EQ(variables.GetVariable("max_connections"), "77");

  owned_.highAlert = true;  // read on every tick from now on

  ASSERT_TRUE(admin_->Exec("UPDATE performance_schema.setup_consumers SET ENABLED = '" + flipped +
                           "' WHERE NAME = 'events_statements_history'"));
  ticks.Send();
  // The tick channel is still open, so this returns only because the collector stopped by itself.
  collector.Join();  // ends by itself after a significant change
  EXPECT_EQ(restart, "performance_schema_events_statements_history state changed");

  // Puts the shared server back as it was for the tests that follow.
  EXPECT_TRUE(admin_->Exec("SET GLOBAL max_connections = 151"));
  EXPECT_TRUE(admin_->Exec("UPDATE performance_schema.setup_consumers SET ENABLED = '" + history +
                           "' WHERE NAME = 'events_statements_history'"));
}

TEST_F(CollectorsOnMariaDB, OpenTablesAreCountedPerTable) {
  ASSERT_TRUE(admin_->Exec("CREATE DATABASE IF NOT EXISTS bm_open"));
  ASSERT_TRUE(admin_->Exec("CREATE TABLE IF NOT EXISTS bm_open.t1 (id INT)"));
  // Reading the table makes the server open it, so that it is there to be counted.
  ASSERT_TRUE(admin_->Query("SELECT * FROM bm_open.t1"));
  SourceSettings settings{.db = admin_, .prefix = std::string(kPrefix), .events = &owned_.events, .hostId = kHost};
  MySQLStatus status(settings, nullptr);
  // No status collector runs in this test, so the status is loaded by hand before the open tables
  // are read.
  ASSERT_TRUE(status.Update(1, nullptr, true));
  auto state = registry_.StartWithTimeout("getOpenTables", {});
  Ticks ticks;
  task::Task collector = task::Go("getOpenTables", [&] {
    const Context ctx = owned_.On(*admin_);
    GetOpenTables({.ctx = ctx, .status = status, .ticks = ticks.chan, .checkin = *state, .interval = 1});
  });
  ticks.Send();
  auto sample = owned_.samples.Recv();
  ticks.chan.Close();
  collector.Join();
  ASSERT_TRUE(sample);
  // The digit in the table name becomes a question mark, so `bm_open.t1` is reported as
  // `bm_open_t?`. Only one table matches that name here, hence the count of 1.
  EXPECT_EQ(sample->Get("mysql.tables.bm_open_t?.open.count").Value, 1);
  EXPECT_EQ(sample->Get("mysql.tables.bm_open_t?.open.count").Type, 'g');
  EXPECT_TRUE(sample->Has("mysql.tables.bm_open_t?.open.used"));
  EXPECT_EQ(state->Get(), "OK");
}

TEST_F(CollectorsOnMariaDB, UserWithoutProcessPrivilegeIsReportedOnceAndTheTaskEnds) {
  // An earlier run that stopped halfway may have left the user behind, and `CREATE USER` would
  // then fail.
  ASSERT_TRUE(admin_->Exec("DROP USER IF EXISTS bm_noproc@'%'"));
  ASSERT_TRUE(admin_->Exec("CREATE USER bm_noproc@'%' IDENTIFIED BY 'noproc-pw'"));
  // The user can log in and read tables, so PROCESS is what it lacks.
  ASSERT_TRUE(admin_->Exec("GRANT SELECT ON *.* TO bm_noproc@'%'"));
  std::shared_ptr<mysql::Pool> pool = testdb::PoolOn(*testdb::PrivateMariaDB::Shared(), "bm_noproc", "noproc-pw");
  ASSERT_TRUE(pool);
  auto state = registry_.StartWithTimeout("getInnodbMetrics", {});
  Ticks ticks;
  task::Task collector = task::Go("getInnodbMetrics", [&] {
    const Context ctx = owned_.On(*pool);
    GetInnodbMetrics({.ctx = ctx, .ticks = ticks.chan, .checkin = *state});
  });
  ticks.Send();
  collector.Join();  // ends on its own

  EXPECT_FALSE(owned_.privileges.HasPrivilege(kProcessPrivilegeKey));
  // No waiting is needed: the collector has ended, so its event is already in the queue. Taking it
  // out also leaves the queue empty for the check on the second collector.
  auto event = owned_.events.TryRecv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Type, "MySQL User Lacks Privileges");
  EXPECT_EQ(event->Level, "warn");
  EXPECT_EQ(event->Host, kHost);
  EXPECT_THAT(event->Message, HasSubstr("User lacks PROCESS privilege"));
  EXPECT_EQ(state->Get(), "Warn");
  EXPECT_FALSE(owned_.samples.TryRecv());

  // Reported once: a second collector under the same user sends no second event.
  auto again = registry_.StartWithTimeout("getInnodbMetrics", {});
  Ticks more;
  task::Task second = task::Go("getInnodbMetrics", [&] {
    // The same `owned_` as before, which is where the first collector's finding about the
    // privilege is kept.
    const Context ctx = owned_.On(*pool);
    GetInnodbMetrics({.ctx = ctx, .ticks = more.chan, .checkin = *again});
  });
  more.Send();
  second.Join();
  EXPECT_FALSE(owned_.events.TryRecv());
  EXPECT_TRUE(admin_->Exec("DROP USER bm_noproc@'%'"));
}

TEST_F(CollectorsOnMariaDB, MariaDBIsNotAurora) {
  AuroraDetector detector;
  detector.Detect(*admin_, kPrefix, /*onHost=*/false, action::Actions{});
  EXPECT_EQ(detector.Get(), AuroraDetector::State::kNotAurora);

  AuroraReplicaStatus aurora({.db = admin_, .prefix = std::string(kPrefix)});
  auto r = aurora.Update(100, nullptr, false);
  ASSERT_FALSE(r);
  // The message and the error class are both checked, so a failure for another reason, such as a
  // lost connection, doesn't pass for a missing table.
  EXPECT_EQ(r.error().Message(), kAuroraTableMissing);
  EXPECT_TRUE(r.error().Is(base::ErrorClass::kNotFound));
}

TEST_F(CollectorsOnMariaDB, RefusedConnectionSendsAConnectionErrorEvent) {
  // A bound Unix socket that never listens refuses every connection.
  const std::string path = ::testing::TempDir() + "bm_refusing.sock";
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes one byte more than the path for the closing NUL.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Binding creates the socket file. Without the file a connection would fail with "no such file"
  // instead of being refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  mysql::Config c;
  c.unix_socket = path;
  c.user = "nobody";
  c.connect_timeout = seconds(5);
  auto pool = mysql::Pool::Open(c);
  // Opening the pool succeeds although nothing answers at the socket; the refusal appears only
  // when `Update` needs a connection.
  ASSERT_TRUE(pool);
  MySQLStatus status({.db = *pool, .prefix = std::string(kPrefix), .events = &owned_.events, .hostId = kHost}, nullptr);
  auto r = status.Update(100, nullptr, false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::EndsWith("connection refused"));
  EXPECT_TRUE(r.error().Is(base::ErrorClass::kConnectionRefused));
  auto event = owned_.events.TryRecv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Type, "Database Connection Error");
  EXPECT_EQ(event->Level, "warn");
  // The event starts at the time passed to `Update`, 100, not at the time of the clock.
  EXPECT_EQ(event->Start, 100u);
  EXPECT_EQ(event->Message, r.error().Message());
  EXPECT_EQ(status.GetVariables({}), Vars{});  // nothing stored
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace mysqlagent::collectors
