/*
 * Compares each new reading of a source with the stored one and gives collectors shared helpers
 * for timed statements, strict number parsing and event building. VariableManager keeps two times
 * apart: Tried moves lastTry_, which CanUpdate tests, while Update moves lastUpdate_, which dates
 * the changes. An attempt recorded without an Update therefore uses up its window yet leaves the
 * values and their date alone.
 */
#include "bm-mysql-metrics/collectors/variable_checker.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "zarn-agents/action/action.h"
#include "zarn-core/uuid/uuid.h"

namespace mysqlagent::collectors {

bool VariableManager::CanUpdate(ts::Ts t) const {
  const auto f = static_cast<uint32_t>(frequency_);
  // With a frequency of 15, t = 100 lies in window 6 (90 to 104): a try at 92 closes it, one at 89
  // does not.
  return t / f != lastTry_ / f && t == ts::RandomlyWithinNext(ts::Floor(t, f), f);
}

ChangeMap VariableManager::Update(ts::Ts t, Vars fresh) {
  ChangeMap changes;
  // An absent name reads as empty, so a name that appears or vanishes empty has not changed.
  for (auto& [name, value] : fresh) {
    auto it = vars_.find(name);
    const std::string_view previous = it == vars_.end() ? std::string_view() : std::string_view(it->second);
    if (previous != value) changes.emplace(name, VariableChange{std::string(previous), value, lastUpdate_, t});
  }
  for (const auto& [name, value] : vars_) {
    if (!value.empty() && !fresh.contains(name)) changes.emplace(name, VariableChange{value, "", lastUpdate_, t});
  }
  // Both loops compare against the old map and date, so these are replaced last. Taking `fresh`
  // whole also drops vanished names.
  vars_ = std::move(fresh);
  lastUpdate_ = t;
  return changes;
}

void VariableChecker::Wait() { throw std::logic_error("unsupported"); }

base::Result<mysql::Rows> CollectorQuery(mysql::Querier& db, std::string_view prefix, std::string_view sql,
                                         std::string_view action, const action::Actions& actions) {
  std::string statement;
  statement.reserve(prefix.size() + sql.size());
  statement.append(prefix).append(sql);
  if (action.empty()) return db.Query(statement);
  auto timer = actions.Start(std::string(action), kQueryLimit, task::Duration::zero());
  auto rows = db.Query(statement);
  timer->Done();
  return rows;
}

base::Result<mysql::Rows> CollectorQuery(const Context& ctx, std::string_view sql, std::string_view action) {
  return CollectorQuery(ctx.db, ctx.prefix, sql, action, ctx.actions);
}

std::optional<double> ParseNumber(std::string_view text) {
  // from_chars takes no leading plus, so it is stripped here; the second test keeps "+-5" from
  // then reading as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
  // from_chars stops at the first unfit character and accepts "inf" and "nan", hence the end and
  // finiteness tests.
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

api::Event CollectorEvent(ts::Ts t, uint64_t hostId, std::string type, std::string level, std::string message) {
  api::Event event;
  event.Start = t;
  event.UUID = uuid::Rand();
  event.Host = hostId;
  event.Type = std::move(type);
  event.Level = std::move(level);
  event.Message = std::move(message);
  return event;
}

ts::Ts TickSecond(std::chrono::system_clock::time_point t) {
  return static_cast<ts::Ts>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace mysqlagent::collectors
