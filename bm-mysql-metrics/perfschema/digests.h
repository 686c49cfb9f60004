// The digest-table reader: once a second it reads the rows of
// performance_schema.events_statements_summary_by_digest that changed since the last read, maps
// each server digest to the agent's query ID, derives per-second rates from the cumulative
// counters and sends per-query ("host.queries.q.<id>"), per-database ("host.dbs.<schema>"),
// per-verb ("host.verbs.<verb>") and total ("host.totals.queries") metrics in one sample. It also
// watches the table's overflow row (statements the full table no longer tells apart) and, when
// allowed, empties the table to make room.
//
//   if (PerfSchemaDigestsEnabled(ctx, force, feature)) {
//     GetQueryMetrics({.ctx = ctx, .ids = provider, .ticks = sub->C(), .checkin = *state, ...});
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/perfschema/digest_lock.h"
#include "bm-mysql-metrics/perfschema/query_id_provider.h"
#include "bm-mysql-metrics/perfschema/verbs.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/dbagent/query_event.h"
#include "zarn-agents/features/features.h"
#include "zarn-agents/queries/digest_queue.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"

namespace mysqlagent::perfschema {

// The subscriber name of the reader's ticks, also its check-in's name.
inline constexpr std::string_view kDigestTaskName = "getQueryMetricsPS";

// The server shows LAST_SEEN in its session's time zone and compares the threshold in the same
// zone, so both are handled as times of day without a zone, in seconds since 1970-01-01 00:00:00.
// ParseLastSeen reads "YYYY-MM-DD HH:MM:SS" (a fraction after it is ignored); FormatLastSeen
// writes it.
std::optional<int64_t> ParseLastSeen(std::string_view text);
std::string FormatLastSeen(int64_t t);

// PerfSchemaDigestsEnabled tells whether the digest table can be read: the statements_digest
// consumer is on (with `force`, switched on when it is off) and the table answers. When not, the
// reason is warned, sent as a "Query Metrics Unavailable" event and set on `feature` (may be
// null) as SetupRequired.
bool PerfSchemaDigestsEnabled(const collectors::Context& ctx, bool force, features::Feature* feature);

// DigestTask is everything the reader uses; the referenced objects outlive it.
struct DigestTask {
  const collectors::Context& ctx;
  DigestLock& digestLock;  // taken around every statement on the table
  QueryIDProvider& ids;
  VerbMap& verbs;  // the verbs of the query IDs read; the sample reader counts the others untracked
  task::Chan<task::TimePoint>& ticks;
  checkin::State& checkin;
  queries::DigestQueue* digests = nullptr;          // prepared statements' new digests; may be null
  task::Chan<dbagent::QueryTag>* tags = nullptr;    // the "db" tag of each query; may be null
  std::chrono::nanoseconds sleepTime = std::chrono::minutes(5);  // ps-sleep-time
  bool truncate = false;                                         // ps-truncate-events-summary
  double othersTolerance = 0.5;                                  // ps-others-tolerance
  bool trackPrepStmt = false;                                    // track-offhost-prep-stmt
  task::Clock* clock = &task::RealClock();  // times the reads and the probe's back-off
};

// GetQueryMetrics probes the table, then reads it on every tick until `ticks` closes, or until
// the probe has failed 10 times. Every database error is logged, marks the check-in as error
// and costs only its tick.
void GetQueryMetrics(const DigestTask& task);

}  // namespace mysqlagent::perfschema
