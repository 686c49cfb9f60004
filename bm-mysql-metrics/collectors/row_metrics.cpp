/*
 * Turns the server's per-table row counters into gauges, three for each scrubbed table name.
 * GetRowMetrics loops over the tick channel: a tick either reads the server or, while `skip`
 * counts down, re-sends a copy of the last good sample under the new time. A read goes through
 * CollectorQuery to AddRowMetrics, which merges tables by their ScrubObjectName key before it adds
 * gauges. The loop's state is local, so each call starts with a read on its first tick.
 */
#include "bm-mysql-metrics/collectors/row_metrics.h"

#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-core/base/strings.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {
namespace {

constexpr std::string_view kRowStatsSQL =
    "SELECT TABLE_NAME, SUM(ROWS_READ), SUM(ROWS_CHANGED), SUM(ROWS_CHANGED_X_INDEXES) FROM "
    "`information_schema`.`TABLE_STATISTICS` GROUP BY TABLE_NAME ORDER BY NULL";
constexpr std::string_view kRowAction = "Query row metrics";
constexpr size_t kMaxValues = 10'000;
// Ticks skipped after a read with rows or an error, and after an empty read.
constexpr int kSkipAfterRead = 59;
constexpr int kSkipAfterEmpty = 299;

// The cast is needed because the <cctype> functions are undefined for negative values, which bytes
// such as \xc3 become where char is signed.
bool letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string ScrubObjectName(std::string_view name) {
  std::string key;
  auto endsIn = [&key](char c) { return !key.empty() && key.back() == c; };
  // Writes the separator for c unless the key already ends in one.
  auto separate = [&](char c) {
    if (!endsIn('?') && !endsIn('_')) key.push_back(c == '_' ? '_' : '?');
  };
  bool separator = false;  // the start reads as after a letter
  for (size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (!separator) {
      if (letter(c)) {
        key.push_back(base::ToLower(c));
      } else {
        separate(c);
        separator = true;
      }
      ++i;
    } else if (c == '_') {
      if (!endsIn('_')) key.push_back('_');
      ++i;
    } else if (!alnum(c)) {
      if (!endsIn('?')) key.push_back('?');
      ++i;
    } else {
      size_t end = i;
      while (end < name.size() && hex(name[end])) ++end;
      // The run is a token only if it stops at the end of the name or before a non-alphanumeric.
      // In "tbl_abcg" the run "abc" meets "g", so "a" is copied as a letter and the rest of the
      // word follows it. For a non-hexadecimal c the run is empty and name[end] is c itself, so
      // the test fails.
      if (end == name.size() || !alnum(name[end])) {  // a hexadecimal token
        if (!endsIn('?')) key.push_back('?');
        separator = end < name.size();
        i = end;
      } else if (letter(c)) {
        key.push_back(base::ToLower(c));
        separator = false;
        ++i;
      } else {
        separate(c);
        ++i;
      }
    }
  }
  return key;
}

bool RowMetricsAvailable(const Context& ctx) {
  // Naming the columns makes the probe fail, and the answer false, on a server that lacks one of
  // them.
  auto rows = CollectorQuery(ctx,
                             "SELECT TABLE_SCHEMA, TABLE_NAME, ROWS_READ, ROWS_CHANGED, ROWS_CHANGED_X_INDEXES FROM "
                             "`information_schema`.`TABLE_STATISTICS` LIMIT 1",
                             "");
  return rows && !rows->rows.empty();
}

size_t AddRowMetrics(const mysql::Rows& rows, telemetry::Sample& sample) {
  struct Counters {
    double read = 0, changed = 0, changedByIndex = 0;
  };
  std::map<std::string, Counters> perKey;
  for (const mysql::Row& row : rows.rows) {
    if (row.size() < 4 || !row[0]) continue;
    Counters& c = perKey[ScrubObjectName(*row[0])];
    // A NULL or unparsable counter adds 0, so the table still gets its three gauges.
    c.read += ParseNumber(row[1].value_or("")).value_or(0);
    c.changed += ParseNumber(row[2].value_or("")).value_or(0);
    c.changedByIndex += ParseNumber(row[3].value_or("")).value_or(0);
  }
  for (const auto& [key, c] : perKey) {
    const std::string base = "host.tables." + key;
    sample.Add(base + ".rows_read", telemetry::kGauge, c.read);
    sample.Add(base + ".rows_changed", telemetry::kGauge, c.changed);
    sample.Add(base + ".rows_changed_x_idx", telemetry::kGauge, c.changedByIndex);
  }
  return perKey.size() * 3;
}

void GetRowMetrics(const RowTask& r) {
  common::CurrentError errors{.prefix = "getRowMetrics: ", .interval = common::kRepeatedErrorInterval, .sticky = true};
  std::optional<telemetry::Sample> last;
  int skip = 0;
  while (auto tick = r.ticks.Recv()) {
    const ts::Ts t = TickSecond(*tick);
    if (skip > 0) {
      --skip;
      if (last) {
        telemetry::Sample again = *last;
        again.Timestamp = t;
        r.ctx.samples.Send(std::move(again));
      }
      continue;
    }
    // Set before the query so that a failed read also waits 59 ticks instead of querying again on
    // the next one.
    skip = kSkipAfterRead;
    auto rows = CollectorQuery(r.ctx, kRowStatsSQL, kRowAction);
    if (!rows) {
      r.checkin.Error(rows.error().Message());
      errors.Update(base::Status(base::Err(rows.error())));
      continue;
    }
    telemetry::Sample sample{.Host = r.ctx.hostId, .Timestamp = t};
    const size_t values = AddRowMetrics(*rows, sample);
    if (values == 0) {
      constexpr std::string_view kNone = "no table row stats found";
      errors.Update(base::Status(base::Err(base::Error(std::string(kNone)))));
      r.checkin.Error(kNone);
      skip = kSkipAfterEmpty;
      continue;
    }
    r.checkin.Ok();
    // Each key gives three values, so 3,333 keys (9,999) pass, while 3,334 (10,002) end the loop
    // before their sample is sent.
    if (values > kMaxValues) {
      logging::Warnf("Disabling row metrics, {} > {} objects", values, kMaxValues);
      return;
    }
    last = sample;
    r.ctx.samples.Send(std::move(sample));
  }
}

}  // namespace mysqlagent::collectors
