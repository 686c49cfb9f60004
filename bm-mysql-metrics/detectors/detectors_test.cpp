/*
 * Drives each change detector directly with hand-made changes and checks the events it appends. A
 * detector is a callable that takes the current second, a map from variable name to its change,
 * and a vector it adds events to; the extra pointer argument is null here. Sources that detectors
 * consult, such as the replica status or max_connections, are played by FakeSource, which also
 * counts forced refreshes. The last two cases run the whole set made by StatusDetectors, first by
 * hand and then inside the real status collector, where copies of one set have to carry state from
 * one run to the next.
 */
#include "bm-mysql-metrics/detectors/detectors.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bm-mysql-metrics/collectors/owned_context.h"
#include "bm-mysql-metrics/collectors/sources.h"
#include "bm-mysql-metrics/collectors/status_task.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_querier.h"

namespace mysqlagent::detectors {
namespace {

using collectors::UpdateResult;
using collectors::VariableChange;
using collectors::Vars;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint64_t kHost = 42;

// FakeSource serves fixed values; a forced Update replaces them with `fresh` when set.
class FakeSource final : public VariableChecker {
 public:
  explicit FakeSource(Vars vars = {}) : vars(std::move(vars)) {}

  std::optional<std::string> GetVariable(std::string_view name) override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  // An empty list of names asks for everything. When names are given, one that is not in vars
  // still gets an entry, with the value "", so callers cannot tell unset from empty here, whereas
  // GetVariable returns nullopt for it.
  Vars GetVariables(const std::vector<std::string>& names) override {
    if (names.empty()) return vars;
    Vars out;
    for (const auto& name : names) out[name] = GetVariable(name).value_or("");
    return out;
  }
  // An unforced call changes nothing and is not counted. The result is empty even when the values
  // were replaced, so a detector sees the new values only if it reads the source again after the
  // call. The content of fresh is copied, not moved, so a second forced call gives the same
  // values.
  base::Result<UpdateResult> Update(ts::Ts, telemetry::Sample*, bool force) override {
    if (force) {
      ++forcedUpdates;
      if (fresh) vars = *fresh;
    }
    return UpdateResult{};
  }

