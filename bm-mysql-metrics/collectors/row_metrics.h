// The row collector: where the server keeps per-table row counters (the user-statistics
// extension, information_schema.TABLE_STATISTICS), it reads them once a minute and sends
// "host.tables.<table>.rows_read", ".rows_changed" and ".rows_changed_x_idx".
//
//   if (RowMetricsAvailable(ctx)) GetRowMetrics({.ctx = ctx, .ticks = sub->C(), .checkin = *state});
#pragma once

#include <string>
#include <string_view>

#include "bm-mysql-metrics/collectors/context.h"
#include "platform/mysql/rows.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/telemetry/telemetry.h"

namespace mysqlagent::collectors {

// ScrubObjectName makes a table name a metric-name component that folds numbered and hashed
// variants of one name together: letters lower-cased, each run of separators one "_" or "?",
// and each run of hexadecimal digits that stands alone one "?" ("Orders_2023" is "orders_?",
// "t_deadbeef" "t_?", "user12" "user?", "tbl_name" stays).
std::string ScrubObjectName(std::string_view name);

// RowMetricsAvailable tells whether the server has row statistics with at least one row.
bool RowMetricsAvailable(const Context& ctx);

// AddRowMetrics adds the rows (table, read, changed, changed via indexes) to `sample`, the
// counters of tables with the same key added up, and returns the number of gauges added.
size_t AddRowMetrics(const mysql::Rows& rows, telemetry::Sample& sample);

// RowTask is everything the collector uses; the referenced objects outlive it.
struct RowTask {
  const Context& ctx;
  task::Chan<task::TimePoint>& ticks;
  checkin::State& checkin;
};

// GetRowMetrics reads on the first tick and every 60th after it (every 300th after an empty
// read), re-sending the last sample in between, until `ticks` closes or the server has more
// than 10,000 values. It leaves the check-in to its caller's exit.
void GetRowMetrics(const RowTask& task);

}  // namespace mysqlagent::collectors
