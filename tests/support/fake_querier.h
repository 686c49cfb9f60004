// FakeQuerier: a scripted stand-in for the monitored server behind mysql::Querier. Each answer
// is given for statements containing a text; the first matching answer wins, so specific texts go
// before general ones. A statement nothing matches fails with a pool error naming it, so a test
// sees at once what it did not script.
//
//   testsupport::FakeQuerier db;
//   db.Answer("INNODB_METRICS", base::Err(mysql::ServerError(1109, "42S02", "Unknown table")));
//   db.Answer("SHOW DATABASES", testsupport::OneValue("information_schema"));
//   RunCollector(db);
//   EXPECT_EQ(db.Count("INNODB_METRICS"), 1);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mysql/querier.h"
#include "zarn-core/base/mutex.h"

namespace testsupport {

// OneValue is a result of one row with one column.
mysql::Rows OneValue(std::string value);

// Thread-safe.
class FakeQuerier final : public mysql::Querier {
 public:
  // Answer makes statements containing `text` return `result` (QueryRow: its first row, the
  // no-rows error for none; Exec: the row count).
  void Answer(std::string text, base::Result<mysql::Rows> result);
  // AnswerOnce answers the next statement containing `text` with `result`, once. One-time
  // answers are used in the order given and go before the standing ones.
  void AnswerOnce(std::string text, base::Result<mysql::Rows> result);
  // Reanswer replaces the standing answer given for exactly `text` (Answer when there is none),
  // for a server whose answer changes between readings.
  void Reanswer(const std::string& text, base::Result<mysql::Rows> result);

  base::Result<mysql::Rows> Query(std::string_view sql) override;
  base::Result<mysql::Row> QueryRow(std::string_view sql) override;
  base::Result<uint64_t> Exec(std::string_view sql) override;

  // Statements are every statement run so far, in order.
  std::vector<std::string> Statements() const;
  // Count is the number of statements run so far that contain `text`.
  int Count(std::string_view text) const;

 private:
  struct Script {
    std::string text;
    base::Result<mysql::Rows> result;
    bool once = false;
  };

  mutable base::Mutex mu_;
  std::vector<Script> scripts_ GUARDED_BY(mu_);
  std::vector<std::string> statements_ GUARDED_BY(mu_);
};

}  // namespace testsupport
