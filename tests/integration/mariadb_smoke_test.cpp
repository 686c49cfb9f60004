/*
 * Checks that the private test server answers Connector/C queries as a MariaDB with the
 * performance schema on, and that destroying its owner ends the server process.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/integration/private_mariadb.h"

namespace {

// Failures come back as text, so a failed query shows up in the caller's comparison; SQL NULL and
// an empty result both read as "NULL".
std::string QueryOne(MYSQL* conn, const char* sql) {
  if (mysql_query(conn, sql) != 0) return std::string("error: ") + mysql_error(conn);
  MYSQL_RES* res = mysql_store_result(conn);
  MYSQL_ROW row = mysql_fetch_row(res);
  std::string value = row && row[0] ? row[0] : "NULL";
  mysql_free_result(res);
  return value;
}

TEST(PrivateMariaDB, ServesConnectorCWithPerformanceSchemaOn) {
  testdb::PrivateMariaDB* db = testdb::PrivateMariaDB::Shared();
  auto conn = db->Connect();
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(QueryOne(*conn, "SELECT @@performance_schema"), "1");
  EXPECT_EQ(QueryOne(*conn, "SELECT @@port"), std::to_string(db->port()));
  EXPECT_NE(QueryOne(*conn, "SELECT VERSION()").find("MariaDB"), std::string::npos);
  mysql_close(*conn);
}

TEST(PrivateMariaDB, StopsByPid) {
  auto db = testdb::PrivateMariaDB::Start();
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  int pid = (*db)->pid();
  // Signal 0 delivers nothing and only tests that the process exists.
  ASSERT_EQ(kill(pid, 0), 0);
  db->reset();
  EXPECT_NE(kill(pid, 0), 0) << "server " << pid << " still running";
}

}  // namespace
