/*
 * Accumulates what executions add to a record and writes the sums as counters. Contributions go in
 * through FamilyStats::Add, Write emits them under the caller's prefix, and Reset makes the record
 * ready for the next second. Write leaves the record unchanged, so Reset must follow it, whereas
 * LatencyHistogram::Write zeroes its own counts.
 */
#include "zarn-agents/dbagent/family_stats.h"

#include <algorithm>

#include <fmt/format.h>

namespace dbagent {
namespace {

using std::chrono::nanoseconds;

// The bands' upper bounds in ns (the last has none) and the names of their edges, padded.
constexpr std::array<int64_t, LatencyHistogram::kBands - 1> kBandMax = {
    100'000, 500'000, 1'000'000, 5'000'000, 10'000'000, 20'000'000, 40'000'000,
    80'000'000, 160'000'000, 320'000'000, 640'000'000, 1'000'000'000};
// edge names the lower edge of band i (i == kBands: the top of the last band).
std::string edge(size_t i) {
  if (i == LatencyHistogram::kBands) return "inf";
  const int64_t us = i == 0 ? 0 : kBandMax[i - 1] / 1000;
  // Padded to nine characters, the width of 1000000us, so band names sort by latency: 100us
  // becomes 0000100us.
  return fmt::format("{:0>9}", fmt::format("{}us", us));
}

void addCounter(telemetry::Sample& sample, std::string_view prefix, std::string_view suffix, double value) {
  if (value != 0) sample.Add(fmt::format("{}{}", prefix, suffix), telemetry::kCount, value);
}

}  // namespace

void FamilyStats::Add(const Contribution& how) {
  if (how.counted) {
    ++Count;
    Duration += how.duration;
    LockTime += how.lockTime;
  }
  // Rows are added whatever counted and flags say.
  AffectedRows += how.affectedRows;
  ExaminedRows += how.examinedRows;
  SentRows += how.sentRows;
  if (!how.flags) return;
  Warnings += how.warnings;
  SlowFlag += how.slow;
  NoGoodIndexFlag += how.badIndex;
  NoIndexFlag += how.noIndex;
  if (how.error.empty()) return;
  ++TotalErrors;
  auto code = std::ranges::find(Errors, how.error, &std::pair<std::string, uint32_t>::first);
  if (code != Errors.end()) {
    ++code->second;
  } else if (Errors.size() < kMaxErrorCodes) {
    // Reached only below kMaxErrorCodes, so a 33rd distinct code raises TotalErrors without a line
    // of its own.
    Errors.emplace_back(how.error, 1);
  }
}

void FamilyStats::Write(telemetry::Sample& sample, std::string_view prefix, bool errorSource) const {
  addCounter(sample, prefix, ".tput", static_cast<double>(Count));
  // Integer division drops part microseconds: a sum of 999 ns becomes 0 and is not written.
  addCounter(sample, prefix, ".lock_time_us", static_cast<double>(LockTime.count() / 1000));
  if (Count != 0) addCounter(sample, prefix, ".time_us", static_cast<double>(Duration.count() / 1000));
  addCounter(sample, prefix, ".p99_latency_us", P99 / 1000);
  addCounter(sample, prefix, ".warnings.tput", static_cast<double>(Warnings));
  addCounter(sample, prefix, ".affected_rows.tput", static_cast<double>(AffectedRows));
  addCounter(sample, prefix, ".rows_examined.tput", static_cast<double>(ExaminedRows));
  addCounter(sample, prefix, ".rows_sent.tput", static_cast<double>(SentRows));
  addCounter(sample, prefix, ".no_index.tput", static_cast<double>(NoIndexFlag));
  addCounter(sample, prefix, ".no_good_index.tput", static_cast<double>(NoGoodIndexFlag));
  addCounter(sample, prefix, ".slow.tput", static_cast<double>(SlowFlag));
  for (std::string_view source : {std::string_view(), std::string_view(".mysql")}) {
    // The first pass writes names such as .errors.tput; the second, with errorSource, repeats them
    // as .errors.mysql.tput.
    if (!source.empty() && !errorSource) break;
    addCounter(sample, prefix, fmt::format(".errors{}.tput", source), static_cast<double>(TotalErrors));
    for (const auto& [code, count] : Errors) {
      addCounter(sample, prefix, fmt::format(".errors{}.{}.tput", source, code), count);
    }
  }
}

void FamilyStats::Reset() {
  // Emptied before the move, so the list that comes back has no codes but keeps its allocation,
  // while the other fields return to their defaults.
  Errors.clear();
  *this = FamilyStats{.Errors = std::move(Errors)};  // keeps the list's room
}

void LatencyHistogram::Add(nanoseconds duration) {
  if (duration <= std::chrono::microseconds(1)) return;
  // Finds the first bound not below the duration, so bounds are inclusive: 100'000 ns falls in
  // band 0 and 100'001 ns in band 1. Above 1 s the search ends past the table, which is the index
  // of the last band.
  const auto band = std::ranges::lower_bound(kBandMax, duration.count());
  ++counts_[static_cast<size_t>(band - kBandMax.begin())];
}

void LatencyHistogram::Write(telemetry::Sample& sample) {
  for (size_t i = 0; i < kBands; ++i) {
    // Empty bands are written too, unlike the zero counters of FamilyStats.
    sample.Add(fmt::format("host.totals.queries.latency.band_{}_{}.count", edge(i), edge(i + 1)), telemetry::kCount,
               static_cast<double>(counts_[i]));
  }
  counts_.fill(0);
}

}  // namespace dbagent
