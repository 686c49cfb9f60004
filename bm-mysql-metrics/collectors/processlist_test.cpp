// The process-list collector over scripted servers: set-up decisions, the statistics of one
// read, lock and wait detection, long-running events and connection records.
#include "bm-mysql-metrics/collectors/processlist.h"

#include <gtest/gtest.h>

#include "bm-mysql-metrics/util/query_method.h"
#include "bm-mysql-metrics/util/thread_origin.h"
#include "platform/mysql/error.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_querier.h"
#include "zarn-core/digest/query_id.h"

namespace mysqlagent::collectors {
namespace {

using namespace std::chrono_literals;
constexpr std::nullopt_t kNull = std::nullopt;
// Tick of a single-cycle test, in whole seconds. Later cycles are written as offsets from it, so
// kT + 20 is twenty seconds after the first.
constexpr ts::Ts kT = 1'700'000'000;

// Server answers the process-list read with `list`, which a test changes between cycles, and
// everything else from `script`.
class Server final : public mysql::Querier {
 public:
  // The read key is tested before the script, so a scripted answer for the same text is not
  // reached through Query. Set-up probes that contain the key also get `list` and raise `reads`.
  // QueryRow and Exec do not look at the key.
  base::Result<mysql::Rows> Query(std::string_view sql) override {
    if (sql.find(readKey) != std::string_view::npos) {
      ++reads;
      return list;
    }
    return script.Query(sql);
  }
  base::Result<mysql::Row> QueryRow(std::string_view sql) override { return script.QueryRow(sql); }
  base::Result<uint64_t> Exec(std::string_view sql) override { return script.Exec(sql); }

