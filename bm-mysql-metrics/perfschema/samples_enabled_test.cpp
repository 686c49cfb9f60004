/*
 * Tests the check that picks which statement-history table the agent can sample from. A scripted
 * querier answers by pieces of statement text, and the outcome is read from four places: the
 * returned table name, the feature's state, the event queue and the captured log. One test walks
 * through server set-ups, from everything switched on to unreadable consumers; the others cover
 * forcing, quiet mode and sampling switched off. Answers have to be in place before the check is
 * called.
 */
#include "bm-mysql-metrics/perfschema/samples_enabled.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mysql/error.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_querier.h"
#include "zarn-core/task/clock.h"

namespace mysqlagent::perfschema {
namespace {

using features::ServiceState;
using testsupport::OneValue;

constexpr std::string_view kLongConsumer = "NAME = 'events_statements_history_long'";
constexpr std::string_view kReadable = "SELECT 'YES' FROM performance_schema.events_statements_history_long";
constexpr std::string_view kCurrent = "NAME = 'events_statements_current'";
// The closing quote matters: without it this key would also be found in the long history's
// statement, whose name goes on with _long.
constexpr std::string_view kShort = "NAME = 'events_statements_history'";
constexpr std::string_view kForce = "UPDATE performance_schema.setup_consumers";

// A column without a row is how a server that lacks the consumer answers, which the check tells
// apart from ENABLED='NO' and from an error. The same shape stands for an empty history table.
mysql::Rows noRows() { return mysql::Rows{.columns = {"ENABLED"}}; }
// The number of rows stands for how many consumers the UPDATE switched: affected(2) has two rows
// and affected(0) none.
mysql::Rows affected(int n) { return mysql::Rows{.columns = {"x"}, .rows = std::vector<mysql::Row>(n, {"1"})}; }

class SamplesEnabled : public ::testing::Test {
 protected:
  std::string Check(bool quiet = false, bool force = false, bool alt = true) {
    return PerfSchemaSamplesEnabled({.db = *db_,
                                     .prefix = "/*M*/ ",
                                     .hostId = 7,
                                     .force = force,
                                     .quiet = quiet,
                                     .altSamples = alt,
                                     .events = &events_,
                                     .feature = feature_.get()});
  }
  // Event is the message of the one event sent, "" for none.
  std::string Event() {
    // Taking the event empties the queue for the next case in a loop; the second receive shows
    // that the check sent no more than one.
    std::optional<api::Event> e = events_.TryRecv();
    EXPECT_FALSE(events_.TryRecv());
    if (!e) return "";
    EXPECT_EQ(e->Type, "Query Samples Unavailable");
    EXPECT_EQ(e->Level, "warn");
    EXPECT_EQ(e->Host, 7u);
    return e->Message;
  }
  ServiceState State() const { return feature_->Get().state; }