  Vars vars;
  // When unset, a forced Update is still counted but leaves vars as they were.
  std::optional<Vars> fresh;
  int forcedUpdates = 0;
};

// Change is one changed value between readings at prevTs and curTs.
VariableChange Change(std::string previous, std::string current, ts::Ts prevTs = 1000, ts::Ts curTs = 1001) {
  // The default timestamps put the readings one second apart, which the thresholds in the uptime
  // cases count on. A prevTs of 0 stands for having no earlier reading.
  return VariableChange{std::move(previous), std::move(current), prevTs, curTs};
}

// Keeps the order of the events, so a caller can check which detector reported first.
std::vector<std::string> Types(const std::vector<api::Event>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.Type);
  return types;
}

// The change from 151 to 200 is the first call that secondBody ever gets. A detector that kept a
// private flag to swallow its first call would lose this change after every restart of the task,
// so silence on a first reading must not depend on such a flag in the copy.
TEST(ConfigurationChangeDetectorTest, ACopyMadeForARestartedTaskReportsTheNextChange) {
  const ConfigurationChangeDetector made(kHost);
  ConfigurationChangeDetector firstBody = made;
  std::vector<api::Event> events;
  // An empty previous value at time 0 is a first reading. Both calls append to the same vector, so
  // the single event expected below also shows that this call stayed silent.
  firstBody(100, {{"max_connections", Change("", "151", 0, 100)}}, nullptr, events);

  // The body faulted; the next one starts from another copy of the detector made at start-up.
  ConfigurationChangeDetector secondBody = made;
  secondBody(115, {{"max_connections", Change("151", "200", 100, 115)}}, nullptr, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "MySQL Configuration Change: max_connections changed from '151' to '200'");
}

TEST(ConfigurationChangeDetectorTest, FirstReadingIsQuietThenOneEventPerChange) {
  ConfigurationChangeDetector detect(kHost);
  std::vector<api::Event> events;
  detect(100, {{"max_connections", Change("", "151", 0, 100)}, {"sql_mode", Change("", "ANSI", 0, 100)}}, nullptr,
         events);
  EXPECT_THAT(events, IsEmpty());

  detect(115, {{"max_connections", Change("151", "200", 100, 115)}}, nullptr, events);
  ASSERT_EQ(events.size(), 1u);
  const api::Event& e = events[0];
  EXPECT_EQ(e.Type, "Database Configuration Change");
  EXPECT_EQ(e.Level, "info");
  EXPECT_EQ(e.Message, "MySQL Configuration Change: max_connections changed from '151' to '200'");
  EXPECT_EQ(e.Start, 115u);
  EXPECT_EQ(e.Host, kHost);
  EXPECT_EQ(e.UUID.size(), 32u);
  EXPECT_EQ(e.Metric, "");

  // Detectors append and leave earlier events in place, so the vector is emptied before the next
  // count.
  events.clear();
  // The changes are listed with wait_timeout first, but the events are expected in name order,
  // sql_mode before wait_timeout. A value that becomes empty after an earlier reading is still a
  // change and is shown as ''.
  detect(130, {{"wait_timeout", Change("28800", "600")}, {"sql_mode", Change("ANSI", "")}}, nullptr, events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Message, "MySQL Configuration Change: sql_mode changed from 'ANSI' to ''");
  EXPECT_EQ(events[1].Message, "MySQL Configuration Change: wait_timeout changed from '28800' to '600'");
  // Two changes found in one call are separate events, so each needs its own identifier.
  EXPECT_NE(events[0].UUID, events[1].UUID);
}

// A jump counts once it reaches the gap between the readings plus a minimum. With the default gap
// of 1 second, a fall needs 60 + 1 = 61 (600 to 539 fires, 600 to 540 does not) and a rise needs
// 300 + 1 = 301 (1000 to 1301 fires, 1000 to 1300 does not). A rise is a failover. A fall is a
// restart when the new uptime is short, such as 10 or 539, and a failover when it is long, such as
// 50000.
TEST(RestartDetectorTest, UptimeJumps) {
  struct Case {
    const char* name;
    VariableChange uptime;
    // Seconds beyond the gap that a fall must reach; 0 turns the detection of falls off.
    unsigned minDecrease;
    // Seconds beyond the gap that a rise must reach. With 0 there are no failover events, and a
    // fall to a long uptime is then reported as a restart.
    unsigned minIncrease;
    std::string type;  // empty: no event
    std::string message;
  };
  // Some cases guard the arithmetic. With a gap of 60 seconds a rise needs 360, so 300 is
  // absorbed. Readings out of order or without an earlier timestamp have no usable gap and give
  // nothing. The difference between the two extreme values does not fit a signed 64-bit integer,
  // yet it must still come out as a rise.
  const std::vector<Case> cases = {
      {"fell below the readings' gap plus 600", Change("86400", "10"), 60, 300, "Database Server Restart",
       "MySQL server restarted: uptime decreased from 86400 to 10"},
      {"fell to a long uptime: another server", Change("86400", "50000"), 60, 300, "Database Server Failover",
       "MySQL server failover: uptime decreased from 86400 to 50000"},
      {"fell to a long uptime, failover detection off", Change("86400", "50000"), 60, 0, "Database Server Restart",
       "MySQL server restarted: uptime decreased from 86400 to 50000"},
      {"rose far beyond the gap", Change("1000", "2000"), 60, 300, "Database Server Failover",
       "MySQL server failover: uptime increased from 1000 to 2000"},
      {"rose by exactly gap plus the minimum", Change("1000", "1301"), 60, 300, "Database Server Failover",
       "MySQL server failover: uptime increased from 1000 to 1301"},
      {"rose by one second less", Change("1000", "1300"), 60, 300, "", ""},
      {"fell by exactly gap plus the minimum", Change("600", "539"), 60, 300, "Database Server Restart",
       "MySQL server restarted: uptime decreased from 600 to 539"},
      {"fell by one second less", Change("600", "540"), 60, 300, "", ""},
      {"both detections off", Change("86400", "10"), 0, 0, "", ""},
      {"gap of a minute absorbs the rise", Change("1000", "1300", 1000, 1060), 60, 300, "", ""},
      {"not a number", Change("86400", "ten"), 60, 300, "", ""},
      {"empty value", Change("", "10"), 60, 300, "", ""},
      {"no earlier reading", Change("86400", "10", 0, 1001), 60, 300, "", ""},
      {"readings out of order", Change("86400", "10", 1001, 1000), 60, 300, "", ""},
      {"extreme values do not overflow", Change("-9223372036854775808", "9223372036854775807"), 60, 300,
       "Database Server Failover",
       "MySQL server failover: uptime increased from -9223372036854775808 to 9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ended = 0;
    // A new detector for each case keeps the cases independent. The callback is expected once for
    // every reported jump, failovers as well as restarts, and not at all when there is no event.
    RestartDetector detect(kHost, c.minDecrease, c.minIncrease, [&] { ++ended; });
    std::vector<api::Event> events;
    detect(1001, {{"Uptime", c.uptime}}, nullptr, events);
    if (c.type.empty()) {
      EXPECT_THAT(events, IsEmpty());
      EXPECT_EQ(ended, 0);
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, c.type);
    EXPECT_EQ(events[0].Message, c.message);
    EXPECT_EQ(events[0].Metric, "mysql.status.uptime");
    EXPECT_EQ(events[0].Level, "warn");
    EXPECT_EQ(ended, 1);
  }
}

TEST(RestartDetectorTest, LogsTheJumpAndIgnoresOtherChanges) {
  testsupport::CapturedLog log;
  int ended = 0;
  RestartDetector detect(kHost, 60, 300, [&] { ++ended; });
  std::vector<api::Event> events;
  // Questions falls just as Uptime would, but only Uptime is judged. The log is compared as a
  // whole further down, so this call must not write a line either.
  detect(1002, {{"Questions", Change("5", "1")}}, nullptr, events);
  EXPECT_THAT(events, IsEmpty());
  // The call's second, 1002, differs from the reading's own timestamp, 1001, so the log line shows
  // that each is printed in its own place.
  detect(1002, {{"Uptime", Change("86400", "10", 1000, 1001)}}, nullptr, events);
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] MySQL server restarted: uptime decreased from 86400 to 10 with "
                                       "deltaNows=1 for now=1002 and ts(uptime)=1001"));
  EXPECT_EQ(ended, 1);
}

