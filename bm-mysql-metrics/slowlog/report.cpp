/*
 * Reads a slow log from a file descriptor and sums it up by query, as text or JSON. AnalyzeLog
 * drives the path: blocks are split into lines, the parser turns lines into events, the sequencer
 * places each event in time, and those it accepts go to both the metrics and Report::Add. The
 * report keeps running totals and a bounded map of queries by ID, each with a latency histogram
 * from which P99 is worked out. Text and Json only read that state, so they belong after
 * AnalyzeLog has returned.
 */
#include "bm-mysql-metrics/slowlog/report.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bm-mysql-metrics/slowlog/follow.h"
#include "bm-mysql-metrics/slowlog/parser/parser.h"
#include "bm-mysql-metrics/slowlog/sequencer.h"
#include "zarn-agents/dbagent/sample_metrics.h"
#include "zarn-core/base/excerpt.h"
#include "zarn-core/digest/query_id.h"

namespace mysqlagent::slowlog {
namespace {

using namespace std::chrono;

// The example statement shown is cut to this many bytes.
constexpr size_t kExampleBytes = 2048;

// Eight buckets to each power of two, so a bucket is no wider than an eighth of its lower edge.
// For 362000 ns the top bit is 18 and the next three bits are 011, giving 18 * 8 + 3 = 147. Zero
// and negative durations count as 1 ns, since zero has no top bit.
int bucketOf(nanoseconds d) {
  const uint64_t ns = uint64_t(std::max<int64_t>(d.count(), 1));
  const int octave = std::bit_width(ns) - 1;
  // The next three bits below the top one pick one of eight steps within the octave.
  const int step = octave >= 3 ? int((ns >> (octave - 3)) & 7) : int((ns << (3 - octave)) & 7);
  return std::min(octave * 8 + step, 64 * 8 - 1);
}

// Hides the chrono type of the same name in this namespace, so AnalyzeLog has to write
// std::chrono::seconds in full.
double seconds(nanoseconds d) { return duration<double>(d).count(); }

}  // namespace

// With 250 entries the rank is 250 - 2 = 248. Below 100 entries the rank is the count itself, and
// the result is the exact maximum.
nanoseconds Report::Query::P99() const {
  if (count == 0) return nanoseconds(0);
  // The smallest bucket at or above the 99th percentile, reported at its upper edge.
  const uint64_t rank = count - count / 100;
  uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += latencies[size_t(b)];
    if (seen >= rank) {
      // Undoes bucketOf: bucket 147 gives 1.5 * 2^18 = 393216 ns. That edge can lie above the
      // slowest entry, hence the limit to max.
      const double upper = std::ldexp(1.0 + double(b % 8 + 1) / 8.0, b / 8);
      return std::min(nanoseconds(int64_t(upper)), max);
    }
  }
  return max;
}

void Report::Add(const parser::QueryEvent& e) {
  auto count = [&e](Query& q) {
    ++q.count;
    q.total += e.duration;
    q.lock += e.lockTime;
    q.rowsExamined += e.rowsExamined;
    q.rowsSent += e.rowsSent;
    q.max = std::max(q.max, e.duration);
    ++q.latencies[size_t(bucketOf(e.duration))];
  };
  // The totals come before the limit on queries, so an entry turned away below still counts in
  // them.
  count(totals_);
  auto it = queries_.find(e.id);
  if (it == queries_.end()) {
    if (queries_.size() >= kMaxReportQueries) {
      ++untracked_;
      return;
    }
    // Verb, digest and database stay those of the first entry with this ID; only the example
    // changes later.
    it = queries_.emplace(e.id, Query{.verb = e.verb, .digest = e.digest, .database = e.database}).first;
  }
  Query& q = it->second;
  // Worked out before count(q) raises q.max. The test for zero lets a first entry without any
  // duration leave its example; on a tie the earlier example stays.
  const bool slowest = q.count == 0 || e.duration > q.max;
  count(q);
  if (slowest) q.example.assign(e.text.substr(0, kExampleBytes));
}

// The rows point at queries held in queries_, so they must be used before the map changes.
std::vector<Report::Ranked> Report::ranked(size_t top) const {
  std::vector<Ranked> all;
  all.reserve(queries_.size());
  for (const auto& [id, q] : queries_) all.push_back({id, &q});
  const size_t n = std::min(top, all.size());
  std::partial_sort(all.begin(), all.begin() + ptrdiff_t(n), all.end(), [](const Ranked& a, const Ranked& b) {
    // The ID breaks ties, which keeps the order the same whatever order the map is walked in.
    return a.q->total != b.q->total ? a.q->total > b.q->total : a.id < b.id;
  });
  all.resize(n);
  return all;
}

