// The table-size collector: walks every table of every user schema in small batches, one batch
// per tick, and after each full pass publishes the largest tables and schemas ("host.tables.",
// "host.dbs.") by data, index, free space and rows, folding the rest into "other".
//
//   if (auto ok = SizeMetricsAvailable(ctx, explicitly); ok) {
//     GetSizeMetrics({.ctx = ctx, .ticks = sub->C(), .checkin = *state,
//                     .options = {.excluded = ExcludedSchemas(blacklist), ...}});
//   }
//
// Names from the server never reach a statement as SQL text: they go in as literals that read
// the same under every sql_mode (SqlString).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "bm-mysql-metrics/collectors/context.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-api-client/records_hosts.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"

namespace mysqlagent::collectors {

// SqlString is `text` as an SQL string literal that means the same with and without
// NO_BACKSLASH_ESCAPES or ANSI_QUOTES: printable ASCII without quote or backslash as '...',
// anything else as a hexadecimal literal in utf8mb4.
std::string SqlString(std::string_view text);

// ExcludedSchemas are the schemas never measured: the system ones and the items of the
// comma-separated `blacklist` (trimmed, lower-cased, empty items ignored).
std::vector<std::string> ExcludedSchemas(std::string_view blacklist);

// CatalogLimit bounds a catalog statement that waits on a metadata lock or runs long: `sql`
// (a SELECT) waits at most a second for any table's lock and runs at most `limit`, on MariaDB
// and MySQL alike.
std::string CatalogLimit(std::string_view sql, std::chrono::milliseconds limit);

// TableList is every user schema with its tables, sorted by name.
struct TableList {
  struct Schema {
    std::string name;
    std::vector<std::string> tables;
  };
  std::vector<Schema> schemas;
  size_t tables = 0;
};

// SizeTable is the catalog table a batch reads its sizes from.
enum class SizeTable {
  kTables,          // information_schema.TABLES
  kSysTablespaces,  // information_schema.INNODB_SYS_TABLESPACES: MariaDB and MySQL before 8.0
  kTablespaces,     // information_schema.INNODB_TABLESPACES: its name from MySQL 8.0 on
};

// TableBatch is a range of tables of one schema; an empty bound is open.
struct TableBatch {
  std::string schema;
  std::string first{};
  std::string last{};
  int count = 0;
  SizeTable table = SizeTable::kTables;

  // SQL is the statement that reads the batch's sizes: rows of schema, table, data, index,
  // free, rows.
  std::string SQL() const;
  // Describe is the batch for the log: schema["first".."last":count].
  std::string Describe() const;
};

// MakeBatches cuts every schema of `list` into batches of `size` tables (0 counts as 1;
// negative gives none) that read `table`: a schema that fits is one open batch.
std::vector<TableBatch> MakeBatches(const TableList& list, int size, SizeTable table);

// PassBatchSize is the batch size after a pass, so that a pass over `tables` takes about
// `interval`: at most `maxSize`, at least 1.
int PassBatchSize(int maxSize, size_t tables, std::chrono::seconds interval);

// SizeMetricsAvailable refuses when reading the catalog would be expensive or too much: with
// innodb_stats_on_metadata on, or (unless `explicitly` asked for) above 50,000 tables.
base::Status SizeMetricsAvailable(const Context& ctx, bool explicitly);

// GetTableList reads the schemas not in `excluded` and then, one schema per tick of `ticks`,
// their tables.
base::Result<TableList> GetTableList(const Context& ctx, const std::vector<std::string>& excluded,
                                     task::Chan<task::TimePoint>& ticks, std::chrono::milliseconds limit);

// SizeOptions are the collector's settings, from the options named beside them.
struct SizeOptions {
  std::vector<std::string> excluded;          // ExcludedSchemas(schema-blacklist)
  bool automatic = true;                      // enable-table-sizes "auto": ends quietly
  bool tablespaces = false;                   // enable-table-sizes "innodb_sys_tablespaces"
  int maxBatch = 50;                          // max-subbatch-size
  std::chrono::seconds interval{3600};        // tgt-size-metrics-interval
  std::chrono::milliseconds timeAbort{3000};  // time-abort
  int errorLimit = 5;                         // error-limit
  int topTables = 50;                         // top-table-limit
  int topSchemas = 50;                        // top-schema-limit
  int maxSchemaTags = 0;                      // max-schema-tags
  bool digestNumbers = true;                  // digest-metrics
};

// SizeTask is everything the collector uses; the referenced objects outlive it.
struct SizeTask {
  const Context& ctx;
  task::Chan<task::TimePoint>& ticks;
  checkin::State& checkin;
  SizeOptions options;
  task::Chan<api::TagsPayload>* tags = nullptr;  // receives the schema names as tags; null: none
};

// GetSizeMetrics measures batch after batch until `ticks` closes or it gives up (too many
// failed batches in a row, or reading a batch too slow on average), then leaves its
// check-in to its caller's exit. The tablespaces are read from INNODB_SYS_TABLESPACES until the
// server says it has no such table: from then on, from INNODB_TABLESPACES.
void GetSizeMetrics(const SizeTask& task);

}  // namespace mysqlagent::collectors
