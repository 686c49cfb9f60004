/*
 * Turns the server's InnoDB mutex wait summary into cumulative telemetry. The caller probes once
 * for rows; then a loop driven by ticks runs the same statement, converts the rows into one sample
 * per read and sends it to the context's queue. One skip counter sets the pace: it is filled
 * before the outcome of a read is known and raised when the result is empty. The error state and
 * the check-in follow the latest read.
 */
#include "bm-mysql-metrics/collectors/mutexes.h"

#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "platform/mysql/error.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {
namespace {

// The prefix 'wait/synch/mutex/innodb/' has 24 characters, so the name starts at position 25.
// SUM_TIMER_WAIT is in picoseconds, and dividing by 1000000 gives microseconds.
constexpr std::string_view kMutexSQL =
    "SELECT SUBSTRING(EVENT_NAME,25) AS e, COUNT_STAR, SUM_TIMER_WAIT/1000000 AS wait_us "
    "FROM performance_schema.events_waits_summary_global_by_event_name "
    "WHERE COUNT_STAR>0 AND EVENT_NAME LIKE 'wait/synch/mutex/innodb/%'";
constexpr std::string_view kMutexAction = "Query mutex metrics";
constexpr std::string_view kNoMutexMetrics =
    "no mutex metrics, try enabling 'wait/synch/mutex/innodb/%' in P_S.setup_instruments";

// Ticks skipped after a read with rows or an error, and after an empty read.
constexpr int kSkipAfterRead = 59;
constexpr int kSkipAfterEmpty = 300;

}  // namespace

bool MutexMetricsAvailable(const Context& ctx) {
  auto rows = CollectorQuery(ctx, kMutexSQL, kMutexAction);
  return rows && !rows->rows.empty();
}

void AddMutexMetrics(const mysql::Rows& rows, telemetry::Sample& sample) {
  std::string base;
  for (const mysql::Row& row : rows.rows) {
    if (row.size() < 3 || !row[0] || !row[1]) continue;
    const std::optional<double> count = ParseNumber(*row[1]);
    if (!count || *count == 0) continue;
    base.assign("mysql.mutex.innodb.").append(telemetry::ScrubMetricNameComponent(*row[0]));
    sample.Add(base + ".count", telemetry::kCumulative, *count);
    // A NULL or unreadable wait costs the row its wait metric but not the count already added
    // above.
    const std::optional<double> wait = row[2] ? ParseNumber(*row[2]) : std::nullopt;
    if (wait && *wait > 0) sample.Add(base + ".wait_us", telemetry::kCumulative, *wait);
  }
}

void GetMutexMetrics(const MutexTask& m) {
  common::CurrentError errors{.prefix = "getMutexMetrics: ", .interval = std::chrono::hours(1)};
  int skip = 0;
  while (auto tick = m.ticks.Recv()) {
    if (skip > 0) {
      --skip;
      continue;
    }
    // Set ahead of the query so that the error path below, which leaves by continue, also waits 59
    // ticks instead of asking again on the next one.
    skip = kSkipAfterRead;
    auto rows = CollectorQuery(m.ctx, kMutexSQL, kMutexAction);
    if (!rows) {
      if (rows.error().Is(base::ErrorClass::kNotFound)) {
        logging::Warn("P_S.events_waits_summary_global_by_event_name table not found, mutex stats disabled");
        return;
      }
      m.checkin.Error(rows.error().Message());
      errors.Update(base::Status(base::Err(rows.error())));
      continue;
    }
    if (rows->rows.empty()) {
      skip = kSkipAfterEmpty;
      errors.Update(base::Status(base::Err(base::Error(std::string(kNoMutexMetrics)))));
      m.checkin.Warn(kNoMutexMetrics);
      continue;
    }
    errors.Update(base::Status());
    telemetry::Sample sample{.Host = m.ctx.hostId, .Timestamp = TickSecond(*tick)};
    AddMutexMetrics(*rows, sample);
    m.ctx.samples.Send(std::move(sample));
    m.checkin.Ok();
  }
}

}  // namespace mysqlagent::collectors
