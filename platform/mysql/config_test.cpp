/*
 * Checks the exact SET text built from session variables, the exact error for input that is
 * refused, and the column lookup of a result set. The tests work on values in memory and need no
 * server.
 */
#include "platform/mysql/config.h"

#include <gtest/gtest.h>

#include "platform/mysql/rows.h"

namespace mysql {
namespace {

TEST(SessionSetStatement, SendsPlainValuesAsWrittenAndQuotesTheRest) {
  // The input is a list of pairs, so the repeated sql_mode stays and the order is kept. "-0.5"
  // counts as a number once its sign is dropped, while the colon in "+00:00" rules that out and
  // gets it quoted.
  auto sql = SessionSetStatement({
      {"sql_notes", "0"},
      {"wait_timeout", "300"},
      {"long_query_time", "-0.5"},
      {"tx_isolation", "READ_COMMITTED"},        // bare word
      {"sql_mode", "'ANSI'"},                    // already a literal
      {"time_zone", "+00:00"},                   // text: quoted
      {"sql_mode", "ANSI,NO_ZERO_DATE"},         // text: quoted
      {"init_connect", "x'; DROP TABLE t; --"},  // quote doubled, stays one literal
  });
  ASSERT_TRUE(sql.has_value()) << sql.error().Message();
  EXPECT_EQ(*sql,
            "SET sql_notes=0, wait_timeout=300, long_query_time=-0.5, tx_isolation=READ_COMMITTED, "
            "sql_mode='ANSI', time_zone='+00:00', sql_mode='ANSI,NO_ZERO_DATE', "
            "init_connect='x''; DROP TABLE t; --'");
  EXPECT_EQ(SessionSetStatement({}).value(), "");
}

TEST(SessionSetStatement, RefusesWhatCannotBeSentSafely) {
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {"a=1, b", "2", "mysql: session variable name \"a=1, b\" is not an identifier"},
      {"", "1", "mysql: session variable name \"\" is not an identifier"},
      {"1abc", "1", "mysql: session variable name \"1abc\" is not an identifier"},
      // A backslash means different things under different SQL modes.
      {"sql_mode", "a\\' , x", "mysql: session variable sql_mode has a backslash in its value"},
  };
  // Each row is a list of one variable, so the error can come only from that row. The streamed
  // *sql is evaluated only when the assertion fails, which is when a value exists.
  for (const Case& c : cases) {
    auto sql = SessionSetStatement({{c.name, c.value}});
    ASSERT_FALSE(sql.has_value()) << *sql;
    EXPECT_EQ(sql.error().Message(), c.want);
  }
}

TEST(Rows, ColumnIndexIgnoresCase) {
  Rows rows{.columns = {"Variable_name", "Value"}, .rows = {}};
  EXPECT_EQ(rows.ColumnIndex("value"), 1);
  EXPECT_EQ(rows.ColumnIndex("Variable_name"), 0);
  // A mere prefix of "Value" must not match.
  EXPECT_EQ(rows.ColumnIndex("Val"), -1);
}

}  // namespace
}  // namespace mysql