  testsupport::CapturedLog log_{logging::kInfo};
  // Held by pointer so that a test can swap in a new querier and drop the old answers and recorded
  // statements. Check dereferences it at the call and so uses the new one.
  std::unique_ptr<testsupport::FakeQuerier> db_ = std::make_unique<testsupport::FakeQuerier>();
  task::Chan<api::Event> events_{10};
  task::FakeClock clock_;
  // Built from clock_ and then used to register feature_, so the order of these three declarations
  // has to stay.
  features::Registry registry_{clock_};
  std::shared_ptr<features::Feature> feature_ = registry_.Register("Query Samples", "Query samples");
};

TEST_F(SamplesEnabled, ChoosesTheLongHistoryOrTheShortOneOrSaysWhyNeither) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, base::Result<mysql::Rows>>> answers;
    bool alt;
    std::string table;
    ServiceState state;
    std::string event;  // "" for none
    std::string logged;
  };
  const base::Error denied = mysql::ServerError(1142, "42000", "SELECT command denied");
  const std::vector<Case> cases = {
      {"all on", {{kLongConsumer, OneValue("YES")}, {kReadable, OneValue("YES")}, {kCurrent, OneValue("YES")}},
       true, std::string(kHistoryLongTable), ServiceState::kOk, "", ""},
      {"no consumer row: unsupported, no event", {{kLongConsumer, noRows()}}, true, "",
       ServiceState::kUnsupported, "", "[WARN] events_statements_history_long consumer not available"},
      {"consumers unreadable", {{kLongConsumer, base::Err(denied)}}, true, "", ServiceState::kSetupRequired,
       "error trying to SELECT from performance_schema.setup_consumers: " + denied.Message(), ""},
      {"long history off, short one stands in",
       {{kLongConsumer, OneValue("NO")}, {kCurrent, OneValue("YES")}, {kShort, OneValue("YES")}}, true,
       std::string(kHistoryTable), ServiceState::kOk, "", ""},
      {"long history off, no stand-in allowed", {{kLongConsumer, OneValue("NO")}}, false, "",
       ServiceState::kSetupRequired, "events_statements_history_long consumer not enabled",
       "[WARN] events_statements_history_long consumer not enabled ENABLED='NO'"},
      {"both histories off",
       {{kLongConsumer, OneValue("NO")}, {kCurrent, OneValue("YES")}, {kShort, OneValue("NO")}}, true, "",
       ServiceState::kSetupRequired,
       "events_statements_history_long consumer not enabled; events_statements_history consumer not enabled",
       "ENABLED='NO'; ENABLED='NO'"},
      {"empty long history, current off: no stand-in",
       {{kLongConsumer, OneValue("YES")}, {kReadable, noRows()}, {kCurrent, OneValue("NO")}}, true, "",
       ServiceState::kSetupRequired, "P_S.events_statements_history_long has 0 rows. Consumer disabled?", ""},
      {"current consumer off",
       {{kLongConsumer, OneValue("YES")}, {kReadable, OneValue("YES")}, {kCurrent, OneValue("NO")}}, true, "",
       ServiceState::kSetupRequired, "events_statements_current consumer not enabled", "ENABLED='NO'"},
      {"current consumer unreadable",
       {{kLongConsumer, OneValue("YES")}, {kReadable, OneValue("YES")}, {kCurrent, base::Err(denied)}}, true, "",
       ServiceState::kUnsupported, "events_statements_current consumer not available: " + denied.Message(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_ = std::make_unique<testsupport::FakeQuerier>();
    for (const auto& [text, answer] : c.answers) db_->Answer(std::string(text), answer);
    // Shadows the fixture's log, so a line from an earlier case cannot satisfy this one.
    testsupport::CapturedLog log(logging::kInfo);
    EXPECT_EQ(Check(false, false, c.alt), c.table);
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(Event(), c.event);
    if (!c.logged.empty()) {
      std::vector<std::string> lines = log.Lines();
      EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.find(c.logged) != std::string::npos; }))
          << ::testing::PrintToString(lines);
    }
    for (const std::string& s : db_->Statements()) EXPECT_TRUE(s.starts_with("/*M*/ ")) << s;
  }
}

TEST_F(SamplesEnabled, ForcingSwitchesTheConsumersOnAndChecksOnceMore) {
  // The one-time answer is used first and the standing one after it, so the consumer reads NO
  // before the UPDATE and YES in the repeated check.
  db_->AnswerOnce(std::string(kLongConsumer), OneValue("NO"));
  db_->Answer(std::string(kLongConsumer), OneValue("YES"));
  db_->Answer(std::string(kReadable), OneValue("YES"));
  db_->Answer(std::string(kCurrent), OneValue("YES"));
  db_->Answer(std::string(kForce), affected(2));
  EXPECT_EQ(Check(false, true), kHistoryLongTable);
  // A count of 1 shows that the repeated check ran without forcing, so the UPDATE cannot loop.
  EXPECT_EQ(db_->Count(std::string(kForce)), 1);
  EXPECT_EQ(db_->Statements().back().find(kCurrent) != std::string::npos, true);
  EXPECT_EQ(log_.Lines().front(), "[INFO] enabled sample consumers");

  // Nothing to switch: the check fails as without forcing, and is not repeated.
  db_ = std::make_unique<testsupport::FakeQuerier>();
  db_->Answer(std::string(kLongConsumer), OneValue("NO"));
  // With the current consumer off the short history cannot stand in, and the event keeps the long
  // history's reason alone.
  db_->Answer(std::string(kCurrent), OneValue("NO"));
  db_->Answer(std::string(kForce), affected(0));
  EXPECT_EQ(Check(false, true), "");
  EXPECT_EQ(db_->Count(std::string(kLongConsumer)), 1);
  EXPECT_EQ(Event(), "events_statements_history_long consumer not enabled");
}

TEST_F(SamplesEnabled, QuietFailuresAreLoggedWithoutAnEvent) {
  db_->Answer(std::string(kLongConsumer), OneValue("NO"));
  db_->Answer(std::string(kCurrent), OneValue("NO"));
  EXPECT_EQ(Check(true), "");
  EXPECT_EQ(Event(), "");
  EXPECT_EQ(log_.Lines().back(), "[INFO] events_statements_history_long consumer not enabled ENABLED='NO'");
}

TEST_F(SamplesEnabled, SamplingOffAsksNothing) {
  // Events and feature are left null, so this also runs the check with nowhere to report.
  EXPECT_EQ(PerfSchemaSamplesEnabled({.db = *db_, .prefix = "", .disableSampling = true}), "");
  EXPECT_TRUE(db_->Statements().empty());
}

}  // namespace
}  // namespace mysqlagent::perfschema
