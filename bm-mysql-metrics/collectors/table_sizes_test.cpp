/*
 * Pins the exact text and numbers that the table-size helpers produce, without a server. The cases
 * follow a name's way into a statement: it is quoted, its schema is cut into batches, and a batch
 * becomes SQL. Batch cases compare the log form of generated lists, while statement cases build
 * their batches by hand.
 */
#include "bm-mysql-metrics/collectors/table_sizes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace mysqlagent::collectors {
namespace {

using std::chrono::seconds;

// The hex digits are the name's bytes: a'b is 61 27 62. A trailing backslash needs this form
// because in quotes it would escape the closing quote unless NO_BACKSLASH_ESCAPES is set.
TEST(SqlString, PlainNamesStayReadableEverythingElseIsHex) {
  EXPECT_EQ(SqlString("shop_2024"), "'shop_2024'");
  EXPECT_EQ(SqlString(""), "''");
  EXPECT_EQ(SqlString("a'b"), "_utf8mb4 X'612762'");
  EXPECT_EQ(SqlString("a\\"), "_utf8mb4 X'615C'");
  EXPECT_EQ(SqlString("`; --"), "'`; --'");
  EXPECT_EQ(SqlString("caf\xc3\xa9"), "_utf8mb4 X'636166C3A9'");
}

TEST(ExcludedSchemas, SystemSchemasAndTheTrimmedLowerCasedList) {
  std::vector<std::string> got = ExcludedSchemas(" Shop , ,archive_X,");
  EXPECT_THAT(got, ::testing::IsSupersetOf({"mysql", "information_schema", "performance_schema", "sys", "lost+found",
                                            "brindlemoss", "shop", "archive_x"}));
  // 11 built-in schemas plus shop and archive_x; the blank item and the empty one after the last
  // comma add nothing.
  EXPECT_EQ(got.size(), 13u);
  EXPECT_EQ(ExcludedSchemas("").size(), 11u);
}

// MariaDB takes its run limit in seconds, so 2500 ms becomes 2.500, while the MySQL hint takes
// milliseconds.
TEST(CatalogLimit, BoundsTheLockWaitAndTheRunOnBothServerFamilies) {
  EXPECT_EQ(CatalogLimit("SELECT 1", std::chrono::milliseconds(2500)),
            "/*M!100301 SET STATEMENT lock_wait_timeout=1, max_statement_time=2.500 FOR*/ "
            "SELECT /*+ SET_VAR(lock_wait_timeout=1) MAX_EXECUTION_TIME(2500) */ 1");
}

// Zero padding keeps the names sorted up to 999; unpadded, t100 would sort before t2 and the
// ranges would not match the list.
TableList schemaOf(std::string name, int n) {
  TableList list;
  list.schemas.push_back({std::move(name), {}});
  for (int i = 1; i <= n; ++i) list.schemas[0].tables.push_back(fmt::format("t{:03}", i));
  list.tables = n;
  return list;
}

std::vector<std::string> described(const std::vector<TableBatch>& batches) {
  std::vector<std::string> out;
  for (const TableBatch& b : batches) out.push_back(b.Describe());
  return out;
}

TEST(MakeBatches, CutsEachSchemaIntoRanges) {
  // The short last batch has no upper bound, so names after t120 still fall into it. With 100
  // tables the last batch is full and keeps t100 as its bound.
  EXPECT_THAT(described(MakeBatches(schemaOf("s", 120), 50, false)),
              ::testing::ElementsAre(R"(s["".."t050":50])", R"(s["t051".."t100":50])", R"(s["t101".."":20])"));
  EXPECT_THAT(described(MakeBatches(schemaOf("s", 100), 50, false)),
              ::testing::ElementsAre(R"(s["".."t050":50])", R"(s["t051".."t100":50])"));
  EXPECT_THAT(described(MakeBatches(schemaOf("s", 3), 50, false)), ::testing::ElementsAre(R"(s["".."":3])"));
  // A one-table batch carries its name in last alone, the form that SQL() turns into an equality.
  EXPECT_THAT(described(MakeBatches(schemaOf("s", 2), 0, false)),
              ::testing::ElementsAre(R"(s["".."t001":1])", R"(s["".."t002":1])"));
  EXPECT_TRUE(MakeBatches(schemaOf("s", 2), -1, false).empty());
}

TEST(PassBatchSize, SpreadsAPassOverTheInterval) {
  // 36,000 tables in 3600 seconds need 10 per one-second tick; 500,000 would need about 139 and
  // are capped at 50, and 100 need a fraction, raised to 1.
  EXPECT_EQ(PassBatchSize(50, 36'000, seconds(3600)), 10);
  EXPECT_EQ(PassBatchSize(50, 500'000, seconds(3600)), 50);
  EXPECT_EQ(PassBatchSize(50, 100, seconds(3600)), 1);
  EXPECT_EQ(PassBatchSize(1, 500'000, seconds(3600)), 1);
}

TEST(TableBatch, StatementsCarryNamesAsLiterals) {
  const TableBatch single{.schema = "s", .last = "t'1", .count = 1};
  EXPECT_EQ(single.SQL(),
            "SELECT table_schema, table_name, data_length, index_length, data_free, table_rows FROM "
            "information_schema.TABLES WHERE table_name=_utf8mb4 X'742731' AND table_schema='s' AND "
            "table_type='BASE TABLE'");
  const TableBatch range{.schema = "s", .first = "a", .last = "m", .count = 5};
  EXPECT_EQ(range.SQL(),
            "SELECT table_schema, table_name, data_length, index_length, data_free, table_rows FROM "
            "information_schema.TABLES WHERE table_schema='s' AND table_type='BASE TABLE' AND table_name>='a' AND "
            "table_name<='m'");
  // Tablespace names read schema/table, so after "s/" the table name starts at character 3. Index,
  // free space and rows are fixed zeros here.
  const TableBatch spaces{.schema = "s", .first = "a", .count = 5, .tablespaces = true};
  EXPECT_EQ(spaces.SQL(),
            "SELECT 's', SUBSTR(NAME,3) AS tblname, SUM(ALLOCATED_SIZE), 0, 0, 0 FROM "
            "information_schema.INNODB_SYS_TABLESPACES WHERE NAME LIKE 's/%' AND SUBSTR(NAME,3)>='a' GROUP BY tblname "
            "ORDER BY NULL");
  const TableBatch oneSpace{.schema = "s", .last = "t", .count = 1, .tablespaces = true};
  EXPECT_EQ(oneSpace.SQL(),
            "SELECT 's', 't', SUM(ALLOCATED_SIZE), 0, 0, 0 FROM information_schema.INNODB_SYS_TABLESPACES WHERE "
            "NAME='s/t'");
}

}  // namespace
}  // namespace mysqlagent::collectors
