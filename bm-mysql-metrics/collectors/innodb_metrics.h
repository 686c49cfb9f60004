// The InnoDB metrics collector: every tick the enabled counters of
// INFORMATION_SCHEMA.INNODB_METRICS become "mysql.status.i_s_innodb_metrics." metrics.
//
//   checkin::Run(*state, [&] { GetInnodbMetrics({.ctx = ctx, .ticks = sub->C(), .checkin = *state}); });
#pragma once

#include <cstdint>
#include <string_view>

#include "bm-mysql-metrics/collectors/context.h"
#include "platform/mysql/rows.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-api-client/event.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/telemetry/telemetry.h"

namespace mysqlagent::collectors {

// The message of the missing PROCESS privilege, shared with the process-list collector.
std::string ProcessPrivilegeMessage();

// AddInnodbMetrics adds one metric per row of (NAME, COUNT, TYPE) to `sample`: a gauge when
// TYPE is "value" in any case, else cumulative. Rows without a name or a numeric count are
// logged and skipped.
void AddInnodbMetrics(const mysql::Rows& rows, telemetry::Sample& sample);

// InnodbMetricsTask is everything the collector uses; the referenced objects outlive it.
struct InnodbMetricsTask {
  const Context& ctx;
  task::Chan<task::TimePoint>& ticks;
  checkin::State& checkin;
  bool showStatus = true;  // option show-status
};

// GetInnodbMetrics collects until `ticks` closes, or for good when the table is missing or the
// user lacks the PROCESS privilege. It leaves the check-in to its caller's exit.
void GetInnodbMetrics(const InnodbMetricsTask& task);

}  // namespace mysqlagent::collectors
