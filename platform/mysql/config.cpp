#include "platform/mysql/config.h"

#include <fmt/format.h>

#include <algorithm>

#include "zarn-core/base/gotext.h"

namespace mysql {
namespace {

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isIdentifier(std::string_view s) {
  return !s.empty() && !(s[0] >= '0' && s[0] <= '9') && std::ranges::all_of(s, isWordChar);
}

// A number ("300", "-1", "0.5") or a bare word ("ON") goes to the server unquoted; a text already written as a plain
// quoted literal stays as written.
bool sendsAsWritten(std::string_view v) {
  if (v.empty()) return false;
  std::string_view digits = v[0] == '-' || v[0] == '+' ? v.substr(1) : v;
  bool number = !digits.empty() && (digits[0] >= '0' && digits[0] <= '9') &&
                std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (number || isIdentifier(v)) return true;
  return v.size() >= 2 && v.front() == '\'' && v.back() == '\'' &&
         v.substr(1, v.size() - 2).find_first_of("'\\") == std::string_view::npos;
}

// sqlLiteral writes `v` as a string literal. REQUIRES: no backslash in `v`, whose meaning inside a
// literal depends on the server's SQL mode.
std::string sqlLiteral(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    out += c;
    if (c == '\'') out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

base::Result<std::string> SessionSetStatement(const std::vector<std::pair<std::string, std::string>>& variables) {
  std::string sql;
  for (const auto& [name, value] : variables) {
    if (!isIdentifier(name)) {
      return base::Err(fmt::format("mysql: session variable name {} is not an identifier", base::Quote(name)));
    }
    if (!sendsAsWritten(value) && value.find('\\') != std::string::npos) {
      return base::Err(fmt::format("mysql: session variable {} has a backslash in its value", name));
    }
    sql += sql.empty() ? "SET " : ", ";
    sql += name;
    sql += '=';
    sql += sendsAsWritten(value) ? value : sqlLiteral(value);
  }
  return sql;
}

}  // namespace mysql
