/*
 * Table-driven checks of the heartbeat functions that work on plain values: the table name check,
 * the read-only decision and the choice of the newest row. Literal input goes straight in, so
 * neither a database nor a tick channel takes part.
 */
#include "bm-mysql-metrics/collectors/heartbeat.h"

#include <gtest/gtest.h>

namespace mysqlagent::collectors {
namespace {

TEST(CheckHeartbeatTable, AcceptsOnlyTwoPlainIdentifiers) {
  struct Case {
    // A view with an explicit length lets the last case carry its NUL: the check sees all 6 bytes,
    // while a plain literal would end at "db.t" and look valid.
    std::string_view name;
    bool ok;
  } cases[] = {
      {"brindlemoss.heartbeat", true},
      {"db_1.t$2", true},
      {"heartbeat", false},                     // no schema
      {"a.b.c", false},                         // three parts
      {".t", false},                            // empty schema
      {"db.", false},                           // empty table
      {"db.t; DROP TABLE x", false},            // a second statement
      {"db.`t`", false},                        // quoting is not taken on trust
      {"db.t--", false},                        // a comment
      {"db.t WHERE 1", false},                  // blanks
      {"d\xc3\xa9.t", false},                   // non-ASCII
      {std::string_view("db.t\0x", 6), false},  // NUL
  };
  for (const Case& c : cases) {
    base::Status s = CheckHeartbeatTable(c.name);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      // Just the start of the message is fixed here; the wording after it may change.
      EXPECT_TRUE(s.error().Message().starts_with("repl-heartbeat-table must be")) << s.error().Message();
    }
  }
}

TEST(IsReadOnly, EitherVariableInAnyCase) {
  EXPECT_TRUE(IsReadOnly("ON", ""));
  EXPECT_TRUE(IsReadOnly("OFF", "1"));
  EXPECT_TRUE(IsReadOnly("True", "OFF"));
  EXPECT_TRUE(IsReadOnly("yes", "OFF"));
  EXPECT_FALSE(IsReadOnly("OFF", "OFF"));
  EXPECT_FALSE(IsReadOnly("", ""));
  // The whole text has to match: a number other than 1, or a word that merely begins with "on",
  // reads as off.
  EXPECT_FALSE(IsReadOnly("2", "onn"));
}

mysql::Rows heartbeatRows(std::vector<mysql::Row> rows) {
  return mysql::Rows{.columns = {"server_id", "host_id", "ts"}, .rows = std::move(rows)};
}

TEST(NewestHeartbeat, PicksTheNewestRowOfAnotherServer) {
  // Less the half second, the cutoff is 1000000.0: a row at 999999.7 gives a delay of 0.3, and one
  // at exactly 1000000.0 does not qualify yet.
  const double t = 1'000'000.5;
  struct Case {
    const char* what;
    mysql::Rows rows;
    ReplicationDelay want;
  } cases[] = {
      {"only our own row", heartbeatRows({{"7", "1", "1000000.0"}}), {}},
      {"two others written 2.3 and 0.8 s ago: the newer one",
       heartbeatRows({{"1", "1", "999998.2"}, {"7", "1", "1000000.0"}, {"2", "1", "999999.7"}}),
       {.found = true, .seconds = 0.3, .reference = 2}},
      {"written in this very second: not yet", heartbeatRows({{"1", "1", "1000000.0"}}), {}},
      {"unparsable and NULL cells are skipped",
       heartbeatRows({{"x", "1", "999999.0"}, {"1", "1", std::nullopt}, {"3", "1", "999998.0"}}),
       {.found = true, .seconds = 2.0, .reference = 3}},
  };
  for (const Case& c : cases) {
    // The reader is server 7, so the rows with that id must never become the reference.
    ReplicationDelay got = NewestHeartbeat(c.rows, 7, t);
    EXPECT_EQ(got.found, c.want.found) << c.what;
    // Differences of doubles near a million are not exact, hence a tolerance instead of equality.
    EXPECT_NEAR(got.seconds, c.want.seconds, 1e-6) << c.what;
    EXPECT_EQ(got.reference, c.want.reference) << c.what;
  }
}

}  // namespace
}  // namespace mysqlagent::collectors
