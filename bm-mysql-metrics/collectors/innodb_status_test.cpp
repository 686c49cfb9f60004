// The InnoDB engine-status collector over a scripted server: when it reads, what it sends, and
// how it stops.
#include "bm-mysql-metrics/collectors/innodb_status.h"

#include <deque>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bm-mysql-metrics/collectors/owned_context.h"
#include "platform/mysql/error.h"
#include "tests/support/captured_log.h"
#include "zarn-agents/metricagent/db_status.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"
#include "zarn-core/ts/ts.h"

namespace mysqlagent::collectors {
namespace {

// A file that cannot be opened gives an empty string rather than a failure here, so a wrong name
// shows up only later, as a reading the collector rejects or a missing substring. Binary mode
// keeps the captured line endings as they are.
std::string fixture(std::string_view name) {
  std::ifstream in(fmt::format("{}/mariadb-10.11/engine-status-{}.txt", BM_SERVERS_CORPUS, name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One row of three columns, the shape in which the server answers this statement. The engine text
// is in the last one.
mysql::Rows statusRows(std::string text) {
  return mysql::Rows{.columns = {"Type", "Name", "Status"}, .rows = {{"InnoDB", "", std::move(text)}}};
}

// StatusServer answers SHOW ENGINE INNODB STATUS with its script in turn (the last one again
// when the script runs out), taking `runtime` of the fake clock for each.
class StatusServer final : public mysql::Querier {
 public:
  // The script must be filled before the run, since front() on an empty deque is undefined. The
  // clock moves before the answer is returned, so a caller that reads it on both sides of the call
  // sees exactly `runtime` pass.
  base::Result<mysql::Rows> Query(std::string_view sql) override {
    statements.emplace_back(sql);
    clock.Advance(runtime);
    // Taken as a copy because pop_front destroys the element. The last answer is never popped, so
    // a script of one serves any number of readings.
    base::Result<mysql::Rows> answer = script.front();
    if (script.size() > 1) script.pop_front();
    return answer;
  }
  // The collector is expected to go through Query alone; a call to either of these gets an error
  // and leaves nothing in `statements`.
  base::Result<mysql::Row> QueryRow(std::string_view) override { return base::Err("unscripted"); }
  base::Result<uint64_t> Exec(std::string_view) override { return base::Err("unscripted"); }

  std::deque<base::Result<mysql::Rows>> script;
  std::vector<std::string> statements;
  task::FakeClock clock;
  task::Duration runtime{};
};

// A multiple of ten, so kStart is itself the start of a 10 s interval and offsets from it are easy
// to read in the tests.
constexpr ts::Ts kStart = 1'700'000'000;

// StatusRun is one collector over the scripted server.
struct StatusRun {
  StatusRun() {
    alive.Set();
    owned.highAlert = true;  // every tick 5 s after the last reading reads
  }

  // Collect runs the collector over ticks kStart .. kStart + seconds - 1, then their end.
  void Collect(int seconds) {
    // Nothing receives while the loop fills the channel, so its capacity has to equal the number
    // of ticks. Closing it afterwards lets the collector drain the queued ticks and then return,
    // all on the test's own thread. Tick times are independent of server.clock, which moves only
    // when a query runs.
    task::Chan<task::TimePoint> ticks(seconds);
    for (int i = 0; i < seconds; ++i) ticks.TrySend(task::TimePoint(std::chrono::seconds(kStart + i)));
    ticks.Close();
    GetInnodbStatus({.ctx = owned.On(server),
                     .ticks = ticks,
                     .checkin = *state,
                     .alive = alive,
                     .idle = idle,
                     .deadlocks = *deadlocks,
                     .queueDigest = [this](uint64_t id, std::string_view d) { digests.emplace_back(id, d); },
                     .interval = interval,
                     .fkEventsOff = fkEventsOff,
                     .clock = server.clock});
  }

  // Empties the channel, so a second call returns only what was sent since the first. Keep the
  // result if it is needed twice.
  std::vector<telemetry::Sample> Samples() {
    std::vector<telemetry::Sample> all;
    while (auto s = owned.samples.TryRecv()) all.push_back(std::move(*s));
    return all;
  }
  std::vector<api::Event> Events() {
    std::vector<api::Event> all;
    while (auto e = owned.events.TryRecv()) all.push_back(std::move(*e));
    return all;
  }

  StatusServer server;
  int interval = 60;
  bool fkEventsOff = false;
  OwnedContext owned{{.prefix = "/*p*/ ", .samples = 1000}};
  metricagent::Checkpoint alive;
  IdleConnections idle;
  std::shared_ptr<DeadlockMemory> deadlocks = std::make_shared<DeadlockMemory>();  // runs may share one
  // The callback receives a string_view, so the text is copied into a string that outlives the
  // call.
  std::vector<std::pair<uint64_t, std::string>> digests;
  // Must stay declared above `state`, whose initializer calls it: members are initialized in
  // declaration order.
  checkin::Registry registry;
  std::shared_ptr<checkin::State> state = registry.StartWithTimeout("getInnodbStatus", {});
};

// An absent gauge gives nullopt, which differs from a gauge of 0 and fails a comparison with any
// number.
std::optional<double> value(const telemetry::Sample& s, std::string_view name) {
  if (!s.Has(name)) return std::nullopt;
  return s.Get(name).Value;
}

std::string text(const testsupport::CapturedLog& log) {
  std::string all;
  for (const std::string& line : log.Lines()) all += line + "\n";
  return all;
}

TEST(InnodbStatusTest, NewDeadlocksAndForeignKeyErrorsBecomeEvents) {
  // Expected ids go through the digest functions instead of being written as constants, so they
  // follow any change in how statements are normalized.
  const uint64_t update =
      digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), "UPDATE cap.t SET v=v+1 WHERE id=1").digest);
  const uint64_t insert =
      digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), "INSERT INTO cap.child VALUES (1, 42)").digest);
  const auto deadlocks = std::make_shared<DeadlockMemory>();
  // The order matters: the run with events on must come first to fill the shared memory. The other
  // way round, the second run would find the deadlock already known and send one event, not two.
  for (const bool fkEventsOff : {false, true}) {
    SCOPED_TRACE(fkEventsOff);
    StatusRun run;
    run.fkEventsOff = fkEventsOff;
    run.deadlocks = deadlocks;  // as across restarts of the task
    // At start the text has no deadlock; then one appears with a foreign-key error; then the
    // same deadlock again without the foreign-key error.
    run.server.script = {statusRows(fixture("idle")), statusRows(fixture("foreign-key")),
                         statusRows(fixture("deadlock"))};
    run.Collect(12);  // readings at 0, 5 and 10

    EXPECT_EQ(run.server.statements, std::vector<std::string>(3, "/*p*/ SHOW ENGINE INNODB STATUS"));
    const std::vector<telemetry::Sample> samples = run.Samples();
    ASSERT_EQ(samples.size(), 12u) << "one every second";
    EXPECT_EQ(samples[1].Timestamp, kStart + 1);
    // Tick 4 still carries the idle text's value from the reading at 0; tick 5 is the first to
    // show the second text's.
    EXPECT_EQ(value(samples[4], "mysql.innodb.log_sequence"), 52274) << "repeated between readings";
    EXPECT_EQ(value(samples[5], "mysql.innodb.log_sequence"), 26481101);
    EXPECT_EQ(run.state->Get(), "OK");

    // The deadlock is remembered across the runs: only the first run reports it.
    std::vector<api::Event> events = run.Events();
    if (!fkEventsOff) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].Type, "MySQL deadlock");
      EXPECT_EQ(events[0].Message,
                fmt::format("Query {0:016x} was killed due to a deadlock with query {0:016x}", update));
      EXPECT_EQ(events[0].Digest, update);
      // The start is the tick of the reading that found the deadlock.
      EXPECT_EQ(events[0].Start, kStart + 5);
      const api::Event& fk = events[1];
      EXPECT_EQ(fk.Type, "MySQL new Foreign Key error");
      EXPECT_EQ(fk.Level, "warn");
      EXPECT_EQ(fk.Host, 42u);
      EXPECT_EQ(fk.Message, fmt::format("Query [{0:016x}](bm.query.id={0:016x}) triggered a Foreign Key error: "
                                        "Foreign key constraint fails for table `cap`.`child`",
                                        insert));
      EXPECT_EQ(fk.Digest, insert);
      EXPECT_EQ(fk.Metric, fmt::format("host.queries.q.{:016x}.time_us", insert));
      EXPECT_THAT(fk.Meta, testing::StartsWith(R"({"foreignKeyError":")"));
      // In the raw string \n is a backslash and an n, as JSON escapes a line break inside the
      // metadata.
      EXPECT_THAT(fk.Meta, testing::HasSubstr(R"(\nINSERT INTO cap.child VALUES (1, 42)\n)"));
    } else {
      EXPECT_TRUE(events.empty()) << "no foreign-key event; the deadlock was seen by the first run";
    }
    std::vector<uint64_t> queued;
    for (const auto& [id, d] : run.digests) queued.push_back(id);
    // Both sides of the deadlock are queued even though they share one id, then the failed insert.
    // The third reading shows the same deadlock and adds nothing.
    EXPECT_EQ(queued, fkEventsOff ? std::vector<uint64_t>{} : std::vector<uint64_t>({update, update, insert}));
  }
}