// Whether a command caused the transition is decided by the Com_ counters that changed in the same
// map. Servers name these counters differently, hence one case per spelling, all giving the same
// message. The counter must fit the direction: a start seen together with a changed Com_slave_stop
// is still reported as having happened without START SLAVE. Only ON to OFF and OFF to ON give
// events; a first reading or a partial state does not.
TEST(ReplicationStoppedDetectorTest, SlaveRunningTransitions) {
  struct Case {
    const char* name;
    ChangeMap changes;
    std::string type;  // empty: no event
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stopped by STOP SLAVE",
       {{"Slave_running", Change("ON", "OFF")}, {"Com_slave_stop", Change("3", "4")}},
       "MySQL Replication Stopped",
       "MySQL slave has stopped because STOP SLAVE was executed"},
      {"stopped by MariaDB's STOP SLAVE",
       {{"Slave_running", Change("ON", "OFF")}, {"Com_stop_slave", Change("3", "4")}},
       "MySQL Replication Stopped",
       "MySQL slave has stopped because STOP SLAVE was executed"},
      {"stopped by MariaDB's STOP ALL SLAVES",
       {{"Slave_running", Change("ON", "OFF")}, {"Com_stop_all_slaves", Change("0", "1")}},
       "MySQL Replication Stopped",
       "MySQL slave has stopped because STOP SLAVE was executed"},
      {"stopped by MySQL 8's STOP REPLICA",
       {{"Slave_running", Change("ON", "OFF")}, {"Com_replica_stop", Change("3", "4")}},
       "MySQL Replication Stopped",
       "MySQL slave has stopped because STOP SLAVE was executed"},
      {"stopped on its own",
       {{"Slave_running", Change("ON", "OFF")}},
       "MySQL Replication Stopped",
       "MySQL slave has stopped without STOP SLAVE command"},
      {"started by START SLAVE",
       {{"Slave_running", Change("OFF", "ON")}, {"Com_slave_start", Change("1", "2")}},
       "MySQL Replication Started",
       "MySQL slave has started because START SLAVE was executed"},
      {"started by MySQL 8's START REPLICA",
       {{"Slave_running", Change("OFF", "ON")}, {"Com_replica_start", Change("1", "2")}},
       "MySQL Replication Started",
       "MySQL slave has started because START SLAVE was executed"},
      {"started by MariaDB's START ALL SLAVES",
       {{"Slave_running", Change("OFF", "ON")}, {"Com_start_all_slaves", Change("1", "2")}},
       "MySQL Replication Started",
       "MySQL slave has started because START SLAVE was executed"},
      {"started on its own",
       {{"Slave_running", Change("OFF", "ON")}, {"Com_slave_stop", Change("1", "2")}},
       "MySQL Replication Started",
       "MySQL slave has started without START SLAVE command"},
      {"first seen running", {{"Slave_running", Change("", "ON", 0, 1001)}}, "", ""},
      {"to a partial state", {{"Slave_running", Change("ON", "(IO:\"Connecting\")")}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource replica(Vars{{"Slave_IO_Running", "Yes"}});
    // The values differ from the initial ones so that the event's Meta reveals when the source was
    // read. Seeing "No" and "boom" there is possible only if the detector forced the update first
    // and took the values afterwards.
    replica.fresh = Vars{{"Slave_IO_Running", "No"}, {"Last_Error", "boom"}};
    ReplicationStoppedDetector detect(kHost, &replica);
    std::vector<api::Event> events;
    detect(1001, c.changes, nullptr, events);
    EXPECT_EQ(replica.forcedUpdates, 1);  // read afresh whenever Slave_running changed
    if (c.type.empty()) {
      EXPECT_THAT(events, IsEmpty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const api::Event& e = events[0];
    EXPECT_EQ(e.Type, c.type);
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(e.Metric, "mysql.status.slave_running");
    EXPECT_EQ(e.Level, "warn");
    // The keys appear in name order, which makes the text stable enough to compare as a string.
    EXPECT_EQ(e.Meta, R"({"slaveStatus":{"Last_Error":"boom","Slave_IO_Running":"No"}})");
  }
}

// Without Slave_running in the map there is no transition to explain, so the replica must not be
// queried again. The changes go into one debug line, each as name, previous value with its time,
// and current value with its time, joined by a bar.
TEST(ReplicationStoppedDetectorTest, OtherChangesAreLoggedOnly) {
  testsupport::CapturedLog log;
  FakeSource replica;
  ReplicationStoppedDetector detect(kHost, &replica);
  std::vector<api::Event> events;
  detect(1001, {{"Com_slave_stop", Change("3", "4", 10, 11)}, {"Slave_IO_Running", Change("Yes", "No", 10, 11)}},
         nullptr, events);
  EXPECT_THAT(events, IsEmpty());
  EXPECT_EQ(replica.forcedUpdates, 0);
  EXPECT_THAT(log.Lines(), ElementsAre("[DEBUG] ReplicationStoppedDetector Com_slave_stop: \"3\"(10) -> \"4\"(11) | "
                                       "Slave_IO_Running: \"Yes\"(10) -> \"No\"(11)"));
}

// Three calls give two log lines and one event. ON to OFF is logged with the message of its event,
// OFF to "(?)" is logged as triggering no event, and the first reading leaves no trace. As fresh
// is not set, the forced updates keep Last_Error, so both lines carry the same status.
TEST(ReplicationStoppedDetectorTest, LogsTheTransitionWithTheReplicaStatus) {
  testsupport::CapturedLog log(logging::kInfo);
  // The byte 0xFF cannot occur in UTF-8. The expected text below has the replacement character
  // U+FFFD, encoded as EF BF BD, in its place.
  FakeSource replica(Vars{{"Last_Error", "bad \xff byte"}});
  ReplicationStoppedDetector detect(kHost, &replica);
  std::vector<api::Event> events;
  detect(11, {{"Slave_running", Change("ON", "OFF", 10, 11)}}, nullptr, events);
  detect(12, {{"Slave_running", Change("OFF", "(?)", 11, 12)}}, nullptr, events);
  detect(12, {{"Slave_running", Change("", "(?)", 0, 12)}}, nullptr, events);  // first reading: silent

  // Bad UTF-8 from the server still makes valid JSON.
  const std::string meta = "{\"slaveStatus\":{\"Last_Error\":\"bad \xEF\xBF\xBD byte\"}}";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Meta, meta);
  EXPECT_TRUE(nlohmann::json::accept(events[0].Meta));
  EXPECT_THAT(log.Lines(),
              ElementsAre("[INFO] Slave_running changed from \"ON\"(10) to \"OFF\"(11) resulting in a \"MySQL slave "
                          "has stopped without STOP SLAVE command\"; slaveStatusVars: " +
                              meta,
                          "[INFO] Slave_running changed from \"OFF\"(11) to \"(?)\"(12); no event triggered; "
                          "slaveStatusVars: " +
                              meta));
}

// The replica source is optional. Without it the transition is still reported, and the status is
// an explicit JSON null rather than an empty object or a missing key.
TEST(ReplicationStoppedDetectorTest, WithoutReplicaSourceTheStatusIsNull) {
  ReplicationStoppedDetector detect(kHost, nullptr);
  std::vector<api::Event> events;
  detect(1001, {{"Slave_running", Change("ON", "OFF")}}, nullptr, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Meta, R"({"slaveStatus":null})");
}

// One detector goes through all the steps, so their order matters: each starts at the value where
// the last one ended. With a limit of 100 and 95 percent, approaching needs a rise from at most 95
// to above it, so 95 to 96 fires and 96 to 97 does not. Reaching 100 fires once and is remembered;
// 100 to 99 to 101 stays silent, and only the drop to 94 rearms it, after which 96 to 120 fires
// again.
TEST(MaxConnectionsDetectorTest, ApproachingAndReachedOncePerRise) {
  struct Step {
    const char* previous;
    const char* current;
    std::string message;  // empty: no event
  };
  // Both approaching steps rise to 96, so one text serves for both, and comparing with it also
  // tells which event type to expect.
  const std::string approaching = "Threads connected (96) exceeds 95% of max connections (100)";
  const std::vector<Step> steps = {
      {"94", "95", ""},  // at the threshold, not above it
      {"95", "96", approaching},
      {"96", "97", ""},  // was above already
      {"97", "100", "Threads connected (100) reached MySQL max connections limit (100)"},
      {"100", "99", ""},
      {"99", "101", ""},  // reached is still set
      {"101", "94", ""},  // below the threshold: clears reached
      {"94", "96", approaching},
      {"96", "120", "Threads connected (120) reached MySQL max connections limit (100)"},
      {"120", "x", ""},  // not a number
  };
  FakeSource variables(Vars{{"max_connections", "100"}});
  MaxConnectionsDetector detect(kHost, variables, 95);
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.previous) + " -> " + step.current);
    // A new vector for each step, so an event is tied to the step that caused it.
    std::vector<api::Event> events;
    detect(1001, {{"Threads_connected", Change(step.previous, step.current)}}, nullptr, events);
    if (step.message.empty()) {
      EXPECT_THAT(events, IsEmpty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Message, step.message);
    EXPECT_EQ(events[0].Type,
              step.message == approaching ? "Approaching Max MySQL Connections" : "Max MySQL Connections Reached");
    EXPECT_EQ(events[0].Metric, "mysql.status.threads_connected");
    EXPECT_EQ(events[0].Level, "warn");
  }
}

