// The InnoDB metrics collector: every tick the enabled counters of
// INFORMATION_SCHEMA.INNODB_METRICS become "mysql.status.i_s_innodb_metrics." metrics.
//
//   checkin::Run(*state, [&] {
//     GetInnodbMetrics({.pool = *pool, .prefix = prefix, .ticks = sub->C(), .samples = w.samples,
//                       .events = w.events, .checkin = *state, .hostId = hostId});
//   });
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/mysql/pool.h"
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
  mysql::Pool& pool;
  std::string_view prefix;  // the query comment prefix
  task::Chan<task::TimePoint>& ticks;
  task::Chan<telemetry::Sample>& samples;
  task::Chan<api::Event>& events;
  checkin::State& checkin;
  uint64_t hostId = 0;
  bool showStatus = true;  // option show-status
};

// GetInnodbMetrics collects until `ticks` closes, or for good when the table is missing or the
// user lacks the PROCESS privilege. It leaves the check-in to its caller's exit.
void GetInnodbMetrics(const InnodbMetricsTask& task);

}  // namespace mysqlagent::collectors