TEST(InnodbStatusTest, ReadsOnTheHostsSecondOfEachInterval) {
  StatusRun run;
  // Without high alert the configured interval sets the pace in place of the 5 s one.
  run.owned.highAlert = false;
  run.interval = 10;
  run.server.script = {statusRows(fixture("idle"))};
  run.Collect(30);
  // Holds for any offset within the interval: an offset of 7 reads at 7, 17 and 27, all inside the
  // 30 ticks.
  ASSERT_EQ(run.server.statements.size(), 3u);
  const std::vector<telemetry::Sample> samples = run.Samples();
  ASSERT_EQ(samples.size(), 30u);
  // Recomputes the host's offset from the same inputs, with 42 as the host id, so the test does
  // not depend on which second that is.
  const ts::Ts firstReading = ts::RandomlyWithinNext(kStart - kStart % 10, 10, 42);
  for (const telemetry::Sample& s : samples) {
    SCOPED_TRACE(s.Timestamp);
    EXPECT_EQ(s.Points.empty(), s.Timestamp < firstReading) << "nothing to repeat before the first reading";
  }
}

// A reading whose log section is laid out in a way the parser does not know still sends the
// other sections' gauges and counts as a good reading.
TEST(InnodbStatusTest, ASectionOfAnotherLayoutCostsItsGaugesOnly) {
  std::string text = fixture("idle");
  const size_t log = text.find("Log sequence number");
  // Needed before the insert: npos plus the label's 19 characters wraps round to 18, and the text
  // would be altered silently in the wrong place.
  ASSERT_NE(log, std::string::npos);
  text.insert(log + std::string_view("Log sequence number").size(), " x");
  StatusRun run;
  run.server.script = {statusRows(text)};
  run.Collect(1);
  const std::vector<telemetry::Sample> samples = run.Samples();
  ASSERT_EQ(samples.size(), 1u);
  // Tests that the gauge is present, not that it is nonzero; an optional holding 0 is still true.
  EXPECT_TRUE(value(samples[0], "mysql.innodb.pending_reads"));
  EXPECT_FALSE(value(samples[0], "mysql.innodb.log_sequence"));
  EXPECT_EQ(run.state->Get(), "OK");
}

