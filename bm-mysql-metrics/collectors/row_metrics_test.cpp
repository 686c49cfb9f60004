#include "bm-mysql-metrics/collectors/row_metrics.h"

#include <gtest/gtest.h>

namespace mysqlagent::collectors {
namespace {

TEST(ScrubObjectName, FoldsNumberedAndHashedNames) {
  struct Case {
    std::string_view name, want;
  } cases[] = {
      {"Orders_2023", "orders_?"},  // the digits after the separator are one token
      {"t_deadbeef", "t_?"},        // so is a hexadecimal run
      {"user12", "user?"},          // digits after a letter start a separator
      {"tbl_name", "tbl_name"},     // "name" is no hexadecimal run
      {"tbl_abc", "tbl_?"},         // "abc" is
      {"tbl_abcg", "tbl_abcg"},     // a run that goes on into a letter beyond f is a word
      {"a__z", "a_z"},              // separators collapse
      {"a-x.y", "a?x?y"},           // other characters become "?"
      {"a-b.c", "a?"},              // and so do the hexadecimal tokens between them
      {"x_1g", "x_g"},              // a digit that starts a word is a separator
      {"2023_x", "?_x"},            // at the start too
      {"caf\xc3\xa9", "caf?"},      // non-ASCII bytes are separators
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubObjectName(c.name), c.want) << c.name;
}

TEST(AddRowMetrics, AddsUpTablesWithTheSameKey) {
  mysql::Rows rows{.columns = {"TABLE_NAME", "r", "c", "x"},
                   .rows = {{"orders_2023", "10", "2", "1"},
                            {"orders_2024", "5", "1", "0"},
                            {"users", "7", std::nullopt, "3"},
                            {std::nullopt, "1", "1", "1"}}};
  telemetry::Sample sample;
  EXPECT_EQ(AddRowMetrics(rows, sample), 6u);
  EXPECT_EQ(sample.Get("host.tables.orders_?.rows_read").Value, 15);
  EXPECT_EQ(sample.Get("host.tables.orders_?.rows_changed").Value, 3);
  EXPECT_EQ(sample.Get("host.tables.orders_?.rows_changed_x_idx").Value, 1);
  EXPECT_EQ(sample.Get("host.tables.users.rows_changed").Value, 0);
  EXPECT_EQ(sample.Get("host.tables.users.rows_read").Type, 'g');
}

}  // namespace
}  // namespace mysqlagent::collectors