// The count jumps from 10 to 5000 so that a limit wrongly accepted would show up as an event.
// "1e3", for instance, would be 1000 if read as a floating-point number, and 5000 is well past
// that.
TEST(MaxConnectionsDetectorTest, NoEventWithoutAUsableLimit) {
  for (const char* max : {"", "many", "-5", "1e3"}) {
    SCOPED_TRACE(max);
    FakeSource variables(Vars{{"max_connections", max}});
    MaxConnectionsDetector detect(kHost, variables, 95);
    std::vector<api::Event> events;
    detect(1001, {{"Threads_connected", Change("10", "5000")}}, nullptr, events);
    EXPECT_THAT(events, IsEmpty());
  }
  // Here the variable is missing altogether, so the lookup gives nullopt instead of a string that
  // cannot be parsed.
  FakeSource unknown;
  MaxConnectionsDetector detect(kHost, unknown, 95);
  std::vector<api::Event> events;
  detect(1001, {{"Threads_connected", Change("10", "5000")}}, nullptr, events);
  EXPECT_THAT(events, IsEmpty());
}

// The two directions of an empty value differ. current_primary going from "" to "1234" is silent
// although its previous timestamp is not 0, while num_replicas going from "3" to "" is reported.
// Variables other than these two are ignored.
TEST(AuroraEventDetectorTest, TopologyChanges) {
  AuroraEventDetector detect(kHost);
  std::vector<api::Event> events;
  detect(1001,
         {{"num_replicas", Change("2", "3")},
          {"current_primary", Change("", "1234")},  // first seen: no event
          {"other", Change("a", "b")}},
         nullptr, events);
  // Within one call the primary's event comes before the replica count's, as the expected list
  // below shows.
  detect(1002, {{"current_primary", Change("1234", "5678")}, {"num_replicas", Change("3", "")}}, nullptr, events);
  std::vector<std::string> messages;
  for (const auto& e : events) {
    EXPECT_EQ(e.Type, "Aurora Replication");
    EXPECT_EQ(e.Level, "info");
    messages.push_back(e.Message);
  }
  EXPECT_THAT(messages, ElementsAre("Aurora replica count changed from \"2\" to \"3\"",
                                    "Aurora primary changed from \"1234\" to \"5678\"",
                                    "Aurora replica count changed from \"3\" to \"\""));
}

