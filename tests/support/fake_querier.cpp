/*
 * Answers SQL statements from an ordered list of scripts and logs each statement it is asked to
 * run. Every call ends up in Query, which does the matching, so QueryRow and Exec also log one
 * statement and can use up a one-time script. One mutex guards both the scripts and the log.
 */
#include "tests/support/fake_querier.h"

#include <algorithm>

#include "platform/mysql/error.h"

namespace testsupport {

mysql::Rows OneValue(std::string value) { return mysql::Rows{.columns = {"value"}, .rows = {{std::move(value)}}}; }

void FakeQuerier::Answer(std::string text, base::Result<mysql::Rows> result) {
  base::MutexLock lock(mu_);
  scripts_.push_back({std::move(text), std::move(result)});
}

void FakeQuerier::AnswerOnce(std::string text, base::Result<mysql::Rows> result) {
  base::MutexLock lock(mu_);
  // Inserting before the first standing script keeps one-time ones in front, in order: [once A,
  // standing B] plus once C gives [A, C, B].
  auto standing = std::ranges::find_if(scripts_, [](const Script& s) { return !s.once; });
  scripts_.insert(standing, {std::move(text), std::move(result), true});
}

void FakeQuerier::Reanswer(const std::string& text, base::Result<mysql::Rows> result) {
  base::MutexLock lock(mu_);
  // Replacing in place keeps the script's position, and so its priority over later texts that
  // match too.
  auto standing = std::ranges::find_if(scripts_, [&](const Script& s) { return !s.once && s.text == text; });
  if (standing == scripts_.end()) {
    scripts_.push_back({text, std::move(result)});
  } else {
    standing->result = std::move(result);
  }
}

base::Result<mysql::Rows> FakeQuerier::Query(std::string_view sql) {
  base::MutexLock lock(mu_);
  // Logged before matching, so statements that fail unanswered count as well.
  statements_.emplace_back(sql);
  for (auto s = scripts_.begin(); s != scripts_.end(); ++s) {
    if (sql.find(s->text) == std::string_view::npos) continue;
    // Copied first, because erase destroys the script that s points to.
    base::Result<mysql::Rows> result = s->result;
    if (s->once) scripts_.erase(s);
    return result;
  }
  return base::Err(mysql::PoolError("no scripted answer for " + std::string(sql)));
}

base::Result<mysql::Row> FakeQuerier::QueryRow(std::string_view sql) {
  base::Result<mysql::Rows> rows = Query(sql);
  if (!rows) return base::Err(rows.error());
  if (rows->rows.empty()) return base::Err(mysql::NoRowsError());
  return rows->rows.front();
}

base::Result<uint64_t> FakeQuerier::Exec(std::string_view sql) {
  base::Result<mysql::Rows> rows = Query(sql);
  if (!rows) return base::Err(rows.error());
  // OneValue("7") yields 1 here, not 7.
  return rows->rows.size();
}

std::vector<std::string> FakeQuerier::Statements() const {
  base::MutexLock lock(mu_);
  return statements_;
}

int FakeQuerier::Count(std::string_view text) const {
  base::MutexLock lock(mu_);
  return static_cast<int>(
      std::ranges::count_if(statements_, [text](const std::string& s) { return s.find(text) != std::string::npos; }));
}

}  // namespace testsupport
