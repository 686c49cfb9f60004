// The status collector: every tick it reads the global status (the "mysql.status." metrics),
// the Aurora replica status where there is one, and the replica status, and sends one sample.
//
//   checkin::Run(*state, [&] {
//     GetStatus({.ctx = ctx, .status = sources.status, .replica = sources.replica,
//                .aurora = sources.aurora.get(), .ticks = sub->C(), .checkin = *state, ...});
//   });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/sources.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/telemetry/telemetry.h"

namespace mysqlagent::collectors {

// StatusTask is everything the status collector uses; the referenced objects outlive it.
struct StatusTask {
  const Context& ctx;  // while its high alert is set every source is read on every tick
  MySQLStatus& status;
  SlaveStatus& replica;
  AuroraReplicaStatus* aurora = nullptr;  // null unless the server is Aurora and mysql is readable
  task::Chan<task::TimePoint>& ticks;
  checkin::State& checkin;
  bool showStatus = true;            // option show-status
  // The process-wide repl-heartbeat switch, read on every tick: while set the delay comes from
  // the heartbeat reader instead. Null: never set.
  const std::atomic<bool>* replHeartbeat = nullptr;
  std::function<void()> alive = {};  // the connection's liveness checkpoint; may be empty
  // Run in order on every successful status read: restart, replication stopped, max
  // connections.
  std::vector<ChangeDetector> statusDetectors = {};
  // Run after them with the sample, to which it may add; may be empty.
  std::function<void(ts::Ts t, telemetry::Sample& sample, std::vector<api::Event>& events)> faultDetector = {};
  ChangeDetector auroraDetector = {};  // may be empty
};

// GetStatus collects until `ticks` closes. It leaves the check-in to its caller's exit.
void GetStatus(const StatusTask& task);

// The message of the missing privilege for SHOW SLAVE STATUS.
std::string ReplicationPrivilegeMessage();

}  // namespace mysqlagent::collectors
