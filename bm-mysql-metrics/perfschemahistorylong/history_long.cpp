/*
 * Polls the server's long statement history once per tick and turns finished executions into query
 * events for the statistics engines. The starter checks the table and sets up to three tasks
 * joined by channels: the reader sends each event to the metrics engine and offers the same object
 * to the sampling engine. The reader keeps a window of TIMER_END values in lower and upper; a read
 * that finds rows moves it up, and one that finds none may reset it. The first successful read
 * only queues digests and tries to empty the table, so executions from before the start are not
 * counted.
 */
#include "bm-mysql-metrics/perfschemahistorylong/history_long.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "bm-mysql-metrics/perfschema/samples_enabled.h"
#include "zarn-core/base/gotext.h"
#include "robustly/robustly.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-agents/dbagent/sample_metrics.h"
#include "zarn-agents/dbagent/sample_stats.h"
#include "zarn-agents/dbagent/settings.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"
#include "zarn-core/ts/ts.h"
#include "zarn-log/log.h"

namespace mysqlagent::perfschemahistorylong {
namespace {

// As the upper bound this means an open window, and the reset logic tests for it.
constexpr uint64_t kMaxBound = std::numeric_limits<uint64_t>::max();
constexpr std::string_view kAgentMetrics = "agents.bm_mysql_metrics";
constexpr size_t kEventQueueSize = 1024;

// eventRow is one scanned row of the long-history statement.
struct eventRow {
  uint64_t timerStart = 0, timerEnd = 0, timerWait = 0, lockTime = 0;
  std::string sqlText, schema;
  int32_t errNo = 0;
  uint64_t warnings = 0, rowsAffected = 0, rowsSent = 0, rowsExamined = 0, noIndexUsed = 0, noGoodIndexUsed = 0;
};

// Succeeds only when the whole cell is one number that fits T: NULL, an empty cell, "12x", a value
// out of range and, for the unsigned columns, "-1" all fail.
template <class T>
bool scanInt(const mysql::Cell& cell, T& out) {
  if (!cell) return false;
  const char* end = cell->data() + cell->size();
  auto [ptr, ec] = std::from_chars(cell->data(), end, out);
  return ec == std::errc() && ptr == end;
}

// Reads by position, in the order of the SELECT list in GetQueryMetrics; a change there has to be
// made here too.
base::Result<eventRow> scanRow(mysql::Row& r) {
  if (r.size() != 13) return base::Err(fmt::format("{} columns, want 13", r.size()));
  eventRow e;
  uint64_t* const before[] = {&e.timerStart, &e.timerEnd, &e.timerWait, &e.lockTime};
  for (size_t i = 0; i < 4; ++i) {
    if (!scanInt(r[i], *before[i])) return base::Err(fmt::format("column {}: not an unsigned integer", i + 1));
  }
  if (!r[4] || !r[5]) return base::Err(std::string("SQL_TEXT or CURRENT_SCHEMA is NULL"));
  if (!scanInt(r[6], e.errNo)) return base::Err(std::string("column 7: not an integer"));
  uint64_t* const after[] = {&e.warnings,     &e.rowsAffected, &e.rowsSent,
                             &e.rowsExamined, &e.noIndexUsed,  &e.noGoodIndexUsed};
  for (size_t i = 0; i < 6; ++i) {
    // Columns are counted from 1 in the message: i = 0 reads r[7] and is reported as column 8.
    if (!scanInt(r[7 + i], *after[i])) return base::Err(fmt::format("column {}: not an unsigned integer", i + 8));
  }
  // The texts are moved out only after all checks have passed, so a rejected row is left whole.
  e.sqlText = std::move(*r[4]);
  e.schema = std::move(*r[5]);
  return e;
}

void gauge(telemetry::Sample& s, std::string_view suffix, double value) {
  s.Add(std::string(kAgentMetrics) + std::string(suffix), telemetry::kGauge, value);
}

// The server cuts statement texts at its text limit (1024 bytes by default) and marks a cut
// with "..."; either sign means the text is not whole.
bool serverTruncated(std::string_view text) {
  // A cut that keeps a four-byte UTF-8 character whole can end up to three bytes short of 1024,
  // which the range from 1021 covers. A complete text of such a length is taken as cut as well.
  return (text.size() >= 1021 && text.size() <= 1024) || text.ends_with("...");
}

}  // namespace

void GetQueryMetrics(const Reader& r) {
  // IFNULL keeps an execution without a schema or error number from being rejected by scanRow,
  // which refuses NULL. BETWEEN includes both bounds, hence the + 1 and - 1 wherever a bound is
  // moved below.
  const std::string head =
      std::string(r.prefix) +
      "SELECT /*+ MAX_EXECUTION_TIME(3000) */ TIMER_START, TIMER_END, TIMER_WAIT, LOCK_TIME, SQL_TEXT, "
      "IFNULL(CURRENT_SCHEMA,''), IFNULL(MYSQL_ERRNO,0), WARNINGS, ROWS_AFFECTED, ROWS_SENT, ROWS_EXAMINED, "
      "NO_INDEX_USED, NO_GOOD_INDEX_USED FROM performance_schema.events_statements_history_long "
      "WHERE END_EVENT_ID IS NOT NULL AND TIMER_END BETWEEN ";
  const std::string tail = " AND TIMER_END > TIMER_START AND LENGTH(SQL_TEXT) > 0";
  const std::string truncateSql = std::string(r.prefix) + "TRUNCATE performance_schema.events_statements_history_long";
  // A server that keeps refusing is reported once, then summarised.
  common::CurrentError readErrors{.prefix = "GetQueryMetrics query failed: ",
                                  .interval = common::kRepeatedErrorInterval};
  common::CurrentError truncateErrors{.prefix = "TRUNCATE P_S.history_long failed: ",
                                      .interval = common::kRepeatedErrorInterval};
  // Tells whether the table was emptied; the next window depends on it, since after a refusal the
  // rows already read can still be there.
  auto truncate = [&] {
    base::Result<uint64_t> done = r.db.Exec(truncateSql);
    truncateErrors.Update(done ? base::Status() : base::Status(base::Err(done.error())));
    return done.has_value();
  };

  uint64_t lower = 0, upper = kMaxBound;
  // Stays 0 until a read succeeds, so a failed read puts off the first pass instead of using it
  // up.
  uint64_t pass = 0;
  while (std::optional<task::TimePoint> tick = r.ticks.Recv()) {
    // The steady clock keeps the measured duration free of changes to the wall clock.
    const task::SteadyTime taken = r.clock.SteadyNow();
    const ts::Ts t = collectors::TickSecond(*tick);
    telemetry::Sample sample{.Host = r.hostId, .Timestamp = t};

    base::Result<mysql::Rows> rows = r.db.Query(head + std::to_string(lower) + " AND " + std::to_string(upper) + tail);
    // The bounds and the pass stay as they are, so the next tick asks for the same window again.
    if (!rows) {
      readErrors.Update(base::Status(base::Err(rows.error())));
      r.checkin.Error(rows.error().Message());
      gauge(sample, ".rds.query_failed", 1);
      r.samples.Send(std::move(sample));
      continue;
    }

    readErrors.Update(base::Status());
    uint64_t k = 0, j = 0, blank = 0, cut = 0, maxEnd = 0;
    // All events of a pass carry the tick's second, not the moment the execution ended.
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(t));
    for (mysql::Row& raw : rows->rows) {
      ++k;
      base::Result<eventRow> row = scanRow(raw);
      if (!row) {
        // Only the first bad row of a pass is logged; the rest show in the count.
        if (j == 0) logging::Warnln("GetQueryMetrics parse failed:", row.error().Message());
        ++j;
        continue;
      }
      // Taken before the skips below, so the window also moves past blank statements and the
      // agent's own; otherwise they would be read again on the next tick. A row that failed to
      // parse has no part in it.
      maxEnd = std::max(maxEnd, row->timerEnd);
      // Every text starts with an empty prefix, so without the first test all rows would be
      // skipped.
      if (!r.prefix.empty() && row->sqlText.starts_with(r.prefix)) continue;  // the agent's own statement
      digest::Output out = digest::mysql::Digest(r.normaliser, row->sqlText);
      const uint64_t id = out.digest.empty() ? 0 : digest::QueryId(out.digest);
      if (out.digest.empty() || out.verb.empty() || id == 0) {
        ++blank;
        continue;
      }
      // Runs on the first pass too, and has to come before out.digest is moved into the event.
      if (r.digests != nullptr) (void)r.digests->QueueQueryDigest(id, 0, "", out.digest, std::nullopt);
      // What the first pass finds may have ended long ago and would all be booked on this one
      // second.
      if (pass == 0) continue;
      bool truncated = out.truncated;
      // Has to look at the text before it is moved into the event. A cut reported by the
      // normaliser sets the flag but is not counted in the gauge.
      if (serverTruncated(row->sqlText)) {
        truncated = true;
        ++cut;
      }
      // The server's timers are in picoseconds: a TIMER_WAIT of 90000 becomes 90 ns. A warning
      // count above UINT32_MAX is capped instead of wrapping. The event is const because both
      // engines share the one object.
      auto event = std::make_shared<const QueryEvent>(
          QueryEvent::Fields{.queryId = id,
                             .database = std::move(row->schema),
                             .verb = std::move(out.verb),
                             .text = std::move(row->sqlText),
                             .digest = std::move(out.digest),
                             .digestTrunc = truncated,
                             .tags = std::move(out.tags),
                             .rowsAffected = row->rowsAffected,
                             .rowsExamined = row->rowsExamined,
                             .rowsSent = row->rowsSent,
                             .duration = std::chrono::nanoseconds(row->timerWait / 1000),
                             .lockTime = std::chrono::nanoseconds(row->lockTime / 1000),
                             .timestamp = when,
                             .errCode = row->errNo > 0 ? std::to_string(row->errNo) : std::string(),
                             .warnings = static_cast<uint32_t>(std::min<uint64_t>(row->warnings, UINT32_MAX)),
                             .noGoodIndexUsed = row->noGoodIndexUsed == 1,
                             .noIndexUsed = row->noIndexUsed == 1});
      // This has to come first, since the Send after it gives the pointer away. The result is
      // ignored: an event the sampling queue does not take still reaches the metrics.
      if (r.statsEvents != nullptr) r.statsEvents->TrySend(event);
      r.metricsEvents.Send(std::move(event));
    }

    if (pass == 0) {
      // After a truncation the window stays fully open from 0. After a refusal it starts above the
      // rows just digested: with a largest TIMER_END of 100, at 101. No sample is sent for this
      // pass.
      if (!truncate()) lower = maxEnd + 1;
      pass = 1;
      continue;
    }
    // A single bad row makes the check-in an error, however many others were read.
    if (j > 0) {
      r.checkin.Error(fmt::format("{} rows failed to parse", j));
    } else if (k > 0) {
      r.checkin.Ok();
    } else {
      r.checkin.Warn("no new rows");
    }
    gauge(sample, ".rds.row_count", double(k));
    gauge(sample, ".rds.row_parse_failed", double(j));
    // Measured before the reset below, so the time of a TRUNCATE there is not part of it.
    gauge(sample, ".rds.total_time_us",
          double(std::chrono::duration_cast<std::chrono::microseconds>(r.clock.SteadyNow() - taken).count()));
    gauge(sample, ".rds.text_truncated", double(cut));
    gauge(sample, ".rds.text_blank", double(blank));
    // maxEnd is 0 when no row could be parsed, and the maximum would overflow to 0 with + 1; both
    // go to the reset branch. upper is left alone, so a window below an old bound is read step by
    // step until it is empty.
    if (k > 0 && maxEnd != 0 && maxEnd != kMaxBound) {
      lower = maxEnd + 1;
    } else {
      logging::Printf("events_statements_history_long reset/wrap G({}..{}) passMaxTimerEnd={} rowCount={}", lower,
                      upper, maxEnd, k);
      // Nothing lies above lower, as after a restart of the server's timer, so the next read
      // begins at 0. If the table could not be emptied, the window 101 to maximum becomes 0 to
      // 100. With lower already at 0 the full range was empty and there is nothing to reset.
      if (upper == kMaxBound && lower > 0) {
        gauge(sample, ".rds.wrap_eof", 1);
        const uint64_t old = lower;
        lower = 0;
        upper = truncate() ? kMaxBound : old - 1;
      } else if (upper != kMaxBound) {
        // From 0 to 100, a refusal leads to 101 to maximum and a truncation to 0 to maximum. upper
        // was not the maximum, so old + 1 cannot overflow.
        gauge(sample, ".rds.wrap_mid", 1);
        const uint64_t old = upper;
        const bool done = truncate();
        lower = done ? 0 : old + 1;
        upper = kMaxBound;
      }
    }
    r.samples.Send(std::move(sample));
    ++pass;
  }
}