  // Text that marks a statement as the process-list read. A test for another read method must
  // replace it before Setup, or the rows in `list` are handed to the wrong statement.
  std::string readKey = "information_schema.processlist";
  base::Result<mysql::Rows> list = mysql::Rows{};
  int reads = 0;
  testsupport::FakeQuerier script;
};

// Column order of the information-schema read, which the rows below follow value by value.
// Performance-schema rows carry a ninth value, the thread id, and are given without headings.
const std::vector<std::string> kColumns = {"ID", "USER", "HOST", "DB", "COMMAND", "TIME", "STATE", "INFO"};

// Matches a part of a line, so a test can name the fixed start of a message and leave out the
// server error that follows it.
bool logged(const testsupport::CapturedLog& log, std::string_view text) {
  return std::ranges::any_of(log.Lines(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The identifier is taken from the normalised text, so statements that differ just in their
// literals share it: `id = 1` and `id = 2` give the same value. The mode does not matter here,
// because withholding a digest leaves its identifier in place.
uint64_t idOf(std::string_view text) {
  return DigestQuery(digest::ProcessSettings(), text, DigestObfuscation::kNone).id;
}
// Sixteen lowercase hex digits padded with zeros, the form in which an identifier appears inside
// metric names.
std::string hexOf(std::string_view text) { return fmt::format("{:016x}", idOf(text)); }

// Owns the collector together with what it works on. The context and the task are wired to the
// other members, and the resolver captures `this`, so the object has to stay where it was built.
struct Fixture {
  // `onHost` switches two things together: the context's method and the queue for connection
  // records. Without it the queue pointer is null and the collector has nowhere to deliver
  // records.
  explicit Fixture(ProcessListOptions options = {}, bool onHost = false)
      : ctx{.db = db,
            .prefix = "/*p*/ ",
            .hostId = 42,
            .method = onHost ? util::kOnHost : util::kDigestSummary,
            .samples = samples,
            .events = events,
            .highAlert = highAlert,
            .objects = objects,
            .privileges = privileges,
            .normaliser = digest::ProcessSettings()},
        task{.ctx = ctx,
             .idle = idle,
             .origins = origins,
             .checkin = *state,
             .options = std::move(options),
             .serverInfo = onHost ? &serverInfo : nullptr,
             .resolve = [this](std::string_view name) { return resolved(name); },
             .clock = clock} {}

  // Plain makes the information schema readable and the detectors fail.
  void Plain() {
    // One row is needed for the information schema to be chosen. An empty answer counts as
    // unreadable and sends Setup on to SHOW FULL PROCESSLIST, as the third set-up case shows.
    Rows({{"1", "event_scheduler", "localhost", kNull, "Daemon", "5", "Waiting on empty queue", kNull}});
    // Both lock sources have to fail to switch the detector off through query errors; the legacy
    // table is one of two that are tried.
    db.script.Answer("innodb_lock_waits", base::Err(mysql::ServerError(1109, "42S02", "Unknown table")));
    db.script.Answer("data_lock_waits", base::Err(mysql::ServerError(1109, "42S02", "Unknown table")));
    db.script.Answer("events_waits_current", base::Err(mysql::ServerError(1109, "42S02", "Unknown table")));
    // The statement succeeds but returns no row, and that is enough for Setup to pass over the
    // performance schema.
    db.script.Answer("performance_schema.threads", mysql::Rows{});
    db.script.Answer("SHOW ENGINE INNODB STATUS", mysql::Rows{});
  }
  // Detectors makes both detectors work, with `locks` and `waits` as their answers.
  void Detectors(mysql::Rows locks, mysql::Rows waits) {
    Rows({{"1", "event_scheduler", "localhost", kNull, "Daemon", "5", "Waiting on empty queue", kNull}});
    db.script.Answer("innodb_lock_waits", std::move(locks));
    db.script.Answer("events_waits_current", std::move(waits));
    db.script.Answer("performance_schema.threads", mysql::Rows{});
    db.script.Answer("SHOW ENGINE INNODB STATUS", mysql::Rows{});
  }

  // Replaces the whole list, so a connection missing from the next call has disconnected as far as
  // the collector can tell.
  void Rows(std::vector<mysql::Row> rows) { db.list = mysql::Rows{kColumns, std::move(rows)}; }

  // Cycle runs one cycle and returns its sample.
  telemetry::Sample Cycle(ts::Ts t = kT, int budget = 0) {
    EXPECT_TRUE(pl.GenerateProcessListStats(t, budget));
    std::optional<telemetry::Sample> s = samples.TryRecv();
    EXPECT_TRUE(s.has_value());
    return s.value_or(telemetry::Sample{});
  }

  // Empties the queue, so each call returns just what was queued since the previous one. Tests
  // rely on this to tell the records of one cycle from those of the next.
  std::vector<common::Conninfo> Sent() {
    std::vector<common::Conninfo> out;
    while (auto d = serverInfo.TryRecv()) out.push_back(common::DecodeConninfo(*d));
    return out;
  }

  // Stands in for name resolution with one name per outcome: resolved, still pending, and failed
  // for any other name. Counting the calls lets a test prove that a settled name is not asked for
  // again.
  std::pair<common::ResolveStatus, std::string> resolved(std::string_view name) {
    ++lookups;
    if (name == "app.example") return {common::ResolveStatus::kResolved, "10.1.2.3"};
    if (name == "slow.example") return {common::ResolveStatus::kPending, ""};
    return {common::ResolveStatus::kFailed, ""};
  }

  // The members from here to `state` come before `ctx`, `task` and `pl` because members are built
  // in declaration order and destroyed in reverse. The collector therefore never outlives what it
  // refers to.
  Server db;
  task::Chan<telemetry::Sample> samples{512};
  task::Chan<api::Event> events{64};
  // Bounded, so that a test can fill it and see what a refused send does to the cycle.
  task::Chan<common::MetricAgentData> serverInfo{512};
  std::atomic<bool> highAlert = false;
  util::ObjectCache objects{"/*p*/ "};
  PrivilegeRegistry privileges;
  IdleConnections idle;
  util::ThreadOrigins origins{[] { return uint64_t{0}; }};
  task::FakeClock clock;
  int lookups = 0;
  checkin::Registry checkins;
  std::shared_ptr<checkin::State> state = checkins.StartWithTimeout("getProcessList", checkin::Duration::zero());
  // Not const, unlike `task`: a test may still change it between construction and Setup, and the
  // collector sees the change.
  Context ctx;
  const ProcessListTask task;
  ProcessList pl{task};
};

TEST(DigestQueryTest, AutomaticModeWithholdsDigestsThatMayCarryData) {
  struct Case {
    std::string_view text;
    DigestObfuscation mode;
    bool published;
    std::string_view suspect;
  };
  // The same SET text appears under two modes: automatic withholds it and names the pattern, none
  // publishes it. Checksum publishes no digest either, but leaves `suspect` empty because nothing
  // was found wrong with the text.
  const Case cases[] = {
      {"UPDATE t SET a = 1 WHERE id = 2", DigestObfuscation::kAuto, true, ""},  // an update is fine
      {"SET @x = (1) where 1", DigestObfuscation::kAuto, false, "set_where"},
      {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 1 where 1", DigestObfuscation::kAuto, false, "insert_where"},
      {"INSERT INTO t SELECT * FROM u WHERE a = 1", DigestObfuscation::kAuto, true, ""},  // has a select
      {"SELECT a FROM t WHERE a = 1 AND b IN (SELECT b FROM u WHERE c = 2)", DigestObfuscation::kAuto, true, ""},
      {"SELECT 'http://x' FROM t", DigestObfuscation::kAuto, true, ""},  // the literal is gone from the digest
      {"SELECT a FROM t WHERE a = 1; SET @x = 1 where 1", DigestObfuscation::kAuto, false, "set_where"},
      {"SET @x = 1 where 1", DigestObfuscation::kNone, true, ""},   // published as it is
      {"SELECT 1", DigestObfuscation::kChecksum, false, ""},        // only the identifier
      {"SELECT * FROM t WHERE a = 1 where b = 2", DigestObfuscation::kAuto, false, "select_where_where"},
      {"SELECT * FROM http://x", DigestObfuscation::kAuto, false, "plaintext"},
  };
  for (const Case& c : cases) {
    const DigestedQuery q = DigestQuery(digest::ProcessSettings(), c.text, c.mode);
    // A withheld digest still has an identifier, so the statement can be counted without showing
    // its text.
    EXPECT_NE(q.id, 0u) << c.text;
    EXPECT_EQ(!q.digest.empty(), c.published) << c.text;
    EXPECT_EQ(q.suspect, c.suspect) << c.text;
  }
  EXPECT_EQ(DigestQuery(digest::ProcessSettings(), "", DigestObfuscation::kAuto),
            DigestedQuery{});  // no statement: nothing
  EXPECT_EQ(DigestQuery(digest::ProcessSettings(), "/* only a comment */", DigestObfuscation::kNone), DigestedQuery{});
}

TEST(ConninfoTest, BudgetFollowsTheTimeSinceThePreviousCycle) {
  EXPECT_EQ(ConninfoBudget(0s), 66);
  EXPECT_EQ(ConninfoBudget(1s), 66);
  EXPECT_EQ(ConninfoBudget(1500ms), 99);
  EXPECT_EQ(ConninfoBudget(2s), 132);
  EXPECT_EQ(ConninfoBudget(60s), 132);
}

TEST(ConninfoTest, HashIsTheChecksumOfTheLittleEndianId) {
  // Zero cannot show the byte order, as its eight bytes read the same both ways. The identifier 1
  // below can, because its set byte must come first.
  EXPECT_EQ(ConninfoHash(0), 0xb66a73654282cac0u);  // CRC-64/XZ of eight zero bytes
  EXPECT_EQ(ConninfoHash(1), 0x6cd4e6ca85059580u);  // 01 00 00 00 00 00 00 00
}

TEST(ProcessListSetupTest, MethodAndDetectorsFollowWhatTheServerAllows) {
  {
    Fixture f;
    f.Plain();
    testsupport::CapturedLog log;
    ASSERT_TRUE(f.pl.Setup());
    EXPECT_EQ(f.pl.method(), ProcessList::Method::kInformationSchema);
    EXPECT_EQ(f.pl.lockDetector(), ProcessList::LockDetector::kOff);
    EXPECT_FALSE(f.pl.waitDetector());
    EXPECT_TRUE(logged(log, "disabling processlist lock detector due to query errors: legacy=["));
    EXPECT_TRUE(logged(log, "disabling processlist wait detector due to query error:"));
    EXPECT_TRUE(logged(log, "using INFORMATION_SCHEMA for processlist"));
  }
  {
    // With one row from the performance schema it is preferred, and the list is never given a row
    // here. The legacy lock table answers, so that detector is used.
    Fixture f;
    f.db.script.Answer("innodb_lock_waits", mysql::Rows{});
    f.db.script.Answer("events_waits_current", mysql::Rows{});
    f.db.script.Answer("performance_schema.threads", mysql::Rows{{"PROCESSLIST_ID"}, {{"1"}}});
    ASSERT_TRUE(f.pl.Setup());
    EXPECT_EQ(f.pl.method(), ProcessList::Method::kPerformanceSchema);
    EXPECT_EQ(f.pl.lockDetector(), ProcessList::LockDetector::kLegacy);
    EXPECT_TRUE(f.pl.waitDetector());
  }
  {  // Neither table readable: SHOW FULL PROCESSLIST, without lock detection.
    Fixture f;
    f.db.script.Answer("innodb_lock_waits", base::Err(mysql::ServerError(1109, "42S02", "Unknown table")));
    // A working lock table does not help in this case: the detector is switched off because of the
    // read method, not because of a query error.
    f.db.script.Answer("data_lock_waits", mysql::Rows{});
    f.db.script.Answer("events_waits_current", mysql::Rows{});
    f.db.script.Answer("performance_schema.threads", base::Err(mysql::ServerError(1142, "42000", "denied")));
    f.db.script.Answer("information_schema.processlist", mysql::Rows{});
    // Moves the read to the SHOW statement. The information-schema probe now falls through to the
    // script and gets the empty answer above, which rejects that method.
    f.db.readKey = "SHOW FULL PROCESSLIST";
    f.db.script.Answer("SHOW ENGINE INNODB STATUS", mysql::Rows{});
    testsupport::CapturedLog log;
    ASSERT_TRUE(f.pl.Setup());
    EXPECT_EQ(f.pl.method(), ProcessList::Method::kShowProcesslist);
    EXPECT_EQ(f.pl.lockDetector(), ProcessList::LockDetector::kOff);
    EXPECT_TRUE(logged(log, "no P_S/I_S, disabling processlist lock detector"));
  }
}

// The method is fixed by option, yet the privilege check still decides. Setup returns false,
// records the missing privilege, leaves a warning in the check-in state, and has not read the
// process list by then.
TEST(ProcessListSetupTest, WithoutProcessPrivilegeTheCollectorDoesNotRun) {
  Fixture f({.method = "information_schema"});
  f.db.script.Answer("SHOW ENGINE INNODB STATUS",
                     base::Err(mysql::ServerError(1227, "42000", "Access denied; you need the PROCESS privilege")));
  f.db.script.Answer("", base::Err(mysql::ServerError(1109, "42S02", "Unknown table")));
  testsupport::CapturedLog log;
  EXPECT_FALSE(f.pl.Setup());
  EXPECT_TRUE(logged(log, "getProcessList disabled due to lack of PROCESS privilege"));
  EXPECT_FALSE(f.privileges.HasPrivilege(kProcessPrivilegeKey));
  EXPECT_EQ(f.state->Get().substr(0, 4), "Warn");
  EXPECT_EQ(f.db.reads, 0);
}

// Aurora, or a server whose Aurora probe was refused (error 1142), gets no legacy lock detector.
TEST(ProcessListSetupTest, AuroraOrUndecidedGetsNoLegacyLockDetector) {
  for (AuroraState aurora : {AuroraState::kAurora, AuroraState::kUndecided}) {
    Fixture f;
    f.Detectors({}, {});
    // Must be set before Setup, where the detector is chosen. The legacy table would answer, so
    // the detector being off comes from the Aurora state alone.
    f.ctx.aurora = aurora;
    testsupport::CapturedLog log;
    ASSERT_TRUE(f.pl.Setup());
    EXPECT_EQ(f.pl.lockDetector(), ProcessList::LockDetector::kOff);
    EXPECT_TRUE(logged(log, "disabling processlist lock detector due to known bugs in Aurora"));
  }
}

TEST(ProcessListTest, RowsBecomeCountsAndRunTimesPerKind) {
  Fixture f;
  f.Plain();
  ASSERT_TRUE(f.pl.Setup());
  // Eight rows, each with its own edge: a shared caller on two ports, a sleeper, a finished query,
  // a withheld digest, NULLs, and a system thread with a negative time.
  f.Rows({
      {"10", "app", "10.0.0.7:5000", "shop", "Query", "3", "Sending data", "SELECT * FROM t WHERE id = 1"},
      {"11", "app", "10.0.0.7:5001", "shop", "Query", "5", "Sending data", "SELECT * FROM t WHERE id = 2"},
      {"12", "Report.User", "db-host", kNull, "Sleep", "100", "", kNull},
      {"13", "app", "10.0.0.8:6000", "shop", "Query", "7", "cleaned up", "SELECT 1"},  // asleep, text dropped
      {"14", "app", "h", "shop", "Query", "2", "Waiting for table metadata lock 123", "SET @x = 1 where 1"},
      {kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull},  // NULL everywhere: asleep
      {"16", "app", kNull, kNull, kNull, "1", "starting", kNull},
      {"15", "system user", "", kNull, "Daemon", "-1", "InnoDB purge worker", kNull},
  });
  const telemetry::Sample s = f.Cycle();
  const std::string q = hexOf("SELECT * FROM t WHERE id = 1");
  // Times are summed in seconds and published in microseconds. Sleep takes 100 + 7 + 0 = 107 s,
  // and the total is 10 + 107 + 1 + 0 = 118 s. Callers total 5 of 8 because three rows have a NULL
  // or empty host; users total 7 because one user is NULL.
  const std::vector<std::pair<std::string, double>> want = {
      {"mysql.processlist.command.query.count", 3},
      {"mysql.processlist.command.query.time_us", 10e6},
      {"mysql.processlist.command.sleep.count", 3},
      {"mysql.processlist.command.sleep.time_us", 107e6},
      {"mysql.processlist.command.null.count", 1},
      {"mysql.processlist.command.daemon.count", 1},
      {"mysql.processlist.command.daemon.time_us", 0},  // negative time: 0
      {"mysql.totals.processlist.command.count", 8},
      {"mysql.totals.processlist.command.time_us", 118e6},
      {"mysql.processlist.state.sending_data.count", 2},
      {"mysql.processlist.state.null.count", 3},  // empty, cleaned up, NULL
      {"mysql.processlist.state.waiting_for_table_metadata_lock_?.count", 1},
      {"mysql.processlist.callers.10_0_0_7.count", 2},  // the port is not part of the caller
      {"mysql.processlist.callers.10_0_0_7.time_us", 8e6},
      {"mysql.processlist.callers.db_host.count", 1},
      {"mysql.totals.processlist.callers.count", 5},
      {"mysql.processlist.users.app.count", 5},
      {"mysql.processlist.users.report_user.count", 1},
      {"mysql.processlist.users.system_user.count", 1},
      {"mysql.totals.processlist.users.count", 7},
      {"mysql.processlist.query." + q + ".count", 2},
      {"mysql.processlist.query." + q + ".time_us", 8e6},
      {"mysql.totals.processlist.query.count", 3},  // the two selects and the withheld set
      {"mysql.totals.processlist.suspectdigest.set_where.count", 1},
      {"mysql.totals.processlist.suspectdigest.count", 1},
  };
  for (const auto& [name, value] : want) {
    EXPECT_EQ(s.Get(name), (telemetry::Specimen{name, value, 'g'})) << name;
  }
  EXPECT_FALSE(s.Has("mysql.processlist.query." + hexOf("SELECT 1") + ".count"));  // cleaned up: no text
  EXPECT_EQ(s.Timestamp, kT);
  EXPECT_EQ(s.Host, 42u);

  // Idle seconds: the sleeping client has its time, a busy one 0; not a daemon or a NULL row.
  EXPECT_EQ(f.idle.Seconds(12), 100u);
  EXPECT_EQ(f.idle.Seconds(10), 0u);
  EXPECT_EQ(f.idle.Seconds(13), 7u);
  EXPECT_EQ(f.idle.Seconds(15), std::nullopt);
  // The next cycle rebuilds the idle times from its own rows. Connection 10 goes from busy to one
  // idle second, and 12 loses its entry instead of keeping its old 100.
  f.Rows({{"10", "app", "10.0.0.7:5000", "shop", "Sleep", "1", "", kNull}});
  f.Cycle();
  EXPECT_EQ(f.idle.Seconds(10), 1u);
  EXPECT_EQ(f.idle.Seconds(12), std::nullopt);  // gone
}

// A primary's replicas register and read its binary log; those connections are no client
// sessions, under the names of MySQL 5.7 and MariaDB and under those of MySQL 8.0.26 and later.
TEST(ProcessListTest, ReplicaConnectionsHaveNoIdleTime) {
  Fixture f;
  f.Plain();
  ASSERT_TRUE(f.pl.Setup());
  f.Rows({
      {"20", "repl", "10.0.0.9:4000", kNull, "Register Slave", "0", "starting", kNull},
      {"21", "repl", "10.0.0.9:4001", kNull, "Binlog Dump", "50", "Master has sent all binlog to slave", kNull},
      {"22", "repl", "10.0.0.9:4002", kNull, "Register Replica", "0", "starting", kNull},
      {"23", "repl", "10.0.0.9:4003", kNull, "Binlog Dump GTID", "50",
       "Source has sent all binlog to replica; waiting for more updates", kNull},
      {"24", "app", "10.0.0.7:5000", "shop", "Sleep", "9", "", kNull},
  });
  f.Cycle();
  // No value is expected, which differs from 0: a busy client has 0, while a replica must not look
  // like a client at all, even with 50 seconds on its row.
  for (uint64_t id : {20, 21, 22, 23}) EXPECT_EQ(f.idle.Seconds(id), std::nullopt) << id;
  EXPECT_EQ(f.idle.Seconds(24), 9u);
}

TEST(ProcessListTest, BadNumbersEndTheCycleAndReadErrorsPassThrough) {
  Fixture f;
  f.Plain();
  ASSERT_TRUE(f.pl.Setup());
  // An identifier that is not a number fails the whole cycle; the row is not skipped.
  f.Rows({{"x", "app", "h", "db", "Query", "1", "s", "SELECT 1"}});
  EXPECT_FALSE(f.pl.GenerateProcessListStats(kT, 0));
  f.db.list = base::Err(mysql::ServerError(2013, "HY000", "Lost connection"));
  auto r = f.pl.GenerateProcessListStats(kT, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 2013);
  // Checked after both failures, so neither of them left a partial sample behind.
  EXPECT_FALSE(f.samples.TryRecv());
}

TEST(ProcessListTest, ALongQueryIsReportedOncePerRun) {
  Fixture f({.longRunning = 60s});
  f.Plain();
  ASSERT_TRUE(f.pl.Setup());
  const std::string text = "SELECT SLEEP(100)";
  // Runs a cycle with the same connection and text, changing just the elapsed time, which is what
  // separates one run from the next.
  auto running = [&](const char* seconds) {
    f.Rows({{"7", "app", "h:1", "shop", "Query", seconds, "User sleep", text},
            {"8", "app", "h:1", "", "Query", "500", "User sleep", kNull}});  // no text: no event
    f.Cycle();
  };
  running("61");
  running("100");
  std::optional<api::Event> e = f.events.TryRecv();
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(f.events.TryRecv());  // once, not per cycle
  EXPECT_EQ(e->Type, "Long Running Query");
  EXPECT_EQ(e->Level, "info");
  // The event carries the time at which the run was first seen over the threshold, 61 and not the
  // later 100.
  EXPECT_EQ(e->Duration, 61);
  EXPECT_EQ(e->Digest, idOf(text));
  EXPECT_EQ(e->Metric, "host.queries.q." + hexOf(text) + ".time_us");
  EXPECT_EQ(e->Message, "Query " + hexOf(text) + " from user 'app' on database 'shop' has been running for 61 seconds.");
  EXPECT_EQ(e->UUID.size(), 32u);

  running("1");  // finished; a new statement
  EXPECT_FALSE(f.events.TryRecv());
  // The time fell from 100 to 1, so this is a new run although connection and text are unchanged.
  // It may be reported again once it passes 60 seconds.
  running("70");
  EXPECT_TRUE(f.events.TryRecv());
}

// The server gives whole seconds, so 0 is below half a second and 1 is above it. If the threshold
// were cut down to whole seconds it would be 0, and the query that has just started could be
// reported too.
TEST(ProcessListTest, AThresholdUnderOneSecondReportsQueriesOfASecondOrMore) {
  Fixture f({.longRunning = 500ms});
  f.Plain();
  ASSERT_TRUE(f.pl.Setup());
  f.Rows({{"7", "app", "h:1", "shop", "Query", "0", "Sending data", "SELECT v FROM shop.t"},
          {"9", "app", "h:1", "shop", "Query", "1", "User sleep", "SELECT SLEEP(4)"}});
  f.Cycle();
  std::optional<api::Event> e = f.events.TryRecv();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Digest, idOf("SELECT SLEEP(4)"));
  EXPECT_FALSE(f.events.TryRecv());
}

TEST(ProcessListTest, BlockersAndWaitersAreCountedPerQuery) {
  // Connection 1 holds the lock; 2 and 3 wait for it; 4 waits for 3 while 3 waits: a chain.
  Fixture f;
  // Each row holds the blocking transaction, the waiting transaction and the waiting thread.
  // Transaction 300 is known to be thread 3 from its own row, but 100 waits for nothing, so its
  // thread has to be looked up. The row with a NULL blocker adds nothing to the counts.
  f.Detectors(mysql::Rows{{"blocking", "trx", "thread"},
                          {{"100", "200", "2"}, {"100", "300", "3"}, {"300", "400", "4"}, {kNull, "1", "1"}}},
              mysql::Rows{});
  f.db.script.Answer("innodb_trx WHERE trx_id IN", mysql::Rows{{"trx_id", "thread"}, {{"100", "1"}}});
  ASSERT_TRUE(f.pl.Setup());
  const std::string holder = "UPDATE t SET a = 1 WHERE id = 1";
  const std::string waiter = "UPDATE t SET b = 2 WHERE id = 1";
  f.Rows({{"1", "app", "h:1", "db", "Query", "30", "updating", holder},
          {"2", "app", "h:1", "db", "Query", "20", "updating", waiter},
          {"3", "app", "h:1", "db", "Query", "20", "updating", waiter},
          {"4", "app", "h:1", "db", "Query", "10", "updating", waiter},
          {"5", "app", "h:1", "db", "Sleep", "10", "", kNull}});
  const telemetry::Sample s = f.Cycle();
  // Two rows name transaction 100 as the blocker, which gives 2 for the holder's query.
  EXPECT_EQ(s.Get("mysql.processlist.query." + hexOf(holder) + ".lock").Value, 2);
  EXPECT_EQ(s.Get("mysql.totals.processlist.query.lock").Value, 2);
  EXPECT_EQ(s.Get("mysql.processlist.query." + hexOf(waiter) + ".locked").Value, 2);  // 2 and 4; 3 is both
  EXPECT_EQ(s.Get("mysql.totals.processlist.query.locked").Value, 2);
  // Connection 3 blocks 4 but is itself waiting, so it counts neither as a blocker nor as locked.
  // This keeps the middle of a chain from being blamed for the lock.
  EXPECT_FALSE(s.Has("mysql.processlist.query." + hexOf(waiter) + ".lock"));
  // Only busy connections are asked about, and owners learnt once are not asked again.
  std::vector<std::string> statements = f.db.script.Statements();
  // Connection 5 sleeps and is therefore missing from the list of identifiers.
  const auto lockQuery = std::ranges::find_if(statements, [](const std::string& s) { return s.find("IN(1,2,3,4)") != std::string::npos; });
  EXPECT_NE(lockQuery, statements.end());
  f.Cycle();
  EXPECT_EQ(f.db.script.Count("innodb_trx WHERE trx_id IN"), 1);
}

TEST(ProcessListTest, WaitEventsAreSummedPerQueryAndType) {
  Fixture f;
  f.db.script.Answer("innodb_lock_waits", base::Err(mysql::ServerError(1109, "42S02", "Unknown table")));
  f.db.script.Answer("data_lock_waits", base::Err(mysql::ServerError(1109, "42S02", "Unknown table")));
  f.db.script.Answer("THREAD_ID IN (0)", mysql::Rows{});
  f.db.script.Answer("events_waits_current",
                     mysql::Rows{{"THREAD_ID", "EVENT_NAME", "TIMER_WAIT"},
                                 {{"31", "wait/io/table/sql/handler", "2000000"},
                                  {"31", "wait/io/table/sql/handler", "5000000000000"},  // capped at 1 s
                                  {"32", "wait/synch/mutex/innodb::trx", "1000000"},
                                  {"99", "wait/io/file", "1"},  // no such thread
                                  {"31", kNull, "1"}}});
  f.db.readKey = "performance_schema.threads WHERE";
  const std::string text = "SELECT * FROM t";
  // The last value is the thread id, 31 or 32, which differs from the connection id in the first.
  // Wait events name threads, so this value links an event to its query.
  f.db.list = mysql::Rows{{},
                          {{"1", "app", "h:1", "db", "Query", "3", "Sending data", text, "31"},
                           {"2", "app", "h:1", "db", "Query", "3", "Sending data", text, "32"}}};
  ASSERT_TRUE(f.pl.Setup());
  ASSERT_EQ(f.pl.method(), ProcessList::Method::kPerformanceSchema);
  testsupport::CapturedLog log;
  const telemetry::Sample s = f.Cycle();
  const std::string base = "host.queries.q." + hexOf(text) + ".waits.";
  // The name loses its leading `wait/`, and its separators become underscores, with `::` giving a
  // single one. That text is then hashed like a query to form the metric name.
  const std::string handler = fmt::format("{:016x}", digest::QueryId("io_table_sql_handler"));
  const std::string mutex = fmt::format("{:016x}", digest::QueryId("synch_mutex_innodb_trx"));
  EXPECT_EQ(s.Get(base + handler + ".count").Value, 2);
  // The first wait is 2,000,000 ps, or 2 µs. The second, 5 s long, counts as 1 s, so the sum is
  // 1,000,002 µs.
  EXPECT_EQ(s.Get(base + handler + ".time_us").Value, (2000000 + 1e12) / 1e6);
  EXPECT_EQ(s.Get(base + mutex + ".count").Value, 1);
  EXPECT_TRUE(logged(log, "Could not find queryID for thread id 99"));
  EXPECT_TRUE(logged(log, "Wait Stats query scan failed"));
  EXPECT_GE(f.db.script.Count("THREAD_ID IN (31,32)"), 1);
  // Off-host, the performance schema's rows tell other readers whose thread it is.
  EXPECT_EQ(f.origins.Get("31"), (util::ThreadOrigin{"app", "h:1"}));
}

// On the server's host: connection records go to the companion agent.
struct OnHost : Fixture {
  // Runs Setup against the plain server, so it suits tests that read the information schema; the
  // others build a Fixture and script it first. EXPECT is used because ASSERT cannot return from a
  // constructor.
  OnHost() : Fixture({}, true) {
    Plain();
    EXPECT_TRUE(pl.Setup());
  }
};

TEST(ConninfoTest, RecordsGoOutLongestFirstWithinTheBudget) {
  OnHost f;
  std::vector<mysql::Row> rows;
  // Connection i has been running for i seconds, so the order by time is also the order by
  // identifier, and the expected records can be worked out from the count.
  for (int i = 1; i <= 70; ++i) {
    rows.push_back({std::to_string(i), "app", fmt::format("10.0.0.{}:{}", i, 4000 + i), kNull, "Query",
                    std::to_string(i), "executing", "SELECT 1"});
  }
  f.Rows(rows);
  f.Cycle(kT, 0);
  EXPECT_TRUE(f.Sent().empty());  // no budget: nothing

  f.Cycle(kT + 1, 66);
  std::vector<common::Conninfo> sent = f.Sent();
  ASSERT_EQ(sent.size(), 66u);
  // The NULL database is sent as a fixed word, and the client keeps its port, unlike the caller in
  // the statistics.
  EXPECT_EQ(sent[0], (common::Conninfo{"70", "10.0.0.70:4070", "app", "null_database", idOf("SELECT 1"), 70}));
  // Counting down from 70, the 66th record is 70 - 65 = 5, which leaves 4 to 1 for the next cycle.
  EXPECT_EQ(sent[65].connectionId, "5");  // the four shortest wait

  f.Cycle(kT + 2, 66);  // sent within 15 s: only the four never sent
  sent = f.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].connectionId, "4");

  // By now 5 to 70 were sent 19 s ago and 1 to 4 were sent 18 s ago, so 70 connections compete for
  // 66 places and the longest running go first again.
  f.Cycle(kT + 20, 66);  // later: the long ones again, as space allows
  sent = f.Sent();
  EXPECT_EQ(sent.size(), 66u);
  EXPECT_EQ(sent[0].connectionId, "70");
}

TEST(ConninfoTest, HostsAreResolvedAndLocalClientsNeverSent) {
  OnHost f;
  // One row for each kind of host: resolvable name, local socket, pending name, failing name,
  // bracketed IPv6 address, and a host with nothing after its colon. The IPv6 client is asleep and
  // has no query, but is still sent.
  f.Rows({{"1", "app", "app.example:3000", "db", "Query", "1", "x", "SELECT 1"},
          {"2", "app", "localhost", "db", "Query", "1", "x", "SELECT 1"},
          {"3", "app", "slow.example:3000", "db", "Query", "1", "x", "SELECT 1"},
          {"4", "app", "gone.example:3000", "db", "Query", "1", "x", "SELECT 1"},
          {"5", "app", "[fe80::1]:4000", "db", "Sleep", "1", "", kNull},
          {"6", "app", "weird:", "db", "Query", "1", "x", "SELECT 1"}});
  testsupport::CapturedLog log;
  f.Cycle(kT, 66);
  std::vector<common::Conninfo> sent = f.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].client, "10.1.2.3:3000");
  EXPECT_EQ(sent[1].client, "[fe80::1]:4000");
  // Five are counted for six rows: 2 sent, 1 unix, 1 resolving and 1 unresolved. The resolved one
  // is among the two sent, and the row with the malformed host is in none of the counts.
  EXPECT_TRUE(logged(log, 
      "MetricAgentConninfo: 5 total, 2 sent, 0 completed, 1 unix, 1 resolved, 1 resolving, 1 unresolved, 0 discarded. "
      "Error: <nil>"));

