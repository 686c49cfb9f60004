/*
 * Turns the server's answer to EXPLAIN into one JSON document and tells through blank whether a
 * table was found in it. JsonPlan keeps the server's own JSON and changes its text only where
 * parsing would lose a repeated key; ClassicPlan builds a block from each row, reading the columns
 * through Cell and Number. Input that cannot be read gives a document with a reason, a missing
 * field or null, not an exception.
 */
#include "bm-mysql-metrics/explain/plan.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "zarn-core/base/strings.h"
#include "zarn-log/log.h"

namespace mysqlagent::explain {

// A row shorter than the column list reads as having no value there, the same as NULL.
std::optional<std::string> Cell(const mysql::Rows& rows, const mysql::Row& row, std::string_view column) {
  int i = rows.ColumnIndex(column);
  if (i < 0 || static_cast<size_t>(i) >= row.size()) return std::nullopt;
  return row[i];
}

// "12" gives 12; "12a" gives none, since stoll stops after 2 of its 3 characters. Empty text and
// numbers beyond 64 bits make stoll throw, which also ends as none.
std::optional<int64_t> Number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    size_t used = 0;
    int64_t n = std::stoll(*text, &used);
    if (used == text->size()) return n;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

namespace {

nlohmann::json commaList(std::string_view text) {
  nlohmann::json list = nlohmann::json::array();
  for (std::string_view item : base::Split(text, ',')) list.push_back(std::string(item));
  return list;
}

// Counts at every depth, also below a key that matched: a "table" nested within another "table"
// makes 2.
size_t countKeys(const nlohmann::json& doc, std::string_view key) {
  size_t n = 0;
  if (doc.is_object()) {
    for (const auto& [k, v] : doc.items()) n += (k == key) + countKeys(v, key);
  } else if (doc.is_array()) {
    for (const auto& v : doc) n += countKeys(v, key);
  }
  return n;
}

// The pattern must match at least one character, or rest would not advance and the loop would not
// end.
size_t countMatches(const re2::RE2& re, std::string_view text) {
  size_t n = 0;
  re2::StringPiece rest(text.data(), text.size());
  while (re2::RE2::FindAndConsume(&rest, re)) ++n;
  return n;
}

// The false argument makes the parser return a discarded value instead of throwing on bad JSON.
std::optional<nlohmann::json> parseObject(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    logging::Debugf("error parsing explain JSON: {}", doc.is_discarded() ? "invalid JSON" : "not an object");
    return std::nullopt;
  }
  return doc;
}

nlohmann::json blankReason(std::string_view reason) { return {{"ExplainBlankReason", reason}}; }

}  // namespace

// The blank flag comes from a text search made before parsing, so it is set on the early returns
// too.
nlohmann::json JsonPlan(std::string_view raw, bool* blank) {
  std::string text(raw);
  // JSON forbids a raw tab inside a string, and one left there would fail the whole parse.
  std::replace(text.begin(), text.end(), '\t', ' ');
  text = std::string(base::Trim(text, " \r\n"));
  *blank = text.find("\"No tables used\"") != std::string::npos && text.find("\"table_name\": \"") == std::string::npos;

  std::optional<nlohmann::json> doc = text.empty() ? std::nullopt : parseObject(text);
  if (!doc) return blankReason("unsupported json format");
  // A plan may repeat the key "table" inside one object, and a JSON object keeps only one of
  // them: each such table gets a key of its own.
  static const re2::RE2 tableKey(R"("table"\s*:)");
  // Only the key is captured; the brace and "table_name" must follow it but stay in the text.
  static const re2::RE2 tableObject(R"(("table"\s*:)\s*\{\s*"table_name")");
  const size_t inText = countMatches(tableKey, text);
  // Two "table" keys in the text but one in the parsed document mean that one was dropped. Equal
  // counts mean that they sit in different objects and need no renaming.
  if (inText > 1 && countKeys(*doc, "table") != inText) {
    std::string renamed;
    size_t renames = 0;
    re2::StringPiece rest(text.data(), text.size());
    re2::StringPiece key;
    while (re2::RE2::PartialMatch(rest, tableObject, &key)) {
      // Copies what lies before the key, writes "table_1":, "table_2": and so on in its place,
      // then moves just past the old key, so the object behind it is copied on the next round or
      // with the tail.
      renamed.append(rest.data(), key.data() - rest.data());
      renamed += fmt::format("\"table_{}\":", ++renames);
      rest.remove_prefix(key.data() + key.size() - rest.data());
    }
    renamed.append(rest.data(), rest.size());
    // A "table" key whose object does not begin with "table_name" was not renamed and could still
    // be lost, so the plan is refused.
    if (renames != inText) return blankReason("unsupported json format (table)");
    doc = parseObject(renamed);
    if (!doc) return blankReason("unsupported json format (table)");
  }
  (*doc)["ExplainType"] = "mysql/json/1";
  return *doc;
}

