/*
 * Runs the slow-log checks against a fake server whose answers are set per variable. A table of
 * cases covers CheckSlowLogVariables: whether the log is usable, how the problem's text starts,
 * whether it is critical and which feature state it gives. A second test takes
 * GetSlowLogSourceFile through an absolute path, a relative one and a refused read.
 */
#include "bm-mysql-metrics/slowlog/server.h"

#include <gtest/gtest.h>

#include "platform/mysql/error.h"
#include "tests/support/fake_querier.h"

namespace mysqlagent::slowlog {
namespace {

using features::ServiceState;

TEST(CheckSlowLogVariablesTest, ReportsTheFirstProblem) {
  struct Case {
    const char* name;
    const char* slowQueryLog;  // null: the read fails
    const char* logOutput;
    const char* longQueryTime;
    bool usable;
    // Compared as a prefix, because the text of a failed read ends in the server's own message.
    const char* problem;  // empty: none
    bool critical;
    // Not looked at in the rows without a problem, and neither is critical.
    ServiceState state;
  };
  // After the two good rows, each row spoils one variable and leaves the other two good, so the
  // problem found can come from that one alone.
  const Case cases[] = {
      {"all set", "1", "FILE", "0.000000", true, "", false, ServiceState::kSetupRequired},
      {"file in any case", "ON", "file", "0", true, "", false, ServiceState::kSetupRequired},
      {"log off", "OFF", "FILE", "0", false, "slow_query_log variable is disabled: OFF", true,
       ServiceState::kSetupRequired},
      {"log unreadable", nullptr, "FILE", "0", false, "Error reading slow_query_log variable: ", true,
       ServiceState::kFailed},
      {"to a table", "1", "TABLE", "0", false, "log_output variable is not set to FILE. It's instead set to TABLE", true,
       ServiceState::kSetupRequired},
      {"to both", "1", "FILE,TABLE", "0", false,
       "log_output variable is not set to FILE. It's instead set to FILE,TABLE", true, ServiceState::kSetupRequired},
      {"only slow statements", "1", "FILE", "10.000000", true,
       "long_query_time variable is not set to 0. It's instead set to 10.000000", false, ServiceState::kSetupRequired},
      {"time not a number", "1", "FILE", "soon", false, "Error reading long_query_time:", true, ServiceState::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeQuerier db;
    if (c.slowQueryLog) {
      db.Answer("@@slow_query_log", testsupport::OneValue(c.slowQueryLog));
    } else {
      // Server error 1227 is MySQL's answer to an account that lacks a needed privilege; it has to
      // come out as a failed read, not as a log that is off.
      db.Answer("@@slow_query_log", base::Err(mysql::ServerError(1227, "42000", "Access denied")));
    }
    db.Answer("@@log_output", testsupport::OneValue(c.logOutput));
    db.Answer("@@long_query_time", testsupport::OneValue(c.longQueryTime));
    const LogCheck check = CheckSlowLogVariables(db, "/*p*/ ");
    EXPECT_EQ(check.usable, c.usable);
    if (std::string_view(c.problem).empty()) {
      EXPECT_FALSE(check.problem);
      // There is no problem to look into, and the checks below would dereference an empty
      // optional.
      continue;
    }
    ASSERT_TRUE(check.problem);
    EXPECT_TRUE(check.problem->text.starts_with(c.problem)) << check.problem->text;
    EXPECT_EQ(check.problem->critical, c.critical);
    EXPECT_EQ(check.problem->state, c.state);
  }
}

TEST(GetSlowLogSourceFileTest, NamesTheVariableOnError) {
  testsupport::FakeQuerier db;
  // No answer is set for datadir: an absolute path has to come back without it.
  db.Answer("slow_query_log_file", testsupport::OneValue("/var/lib/mysql/host-slow.log"));
  EXPECT_EQ(GetSlowLogSourceFile(db, "").value(), "/var/lib/mysql/host-slow.log");
  testsupport::FakeQuerier relative;  // the server's default: a name in its data directory
  relative.Answer("slow_query_log_file", testsupport::OneValue("db1-slow.log"));
  // The directory ends in a slash, so the expected path also shows that the join does not double
  // it.
  relative.Answer("datadir", testsupport::OneValue("/var/lib/mysql/"));
  EXPECT_EQ(GetSlowLogSourceFile(relative, "").value(), "/var/lib/mysql/db1-slow.log");
  testsupport::FakeQuerier refusing;
  refusing.Answer("slow_query_log_file", base::Err(mysql::ServerError(1227, "42000", "Access denied")));
  base::Result<std::string> path = GetSlowLogSourceFile(refusing, "");
  // Stops the test here on success, since the next line needs the result to hold an error.
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().Message().starts_with("Variable slow_query_log_file not found in the db: "));
}

}  // namespace
}  // namespace mysqlagent::slowlog
