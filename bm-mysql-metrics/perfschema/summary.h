// Statement summaries: the 21 cumulative counters of one row of the performance schema's
// statement summaries, the derivers that turn them into per-second rates, and the writer that
// adds a summary to a sample.
//
//   StmtSummaryDeriv& d = derivers[key];
//   d.SetPrevTs(previousTick);
//   StmtParsedSummary rate = d.Derive(parsed, now);
//   AddMetrics(sample, "host.queries.q." + digest::FormatQueryId(id), rate);
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/mysql/rows.h"
#include "zarn-core/telemetry/telemetry.h"
#include "zarn-core/ts/ts.h"

namespace mysqlagent::perfschema {

// The fields of a summary, in the order the statements select them.
enum Field : size_t {
  kCountStar,
  kSumTimerWait,  // microseconds
  kSumLockTime,   // microseconds
  kSumErrors,
  kSumWarnings,
  kSumRowsAffected,
  kSumRowsSent,
  kSumRowsExamined,
  kSumCreatedTmpDiskTables,
  kSumCreatedTmpTables,
  kSumSelectFullJoin,
  kSumSelectFullRangeJoin,
  kSumSelectRange,
  kSumSelectRangeCheck,
  kSumSelectScan,
  kSumSortMergePasses,
  kSumSortRange,
  kSumSortRows,
  kSumSortScan,
  kSumNoIndexUsed,
  kSumNoGoodIndexUsed,
  kFieldCount,
};

// StmtParsedSummary holds one value per field: cumulative counters as read, or rates once
// derived. A plain value.
struct StmtParsedSummary {
  std::array<double, kFieldCount> v{};

  double operator[](Field f) const { return v[f]; }
  void Add(const StmtParsedSummary& other) {
    for (size_t i = 0; i < kFieldCount; ++i) v[i] += other.v[i];
  }
};

// ParseSummary reads the fields from `row` starting at column `first`; nothing when a column is
// missing or is not a finite number. NULL reads as 0.
std::optional<StmtParsedSummary> ParseSummary(const mysql::Row& row, size_t first);

// Deriver turns one cumulative counter into a per-second rate.
struct Deriver {
  double prevVal = 0;
  ts::Ts prevTs = 0;  // 0: no previous reading

  // Derive returns the rate since the previous reading (0 without one, when time did not
  // advance, or when the counter went down) and makes `value` at `t` the previous reading.
  double Derive(double value, ts::Ts t);
};

// StmtSummaryDeriv derives every field of one summary row.
class StmtSummaryDeriv {
 public:
  // CountTotal is the last raw COUNT_STAR.
  double CountTotal() const { return countTotal_; }

  // SetPrevTs makes `t` the previous reading's time of every field.
  void SetPrevTs(ts::Ts t);

  // Derive returns the per-second rates of `row` at `t`.
  StmtParsedSummary Derive(const StmtParsedSummary& row, ts::Ts t);

 private:
  double countTotal_ = 0;
  std::array<Deriver, kFieldCount> fields_{};
};

// AddMetrics adds `s` under the name `prefix` as counters: ".time_us" (when the time or the
// count is positive; a time that is not becomes 1), ".tput", and each of the other fields only
// when positive.
void AddMetrics(telemetry::Sample& sample, std::string_view prefix, const StmtParsedSummary& s);

}  // namespace mysqlagent::perfschema
