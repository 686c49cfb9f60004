// Rows: the complete result of a text query, read into memory before the connection goes back to
// the pool. Every cell is text as the server sent it (the text protocol), or nullopt for SQL NULL,
// so NULL and the empty text stay apart.
//
//   ASSIGN_OR_RETURN(mysql::Rows rows, pool->Query("SHOW GLOBAL STATUS"));
//   for (const mysql::Row& row : rows.rows) {
//     std::string_view name = row[0].value_or("");
//     const std::optional<std::string>& value = row[1];
//   }
//   int i = rows.ColumnIndex("Seconds_Behind_Master");   // -1 when absent
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mysql {

// Cell is one value: nullopt for SQL NULL.
using Cell = std::optional<std::string>;

// Row holds one cell per column, in the order of Rows::columns.
using Row = std::vector<Cell>;

// Rows is a plain value: copyable, thread-compatible.
struct Rows {
  std::vector<std::string> columns;  // column names (aliases where the statement gives them)
  std::vector<Row> rows{};

  // ColumnIndex is the position of the first column whose name equals `name` ignoring ASCII case,
  // or -1.
  int ColumnIndex(std::string_view name) const;
};

}  // namespace mysql
