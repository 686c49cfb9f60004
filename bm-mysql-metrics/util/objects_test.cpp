/*
 * Runs ObjectCache against a scripted server that records the statements it is sent, so the tests
 * check both the answer and how many lookups it took. Answers are scripted first, then the cache
 * is asked through Server(), and asked_ shows what got past the name check and the cache. Each
 * test gets a fresh fixture, so nothing found or decided in one carries over to the next.
 */
#include "bm-mysql-metrics/util/objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/mysql/error.h"
#include "tests/support/captured_log.h"

namespace mysqlagent::util {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A server of scripted answers: each statement is recorded and answered from `answers` (no row
// when the statement is not listed).
class ObjectCacheTest : public ::testing::Test {
 protected:
  // The returned function captures this, so every Server() call in a test shares the same answers
  // and the same record of statements.
  FirstValue Server() {
    return [this](const std::string& sql) -> base::Result<std::optional<std::string>> {
      asked_.push_back(sql);
      auto it = answers_.find(sql);
      if (it == answers_.end()) return std::nullopt;
      return it->second;
    };
  }
  // Adds the prefix given to cache_, since answers are matched on the full statement text. A row
  // may also be an error, which plays a failing query.
  void Answer(const std::string& sql, base::Result<std::optional<std::string>> row) {
    answers_.insert_or_assign("/*p*/ " + sql, std::move(row));
  }

  ObjectCache cache_{"/*p*/ "};
  std::map<std::string, base::Result<std::optional<std::string>>> answers_;
  std::vector<std::string> asked_;
};

TEST_F(ObjectCacheTest, FoundObjectsAreCachedMissingOnesAskedAgain) {
  Answer("SHOW DATABASES LIKE 'Shop'", "Shop");
  Answer("SHOW TABLES FROM `Shop` LIKE 'orders'", "orders");
  // An underscore is a single-character wildcard in LIKE, so the statement must carry it as \_ to
  // match only itself; the doubled backslash is C++ escaping.
  Answer("SHOW COLUMNS FROM `orders` IN `Shop` LIKE 'total\\_net'", "total_net");
  EXPECT_EQ(cache_.ColumnExists(Server(), "Shop", "orders", "total_net"), Existence::kExists);
  EXPECT_EQ(cache_.ColumnExists(Server(), "shop", "ORDERS", "Total_Net"), Existence::kExists);  // cached
  // One statement each for schema, table and column; the second call differs only in case and adds
  // none.
  EXPECT_EQ(asked_.size(), 3u);

  EXPECT_EQ(cache_.ColumnExists(Server(), "Shop", "orders", "gone"), Existence::kMissing);
  EXPECT_EQ(cache_.ColumnExists(Server(), "Shop", "orders", "gone"), Existence::kMissing);
  // Schema and table are already cached, so each call for the missing column sends one statement:
  // 3 + 2 = 5.
  EXPECT_EQ(asked_.size(), 5u);
}

TEST_F(ObjectCacheTest, UnacceptableNamesNeverReachTheServer) {
  // One character over the limit of 64.
  const std::string too_long(65, 'a');
  for (std::string_view name :
       {std::string_view("my-db"), std::string_view(""), std::string_view("a'b"), std::string_view("a`b"),
        std::string_view("x; DROP TABLE t"), std::string_view(too_long)}) {
    EXPECT_EQ(cache_.SchemaExists(Server(), name), Existence::kMissing) << name;
    EXPECT_EQ(cache_.ColumnExists(Server(), "s", name, "c"), Existence::kMissing) << name;
  }
  // Only the valid schema "s" of the column checks was looked up.
  EXPECT_THAT(asked_, Contains("/*p*/ SHOW DATABASES LIKE 's'"));
  for (const auto& sql : asked_) EXPECT_EQ(sql, "/*p*/ SHOW DATABASES LIKE 's'");
}

TEST_F(ObjectCacheTest, TableNameIsTriedInLowerCaseThenAsGiven) {
  Answer("SHOW DATABASES LIKE 's'", "s");
  // Only the mixed-case spelling is scripted, so the lower-case attempt finds no row and the
  // second attempt has to run.
  Answer("SHOW TABLES FROM `s` LIKE 'Mixed'", "Mixed");
  EXPECT_EQ(cache_.TableExists(Server(), "s", "Mixed"), Existence::kExists);
  EXPECT_THAT(asked_, ElementsAre("/*p*/ SHOW DATABASES LIKE 's'", "/*p*/ SHOW TABLES FROM `s` LIKE 'mixed'",
                                  "/*p*/ SHOW TABLES FROM `s` LIKE 'Mixed'"));
}

TEST_F(ObjectCacheTest, RefusedShowDatabasesMakesSchemasUnknown) {
  testsupport::CapturedLog log;
  // 1227 is the server's access-denied error for a missing privilege.
  Answer("SHOW DATABASES LIKE 'a'", base::Err(mysql::ServerError(1227, "42000", "Access denied")));
  EXPECT_EQ(cache_.SchemaExists(Server(), "a"), Existence::kUnknown);
  // No answer is scripted for "b": were it asked, it would come back as missing rather than
  // unknown.
  EXPECT_EQ(cache_.SchemaExists(Server(), "b"), Existence::kUnknown);
  EXPECT_EQ(asked_.size(), 1u);  // decided once
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("[WARN] mysqld running with skip-show-database")));
}

TEST_F(ObjectCacheTest, RefusalAfterWorkingIsOnlyAFailure) {
  // This success settles that SHOW DATABASES works, so the later refusal counts against "b" alone.
  Answer("SHOW DATABASES LIKE 'a'", "a");
  Answer("SHOW DATABASES LIKE 'b'", base::Err(mysql::ServerError(1227, "42000", "Access denied")));
  EXPECT_EQ(cache_.SchemaExists(Server(), "a"), Existence::kExists);
  EXPECT_EQ(cache_.SchemaExists(Server(), "b"), Existence::kMissing);
  EXPECT_EQ(cache_.SchemaExists(Server(), "b"), Existence::kMissing);
  // One statement for "a" and two for "b", because a failed lookup is not cached.
  EXPECT_EQ(asked_.size(), 3u);
}

TEST_F(ObjectCacheTest, AnotherNameInTheAnswerIsNotTheObject) {
  testsupport::CapturedLog log;
  // A row alone is not enough: the name in it must match the one asked for.
  Answer("SHOW DATABASES LIKE 'a'", "b");
  EXPECT_EQ(cache_.SchemaExists(Server(), "a"), Existence::kMissing);
  EXPECT_THAT(log.Lines(),
              Contains("[INFO] dbSchemaExists: looks like \"a\" isn't a valid schema name; res.String=\"b\""));
}

}  // namespace
}  // namespace mysqlagent::util
