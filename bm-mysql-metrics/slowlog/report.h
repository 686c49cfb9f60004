// The slow-log report for people: a whole log read offline through the agent's own parser,
// sequencer and statistics engine, summed per query into the table a DBA reads first, the
// queries that took the most time.
//
//   slowlog::Report report;
//   base::Status read = slowlog::AnalyzeLog(normaliser, fd, report);   // the file to its end
//   std::string text = report.Text(20);                     // or report.Json(20)
//
// Memory is bounded: at most kMaxReportQueries queries are told apart; the entries of later
// new queries count in the totals only. Thread-compatible.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "bm-mysql-metrics/slowlog/parser/query_event.h"
#include "zarn-core/base/result.h"
#include "zarn-core/digest/digest.h"

namespace mysqlagent::slowlog {

inline constexpr size_t kMaxReportQueries = 100'000;

class Report {
 public:
  // Add counts one entry the sequencer placed.
  void Add(const parser::QueryEvent& e);
  // Dropped counts one entry the sequencer could not place.
  void Dropped() { ++dropped_; }
  // Input counts what was read: lines and bytes; Seconds the seconds the engine closed.
  void Input(uint64_t lines, uint64_t bytes) {
    lines_ += lines;
    bytes_ += bytes;
  }
  void Second() { ++seconds_; }

  // Text is the report with the `top` queries by total time; Json the same as one object.
  std::string Text(size_t top) const;
  std::string Json(size_t top) const;

 private:
  // Latencies in buckets of 1/8 of a power of two of nanoseconds: p99 within 9%.
  static constexpr int kBucketsPerOctave = 8;
  static constexpr int kBuckets = 64 * kBucketsPerOctave;
  struct Query {
    uint64_t count = 0;
    std::chrono::nanoseconds total{0}, lock{0}, max{0};
    uint64_t rowsExamined = 0, rowsSent = 0;
    std::string verb{}, digest{}, example{}, database{};
    std::array<uint32_t, kBuckets> latencies{};
    std::chrono::nanoseconds P99() const;
  };
  struct Ranked {
    uint64_t id;
    const Query* q;
  };
  std::vector<Ranked> ranked(size_t top) const;

  std::unordered_map<uint64_t, Query> queries_;
  Query totals_;
  uint64_t dropped_ = 0, untracked_ = 0, lines_ = 0, bytes_ = 0, seconds_ = 0;
};

// AnalyzeLog reads the log in `fd` to its end into `report`, digesting with `normaliser`. Fails
// on a read error.
base::Status AnalyzeLog(const digest::Settings& normaliser, int fd, Report& report);

}  // namespace mysqlagent::slowlog
