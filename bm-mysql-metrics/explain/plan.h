// Plan documents: the server's EXPLAIN output turned into the document the service reads, from
// the JSON form ("ExplainType" "mysql/json/1") or from the rows of the classic form
// ("mysql/classic/conv/1"). Pure functions over what the server sent.
//
//   bool blank = false;
//   nlohmann::json doc = explain::JsonPlan(rows.rows[0][0].value_or(""), &blank);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/mysql/rows.h"

namespace mysqlagent::explain {

// JsonPlan turns the text of a JSON EXPLAIN into the plan document; blank tells that the plan
// uses no table. A text that is no JSON object gives a document with only "ExplainBlankReason".
nlohmann::json JsonPlan(std::string_view text, bool* blank);

// ClassicPlan turns the rows of a classic EXPLAIN into the plan document; blank when no row has
// a table. An empty result gives null.
nlohmann::json ClassicPlan(const mysql::Rows& rows, bool* blank);

// Cell is the value of `column` (any case) in `row`; none when NULL or absent.
std::optional<std::string> Cell(const mysql::Rows& rows, const mysql::Row& row, std::string_view column);
// Number reads a whole decimal integer; none for anything else.
std::optional<int64_t> Number(const std::optional<std::string>& text);

}  // namespace mysqlagent::explain
