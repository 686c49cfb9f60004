/*
 * Answers existence questions with SHOW statements, working from the outside in: a column check
 * first settles its table, and a table check its schema, so a parent that is not found ends the
 * check with its own answer. DbColumnExists picks the level and adapts a Querier to the cache. The
 * public methods take the mutex and the lower-case private ones rely on it being held. Names found
 * go into known_ in lower case, which spares later checks the statement.
 */
#include "bm-mysql-metrics/util/objects.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/mysql/error.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/strings.h"
#include "zarn-log/log.h"

namespace mysqlagent::util {
namespace {

// likeLiteral makes a valid object name match only itself in LIKE: '_' is a wildcard there.
std::string likeLiteral(std::string_view name) {
  std::string out;
  for (char c : name) {
    // For example, user_stats becomes user\_stats; unescaped, it would also match userXstats. The
    // other wildcard, %, cannot occur in a valid name.
    if (c == '_') out += '\\';
    out += c;
  }
  return out;
}

// judge logs and answers the lookup `row` of the object `name`, found when the row's value is
// `wanted` in lower case. `tag` starts each line ("dbTableExists:"); schemas are worded apart.
Existence judge(std::string_view tag, bool is_schema, std::string_view name, std::string_view wanted,
                const base::Result<std::optional<std::string>>& row) {
  if (!row) {
    logging::Printf("{} querying for {} failed: {}", tag, base::Quote(name), row.error().Message());
    return Existence::kMissing;
  }
  if (!row->has_value()) {
    logging::Printf("{} {} {}", tag, base::Quote(name), is_schema ? "schema does not exist" : "does not exist");
    return Existence::kMissing;
  }
  // The server returns the bare name, so for db.Users the value Users is lowered and compared with
  // users; the qualified name serves only the log lines.
  if (base::ToLower(**row) != wanted) {
    logging::Printf("{} looks like {} isn't {}; res.String={}", tag, base::Quote(name),
                    is_schema ? "a valid schema name" : "valid", base::Quote(**row));
    return Existence::kMissing;
  }
  logging::Debugf("{} added {} to the list of known objects", tag, base::Quote(name));
  return Existence::kExists;
}

}  // namespace

// Names are pasted into the statements, so this check is what keeps quotes, backticks and % out of
// them. The unsigned char matters: isalnum is undefined for negative values other than EOF.
bool ValidObjectName(std::string_view name) {
  return !name.empty() && name.size() <= 64 &&
         std::ranges::all_of(name, [](unsigned char c) { return std::isalnum(c) || c == '$' || c == '_'; });
}

Existence ObjectCache::SchemaExists(const FirstValue& query, std::string_view schema) {
  base::MutexLock lock(mu_);
  return schemaExists(query, schema);
}

Existence ObjectCache::TableExists(const FirstValue& query, std::string_view schema, std::string_view table) {
  base::MutexLock lock(mu_);
  return tableExists(query, schema, table);
}

Existence ObjectCache::schemaExists(const FirstValue& query, std::string_view schema) {
  const std::string key = base::ToLower(schema);
  if (known_.contains(key)) return Existence::kExists;
  if (!ValidObjectName(schema)) return Existence::kMissing;
  // kRefused is reached only before any schema was found, so from then on every valid schema name
  // gets kUnknown without a statement.
  if (show_databases_ == ShowDatabases::kRefused) return Existence::kUnknown;

  auto row = query(fmt::format("{}SHOW DATABASES LIKE '{}'", prefix_, likeLiteral(schema)));
  // Only a refusal while still undecided is remembered. Once a schema has been found, a denied
  // query is an ordinary failure: judge logs it, the answer is kMissing, and the next call asks
  // again.
  if (!row && row.error().Is(base::ErrorClass::kPermissionDenied) && show_databases_ == ShowDatabases::kUndecided) {
    logging::Printf("dbSchemaExists: querying for {} failed: {}", base::Quote(schema), row.error().Message());
    logging::Warn("mysqld running with skip-show-database and user does not have the SHOW DATABASES privilege");
    show_databases_ = ShowDatabases::kRefused;
    return Existence::kUnknown;
  }
  Existence answer = judge("dbSchemaExists:", true, schema, key, row);
  if (answer == Existence::kExists) {
    known_.insert(key);
    show_databases_ = ShowDatabases::kWorking;
  }
  return answer;
}

Existence ObjectCache::tableExists(const FirstValue& query, std::string_view schema, std::string_view table) {
  const std::string name = fmt::format("{}.{}", schema, table);
  const std::string key = base::ToLower(name);
  if (known_.contains(key)) return Existence::kExists;
  // Passes on kUnknown as well as kMissing, so a refused SHOW DATABASES is not mistaken for a
  // missing table.
  if (Existence s = schemaExists(query, schema); s != Existence::kExists) return s;
  if (!ValidObjectName(table)) return Existence::kMissing;

  const std::string lower_table = base::ToLower(table);
  auto show = [&](std::string_view t) {
    return query(fmt::format("{}SHOW TABLES FROM `{}` LIKE '{}'", prefix_, schema, likeLiteral(t)));
  };
  auto row = show(lower_table);
  // A server may treat table names as case-sensitive, so Users is asked for as users first and
  // then as written. A failed query is not retried, and an all-lower-case name is asked for once.
  if (row && !row->has_value() && lower_table != table) row = show(table);
  Existence answer = judge("dbTableExists:", false, name, lower_table, row);
  if (answer == Existence::kExists) known_.insert(key);
  return answer;
}

Existence ObjectCache::ColumnExists(const FirstValue& query, std::string_view schema, std::string_view table,
                                    std::string_view column) {
  base::MutexLock lock(mu_);
  const std::string name = fmt::format("{}.{}.{}", schema, table, column);
  const std::string key = base::ToLower(name);
  if (known_.contains(key)) return Existence::kExists;
  // For a table already in known_ this costs no statement, so checking several columns of one
  // table looks the table up once.
  if (Existence t = tableExists(query, schema, table); t != Existence::kExists) return t;
  if (!ValidObjectName(column)) return Existence::kMissing;

  auto row =
      query(fmt::format("{}SHOW COLUMNS FROM `{}` IN `{}` LIKE '{}'", prefix_, table, schema, likeLiteral(column)));
  Existence answer = judge("dbColumnExists:", false, name, base::ToLower(column), row);
  if (answer == Existence::kExists) known_.insert(key);
  return answer;
}

Existence DbColumnExists(ObjectCache& cache, mysql::Querier& db, std::string_view schema, std::string_view table,
                         std::string_view column) {
  FirstValue query = [&db](const std::string& sql) -> base::Result<std::optional<std::string>> {
    auto row = db.QueryRow(sql);
    if (!row) {
      // No row is an answer, not a failure: it becomes nullopt, which judge logs as "does not
      // exist" instead of as a failed query.
      if (mysql::IsNoRows(row.error())) return std::nullopt;
      return base::Err(row.error());
    }
    if (row->empty()) return std::nullopt;
    // A NULL becomes empty text, which equals no valid name and so ends as kMissing.
    return row->front().value_or("");
  };
  // The table is tested first, so a column given without a table is ignored and the schema is
  // checked.
  if (table.empty()) return cache.SchemaExists(query, schema);
  if (column.empty()) return cache.TableExists(query, schema, table);
  return cache.ColumnExists(query, schema, table, column);
}

}  // namespace mysqlagent::util