nlohmann::json ClassicPlan(const mysql::Rows& rows, bool* blank) {
  *blank = true;
  if (rows.rows.empty()) return nullptr;
  nlohmann::json blocks = nlohmann::json::array();
  for (const mysql::Row& row : rows.rows) {
    nlohmann::json t = nlohmann::json::object();
    auto text = [&](std::string_view column) { return Cell(rows, row, column); };
    if (auto type = text("type")) t["access_type"] = *type;
    if (auto filtered = text("filtered")) {
      try {
        // The fraction is cut off: 33.33 becomes 33. Values of 0.5 or less leave the field out.
        if (double f = std::stod(*filtered); f > 0.5) t["filtered"] = static_cast<int64_t>(f);
      } catch (const std::exception&) {
      }
    }
    if (auto key = text("key"); key && !key->empty()) t["key"] = *key;
    for (auto [column, name] : {std::pair{"possible_keys", "possible_keys"}, {"ref", "ref"}, {"partitions", "partitions"}}) {
      if (auto v = text(column); v && !v->empty()) t[name] = commaList(*v);
    }
    if (auto n = Number(text("rows"))) t["rows"] = *n;
    std::optional<std::string> table = text("table");
    // One row that names a table is enough to make the whole plan not blank.
    if (table && *table != "NULL") {
      t["table_name"] = *table;
      *blank = false;
    }
    if (auto keyLength = text("key_len")) t["key_length"] = *keyLength;
    if (auto extra = text("Extra"); extra && !extra->empty()) {
      const std::string& e = *extra;
      // "Using where; Using filesort" gives "(where)" here and sets using_filesort below; without
      // "Using where" the whole text is kept.
      t["attached_condition"] = e.find("Using where") != std::string::npos ? std::string("(where)") : e;
      if (e.find("Using index") != std::string::npos) t["using_index"] = true;
      if (e.find("Using filesort") != std::string::npos) t["using_filesort"] = true;
      if (e.find("Using temporary") != std::string::npos) t["using_temporary_table"] = true;
      if (e.find("Using index condition") != std::string::npos) t["index_condition"] = "(some condition)";
      if (e.find("Using join buffer (Block Nested Loop)") != std::string::npos) {
        t["using_join_buffer"] = "Block Nested Loop";
      }
    }
    // An id that is NULL or no number is written as a JSON null, so select_id is present in each
    // block.
    std::optional<int64_t> id = Number(text("id"));
    blocks.push_back({{"select_id", id ? nlohmann::json(*id) : nlohmann::json()}, {"table", std::move(t)}});
  }
  // A single row gives query_block as an object, several rows give it as an array in row order;
  // readers must take both.
  return {{"query_block", blocks.size() == 1 ? blocks[0] : blocks}, {"ExplainType", "mysql/classic/conv/1"}};
}

}  // namespace mysqlagent::explain
