// The replica status of every server in the corpus (tests/servers), read through the status
// collector with the scripted querier answering as that server would: its own replica statement
// gives the corpus file, the other one a syntax error. Every server gives the same values under
// the SHOW SLAVE STATUS names, the same delay metric and the same replication events.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bm-mysql-metrics/collectors/owned_context.h"
#include "bm-mysql-metrics/collectors/sources.h"
#include "bm-mysql-metrics/collectors/status_task.h"
#include "bm-mysql-metrics/detectors/detectors.h"
#include "platform/mysql/error.h"
#include "tests/support/fake_querier.h"
#include "tests/support/vertical_rows.h"
#include "zarn-agents/checkin/checkin.h"

namespace mysqlagent::detectors {
namespace {

using collectors::kShowReplicaStatusSQL;
using collectors::kShowSlaveStatusSQL;

constexpr uint64_t kHost = 42;
constexpr std::string_view kPrefix = "/*p*/ ";

mysql::Rows Corpus(const std::string& file) {
  auto rows = testsupport::LoadVerticalRows(std::string(BM_SERVERS_CORPUS) + "/" + file);
  if (!rows) ADD_FAILURE() << rows.error().Message();
  return rows.value_or(mysql::Rows{});
}

// Server answers as one server of the corpus: @@version, its global status and its replica
// statement, whose answer the test changes between readings.
class Server {
 public:
  Server(std::string_view version, std::string_view statement, bool versionKnown = true)
      : statement_(statement), variables_({}, 15, false) {
    const std::string_view other = statement == kShowSlaveStatusSQL ? kShowReplicaStatusSQL : kShowSlaveStatusSQL;
    db_->Answer(std::string(other),
                base::Err(mysql::ServerError(1064, "42000", "You have an error in your SQL syntax; check the manual")));
    db_->Answer("GLOBAL*/ STATUS", mysql::Rows{{"Variable_name", "Value"}, {{"Uptime", "1000"}}});
    if (versionKnown) {
      variables_.Record(1, mysql::Rows{{"Variable_name", "Value"}, {{"version", std::string(version)}}}, nullptr, true);
    }
  }

  // Read runs the status collector for `ticks` seconds while the replica statement answers the
  // corpus file `file`.
  void Read(const std::string& file, int ticks) {
    db_->Reanswer(std::string(statement_), Corpus(file));
    task::Chan<task::TimePoint> chan(ticks);
    for (int i = 0; i < ticks; ++i) chan.TrySend(task::TimePoint(std::chrono::seconds(now_++)));
    chan.Close();
    collectors::GetStatus({.ctx = ctx_,
                           .status = status_,
                           .replica = replica_,
                           .ticks = chan,
                           .checkin = *state_,
                           .statusDetectors = {ReplicationStoppedDetector(kHost, &replica_)}});
  }

  // The delay of each sample sent so far, nullopt for a sample without it.
  std::vector<std::optional<double>> Delays() {
    std::vector<std::optional<double>> out;
    while (auto s = owned_.samples.TryRecv()) {
      const telemetry::Specimen d = s->Get("mysql.status.replication_delay_us");
      out.push_back(d.Name.empty() ? std::nullopt : std::optional(d.Value));
    }
    return out;
  }

  std::vector<api::Event> Events() {
    std::vector<api::Event> out;
    while (auto e = owned_.events.TryRecv()) out.push_back(std::move(*e));
    return out;
  }

  collectors::SlaveStatus& Replica() { return replica_; }
  testsupport::FakeQuerier& Db() { return *db_; }

