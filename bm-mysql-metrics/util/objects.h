// Whether a schema, table or column exists on the monitored server, with a cache of the objects
// found that the collectors share (their context's). Collectors ask before they read optional
// tables and columns:
//
//   if (util::DbColumnExists(ctx.objects, ctx.db, "performance_schema", "threads", "processlist_id") ==
//       util::Existence::kExists) ...
//
// Only objects found are cached; a missing object is looked up again on the next call. Names
// that do not match [0-9A-Za-z$_]{1,64} never reach the server: they are reported missing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/mysql/querier.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/result.h"

namespace mysqlagent::util {

// The answers; the numbers are those the collectors log.
enum class Existence : int {
  kUnknown = 1,  // cannot tell: SHOW DATABASES is refused to the agent's user
  kMissing = 2,  // does not exist, or the name is not acceptable, or the query failed
  kExists = 3,
};

// FirstValue runs a statement and returns the first column of its first row as text, nullopt
// when there is no row.
using FirstValue = std::function<base::Result<std::optional<std::string>>(const std::string& sql)>;

// ValidObjectName: 1 to 64 characters of [0-9A-Za-z$_], the only names sent to the server.
bool ValidObjectName(std::string_view name);

// ObjectCache answers existence questions through a FirstValue and caches the objects found,
// by lower-case name. Thread-safe: one mutex is held for a whole check, its statements included,
// so concurrent callers never run the same lookup twice.
class ObjectCache {
 public:
  // Statements begin with `query_comment_prefix`.
  explicit ObjectCache(std::string query_comment_prefix) : prefix_(std::move(query_comment_prefix)) {}

  Existence SchemaExists(const FirstValue& query, std::string_view schema);
  Existence TableExists(const FirstValue& query, std::string_view schema, std::string_view table);
  Existence ColumnExists(const FirstValue& query, std::string_view schema, std::string_view table,
                         std::string_view column);

 private:
  // Whether the server answers SHOW DATABASES for the agent's user. Leaves kUndecided once only.
  enum class ShowDatabases { kUndecided, kWorking, kRefused };

  Existence schemaExists(const FirstValue& query, std::string_view schema) REQUIRES(mu_);
  Existence tableExists(const FirstValue& query, std::string_view schema, std::string_view table) REQUIRES(mu_);

  const std::string prefix_;  // constant after construction

  base::Mutex mu_;
  // State below is protected by mu_.
  std::unordered_set<std::string> known_ GUARDED_BY(mu_);  // lower-case "schema", "schema.table", "schema.table.column"
  ShowDatabases show_databases_ GUARDED_BY(mu_) = ShowDatabases::kUndecided;
};

// DbColumnExists asks `cache` over `db`. An empty `column` asks for the table, an empty `table`
// (and column) for the schema.
Existence DbColumnExists(ObjectCache& cache, mysql::Querier& db, std::string_view schema, std::string_view table = {},
                         std::string_view column = {});

}  // namespace mysqlagent::util
