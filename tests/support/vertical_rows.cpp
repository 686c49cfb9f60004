/*
 * Parses the text in one pass, line by line, appending continuation lines to the newest cell. A
 * row header closes the row before it, whose column names are then compared with the first row's.
 * The loader reads the whole file and hands it to the same parser.
 */
#include "tests/support/vertical_rows.h"

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace testsupport {
namespace {

bool isRowHeader(std::string_view line) { return line.starts_with("****") && line.ends_with("****"); }

// field splits a field line into its name and value; nullopt for any other line.
std::optional<std::pair<std::string_view, std::string_view>> field(std::string_view line) {
  size_t at = line.find_first_not_of(' ');
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at;
  while (at < line.size() && (std::isalnum(static_cast<unsigned char>(line[at])) || line[at] == '_')) ++at;
  // The scan of "4f5e6d7c-1111" stops at '-', not ':', so such a line is no field.
  if (at == start || at == line.size() || line[at] != ':') return std::nullopt;
  std::string_view value = line.substr(at + 1);
  // Just one space is dropped; further ones stay in the value, and "name:" alone gives an empty
  // value.
  if (value.starts_with(' ')) {
    value.remove_prefix(1);
  } else if (!value.empty()) {
    return std::nullopt;  // "name:value" is a continued value such as a GTID set, not a field
  }
  return std::pair{line.substr(start, at - start), value};
}

}  // namespace

base::Result<mysql::Rows> ReadVerticalRows(std::string_view text) {
  mysql::Rows out;
  std::vector<std::string> columns;  // of the row being read
  bool inRow = false;
  auto finishRow = [&]() -> base::Status {
    if (!inRow) return {};
    // The row being finished is already in rows, so size 1 means the first.
    if (out.rows.size() == 1) {
      out.columns = columns;
    } else if (columns != out.columns) {
      return base::Err(fmt::format("row {} has other columns than the first", out.rows.size()));
    }
    columns.clear();
    return {};
  };
  int number = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (isRowHeader(line)) {
      // Must precede emplace_back, since finishRow takes the row's number from out.rows.size().
      RETURN_IF_ERROR(finishRow());
      out.rows.emplace_back();
      inRow = true;
    } else if (auto f = field(line); f && inRow) {
      columns.emplace_back(f->first);
      // A NULL cell holds no text to extend, so a non-empty continuation line after it is an
      // error.
      out.rows.back().push_back(f->second == "NULL" ? mysql::Cell() : mysql::Cell(std::string(f->second)));
    } else if (inRow && !out.rows.back().empty() && out.rows.back().back()) {
      *out.rows.back().back() += "\n" + std::string(line);
    } else if (!line.empty()) {
      return base::Err(fmt::format("line {}: not a field of a row: {}", number, line));
    }
  }
  // No header follows the last row, so its columns are checked here.
  RETURN_IF_ERROR(finishRow());
  return out;
}

base::Result<mysql::Rows> LoadVerticalRows(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Err("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  auto rows = ReadVerticalRows(text.str());
  if (!rows) return base::Err(rows.error().Wrap(path));
  return rows;
}

}  // namespace testsupport