// The options have to reach the detectors: 50 percent of 100 is 50, so 40 to 60 counts as
// approaching, which it would not at 95 percent. The other settings keep their defaults, under
// which the fall in uptime is still reported.
TEST(StatusDetectorsTest, RunInOrderWithTheOptions) {
  const StatusDetectorSettings settings{.maxConnectionsPercent = 50};
  FakeSource replica;
  FakeSource variables(Vars{{"max_connections", "100"}});
  int ended = 0;
  std::vector<ChangeDetector> detectors = StatusDetectors(settings, kHost, &replica, variables, [&] { ++ended; });
  std::vector<api::Event> events;
  const ChangeMap changes = {{"Uptime", Change("86400", "10")},
                             {"Slave_running", Change("ON", "OFF")},
                             {"Threads_connected", Change("40", "60")}};
  // Every detector gets the same map and appends to the same vector, so the order of the events is
  // the order of the detectors.
  for (const auto& detect : detectors) detect(1001, changes, nullptr, events);
  EXPECT_THAT(Types(events),
              ElementsAre("Database Server Restart", "MySQL Replication Stopped", "Approaching Max MySQL Connections"));
  EXPECT_EQ(events[2].Message, "Threads connected (60) exceeds 50% of max connections (100)");
  EXPECT_EQ(ended, 1);
}

