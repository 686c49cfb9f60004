/*
 * Exercises the EXPLAIN code without a MySQL server: the decision functions are called directly,
 * and ExplainQuery talks to a FakeQuerier that gives scripted answers and records the statements
 * it is sent. The time comes from a counter in the fixture, so the one-hour blacklist can be
 * stepped through. Query IDs are small numbers chosen by hand, which lets a test send different
 * texts under one ID and so see what is remembered. JsonPlan and ClassicPlan, which explain uses
 * to build its document, are fed server output directly.
 */
#include "bm-mysql-metrics/explain/explain.h"
#include "bm-mysql-metrics/explain/plan.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mysql/error.h"
#include "tests/support/fake_querier.h"

namespace mysqlagent::explain {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kMarker = "/*bmopts=sampleexplain*/ ";

struct Decision {
  std::string_view what;
  std::string_view text;
  bool capable;
  std::string_view allowSubquery;
  DmlState dml;
  bool want;
};

TEST(CanExplain, DecidesByStatementKindServerAndOptions) {
  constexpr DmlState k0 = DmlState::kUnknown;
  // Rows that differ in one field show which input decides. For the subquery SELECT on an old
  // server, "auto" combines with capable = false and refuses, while "true" accepts without needing
  // the capability; "false" refuses even on a capable server.
  const Decision cases[] = {
      {"plain select", "SELECT a FROM t WHERE b = 1", false, "auto", k0, true},
      {"select without from", "SELECT 1", true, "auto", k0, false},
      {"from only inside a name", "SELECT fromage FROM t", true, "auto", k0, true},
      {"for update", "SELECT a FROM t WHERE b = 1 FOR UPDATE", true, "auto", k0, false},
      {"lock", "SELECT a FROM t LOCK IN SHARE MODE", true, "auto", k0, false},
      {"two statements", "SELECT a FROM t; DROP TABLE t", true, "auto", k0, false},
      {"subquery, capable server", "SELECT a FROM t WHERE b IN (SELECT c FROM u)", true, "auto", k0, true},
      {"subquery, old server", "SELECT a FROM t WHERE b IN (SELECT c FROM u)", false, "auto", k0, false},
      {"subquery forced on", "SELECT a FROM t WHERE b IN (SELECT c FROM u)", false, "true", k0, true},
      {"subquery forced off", "SELECT a FROM t WHERE b IN (SELECT c FROM u)", true, "false", k0, false},
      {"insert select", "INSERT INTO t SELECT a FROM u", true, "auto", k0, true},
      {"insert select, old server", "INSERT INTO t SELECT a FROM u", false, "auto", k0, false},
      {"insert select, subqueries off", "INSERT INTO t SELECT a FROM u", true, "false", k0, false},
      {"insert values", "INSERT INTO t VALUES (1)", true, "auto", k0, false},
      {"update", "UPDATE t SET a = 1 WHERE b = 2", true, "auto", k0, true},
      {"update, old server", "UPDATE t SET a = 1 WHERE b = 2", false, "auto", k0, false},
      {"update without privilege", "UPDATE t SET a = 1", true, "auto", DmlState::kDisabled, false},
      {"delete with subquery, subqueries off", "DELETE FROM t WHERE a IN (SELECT b FROM u)", true, "false", k0,
       false},
      {"delete", "DELETE FROM t WHERE a = 1", true, "auto", DmlState::kConfirmed, true},
      {"other verb", "SHOW TABLES", true, "auto", k0, false},
      {"ddl", "DROP TABLE t", true, "auto", k0, false},
  };
  // Each case needs an Explainer of its own because all use ID 7: with a shared one, the first
  // accepted SELECT would make the later cases be accepted from memory. The capable callback
  // refers to the loop's row, which outlives this Explainer.
  for (const Decision& c : cases) {
    auto e = Explainer::New({.marker = std::string(kMarker),
                             .normaliser = digest::ProcessSettings(),
                             .allowSubquery = std::string(c.allowSubquery),
                             .capable = [&] { return c.capable; }});
    ASSERT_TRUE(e.has_value());
    (*e)->SetDmlState(c.dml);
    EXPECT_EQ((*e)->CanExplain(c.text, 7), c.want) << c.what;
  }
}

TEST(CanExplain, RefusesTextsWithCommentsTheServerExecutes) {
  const struct {
    std::string_view text;
    bool executable;
  } cases[] = {
      {"SELECT * FROM t /*M!100100 ; DROP TABLE t */", true},  // MariaDB, versioned
      {"SELECT * FROM t /*m!100100 ; DROP TABLE t */", true},  // the lower-case marker
      {"SELECT * FROM t /*M! ; DROP TABLE t */", true},        // MariaDB, any version
      {"SELECT * FROM t /*!50000 FOR UPDATE */", true},        // MySQL and MariaDB, versioned
      {"SELECT /*!*/ * FROM t", true},                         // any version
      {"SELECT a FROM t WHERE b = '/*!' /* ' */", true},       // quotes are not trusted
      {"SELECT a FROM t /* plain ! comment */", false},
      {"SELECT a FROM t /* !50000 not executed */", false},
      {"SELECT /*+ MAX_EXECUTION_TIME(1) */ a FROM t", false},  // a hint steers the plan only
      {"SELECT a FROM t WHERE b = '*/!'", false},
      {"SELECT a FROM t /*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HoldsExecutableComment(c.text), c.executable) << c.text;

  auto e = *Explainer::New({.normaliser = digest::ProcessSettings(), .capable = [] { return true; }});
  ASSERT_TRUE(e->CanExplain("SELECT * FROM t WHERE a = 1", 5));
  // The comment is not part of the query ID: the text is refused although its ID was explainable.
  EXPECT_FALSE(e->CanExplain("SELECT * FROM t WHERE a = 1 /*M!100100 ; DROP TABLE t */", 5));
  // The refusal is stored under ID 6 before a digest is made, so the next line, a text that was
  // accepted under ID 5, can only be refused from memory.
  EXPECT_FALSE(e->CanExplain("SELECT * FROM t /*!50000 , (SELECT 1) */ WHERE a = 1", 6));
  EXPECT_FALSE(e->CanExplain("SELECT * FROM t WHERE a = 1", 6)) << "counted as not explainable";
  // Nor does ExplainQuery send one when handed it directly.
  testsupport::FakeQuerier conn;
  // The schema name is given, so the empty outcome comes from the comment check and not from a
  // missing database. No statement at all is recorded, since the check comes before START
  // TRANSACTION.
  Explained got = e->ExplainQuery(conn, 5, "SELECT * FROM t /*M!100100 ; DROP TABLE t */", "db", false);
  EXPECT_TRUE(got.status);
  EXPECT_TRUE(got.plan.empty());
  EXPECT_TRUE(conn.Statements().empty());
}

TEST(CanExplain, RemembersItsAnswerByQueryId) {
  bool capable = true;
  auto e = *Explainer::New({.normaliser = digest::ProcessSettings(), .capable = [&] { return capable; }});
  EXPECT_FALSE(e->CanExplain("SELECT a FROM t", 0)) << "query ID 0 is never explained";
  EXPECT_TRUE(e->CanExplain("SELECT a FROM t", 1));
  // SHOW TABLES would be refused if it were judged; the yes can only come from the stored ID.
  EXPECT_TRUE(e->CanExplain("SHOW TABLES", 1)) << "an explainable ID stays so";
  EXPECT_FALSE(e->CanExplain("SELECT 1", 2));
  EXPECT_FALSE(e->CanExplain("SELECT a FROM t", 2)) << "a refused ID stays refused";

  // Until EXPLAIN of a DML statement is known to work, the answer is not remembered: a refusal
  // for lack of privileges must be able to stop it.
  EXPECT_TRUE(e->CanExplain("UPDATE t SET a = 1", 3));
  e->SetDmlState(DmlState::kDisabled);
  EXPECT_FALSE(e->CanExplain("UPDATE t SET a = 1", 3));
}

TEST(QuoteIdentifier, DoublesBackquotes) {
  EXPECT_EQ(QuoteIdentifier("shop"), "`shop`");
  EXPECT_EQ(QuoteIdentifier("a`b"), "`a``b`");
  // The opening quote and the doubled backquote make three in a row; the rest stays inside one
  // identifier, so the semicolon ends nothing.
  EXPECT_EQ(QuoteIdentifier("`; DROP TABLE t; --"), "```; DROP TABLE t; --`");
}

TEST(JsonPlan, ReadsTheServersPlan) {
  bool blank = true;
  nlohmann::json doc = JsonPlan("\t{\"query_block\": {\"select_id\": 1, \"table\": {\"table_name\": \"t\"}}}\n", &blank);
  EXPECT_FALSE(blank);
  EXPECT_EQ(doc["ExplainType"], "mysql/json/1");
  EXPECT_EQ(doc["query_block"]["table"]["table_name"], "t");

  // This plan, whose table has a message and no name, comes out blank, and explain skips SHOW
  // WARNINGS for such a plan.
  doc = JsonPlan(R"({"query_block": {"select_id": 1, "table": {"message": "No tables used"}}})", &blank);
  EXPECT_TRUE(blank);

  // The last text is valid JSON but not an object. The empty one is what explain passes when no
  // row holds a plan; the reason it gets back puts the statement on the blacklist.
  for (std::string_view bad : {"", "  ", "{\"query_block\":", "[1, 2]"}) {
    EXPECT_EQ(JsonPlan(bad, &blank), (nlohmann::json{{"ExplainBlankReason", "unsupported json format"}})) << bad;
  }
}

TEST(JsonPlan, GivesRepeatedTablesKeysOfTheirOwn) {
  bool blank = false;
  // A JSON object here keeps one value per key, so without renaming the second table would replace
  // the first. Both are numbered, from 1, and the plain key goes away.
  const std::string two = R"({"query_block": {"nested_loop": [], "table": {"table_name": "a"}, "table": {"table_name": "b"}}})";
  nlohmann::json doc = JsonPlan(two, &blank);
  EXPECT_EQ(doc["query_block"]["table_1"]["table_name"], "a");
  EXPECT_EQ(doc["query_block"]["table_2"]["table_name"], "b");
  EXPECT_FALSE(doc["query_block"].contains("table"));

  // A repeated "table" that is not a table object cannot be renamed.
  const std::string odd = R"({"query_block": {"table": {"table_name": "a"}, "table": 3}})";
  EXPECT_EQ(JsonPlan(odd, &blank), (nlohmann::json{{"ExplainBlankReason", "unsupported json format (table)"}}));
}

TEST(ClassicPlan, ConvertsRows) {
  mysql::Rows rows{.columns = {"id", "select_type", "table", "type", "possible_keys", "key", "key_len", "ref", "rows",
                               "filtered", "Extra"},
                   .rows = {{"1", "SIMPLE", "t", "ref", "a,b", "a", "4", "const", "10", "50.00",
                             "Using where; Using index"}}};
  bool blank = true;
  nlohmann::json doc = ClassicPlan(rows, &blank);
  EXPECT_FALSE(blank);
  // The column texts are converted: "50.00" becomes 50 and "a,b" a list, while key_len stays text.
  // Extra is split: "Using where" gives the condition "(where)" and "Using index" a flag. A single
  // row gives an object as query_block, not an array.
  EXPECT_EQ(doc, nlohmann::json::parse(R"json({
    "ExplainType": "mysql/classic/conv/1",
    "query_block": {"select_id": 1, "table": {
      "access_type": "ref", "filtered": 50, "key": "a", "possible_keys": ["a", "b"], "ref": ["const"],
      "rows": 10, "table_name": "t", "key_length": "4", "attached_condition": "(where)", "using_index": true}}})json"));

  rows.rows = {{"1", "SIMPLE", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt, std::nullopt, "No tables used"},
               {"2", "UNION", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt, "0.4", ""}};
  doc = ClassicPlan(rows, &blank);
  EXPECT_TRUE(blank);
  ASSERT_TRUE(doc["query_block"].is_array());
  EXPECT_EQ(doc["query_block"][1], nlohmann::json::parse(R"({"select_id": 2, "table": {}})")) << "filtered <= 0.5 left out";
  EXPECT_EQ(doc["query_block"][0]["table"]["attached_condition"], "No tables used");

  rows.rows.clear();
  EXPECT_TRUE(ClassicPlan(rows, &blank).is_null());
}

// The fixture scripts a server that knows the JSON EXPLAIN; verbs: Explain, Statements.
class ExplainQueryTest : public ::testing::Test {
 protected:
  ExplainQueryTest() {
    // No rows here means the first probe is quiet, so the JSON form is chosen and later warnings
    // are read.
    db_.Answer("SHOW WARNINGS", mysql::Rows{.columns = {"Level", "Code", "Message"}});
    // The narrow patterns come before "EXPLAIN format=json" and "USE ", which match the same
    // statements; the tests count on the narrow answer.
    db_.Answer("FROM gone", base::Err(mysql::ServerError(1146, "42S02", "Table 'shop.gone' doesn't exist")));
    db_.Answer("FROM DUAL", mysql::Rows{.columns = {"EXPLAIN"},
                                        .rows = {{R"({"query_block": {"table": {"message": "No tables used"}}})"}}});
    db_.Answer("USE `nowhere`", base::Err(mysql::ServerError(1049, "42000", "Unknown database 'nowhere'")));
    db_.Answer("EXPLAIN format=json",
               mysql::Rows{.columns = {"EXPLAIN"}, .rows = {{R"({"query_block": {"table": {"table_name": "t"}}})"}}});
    for (std::string_view exec : {"START TRANSACTION", "USE ", "ROLLBACK"}) db_.Answer(std::string(exec), mysql::Rows{});
  }

  // The ID is fixed at 9, so two calls differ in blacklist key only through the database, whatever
  // the text.
  Explained Explain(std::string_view text, std::string_view db = "shop") {
    return explainer_->ExplainQuery(db_, 9, text, db, false);
  }

  testsupport::FakeQuerier db_;
  // Must not be 0: the blacklist stores this time, and a stored 0 reads as no entry.
  uint32_t now_ = 1'000'000;
  std::unique_ptr<Explainer> explainer_ = *Explainer::New(
      {.marker = std::string(kMarker), .normaliser = digest::ProcessSettings(), .now = [this] { return now_; }});
};

TEST_F(ExplainQueryTest, ExplainsInARolledBackTransactionBehindTheMarker) {
  Explained e = Explain("SELECT a FROM t");
  ASSERT_TRUE(e.status) << e.status.error().Message();
  nlohmann::json plan = nlohmann::json::parse(e.plan);
  EXPECT_EQ(plan["ExplainType"], "mysql/json/1");
  EXPECT_EQ(plan["ExplainWarnings"], nlohmann::json::array());
  const std::string m(kMarker);
  // The exact order matters: the probe pair runs only on the first call, after USE, and the last
  // SHOW WARNINGS directly follows the EXPLAIN it reports on.
  EXPECT_THAT(db_.Statements(),
              ElementsAre(m + "START TRANSACTION", m + "USE `shop`", m + "EXPLAIN format=json SELECT 1",
                          m + "SHOW WARNINGS", m + "EXPLAIN format=json SELECT a FROM t", m + "SHOW WARNINGS",
                          m + "ROLLBACK"));

  EXPECT_FALSE(Explain("SELECT a FROM t", "").plan.size()) << "no database: nothing to explain";

  // A plan without tables has no warnings worth reading.
  const int warnings = db_.Count("SHOW WARNINGS");
  e = Explain("SELECT 'x' FROM DUAL WHERE 1 = 1");
  EXPECT_EQ(nlohmann::json::parse(e.plan)["ExplainWarnings"], nlohmann::json::array());
  EXPECT_EQ(db_.Count("SHOW WARNINGS"), warnings);
  EXPECT_EQ(db_.Count("EXPLAIN format=json SELECT 1"), 1) << "the prefix is chosen once";
}

TEST_F(ExplainQueryTest, FailuresAreNotRetriedWithinTheHour) {
  Explained e = Explain("SELECT a FROM gone");
  ASSERT_TRUE(e.explainError.has_value());
  EXPECT_EQ(*e.explainError, (api::ExplainError{.Code = 1146, .CodeStr = "1146", .Message = "Table 'shop.gone' doesn't exist"}));
  EXPECT_EQ(db_.Count("ROLLBACK"), 1);

  // 3599 seconds is below the limit of 3600. The later step of 2 makes 3601, and the statement is
  // sent again.
  now_ += 3599;
  EXPECT_EQ(Explain("SELECT a FROM gone").status.error().Message(), kBlacklisted);
  EXPECT_EQ(db_.Count("FROM gone"), 1);
  EXPECT_TRUE(Explain("SELECT a FROM t", "other").status) << "the same statement elsewhere is another key";
  now_ += 2;
  EXPECT_TRUE(Explain("SELECT a FROM gone").explainError.has_value()) << "tried again after an hour";

  EXPECT_EQ(mysql::Number(Explain("SELECT a FROM t", "nowhere").status.error()), 1049);
  // The failed USE kept explain from running, so the statement key of ID 9 was not entered here;
  // the refusal comes from the database key.
  EXPECT_EQ(Explain("SELECT b FROM u", "nowhere").status.error().Message(), kBlacklisted)
      << "an unknown database is blacklisted as a whole";
}

TEST(ExplainPrefix, FallsBackToFormsTheServerKnows) {
  testsupport::FakeQuerier db;
  for (std::string_view exec : {"START TRANSACTION", "USE ", "ROLLBACK"}) db.Answer(std::string(exec), mysql::Rows{});
  // Error 1064 rules out the first two forms. "EXPLAIN extended" works but leaves a note, so it
  // becomes the fallback; the plain form also leaves one, so the first fallback is kept.
  db.Answer("format=json", base::Err(mysql::ServerError(1064, "42000", "You have an error in your SQL syntax")));
  db.Answer("partitions", base::Err(mysql::ServerError(1064, "42000", "You have an error in your SQL syntax")));
  db.Answer("EXPLAIN extended SELECT 1", mysql::Rows{.columns = {"id"}, .rows = {{"1"}}});
  db.Answer("SHOW WARNINGS", mysql::Rows{.columns = {"Level", "Code", "Message"}, .rows = {{"Note", "1003", "select 1"}}});
  // This broad pattern answers the plain probe and the real statement; having columns other than a
  // single EXPLAIN sends the rows to ClassicPlan.
  db.Answer("EXPLAIN", mysql::Rows{.columns = {"id", "table", "type"}, .rows = {{"1", "t", "ALL"}}});
  auto e = *Explainer::New({.normaliser = digest::ProcessSettings()});
  Explained out = e->ExplainQuery(db, 5, "SELECT a FROM t", "shop", false);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_THAT(db.Statements(), ::testing::Contains(HasSubstr("EXPLAIN extended SELECT a FROM t")));
  EXPECT_EQ(db.Count("SHOW WARNINGS"), 2) << "warnings of a prefix that always warns are not read";
  EXPECT_EQ(nlohmann::json::parse(out.plan)["ExplainType"], "mysql/classic/conv/1");
}

}  // namespace
}  // namespace mysqlagent::explain