  f.lookups = 0;
  f.Cycle(kT + 1, 66);  // the local and the unresolvable client are not looked at again
  EXPECT_EQ(f.lookups, 1);  // the pending one
  EXPECT_TRUE(f.Sent().empty());
}

TEST(ConninfoTest, PerformanceSchemaClientsAreFoundByTheirSockets) {
  Fixture f({}, true);
  f.Plain();
  // Takes precedence over the empty answer that Plain scripted for this table, which would
  // otherwise make Setup choose the information schema.
  f.db.readKey = "performance_schema.threads WHERE";
  f.db.list = mysql::Rows{{},
                          {{"1", "app", "ignored", "db", "Query", "4", "x", "SELECT 1", "31"},
                           {"2", "app", "localhost", "db", "Query", "3", "x", "SELECT 1", "32"},
                           {"3", "app", "gone", "db", "Query", "2", "x", "SELECT 1", "33"},
                           {"4", "app", "bad", "db", "Query", "1", "x", "SELECT 1", "34"}}};
  f.db.script.Answer("socket_instances LIMIT 1", mysql::Rows{{}, {{"1", "", "0"}}});
  // Thread 33 has no socket row and thread 34 has a port above 65535. These are the two discarded
  // records in the log line, and neither falls back to the host column of its process-list row.
  f.db.script.Answer("socket_instances WHERE THREAD_ID IN (31,32,33,34)",
                     mysql::Rows{{}, {{"31", "::ffff:10.0.0.9", "5555"}, {"32", "", "0"}, {"34", "10.0.0.1", "70000"}}});
  ASSERT_TRUE(f.pl.Setup());
  ASSERT_EQ(f.pl.method(), ProcessList::Method::kPerformanceSchema);
  testsupport::CapturedLog log;
  f.Cycle(kT, 66);
  std::vector<common::Conninfo> sent = f.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].client, "10.0.0.9:5555");  // mapped: as IPv4
  EXPECT_TRUE(logged(log, "Invalid thrId(true,34.000000), ip(true,10.0.0.1) or port(false,70000)"));
  EXPECT_TRUE(logged(log,
                     "MetricAgentConninfo: 4 total, 1 sent, 2 completed, 1 unix, 0 resolved, 0 resolving, 0 "
                     "unresolved, 2 discarded. Error: <nil>"));
}