 private:
  const std::string_view statement_;
  std::shared_ptr<testsupport::FakeQuerier> db_ = std::make_shared<testsupport::FakeQuerier>();
  collectors::OwnedContext owned_{{.prefix = kPrefix, .hostId = kHost, .samples = 16, .events = 16}};
  const collectors::Context ctx_ = owned_.On(*db_);
  const collectors::SourceSettings settings_{.db = db_, .prefix = std::string(kPrefix), .hostId = kHost};
  collectors::MySQLVariables variables_;
  collectors::SlaveStatus replica_{settings_, 1, &variables_};
  collectors::MySQLStatus status_{settings_, &replica_};
  checkin::Registry registry_;
  std::shared_ptr<checkin::State> state_ = registry_.StartWithTimeout("getStatus", {});
  int64_t now_ = 1'700'000'000;
};

struct Flavour {
  std::string_view version;    // @@version
  std::string_view statement;  // the replica statement the server has
  std::string running;         // corpus files of a running and a stopped replica
  std::string stopped;
  std::string host;  // the source the running replica reads from
  double delayUs;    // of the running replica
};

const Flavour kFlavours[] = {
    {"5.7.44-log", kShowSlaveStatusSQL, "mysql-5.7/replica-status-running.txt", "mysql-5.7/replica-status-stopped.txt",
     "10.0.0.1", 3e6},
    {"8.0.21", kShowSlaveStatusSQL, "mysql-8.0/replica-status-8.0.21-running.txt",
     "mysql-8.0/replica-status-8.0.21-stopped.txt", "10.0.0.1", 3e6},
    {"8.0.36", kShowReplicaStatusSQL, "mysql-8.0/replica-status-8.0.36-running.txt",
     "mysql-8.0/replica-status-8.0.36-stopped.txt", "10.0.0.1", 3e6},
    {"8.4.3", kShowReplicaStatusSQL, "mysql-8.4/replica-status-running.txt", "mysql-8.4/replica-status-stopped.txt",
     "10.0.0.1", 3e6},
    {"10.11.19-MariaDB-0+deb12u1-log", kShowSlaveStatusSQL, "mariadb-10.11/replica-status-running.txt",
     "mariadb-10.11/replica-status-stopped.txt", "127.0.0.1", 0},
};

// A running replica gives its delay; stopping it gives one "MySQL Replication Stopped" event
// carrying the stopped replica's values, and no delay.
TEST(ReplicaCorpusTest, EveryServerGivesTheSameDelayAndEvents) {
  for (const Flavour& f : kFlavours) {
    SCOPED_TRACE(f.running);
    Server server(f.version, f.statement);
    // Slave_running comes from the replica status of the tick before.
    server.Read(f.running, 2);
    EXPECT_EQ(server.Replica().GetVariable("Slave_IO_Running"), "Yes");
    EXPECT_EQ(server.Replica().GetVariable("Slave_SQL_Running"), "Yes");
    EXPECT_EQ(server.Replica().GetVariable("Master_Host"), f.host);
    server.Read(f.stopped, 2);

    const std::vector<std::optional<double>> want = {f.delayUs, f.delayUs, std::nullopt, std::nullopt};
    EXPECT_EQ(server.Delays(), want);
    const std::vector<api::Event> events = server.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, "MySQL Replication Stopped");
    EXPECT_EQ(events[0].Message, "MySQL slave has stopped without STOP SLAVE command");
    EXPECT_EQ(events[0].Metric, "mysql.status.slave_running");
    const nlohmann::json meta = nlohmann::json::parse(events[0].Meta);
    EXPECT_EQ(meta["slaveStatus"]["Slave_IO_Running"], "No");
    EXPECT_EQ(meta["slaveStatus"]["Seconds_Behind_Master"], "");

    const std::string_view other = f.statement == kShowSlaveStatusSQL ? kShowReplicaStatusSQL : kShowSlaveStatusSQL;
    EXPECT_EQ(server.Db().Count(other), 0) << "the version chose the statement";
  }
}

// MySQL 8.4 read before its version is known: one refused SHOW SLAVE STATUS, then SHOW REPLICA
// STATUS for good.
TEST(ReplicaCorpusTest, MySQL84BeforeItsVersionIsKnown) {
  Server server("8.4.3", kShowReplicaStatusSQL, /*versionKnown=*/false);
  server.Read("mysql-8.4/replica-status-running.txt", 3);
  EXPECT_EQ(server.Db().Count(kShowSlaveStatusSQL), 1);
  EXPECT_EQ(server.Db().Count(kShowReplicaStatusSQL), 3);
  const std::vector<std::optional<double>> want = {3e6, 3e6, 3e6};
  EXPECT_EQ(server.Delays(), want);
}

// The same replica read with either statement on MySQL 8.0.22+ gives the same values, under the
// same names: no change to report when the statement changes.
TEST(ReplicaCorpusTest, BothStatementsOfMySQL80GiveTheSameValues) {
  collectors::SlaveStatus slave({}, 15), replica({}, 15);
  ASSERT_TRUE(slave.Record(1, Corpus("mysql-8.0/replica-status-8.0.36-slave-running.txt")));
  ASSERT_TRUE(replica.Record(1, Corpus("mysql-8.0/replica-status-8.0.36-running.txt")));
  EXPECT_EQ(replica.GetVariables({}), slave.GetVariables({}));
  EXPECT_EQ(replica.GetVariable("Get_master_public_key"), "0");
  EXPECT_EQ(replica.GetVariable("Relay_Master_Log_File"), "binlog.000012");
}

// Several channels (MySQL multi-source, MariaDB's SHOW ALL SLAVES STATUS): the channel furthest
// behind is kept whole.
TEST(ReplicaCorpusTest, SeveralChannelsKeepTheOneFurthestBehind) {
  const std::pair<std::string, std::string> cases[] = {
      {"mysql-5.7/replica-status-two-channels.txt", "west"},
      {"mysql-8.4/replica-status-two-channels.txt", "west"},
  };
  for (const auto& [file, channel] : cases) {
    collectors::SlaveStatus replica({}, 15);
    ASSERT_TRUE(replica.Record(1, Corpus(file))) << file;
    EXPECT_EQ(replica.GetVariable("Channel_Name"), channel) << file;
    EXPECT_EQ(replica.GetVariable("Seconds_Behind_Master"), "30") << file;
    EXPECT_EQ(replica.GetVariable("Master_Host"), "10.0.2.1") << file;
  }
  collectors::SlaveStatus mariadb({}, 15);
  ASSERT_TRUE(mariadb.Record(1, Corpus("mariadb-10.11/replica-status-all-slaves-running.txt")));
  EXPECT_EQ(mariadb.GetVariable("Connection_name"), "");
  EXPECT_EQ(mariadb.GetVariable("Slave_IO_Running"), "Yes");
  EXPECT_EQ(mariadb.GetVariable("Gtid_Slave_Pos"), "0-1-3");
}

}  // namespace
}  // namespace mysqlagent::detectors