TEST(InnodbStatusTest, PausesForTenIntervalsWhenSlowOnAverage) {
  testsupport::CapturedLog log;
  StatusRun run;
  run.interval = 10;
  // Each query takes one second of the fake clock, so the average is exactly the 1.00s in the log
  // line and no real time passes.
  run.server.runtime = std::chrono::seconds(1);
  run.server.script = {statusRows(fixture("idle"))};
  run.Collect(201);
  // Eleven readings warm the average up, at 0 .. 50; at 55 it pauses until 155; the readings go
  // on at 160 .. 200.
  EXPECT_EQ(run.server.statements.size(), 11u + 9u);
  // Ticks during the pause still send samples. Only the one at 55 sends none, which leaves 200 of
  // 201.
  EXPECT_EQ(run.Samples().size(), 200u) << "every tick but the pausing one";
  EXPECT_THAT(text(log), testing::HasSubstr("temporarily disabling SHOW ENGINE INNODB STATUS: runtime = 1.00s"));
}

TEST(InnodbStatusTest, ReadingErrors) {
  struct Case {
    std::string_view name;
    base::Result<mysql::Rows> answer;
    size_t statements;  // over readings at 0 and 5: 1 when the task ends at the first
    std::string_view state;
    std::string_view log;
  };
  // The first four answers end the task with Warn after one statement. The last three leave Error
  // and are tried again at the next reading.
  const Case cases[] = {
      {"no PROCESS privilege", base::Err(mysql::ServerError(1227, "42000", "Access denied")), 1, "Warn",
       "SHOW ENGINE INNODB STATUS disabled due to lack of PROCESS privilege"},
      {"unsupported", base::Err(mysql::ServerError(1235, "42000", "not supported")), 1, "Warn",
       "SHOW ENGINE INNODB STATUS unsupported"},
      {"two columns", mysql::Rows{.columns = {"a", "b"}, .rows = {{"x", "y"}}}, 1, "Warn",
       "SHOW ENGINE INNODB STATUS returns 2 columns"},
      {"no rows at first", mysql::Rows{.columns = {"Status"}}, 1, "Warn",
       "SHOW ENGINE INNODB STATUS unsupported (no rows)"},
      {"lost connection", base::Err(mysql::ServerError(2013, "HY000", "Lost connection")), 2, "Error",
       "getInnodbStatus: Error 2013 (HY000): Lost connection"},
      {"empty text", statusRows(""), 2, "Error", "getInnodbStatus: EOF"},
      {"unparsable text", statusRows(fixture("idle").substr(0, 900)), 2, "Error",
       "could not parse SHOW ENGINE INNODB STATUS: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturedLog log;
    StatusRun run;
    run.server.script = {c.answer};
    // Six ticks, 0 to 5, are just enough for a second reading at 5 if the task is still running.
    run.Collect(6);
    EXPECT_EQ(run.server.statements.size(), c.statements);
    EXPECT_EQ(run.state->Get(), c.state);
    EXPECT_THAT(text(log), testing::HasSubstr(c.log));
    if (c.statements == 2) {
      // Ticks 0 and 5 fail and send nothing; ticks 1 to 4 fall between readings and still send one
      // sample each.
      EXPECT_EQ(run.Samples().size(), 4u) << "nothing read: nothing sent on the reading ticks";
    }
  }
}

TEST(InnodbStatusTest, MissingPrivilegeIsReportedOnceAndNotAskedAgain) {
  StatusRun run;
  run.server.script = {base::Err(mysql::ServerError(1227, "42000", "Access denied"))};
  run.Collect(6);
  const std::vector<api::Event> events = run.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "MySQL User Lacks Privileges");
  EXPECT_EQ(run.state->Get(), "Warn");
  EXPECT_FALSE(run.owned.privileges.HasPrivilege(kProcessPrivilegeKey));

  StatusRun again;
  again.server.script = {statusRows(fixture("idle"))};
  // Marks the privilege as missing before the run. The event goes to this separate channel, whose
  // one slot holds it without a receiver.
  task::Chan<api::Event> reported(1);
  (void)again.owned.privileges.NeedsPrivilege(kProcessPrivilegeKey, "m", &reported, 42);
  again.Collect(6);
  // The script holds a good answer, so an empty list shows that the known lack of privilege stops
  // the collector before it asks the server.
  EXPECT_TRUE(again.server.statements.empty());
}

}  // namespace
}  // namespace mysqlagent::collectors
