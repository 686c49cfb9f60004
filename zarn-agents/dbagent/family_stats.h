// The per-second counters of one tracked key (a query family, a database, a user, ...) and the
// latency histogram of all executions, with the metrics they become.
//
//   dbagent::FamilyStats s;
//   s.Add(dbagent::Contribution::From(event, /*counted=*/true, /*flags=*/true, ""));
//   s.Write(sample, "host.dbs.shop", /*errorSource=*/false);
//   s.Reset();
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn-agents/dbagent/query_event.h"
#include "zarn-core/telemetry/telemetry.h"

namespace dbagent {

// Contribution is what one event adds to each of its records, read from the event once.
struct Contribution {
  // From reads `event`; counts, times and latency only when `counted` (executed for a measurable
  // time), warnings, flags and errors only when `flags` (not for the agent's own EXPLAINs).
  static Contribution From(const QueryEvent& event, bool counted, bool flags, std::string_view error) {
    return {.counted = counted,
            .flags = flags,
            .error = error,
            .duration = event.Duration(),
            .lockTime = event.LockTime(),
            .affectedRows = event.AffectedRows(),
            .examinedRows = event.ExaminedRows(),
            .sentRows = event.SentRows(),
            .warnings = event.Warnings(),
            .slow = event.SlowQueryFlag(),
            .badIndex = event.BadIndexFlag(),
            .noIndex = event.NoIndexFlag()};
  }

  bool counted = false;
  bool flags = true;
  std::string_view error{};  // the scrubbed error code; empty for none
  std::chrono::nanoseconds duration{0};
  std::chrono::nanoseconds lockTime{0};
  uint64_t affectedRows = 0;
  uint64_t examinedRows = 0;
  uint64_t sentRows = 0;
  uint32_t warnings = 0;
  bool slow = false;
  bool badIndex = false;
  bool noIndex = false;
};

struct FamilyStats {
  // A record keeps at most this many distinct error codes; executions with further codes count
  // in TotalErrors only.
  static constexpr size_t kMaxErrorCodes = 32;

  uint64_t Count = 0;
  std::chrono::nanoseconds Duration{0};
  std::chrono::nanoseconds LockTime{0};
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  std::vector<std::pair<std::string, uint32_t>> Errors;  // per code, in order of first appearance
  double P99 = 0;  // the second's 0.99 latency quantile in ns, set when the second closes

  void Add(const Contribution& how);

  // Write adds the record's non-zero metrics under `prefix` as counters; with `errorSource` the
  // error metrics are written a second time with the source word "mysql".
  void Write(telemetry::Sample& sample, std::string_view prefix, bool errorSource) const;

  // Reset zeroes the record for the next second.
  void Reset();
};

// LatencyHistogram counts counted executions in 13 bands by duration, from 100 µs to 1 s and
// beyond.
class LatencyHistogram {
 public:
  static constexpr size_t kBands = 13;

  // Add counts one execution; 1 µs or less counts nowhere.
  void Add(std::chrono::nanoseconds duration);

  // Write adds every band's count under "host.totals.queries.latency.band_<from>_<to>.count" and
  // zeroes the counts.
  void Write(telemetry::Sample& sample);

 private:
  std::array<uint64_t, kBands> counts_{};
};

}  // namespace dbagent