// The status task's body gets copies of detectors made once, and a fault restarts that body.
// Across the restart the server restarts and its replication stops: both are reported, and the
// connection limit reached before the restart is not reported again while the count stays up.
TEST(StatusDetectorsTest, MadeOnceTheyKeepTheirStateWhenTheStatusTaskRestarts) {
  auto db = std::make_shared<testsupport::FakeQuerier>();
  // Column names without a row, which is how a server that is not a replica answers. Slave_running
  // therefore comes from the scripted global status below.
  db->Answer("SHOW SLAVE STATUS", mysql::Rows{{"Slave_IO_Running", "Slave_SQL_Running"}, {}});
  // Uptime, Threads_connected and Slave_running of each reading, one a second.
  const std::vector<std::array<std::string, 3>> readings = {
      {"86400", "40", "ON"},
      {"86401", "100", "ON"},  // before the fault: the limit is reached
      {"5", "99", "OFF"},
      {"6", "100", "OFF"},  // after it: restarted, stopped, still at the limit
  };
  for (const auto& [uptime, connected, running] : readings) {
    // Each answer is used once, in order, so the first run of the body consumes two readings and
    // the second run the other two.
    db->AnswerOnce("GLOBAL*/ STATUS",
                   mysql::Rows{{"Variable_name", "Value"},
                               {{"Uptime", uptime}, {"Threads_connected", connected}, {"Slave_running", running}}});
  }
  // Declared before the settings and sources because the settings keep a pointer to its events
  // channel.
  collectors::OwnedContext owned({.prefix = "/*p*/ ", .hostId = kHost});
  const collectors::SourceSettings settings{.db = db, .prefix = "/*p*/ ", .events = &owned.events, .hostId = kHost};
  collectors::SlaveStatus replica(settings, 1);
  // Lives outside the body, so it still holds the last reading of the first run. The second run's
  // first reading is compared with it: uptime 86401 to 5 and Slave_running ON to OFF.
  collectors::MySQLStatus status(settings, &replica);
  FakeSource variables(Vars{{"max_connections", "100"}});
  int ended = 0;
  const std::vector<ChangeDetector> once =
      StatusDetectors({.maxConnectionsPercent = 50}, kHost, &replica, variables, [&] { ++ended; });
  checkin::Registry registry;
  std::shared_ptr<checkin::State> state = registry.StartWithTimeout("getStatus", {});
  const collectors::Context ctx = owned.On(*db);
  // Keeps counting across both runs, so the second run's ticks continue one second after the first
  // run's.
  int second = 1'700'000'000;
  auto body = [&] {
    // Both ticks are queued before anything receives them, so the channel needs room for two.
    // Closing it lets GetStatus finish once they are used up.
    task::Chan<task::TimePoint> ticks(2);
    for (int i = 0; i < 2; ++i) ticks.TrySend(task::TimePoint(std::chrono::seconds(second++)));
    ticks.Close();
    collectors::GetStatus(
        {.ctx = ctx, .status = status, .replica = replica, .ticks = ticks, .checkin = *state, .statusDetectors = once});
    // Draining the channel here means each run returns only its own events.
    std::vector<std::string> types;
    while (auto e = owned.events.TryRecv()) types.push_back(e->Type);
    return types;
  };

  // Going from 40 to 100 passes the 50 percent mark and the limit in one step, and only the
  // stronger event is reported.
  EXPECT_THAT(body(), ElementsAre("Max MySQL Connections Reached"));
  // The count goes from 100 to 99 and back to 100 without dropping to 50 percent. A detector that
  // had lost its state would report the limit again at the second of these readings.
  EXPECT_THAT(body(), ElementsAre("Database Server Restart", "MySQL Replication Stopped"));
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace mysqlagent::detectors
