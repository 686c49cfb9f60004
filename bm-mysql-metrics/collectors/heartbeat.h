// Replication delay from a heartbeat table: every server of the topology writes the time into
// its own row once a second (the writer, on whole seconds) and reads the newest row of any other
// server half a second later (the reader); the difference is the delay. The agent never creates
// the table: the operator does (README), and ValidateHeartbeat turns the feature off when it
// cannot be read.
//
//   ASSIGN_OR_RETURN(uint32_t serverId, ValidateHeartbeat(ctx, variables, table, enabled));
//   GetReplDelay({.ctx = ctx, .table = table, .serverId = serverId, .ticks = half->C(), ...});
//   PingReplDelay({.ctx = ctx, .table = table, .serverId = serverId, .ticks = one->C(), ...});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "platform/mysql/rows.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"

namespace mysqlagent::collectors {

// CheckHeartbeatTable accepts a name "schema.table" whose two parts are plain identifiers
// (ASCII letters, digits, '_' and '$'), the only names the heartbeat statements are built with.
base::Status CheckHeartbeatTable(std::string_view name);

// IsReadOnly tells whether `read_only` or else `innodb_read_only` (as given) reads as true:
// "1", "on", "yes" or "true" in any case.
bool IsReadOnly(std::string_view readOnly, std::string_view innodbReadOnly);

// ServerIsReadOnly reads both variables from `variables`; logs the decision when read-only.
bool ServerIsReadOnly(VariableChecker& variables);

// ValidateHeartbeat checks the table name, reads "server_id" from `variables` and reads the
// table once. On any failure it clears `enabled` (the status collector then reports the delay
// from the replica status), sends a "Replication Heartbeat Not Configured" event and returns the
// error; otherwise it returns the server id.
base::Result<uint32_t> ValidateHeartbeat(const Context& ctx, VariableChecker& variables, std::string_view table,
                                         std::atomic<bool>& enabled);

// HeartbeatTask is everything the reader or the writer uses; the referenced objects outlive it.
struct HeartbeatTask {
  const Context& ctx;
  std::string_view table;  // accepted by CheckHeartbeatTable
  uint32_t serverId = 0;   // this server's server_id
  task::Chan<task::TimePoint>& ticks;
  checkin::State& checkin;
  std::chrono::nanoseconds ttl = std::chrono::minutes(5);  // reader: older rows are ignored
  VariableChecker* variables = nullptr;                    // writer: skips ticks while read-only; may be null
};

// PingReplDelay inserts this server's row on the first tick and updates its time on every
// later one, until `ticks` closes. A failing insert ends it; update failures are logged as
// repeated errors and reported by event once. While `variables` says the server is read-only
// it writes nothing, and logs so when the server turns read-only: an account that may write
// there (an administrator's) would give the replica a transaction of its own, and a server that
// turned read-only changed its role, which is no heartbeat failure.
void PingReplDelay(const HeartbeatTask& task);

// ReplicationDelay is one reading of the table at t (Unix seconds with fraction).
struct ReplicationDelay {
  bool found = false;      // some other server's row qualified
  double seconds = 0;      // the delay from that row
  uint32_t reference = 0;  // that row's server
};

// NewestHeartbeat picks, among the rows (server_id, host_id, ts) of servers other than
// `serverId`, the newest row written before t - 0.5 s (the reader runs half a second after the
// writers). Rows that do not parse are skipped.
ReplicationDelay NewestHeartbeat(const mysql::Rows& rows, uint32_t serverId, double t);

// GetReplDelay reads the table on every tick until `ticks` closes and sends
// "mysql.status.replication_delay_us"; a tick on which no row qualifies repeats the last delay.
void GetReplDelay(const HeartbeatTask& task);

}  // namespace mysqlagent::collectors