std::vector<task::Task> StartMonitoringPerfSchemaHistoryLong(HistoryLongStart s) {
  const options::Values& v = s.source.options;
  const std::string table = perfschema::PerfSchemaSamplesEnabled({.db = s.source.db,
                                                                  .prefix = s.source.prefix,
                                                                  .hostId = v.host_id,
                                                                  .force = s.source.forceSamples,
                                                                  .quiet = true,
                                                                  .disableSampling = v.disable_sampling,
                                                                  .dynSampleText = v.dyn_sample_text,
                                                                  .altSamples = s.source.altSamples,
                                                                  .events = &s.source.events,
                                                                  .feature = s.querySamplesFeature});
  std::vector<task::Task> tasks;
  // The check can name another statement table; this method accepts only the long history.
  if (table != perfschema::kHistoryLongTable) {
    std::string text = fmt::format(
        "perf-schema-method=events_statements_history_long but P_S table isn't available ({})", base::Quote(table));
    logging::Warn(text);
    s.source.events.Send(
        collectors::CollectorEvent(ts::Now(), v.host_id, "Query Metrics Unavailable", "warn", std::move(text)));
    return tasks;
  }
  const std::shared_ptr<polytick::Ticker> oneSec = s.source.oneSec;

  // Stays null when sampling is off or its engine cannot be made; the reader then feeds the
  // metrics alone.
  std::shared_ptr<task::Chan<dbagent::EventPtr>> statsEvents;
  if (!v.disable_sampling || v.dyn_sample_text) {
    dbagent::StatsSettings settings = dbagent::StatsSettingsFrom(v);
    settings.markTruncatedDigests = true;
    base::Result<dbagent::SampleStats> stats = dbagent::SampleStats::New(settings, nullptr, &s.source.querySamples);
    if (!stats) {
      logging::Warnln("SampleStats:", stats.error().Message());
    } else {
      statsEvents = std::make_shared<task::Chan<dbagent::EventPtr>>(kEventQueueSize);
      auto engine = std::make_shared<dbagent::SampleStats>(std::move(*stats));
      // The closure shares ownership of the channel and the engine, which keeps both alive after
      // this function returns.
      tasks.push_back(robustly::Go("SampleStats", robustly::OnFault::kExit, [oneSec, statsEvents, engine] {
        std::unique_ptr<polytick::Subscriber> sub = oneSec->Subscribe("SampleStats");
        dbagent::RunSampleStats(*engine, *statsEvents);
        sub->Unsubscribe();
      }));
    }
  }

  auto metricsEvents = std::make_shared<task::Chan<dbagent::EventPtr>>(kEventQueueSize);
  // s is captured by value, but the references in it still point to the caller's objects.
  tasks.push_back(robustly::Go("SampleMetrics", robustly::OnFault::kExit, [s, oneSec, metricsEvents] {
    constexpr std::string_view kName = "SampleMetrics";
    std::unique_ptr<polytick::Subscriber> sub = oneSec->Subscribe(std::string(kName));
    std::shared_ptr<checkin::State> state =
        s.source.checkins.StartWithTimeout(std::string(kName), checkin::Duration::zero());
    checkin::Run(*state, [&] {
      base::Result<dbagent::SampleMetrics> metrics = dbagent::SampleMetrics::New(
          dbagent::MetricsSettingsFrom(s.source.options, s.programName),
          {.events = s.apiEvents,
           .denyTag = [&normaliser = s.source.normaliser](std::string_view name) { normaliser.AddDenylistedTag(name); },
           .tags = s.source.tags},
          ts::Now());
      if (!metrics) {
        state->Error(metrics.error().Message());
        logging::Warnln("SampleMetrics:", metrics.error().Message());
        return;
      }
      // A ticker of its own, once a minute, drives the pruning and is stopped when the engine
      // returns.
      const std::shared_ptr<polytick::Ticker> minutes = polytick::New(std::chrono::seconds(60), task::Duration::zero());
      std::unique_ptr<polytick::Subscriber> prune = minutes->Subscribe("SampleMetricsPrune");
      dbagent::RunSampleMetrics(*metrics, {*metricsEvents, sub->C(), prune->C(), s.source.samples, *state, s.alive});
      minutes->Stop();
    });
  }));

  tasks.push_back(robustly::Go("getQueryMetricsHL", robustly::OnFault::kExit, [s, oneSec, metricsEvents, statsEvents] {
    constexpr std::string_view kName = "getQueryMetricsHL";
    std::unique_ptr<polytick::Subscriber> sub = oneSec->Subscribe(std::string(kName));
    std::shared_ptr<checkin::State> state =
        s.source.checkins.StartWithTimeout(std::string(kName), checkin::Duration::zero());
    if (s.queryMetricsFeature != nullptr) s.queryMetricsFeature->MirrorCheckin(*state);
    checkin::Run(*state, [&] {
      GetQueryMetrics({.db = s.source.db,
                       .prefix = s.source.prefix,
                       .normaliser = s.source.normaliser,
                       .samples = s.source.samples,
                       .metricsEvents = *metricsEvents,
                       .statsEvents = statsEvents.get(),
                       .ticks = sub->C(),
                       .digests = s.digests,
                       .checkin = *state,
                       .hostId = s.source.options.host_id});
      // The reader is the only sender on this channel and has returned, so nothing can be sent
      // after the close. The raw pointer it was given stayed valid because the closure holds
      // statsEvents.
      if (statsEvents) statsEvents->Close();
      sub->Unsubscribe();
    });
  }));
  return tasks;
}

}  // namespace mysqlagent::perfschemahistorylong