TEST(ConninfoTest, AFullCompanionQueueEndsTheDelivery) {
  Fixture f({}, true);
  f.Plain();
  ASSERT_TRUE(f.pl.Setup());
  // Sends until the queue refuses, so the test does not depend on its capacity.
  while (f.serverInfo.TrySend(common::MetricAgentData{})) {
  }
  f.Rows({{"1", "app", "10.0.0.1:1", "db", "Query", "1", "x", "SELECT 1"}});
  // Called directly because Cycle expects success, while here the result itself is under test.
  auto r = f.pl.GenerateProcessListStats(kT, 66);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "metricData channel full");
  EXPECT_TRUE(f.pl.ChannelFull());
  EXPECT_TRUE(f.samples.TryRecv().has_value());  // the statistics went out all the same
}

TEST(ConninfoTest, NothingIsSentInTheFirstMinute) {
  // Setup is not called here: the test starts the collector's own loop and leaves the whole run to
  // it.
  Fixture f({}, true);
  f.Plain();
  f.Rows({{"1", "app", "10.0.0.1:1", "db", "Query", "1", "x", "SELECT 1"}});
  task::Notice stop;
  task::Task run = task::Go("getProcessList", [&] { GetProcessList(f.pl, stop); });
  // cycle moves the clock until the collector has run one cycle, and gives its tick.
  auto cycle = [&]() -> ts::Ts {
    for (;;) {
      // Waiting for the sleeper first means the cycle is over, so its sample and its records are
      // already queued and Sent cannot race with the collector. The 0 returned on failure ends the
      // loop below.
      if (!f.clock.WaitForSleepers(1)) return 0;  // parked: a cycle that was due has ended
      if (auto s = f.samples.TryRecv()) return s->Timestamp;
      // Steps of a tenth of a second stay well under the one-second interval, so no tick is jumped
      // over.
      f.clock.Advance(100ms);
    }
  };
  ts::Ts t = cycle();
  int cycles = 1;
  // The first tick is kT, so kT + 60 is the 61st cycle and ends the loop. The checks here and
  // below use EXPECT, since an ASSERT would return before the task is stopped and joined.
  for (; t != 0 && t < kT + 60; t = cycle(), ++cycles) EXPECT_TRUE(f.Sent().empty()) << t;
  EXPECT_EQ(cycles, 61);  // one a second; the first cycle after the quiet minute sends nothing either
  EXPECT_EQ(cycle(), kT + 61);
  EXPECT_EQ(f.Sent().size(), 1u);
  // Closing comes before joining, as the loop runs until it is told to stop. Both have to happen
  // before the fixture goes away, because the task uses it by reference.
  stop.Close();
  run.Join();
  EXPECT_EQ(f.state->Get(), "OK");
}

}  // namespace
}  // namespace mysqlagent::collectors
