// The slow-log monitor: the lines of the log, from whichever source, through the parser and the
// sequencer into the statistics engine, which makes the per-second query metrics and offers
// the entries to the sampler.
//
//   slowlog::SampleMetricsSL({.lines = lines, .samples = w.samples, ..., .ticks = sub->C()});
//
// One task parses, sequences, counts and samples, so that a second closes only after every
// entry read before it has been counted, and no entry crosses a queue of its own: the sampler
// never waits (a full sample queue or digest queue loses the sample or the digest), so it
// cannot slow the metrics.
#pragma once

#include <string>

#include "bm-mysql-metrics/slowlog/parser/parser.h"
#include "bm-mysql-metrics/slowlog/sequencer.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/metricagent/db_status.h"
#include "zarn-agents/dbagent/sample_metrics.h"
#include "zarn-agents/dbagent/sample_stats.h"
#include "zarn-agents/queries/digest_queue.h"
#include "zarn-api-client/event.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/telemetry/telemetry.h"

namespace mysqlagent::slowlog {

struct MonitorSettings {
  task::Chan<std::string>& lines;  // each element one line or several joined by "\n"
  task::Chan<bool>* resetReader = nullptr;  // the line source's reset requests; may be null
  task::Chan<telemetry::Sample>& samples;
  const digest::Settings& normaliser;                    // digests the statements
  task::Chan<api::QuerySample>* querySamples = nullptr;  // may be null: no sampling
  task::Chan<dbagent::QueryTag>* queryTags = nullptr;    // may be null
  queries::DigestQueue* digests = nullptr;               // may be null
  api::EventCreator* events = nullptr;                   // for the engine's tag-rate events
  dbagent::MetricsSettings metrics;
  dbagent::StatsSettings stats;
  task::Chan<task::TimePoint>& ticks;  // once a second
  checkin::State& checkin;
  metricagent::Checkpoint& alive;  // the server's liveness, set by every closed second's sample
  task::Clock* clock = &task::RealClock();
  // After the first line of a burst, the monitor waits this long for the rest to come, so that
  // it wakes once per burst rather than once per line. Zero: no wait.
  std::chrono::milliseconds gather{10};
};

// SampleMetricsSL runs until the lines close (after the entry in progress is counted and its
// second closed) or the ticks close. Fails only when the engine cannot be made.
base::Status SampleMetricsSL(const MonitorSettings& s);

}  // namespace mysqlagent::slowlog