std::string Report::Text(size_t top) const {
  std::string out = fmt::format(
      "# {} entries in {} lines ({:.1f} MB), {} queries, {} seconds of metrics; {} entries without a time dropped\n"
      "# total {:.6f}s, p99 {:.6f}s, lock {:.6f}s, rows examined {}, rows sent {}\n",
      totals_.count, lines_, double(bytes_) / 1e6, queries_.size(), seconds_, dropped_, seconds(totals_.total),
      seconds(totals_.P99()), seconds(totals_.lock), totals_.rowsExamined, totals_.rowsSent);
  if (untracked_ > 0) out += fmt::format("# {} entries of queries beyond the first {} counted in the totals only\n",
                                         untracked_, kMaxReportQueries);
  out += "\n# Rank Query ID             Count   Total s  Share   p99 ms   Lock s   Rows exam   Rows sent  Verb\n";
  const std::vector<Ranked> rows = ranked(top);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Query& q = *rows[i].q;
    const double share = totals_.total.count() > 0 ? 100.0 * double(q.total.count()) / double(totals_.total.count()) : 0;
    out += fmt::format("# {:4} {:016x} {:9} {:9.3f} {:5.1f}% {:8.3f} {:8.3f} {:11} {:11}  {}\n", i + 1, rows[i].id,
                       q.count, seconds(q.total), share, 1000 * seconds(q.P99()), seconds(q.lock), q.rowsExamined, q.rowsSent,
                       q.verb);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Query& q = *rows[i].q;
    out += fmt::format("\n# Query {}: {:016x}, database {}\n#   digest: {}\n{}\n", i + 1, rows[i].id,
                       base::Excerpt(q.database), q.digest, q.example.empty() ? "-- (no text)" : q.example);
  }
  return out;
}

std::string Report::Json(size_t top) const {
  auto summary = [](const Query& q) {
    return nlohmann::json{{"count", q.count},
                          {"total_time_s", seconds(q.total)},
                          {"p99_latency_s", seconds(q.P99())},
                          {"lock_time_s", seconds(q.lock)},
                          {"rows_examined", q.rowsExamined},
                          {"rows_sent", q.rowsSent}};
  };
  nlohmann::json totals = summary(totals_);
  totals["lines"] = lines_;
  totals["bytes"] = bytes_;
  totals["queries"] = queries_.size();
  totals["seconds"] = seconds_;
  totals["dropped"] = dropped_;
  totals["untracked"] = untracked_;
  nlohmann::json queries = nlohmann::json::array();
  const std::vector<Ranked> rows = ranked(top);
  for (size_t i = 0; i < rows.size(); ++i) {
    nlohmann::json q = summary(*rows[i].q);
    q["rank"] = i + 1;
    q["query_id"] = digest::FormatQueryId(rows[i].id);
    q["verb"] = rows[i].q->verb;
    q["database"] = rows[i].q->database;
    q["digest"] = rows[i].q->digest;
    q["example"] = rows[i].q->example;
    queries.push_back(std::move(q));
  }
  // The example is cut at a byte count, which can split a UTF-8 character, and a log may hold
  // other encodings. By default dump throws on such bytes; here they are replaced.
  return nlohmann::json{{"totals", totals}, {"queries", queries}}.dump(-1, ' ', false,
                                                                        nlohmann::json::error_handler_t::replace) +
         "\n";
}

base::Status AnalyzeLog(const digest::Settings& normaliser, int fd, Report& report) {
  ASSIGN_OR_RETURN(dbagent::SampleMetrics metrics, dbagent::SampleMetrics::New({}, {}, 0));
  Sequencer sequencer({.closeSecond = [&](Time end) {
    if (metrics.CloseSecond(uint32_t(floor<std::chrono::seconds>(end.time_since_epoch()).count()))) report.Second();
  }});
  parser::Parser parser(normaliser, [&](parser::EventPtr e) {
    // Place comes first because it may move the event's times, which the metrics then read. A
    // dropped event reaches neither the metrics nor the report's totals.
    if (!sequencer.Place(*e)) {
      report.Dropped();
      return;
    }
    metrics.Add(*e, steady_clock::now());
    report.Add(*e);
  });
  uint64_t lines = 0, bytes = 0;
  auto line = [&](std::string_view text) {
    ++lines;
    parser.Line(text);
    return true;
  };
  LineSplitter splitter;
  std::vector<char> block(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Entries read so far stay in the report, but its line and byte counts are not set.
      return base::Err(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    bytes += uint64_t(n);
    splitter.Feed(std::string_view(block.data(), size_t(n)), line);
  }
  // The order follows the data: a last line without a newline goes to the parser, the parser then
  // completes its open entry, and only then can the sequencer close what remains.
  splitter.Flush(line);
  parser.Finish();
  sequencer.Finish();
  report.Input(lines, bytes);
  return {};
}

}  // namespace mysqlagent::slowlog
