// The InnoDB engine-status collector: about once an interval, on a second fixed by the host,
// it reads SHOW ENGINE INNODB STATUS, sends its gauges as "mysql.innodb.<key>" and turns a new
// deadlock or a new foreign-key error into an event. Between readings the last gauges are sent
// again every second. It pauses for ten intervals when the statement is slow on average and
// stops for good without the PROCESS privilege.
//
//   checkin::Run(*state, [&] {
//     GetInnodbStatus({.ctx = ctx, .ticks = sub->C(), .checkin = *state, .idle = a.idleConnections,
//                      .queueDigest = queue, .interval = o.show_innodb_status, .fkEventsOff = off});
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/idle_connections.h"
#include "bm-mysql-metrics/collectors/innodb_status_parser.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/metricagent/db_status.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"

namespace mysqlagent::collectors {

// The reading's own errors' texts; the driver's errors pass through as they are.
inline constexpr std::string_view kNoProcessPrivilege = "no PROCESS privilege";
inline constexpr std::string_view kInnodbStatusUnsupported = "SHOW ENGINE INNODB STATUS unsupported";

// ReadInnodbStatusText runs the statement under its action timer and returns the status text.
// Errors: kNoProcessPrivilege (also without asking once the privilege was reported missing),
// kInnodbStatusUnsupported, the no-rows error, kInnodbStatusEnded for a NULL or empty text, or
// the driver's error.
base::Result<std::string> ReadInnodbStatusText(const Context& ctx);

// InnodbStatusTask is everything the collector uses; the referenced objects outlive it.
struct InnodbStatusTask {
  const Context& ctx;  // while its high alert is set every tick may read
  task::Chan<task::TimePoint>& ticks;
  checkin::State& checkin;
  const metricagent::Checkpoint& alive;  // no reading while the server has been silent
  const IdleConnections& idle;  // the process list's view of idle connections
  // Which deadlock was seen last; its owner keeps it across restarts of the task, so that a
  // restarted task does not report the same deadlock again.
  DeadlockMemory& deadlocks;
  // queueDigest offers a query ID and its digest text to the digest queue without waiting.
  std::function<void(uint64_t id, std::string_view digest)> queueDigest;
  int interval = 60;  // option show-innodb-status, seconds; > 0
  // Foreign-key events carry other users' statements: none leave the agent while sampling or
  // sample text is off or only comments may be sent.
  bool fkEventsOff = false;
  task::Clock& clock = task::RealClock();  // times the statement
};

// GetInnodbStatus collects until `ticks` closes, or for good without the PROCESS privilege, when
// the server does not support the statement, or when the first reading finds no row. It leaves
// the check-in to its caller's exit.
void GetInnodbStatus(const InnodbStatusTask& task);

}  // namespace mysqlagent::collectors
