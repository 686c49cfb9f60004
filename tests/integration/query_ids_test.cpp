// One statement, one query ID, on the private server: the same statement families run once,
// and the three query methods name them by the same IDs. The digest table through the query ID
// provider, which digests the server's DIGEST_TEXT; the long history through the call its reader
// makes on SQL_TEXT; the slow log through the analyser of the server's own log file.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bm-mysql-metrics/perfschema/id_provider.h"
#include "bm-mysql-metrics/slowlog/report.h"
#include "tests/integration/private_mariadb.h"
#include "tests/integration/test_pool.h"
#include "tests/support/temp_dir.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"

namespace {

namespace fs = std::filesystem;

// The families, each run with two sets of literals. The server writes their digest texts with
// backquotes, spaces around every token and its own list forms.
const std::vector<std::string> kFamilies = {
    "SELECT c FROM bm_qid.t WHERE id = {0}",
    "SELECT COUNT(*) FROM `bm_qid`.`t` WHERE id IN ({0}, {0}, 3) AND c <> 'x'",
    "INSERT INTO bm_qid.t (id, c) VALUES ({0}, 'a{0}'), ({0} + 100, 'b')",
    "UPDATE bm_qid.t SET c = CONCAT(c, '-') WHERE id > -{0} LIMIT 2",
    "SELECT id FROM bm_qid.t WHERE NOW() > DATE_ADD(NOW(), INTERVAL -{0} DAY)",
};

uint64_t idOf(const std::string& text) {
  return digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), text).digest);
}

// ours: the statements of the families, not the ones that read the server's tables.
bool ours(const std::string& text) {
  return text.find("bm_qid") != std::string::npos && text.find("performance_schema") == std::string::npos;
}

TEST(QueryIdsAcrossMethods, DigestTableLongHistoryAndSlowLogNameEachFamilyByOneId) {
  auto started = testdb::PrivateMariaDB::Start();
  ASSERT_TRUE(started) << started.error().Message();
  testdb::PrivateMariaDB& db = **started;
  std::shared_ptr<mysql::Pool> pool = testdb::PoolOn(db);
  ASSERT_TRUE(pool);
  testsupport::TempDir dir;
  const fs::path log = dir.Path() / "slow.log";
  ASSERT_TRUE(db.ExecBatch("CREATE DATABASE bm_qid; CREATE TABLE bm_qid.t (id INT PRIMARY KEY, c VARCHAR(20))"));
  ASSERT_TRUE(
      db.ExecBatch("UPDATE performance_schema.setup_consumers SET enabled = 'YES' WHERE name IN "
                   "('events_statements_current', 'events_statements_history_long', 'statements_digest'); "
                   "TRUNCATE performance_schema.events_statements_summary_by_digest; "
                   "TRUNCATE performance_schema.events_statements_history_long"));
  ASSERT_TRUE(
      db.ExecBatch(fmt::format("SET GLOBAL slow_query_log_file = '{}'; SET GLOBAL long_query_time = 0; "
                               "SET GLOBAL log_output = 'FILE'; SET GLOBAL slow_query_log = 1",
                               log.string())));

  std::set<uint64_t> want;
  for (const std::string& family : kFamilies) {
    for (int literal : {1, 7}) {
      const std::string statement = fmt::format(fmt::runtime(family), literal);
      want.insert(idOf(statement));
      testdb::Exec(*pool, statement);
    }
  }
  ASSERT_EQ(want.size(), kFamilies.size()) << "each family digests to one ID of its own";
  ASSERT_TRUE(db.ExecBatch("SET GLOBAL slow_query_log = 0"));

  // The digest table: the provider learns every row's DIGEST_TEXT in its warm-up.
  auto digests = pool->Query("SELECT DIGEST, DIGEST_TEXT FROM performance_schema.events_statements_summary_by_digest");
  ASSERT_TRUE(digests) << digests.error().Message();
  mysqlagent::perfschema::DigestLock digestLock;
  std::unique_ptr<mysqlagent::perfschema::IdProvider> provider = mysqlagent::perfschema::NewQueryIDProvider(
      {.db = *pool,
       .prefix = "",
       .digestLock = digestLock,
       .normaliser = digest::ProcessSettings(),
       .notify = [](uint64_t, std::string_view) { return queries::QueueStatus::kQueued; },
       .uptime = [] { return uint64_t{0}; }});
  std::map<uint64_t, std::string> table;  // ID -> the server's digest text, for the messages
  for (const mysql::Row& row : digests->rows) {
    if (!row[0] || !row[1] || !ours(*row[1])) continue;
    table[provider->ID(*row[0]).id] = *row[1];
  }
  provider->Close();

  // The long history: its reader digests each row's SQL_TEXT.
  auto history = pool->Query("SELECT SQL_TEXT FROM performance_schema.events_statements_history_long");
  ASSERT_TRUE(history) << history.error().Message();
  std::set<uint64_t> longHistory;
  for (const mysql::Row& row : history->rows) {
    if (row[0] && ours(*row[0])) longHistory.insert(idOf(*row[0]));
  }

  // The slow log, as the analyser reads it.
  mysqlagent::slowlog::Report report;
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(mysqlagent::slowlog::AnalyzeLog(digest::ProcessSettings(), fd, report));
  ::close(fd);
  const nlohmann::json analysed = nlohmann::json::parse(report.Json(1000));
  std::set<uint64_t> slowLog;
  for (const nlohmann::json& q : analysed["queries"]) {
    const uint64_t id = std::stoull(q["query_id"].get<std::string>(), nullptr, 16);
    if (want.contains(id)) slowLog.insert(id);
  }

  std::set<uint64_t> tableIds;
  for (const auto& [id, text] : table) tableIds.insert(id);
  EXPECT_EQ(tableIds, want) << ::testing::PrintToString(table);
  EXPECT_EQ(longHistory, want);
  EXPECT_EQ(slowLog, want);
}

}  // namespace
