// The context every collector runs in: what the start-up makes once the server is known and
// all collectors share. New collectors reach the server, the queues and the process-wide
// registries through it, never through a process-wide accessor.
//
//   collectors::Context ctx{.db = *pool, .prefix = prefix, .hostId = hostId, .method = method,
//                           .samples = w.samples, .events = w.events, .highAlert = w.faultHighAlert,
//                           .objects = objects, .privileges = privileges, .normaliser = normaliser,
//                           .aurora = AuroraState::kNotAurora};
//   GetInnodbMetrics({.ctx = ctx, .ticks = sub->C(), .checkin = *state});
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "bm-mysql-metrics/collectors/privileges.h"
#include "bm-mysql-metrics/util/objects.h"
#include "platform/mysql/querier.h"
#include "zarn-agents/action/action.h"
#include "zarn-api-client/event.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/telemetry/telemetry.h"

namespace mysqlagent::collectors {

// What the start-up learned of the server being Aurora; a probe the user may not run leaves it
// undecided.
enum class AuroraState { kUndecided, kNotAurora, kAurora };

// Context is constant once made; everything it refers to outlives every collector and is
// thread-safe.
struct Context {
  mysql::Querier& db;       // the monitored server
  std::string_view prefix;  // the query comment prefix every statement starts with
  uint64_t hostId = 0;
  int method = 0;  // the query-metrics method (util::QueryMetricsMethodType)
  task::Chan<telemetry::Sample>& samples;
  task::Chan<api::Event>& events;
  const std::atomic<bool>& highAlert;            // set while a fault's extra-data period lasts
  util::ObjectCache& objects;                    // which schemas, tables and columns exist
  PrivilegeRegistry& privileges;                 // the missing privileges reported so far
  const digest::Settings& normaliser;            // the agent's digest settings
  AuroraState aurora = AuroraState::kNotAurora;  // decided before collectors start
  action::Actions actions{};                     // the statements' action timers; default: events dropped
};

}  // namespace mysqlagent::collectors
