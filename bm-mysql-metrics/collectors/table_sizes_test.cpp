/*
 * Checks the text of the statements, the cutting of schemas into batches and one run of the whole
 * collector. The builders are tested on their own by comparing strings, with schemaOf making the
 * input and described making batches comparable. The last test scripts the server's answers, fills
 * the tick channel beforehand and closes it, so that GetSizeMetrics runs to its end on the test's
 * own thread. Afterwards it looks at the statements asked, the log and the published sample.
 */
#include "bm-mysql-metrics/collectors/table_sizes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bm-mysql-metrics/collectors/owned_context.h"
#include "platform/mysql/error.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_querier.h"

namespace mysqlagent::collectors {
namespace {

using std::chrono::seconds;

// Backquote, semicolon and dashes have no meaning inside '...', so they stay readable, while a
// quote or a backslash moves the whole text to hex. The two bytes of the accented letter appear as
// C3 and A9.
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
  // 11 system schemas plus "shop" and "archive_x"; the blank item and the one after the last comma
  // add nothing.
  EXPECT_EQ(got.size(), 13u);
  EXPECT_EQ(ExcludedSchemas("").size(), 11u);
}

TEST(CatalogLimit, BoundsTheLockWaitAndTheRunOnBothServerFamilies) {
  EXPECT_EQ(CatalogLimit("SELECT 1", std::chrono::milliseconds(2500)),
            "/*M!100301 SET STATEMENT lock_wait_timeout=1, max_statement_time=2.500 FOR*/ "
            "SELECT /*+ SET_VAR(lock_wait_timeout=1) MAX_EXECUTION_TIME(2500) */ 1");
}

// Numbers are padded to three digits so that the order of creation is also the sorted order
// MakeBatches relies on: "t10" would sort before "t2", but "t010" comes after "t002". This holds
// up to 999 tables.
TableList schemaOf(std::string name, int n) {
  TableList list;
  list.schemas.push_back({std::move(name), {}});
  for (int i = 1; i <= n; ++i) list.schemas[0].tables.push_back(fmt::format("t{:03}", i));
  list.tables = n;
  return list;
}

// Describe shows schema, bounds and count but not the catalog table, so these comparisons say
// nothing about that field.
std::vector<std::string> described(const std::vector<TableBatch>& batches) {
  std::vector<std::string> out;
  for (const TableBatch& b : batches) out.push_back(b.Describe());
  return out;
}

TEST(MakeBatches, CutsEachSchemaIntoRanges) {
  EXPECT_THAT(described(MakeBatches(schemaOf("s", 120), 50, SizeTable::kTables)),
              ::testing::ElementsAre(R"(s["".."t050":50])", R"(s["t051".."t100":50])", R"(s["t101".."":20])"));
  // An exact multiple leaves no remainder batch, and the last range keeps its upper bound.
  EXPECT_THAT(described(MakeBatches(schemaOf("s", 100), 50, SizeTable::kTables)),
              ::testing::ElementsAre(R"(s["".."t050":50])", R"(s["t051".."t100":50])"));
  EXPECT_THAT(described(MakeBatches(schemaOf("s", 3), 50, SizeTable::kTables)),
              ::testing::ElementsAre(R"(s["".."":3])"));
  // A size of 0 counts as 1, and then the name stands in the upper bound with the lower one empty.
  EXPECT_THAT(described(MakeBatches(schemaOf("s", 2), 0, SizeTable::kTables)),
              ::testing::ElementsAre(R"(s["".."t001":1])", R"(s["".."t002":1])"));
  EXPECT_TRUE(MakeBatches(schemaOf("s", 2), -1, SizeTable::kTables).empty());
}

TEST(PassBatchSize, SpreadsAPassOverTheInterval) {
  // 36,000 tables over 3,600 seconds make 10 per second. In the cases below, 138 is cut to the
  // maximum of 50, 100 / 3,600 rounds down to 0 and is raised to 1, and a maximum of 1 returns at
  // once.
  EXPECT_EQ(PassBatchSize(50, 36'000, seconds(3600)), 10);
  EXPECT_EQ(PassBatchSize(50, 500'000, seconds(3600)), 50);
  EXPECT_EQ(PassBatchSize(50, 100, seconds(3600)), 1);
  EXPECT_EQ(PassBatchSize(1, 500'000, seconds(3600)), 1);
}

TEST(TableBatch, StatementsCarryNamesAsLiterals) {
  // The name holds a quote, so it appears in hex: 74 is "t", 27 the quote and 31 the digit 1.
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
  // MariaDB and MySQL before 8.0 name the tablespaces INNODB_SYS_TABLESPACES, MySQL 8.0 on
  // INNODB_TABLESPACES; both have NAME "schema/table" and ALLOCATED_SIZE.
  for (const auto& [table, name] : {std::pair{SizeTable::kSysTablespaces, "INNODB_SYS_TABLESPACES"},
                                    std::pair{SizeTable::kTablespaces, "INNODB_TABLESPACES"}}) {
    // For the schema "s" the table name starts at position 3, after the letter and the slash. The
    // count of 5 matters just in not being 1, which selects the range form.
    const TableBatch spaces{.schema = "s", .first = "a", .count = 5, .table = table};
    EXPECT_EQ(spaces.SQL(), fmt::format("SELECT 's', SUBSTR(NAME,3) AS tblname, SUM(ALLOCATED_SIZE), 0, 0, 0 FROM "
                                        "information_schema.{} WHERE NAME LIKE 's/%' AND SUBSTR(NAME,3)>='a' GROUP "
                                        "BY tblname ORDER BY NULL",
                                        name));
    // A count of 1 with one bound set selects the form that compares the full "schema/table" name.
    const TableBatch oneSpace{.schema = "s", .last = "t", .count = 1, .table = table};
    EXPECT_EQ(oneSpace.SQL(), fmt::format("SELECT 's', 't', SUM(ALLOCATED_SIZE), 0, 0, 0 FROM information_schema.{} "
                                          "WHERE NAME='s/t'",
                                          name));
  }
}

// The scripted querier answers as MySQL 8.0 does: no INNODB_SYS_TABLESPACES (error 1109), the
// same rows under INNODB_TABLESPACES. The first batch falls back once, the next reads the new
// name at once, and the pass publishes the sizes; MariaDB's name is asked for only once.
TEST(GetSizeMetrics, TablespacesOfMySQL80ComeFromInnodbTablespaces) {
  auto db = std::make_shared<testsupport::FakeQuerier>();
  db->Answer("information_schema.SCHEMATA", mysql::Rows{{"schema_name"}, {{"app"}, {"log"}}});
  db->Answer("table_schema='app'", mysql::Rows{{"table_name"}, {{"users"}}});
  db->Answer("table_schema='log'", mysql::Rows{{"table_name"}, {{"events"}}});
  db->Answer(
      "information_schema.INNODB_SYS_TABLESPACES",
      base::Err(mysql::ServerError(1109, "42S02", "Unknown table 'INNODB_SYS_TABLESPACES' in information_schema")));
  // The default batch size of 50 exceeds the one table of this schema, so the batch is open and
  // its statement uses LIKE and not the full name.
  db->Answer("NAME LIKE 'app/%'", mysql::Rows{{"app", "tblname", "SUM(ALLOCATED_SIZE)", "0", "0", "0"},
                                              {{"app", "users", "81920", "0", "0", "0"}}});
  db->Answer("NAME LIKE 'log/%'", mysql::Rows{{"log", "tblname", "SUM(ALLOCATED_SIZE)", "0", "0", "0"},
                                              {{"log", "events", "16384", "0", "0", "0"}}});
  OwnedContext owned({.prefix = "/*p*/ "});
  checkin::Registry registry;
  std::shared_ptr<checkin::State> state = registry.StartWithTimeout("getSizeMetrics", {});
  // Two ticks read the two schemas' tables, two more measure their batches.
  task::Chan<task::TimePoint> ticks(4);
  // The channel has room for four, so no TrySend is dropped. Ticks sent before Close are still
  // received; once they are used up, rebuild finds the channel closed and Run returns, without
  // which the test would hang.
  for (int i = 0; i < 4; ++i) ticks.TrySend(task::TimePoint(seconds(1'700'000'000 + i)));
  ticks.Close();
  const Context ctx = owned.On(*db);
  testsupport::CapturedLog log(logging::kInfo);

  GetSizeMetrics({.ctx = ctx,
                  .ticks = ticks,
                  .checkin = *state,
                  .options = {.excluded = {}, .automatic = false, .tablespaces = true}});

  EXPECT_EQ(db->Count("INNODB_SYS_TABLESPACES"), 1);
  // One is the retry for "app", the other the batch of "log".
  EXPECT_EQ(db->Count("FROM information_schema.INNODB_TABLESPACES"), 2);
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::HasSubstr(
                               "information_schema.INNODB_SYS_TABLESPACES is not known to this server, reading "
                               "information_schema.INNODB_TABLESPACES instead")));
  // The first sample in the channel is already the published pass: after the first batch there was
  // no earlier sample to send again.
  std::optional<telemetry::Sample> sample = owned.samples.TryRecv();
  ASSERT_TRUE(sample);
  // ALLOCATED_SIZE arrives in the data column, the third cell of the row.
  EXPECT_EQ(sample->Get("host.tables.users.data_length").Value, 81920);
  EXPECT_EQ(sample->Get("host.dbs.log.data_length").Value, 16384);
}

}  // namespace
}  // namespace mysqlagent::collectors
