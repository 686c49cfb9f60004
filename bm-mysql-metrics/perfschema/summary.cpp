/*
 * Parses one row of cumulative statement counters, turns successive rows into per-second rates and
 * writes a set of values into a telemetry sample. One Field index runs through all of it: it picks
 * the column, the deriver and the metric suffix, so the enum and the SELECT lists have to keep the
 * same order. The StmtSummaryDeriv holds the previous reading between calls, so one object has to
 * serve one series of rows.
 */
#include "bm-mysql-metrics/perfschema/summary.h"

#include <string>
#include <utility>

#include "bm-mysql-metrics/collectors/variable_checker.h"

namespace mysqlagent::perfschema {
namespace {

// The name suffixes of the fields written only when positive, after ".time_us" and ".tput".
// Errors are written twice, under two names that readers of either expect.
constexpr std::pair<Field, std::string_view> kPositiveFields[] = {
    {kSumLockTime, ".lock_time_us"},
    {kSumErrors, ".errors.tput"},
    {kSumErrors, ".errors.mysql.tput"},
    {kSumWarnings, ".warnings.tput"},
    {kSumRowsAffected, ".affected_rows.tput"},
    {kSumRowsSent, ".rows_sent.tput"},
    {kSumRowsExamined, ".rows_examined.tput"},
    {kSumCreatedTmpDiskTables, ".created_tmp_disk_tables.tput"},
    {kSumCreatedTmpTables, ".created_tmp_tables.tput"},
    {kSumSelectFullJoin, ".select_full_join.tput"},
    {kSumSelectFullRangeJoin, ".select_full_range_join.tput"},
    {kSumSelectRange, ".select_range.tput"},
    {kSumSelectRangeCheck, ".select_range_check.tput"},
    {kSumSelectScan, ".select_scan.tput"},
    {kSumSortMergePasses, ".sort_merge_passes.tput"},
    {kSumSortRange, ".sort_range.tput"},
    {kSumSortRows, ".sort_rows.tput"},
    {kSumSortScan, ".sort_scan.tput"},
    {kSumNoIndexUsed, ".no_index.tput"},
    {kSumNoGoodIndexUsed, ".no_good_index.tput"},
};

}  // namespace

std::optional<StmtParsedSummary> ParseSummary(const mysql::Row& row, size_t first) {
  if (row.size() < first + kFieldCount) return std::nullopt;
  StmtParsedSummary s;
  for (size_t i = 0; i < kFieldCount; ++i) {
    const mysql::Cell& cell = row[first + i];
    // NULL keeps the 0 that v starts with, while text that fails to parse rejects the whole row.
    if (!cell) continue;
    std::optional<double> value = collectors::ParseNumber(*cell);
    if (!value) return std::nullopt;
    s.v[i] = *value;
  }
  return s;
}

double Deriver::Derive(double value, ts::Ts t) {
  double rate = 0;
  // 100 at second 10 and 160 at second 13 give 20; a fall from 160 to 5 gives 0, and 5 becomes the
  // new base.
  if (prevTs != 0 && prevTs < t && value >= prevVal) rate = (value - prevVal) / static_cast<double>(t - prevTs);
  prevVal = value;
  prevTs = t;
  return rate;
}

// Only the time moves; prevVal stays. On a fresh deriver the base is therefore 0, and a count of
// 30 one second after t comes out as 30 per second instead of 0.
void StmtSummaryDeriv::SetPrevTs(ts::Ts t) {
  for (Deriver& d : fields_) d.prevTs = t;
}

StmtParsedSummary StmtSummaryDeriv::Derive(const StmtParsedSummary& row, ts::Ts t) {
  StmtParsedSummary rate;
  for (size_t i = 0; i < kFieldCount; ++i) rate.v[i] = fields_[i].Derive(row.v[i], t);
  countTotal_ = row[kCountStar];
  return rate;
}

void AddMetrics(telemetry::Sample& sample, std::string_view prefix, const StmtParsedSummary& s) {
  std::string name(prefix);
  const size_t base = name.size();
  const auto add = [&](std::string_view suffix, double value) {
    // Cutting back to the prefix lets one buffer serve each name.
    name.resize(base);
    name.append(suffix);
    sample.Add(name, telemetry::kCount, value);
  };
  if (s[kSumTimerWait] > 0 || s[kCountStar] > 0) add(".time_us", s[kSumTimerWait] > 0 ? s[kSumTimerWait] : 1);
  add(".tput", s[kCountStar]);
  for (const auto& [field, suffix] : kPositiveFields) {
    if (s[field] > 0) add(suffix, s[field]);
  }
}

}  // namespace mysqlagent::perfschema
