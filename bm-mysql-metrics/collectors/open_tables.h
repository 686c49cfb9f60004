// The open-tables collector: once per interval, on a second fixed by the host, SHOW OPEN TABLES
// is summed per table into "mysql.tables.<schema>_<table>.open.*" gauges. It stops while the
// server has more open tables than the cap and resumes once the count falls below the cap by
// the leeway.
//
//   checkin::Run(*state, [&] {
//     GetOpenTables({.ctx = ctx, .status = sources.status, .ticks = sub->C(), .checkin = *state,
//                    .interval = o.show_open_tables, .maxOpenTables = o.max_open_tables,
//                    .leeway = o.max_open_tables_leeway, .digestNumbers = shared.digest_metrics});
//   });
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "platform/mysql/rows.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"

namespace mysqlagent::collectors {

// OpenTablesTracking decides whether open tables are read, given the server's count. Plain
// value; owned by one task.
class OpenTablesTracking {
 public:
  OpenTablesTracking(int maxOpenTables, int leeway) : max_(maxOpenTables), leeway_(leeway) {}

  // Observe takes the current count and tells whether tracking switched.
  bool Observe(double openTables);
  bool On() const { return on_; }

 private:
  const int max_;
  const int leeway_;
  bool on_ = true;
};

// ObjectNameToMetricComponent makes a schema or table name one part of a metric name: trimmed
// of white space, scrubbed, digit runs as "?" when `digestNumbers`; "_" when nothing is left.
std::string ObjectNameToMetricComponent(std::string_view name, bool digestNumbers);

// AddOpenTables adds, per schema and table of the SHOW OPEN TABLES rows, the gauges
// ".open.count" (rows), ".open.used" (sum of In_use) and ".open.locked" (sum of Name_locked).
void AddOpenTables(const mysql::Rows& rows, bool digestNumbers, telemetry::Sample& sample);

// OpenTablesTask is everything the collector uses; the referenced objects outlive it.
struct OpenTablesTask {
  const Context& ctx;       // while its high alert is set the tables are read on every tick
  VariableChecker& status;  // supplies Open_tables
  task::Chan<task::TimePoint>& ticks;
  checkin::State& checkin;
  int interval = 300;  // option show-open-tables, seconds; 0 disables the task
  int maxOpenTables = 1000;
  int leeway = 10;
  bool digestNumbers = true;  // option digest-metrics
  task::Clock& clock = task::RealClock();
};

// GetOpenTables collects until `ticks` closes, or for good after a read slower than a second
// outside a high-alert period, or when Open_tables is not a number. It leaves the check-in to
// its caller's exit.
void GetOpenTables(const OpenTablesTask& task);

}  // namespace mysqlagent::collectors
