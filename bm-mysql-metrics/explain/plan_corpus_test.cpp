// The JSON EXPLAIN plans of the servers in the corpus (tests/servers), read as the service gets
// them, and the EXPLAIN form chosen on a server that answers as MySQL 8.0 does.
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bm-mysql-metrics/explain/explain.h"
#include "bm-mysql-metrics/explain/plan.h"
#include "platform/mysql/error.h"
#include "tests/support/fake_querier.h"

namespace mysqlagent::explain {
namespace {

std::string Corpus(const std::string& file) {
  std::ifstream in(std::string(BM_SERVERS_CORPUS) + "/" + file);
  EXPECT_TRUE(in) << file;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The table names anywhere in a plan document, in document order.
void TableNames(const nlohmann::json& doc, std::vector<std::string>& out) {
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (key == "table_name" && value.is_string()) out.push_back(value);
      TableNames(value, out);
    }
  } else if (doc.is_array()) {
    for (const auto& value : doc) TableNames(value, out);
  }
}

TEST(PlanCorpusTest, EveryServersJsonPlanIsReadWhole) {
  struct Case {
    std::string file;
    bool blank;
    std::vector<std::string> tables;  // sorted
  };
  const Case cases[] = {
      {"mysql-8.0/explain-join-filesort.json", false, {"c", "o"}},
      {"mysql-8.0/explain-no-tables.json", true, {}},
      {"mysql-8.0/explain-subquery.json", false, {"customers", "orders"}},
      {"mysql-8.4/explain-group-union.json", false, {"<union1,2>", "customers", "orders"}},
      {"mysql-8.4/explain-no-tables.json", true, {}},
      {"mariadb-10.11/explain-join-filesort.json", false, {"c", "o"}},
      {"mariadb-10.11/explain-no-tables.json", true, {}},
      {"mariadb-10.11/explain-subquery.json", false, {"<subquery2>", "customers", "orders"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = Corpus(c.file);
    bool blank = !c.blank;
    nlohmann::json doc = JsonPlan(text, &blank);
    EXPECT_EQ(blank, c.blank);
    EXPECT_FALSE(doc.contains("ExplainBlankReason")) << doc.dump();
    EXPECT_EQ(doc["ExplainType"], "mysql/json/1");
    // The server's plan is kept as it came: only the type is added.
    nlohmann::json server = nlohmann::json::parse(text);
    doc.erase("ExplainType");
    EXPECT_EQ(doc, server);
    std::vector<std::string> tables;
    TableNames(doc, tables);
    std::ranges::sort(tables);
    EXPECT_EQ(tables, c.tables);
  }
}

// MySQL 8.0 and 8.4 know neither EXPLAIN PARTITIONS nor EXPLAIN EXTENDED and note the rewritten
// statement after every EXPLAIN: the JSON form is chosen, and its notes are not read.
TEST(PlanCorpusTest, MySQL8GetsTheJsonForm) {
  testsupport::FakeQuerier db;
  for (std::string_view exec : {"START TRANSACTION", "USE ", "ROLLBACK"}) db.Answer(std::string(exec), mysql::Rows{});
  const auto syntax = base::Err(mysql::ServerError(1064, "42000", "You have an error in your SQL syntax"));
  db.Answer("EXPLAIN partitions", syntax);
  db.Answer("EXPLAIN extended", syntax);
  db.Answer("EXPLAIN format=json SELECT 1",
            mysql::Rows{.columns = {"EXPLAIN"}, .rows = {{Corpus("mysql-8.0/explain-no-tables.json")}}});
  db.Answer("EXPLAIN format=json SELECT c.name",
            mysql::Rows{.columns = {"EXPLAIN"}, .rows = {{Corpus("mysql-8.0/explain-join-filesort.json")}}});
  db.Answer("EXPLAIN SELECT 1", mysql::Rows{.columns = {"id", "select_type", "table", "Extra"},
                                            .rows = {{"1", "SIMPLE", std::nullopt, "No tables used"}}});
  db.Answer("SHOW WARNINGS", mysql::Rows{.columns = {"Level", "Code", "Message"},
                                         .rows = {{"Note", "1003", "/* select#1 */ select 1 AS `1`"}}});
  auto explainer = *Explainer::New({.marker = "/*m*/ ", .normaliser = digest::ProcessSettings()});
  Explained e = explainer->ExplainQuery(
      db, 7, "SELECT c.name, o.total FROM customers c JOIN orders o ON o.customer_id = c.id ORDER BY o.total", "shop",
      false);
  ASSERT_TRUE(e.status) << e.status.error().Message();
  const nlohmann::json plan = nlohmann::json::parse(e.plan);
  EXPECT_EQ(plan["ExplainType"], "mysql/json/1");
  EXPECT_EQ(plan["query_block"]["ordering_operation"]["nested_loop"][1]["table"]["table_name"], "c");
  EXPECT_EQ(plan["ExplainWarnings"], nlohmann::json::array());
  EXPECT_EQ(db.Count("SHOW WARNINGS"), 2) << "one per form that worked, none after the plan";
}

}  // namespace
}  // namespace mysqlagent::explain
