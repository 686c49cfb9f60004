// The InnoDB mutex collector: about once a minute, the wait summary of the InnoDB mutex
// instruments becomes "mysql.mutex.innodb.<name>.count" and ".wait_us".
//
//   if (MutexMetricsAvailable(ctx)) {
//     checkin::Run(*state, [&] { GetMutexMetrics({.ctx = ctx, .ticks = sub->C(), .checkin = *state}); });
//   }
#pragma once

#include <cstdint>
#include <string_view>

#include "bm-mysql-metrics/collectors/context.h"
#include "platform/mysql/rows.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/telemetry/telemetry.h"

namespace mysqlagent::collectors {

// MutexMetricsAvailable tells whether the mutex summary has at least one row.
bool MutexMetricsAvailable(const Context& ctx);

// AddMutexMetrics adds the metrics of the rows (name, count, wait in microseconds): rows with
// a zero or unreadable count are skipped, and ".wait_us" only when the wait is positive.
void AddMutexMetrics(const mysql::Rows& rows, telemetry::Sample& sample);

// MutexTask is everything the collector uses; the referenced objects outlive it.
struct MutexTask {
  const Context& ctx;
  task::Chan<task::TimePoint>& ticks;
  checkin::State& checkin;
};

// GetMutexMetrics reads on the first tick, then 60 ticks after a result or an error and 301
// after an empty result, until `ticks` closes or the summary table is missing. It leaves the
// check-in to its caller's exit.
void GetMutexMetrics(const MutexTask& task);

}  // namespace mysqlagent::collectors
