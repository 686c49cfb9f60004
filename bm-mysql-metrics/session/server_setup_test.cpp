/*
 * Runs CheckSchemas against a scripted querier, once for each of four server answers, and compares
 * the returned flags and the presence of the compatibility log line.
 */
#include "bm-mysql-metrics/session/server_setup.h"

#include <algorithm>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mysql/error.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_querier.h"

namespace mysqlagent::session {
namespace {

// The session-variables probe as each server answers it: the line tells of a 5.7 server whose
// show_compatibility_56 hides the table, never of a server that has no such variable.
TEST(CheckSchemas, ShowCompatibilityIsLoggedOnlyWhereTheServerHasTheVariable) {
  struct Case {
    std::string server;
    base::Result<mysql::Rows> answer;
    bool sessionVariables;
    bool logged;
  };
  // Error 3167 is not of the not-found class, so it is logged; 1109 means the table does not
  // exist, so it stays silent.
  const Case cases[] = {
      {"MariaDB 10.11", testsupport::OneValue("651"), true, false},
      {"MySQL 5.7, show_compatibility_56=ON", testsupport::OneValue("517"), true, false},
      {"MySQL 5.7, show_compatibility_56=OFF",
       base::Err(mysql::ServerError(3167, "HY000",
                                    "The 'INFORMATION_SCHEMA.SESSION_VARIABLES' feature is disabled; see the "
                                    "documentation for 'show_compatibility_56'")),
       false, true},
      {"MySQL 8.0",
       base::Err(mysql::ServerError(1109, "42S02", "Unknown table 'SESSION_VARIABLES' in information_schema")), false,
       false},
  };
  for (const Case& c : cases) {
    testsupport::FakeQuerier db;
    // A count of 0 still has to give mysqlReadable, because success of the query is what counts.
    db.Answer("`mysql`.`func`", testsupport::OneValue("0"));
    db.Answer("SESSION_VARIABLES", c.answer);
    // Created anew for each case, before the call whose output it captures.
    testsupport::CapturedLog log;
    const ServerSchemas s = CheckSchemas(db, "/*p*/ ");
    EXPECT_TRUE(s.mysqlReadable) << c.server;
    EXPECT_EQ(s.sessionVariables, c.sessionVariables) << c.server;
    // Compares the end of the line, so anything the logger puts in front does not matter.
    EXPECT_EQ(std::ranges::any_of(log.Lines(),
                                  [](const std::string& line) { return line.ends_with("show_compatibility_56=OFF"); }),
              c.logged)
        << c.server;
  }
}

}  // namespace
}  // namespace mysqlagent::session
