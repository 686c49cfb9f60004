/*
 * Reads SHOW ENGINE INNODB STATUS on a schedule, has the text parsed, and sends the resulting
 * gauges and events. Each tick either repeats the last gauges or takes a new reading, which passes
 * from ReadInnodbStatusText through ParseInnodbStatus to the sample and event channels. What must
 * last between ticks lives in locals of GetInnodbStatus, except the deadlock memory, which its
 * owner keeps. The reading's own error codes separate the failures that end the collector from
 * those that a later reading may overcome.
 */
#include "bm-mysql-metrics/collectors/innodb_status.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bm-mysql-metrics/collectors/innodb_metrics.h"
#include "bm-mysql-metrics/collectors/privileges.h"
#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "ewma/ewma.h"
#include "platform/mysql/error.h"
#include "zarn-agents/action/action.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-agents/metricagent/db_status.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"
#include "zarn-core/ts/ts.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {
namespace {

using Metrics = std::map<std::string, double, std::less<>>;

// The reading's own errors carry this kind and one of these codes.
constexpr std::string_view kReadErrorKind = "*collectors.innodbStatusError";
enum ReadError : int64_t { kNoPrivilege = 1, kUnsupported = 2, kEmptyText = 3 };

base::Error readError(ReadError code, std::string_view text) {
  return base::Error(std::string(text), code, std::string(kReadErrorKind));
}

// Both kind and code must match, because a driver's error could carry the same small number.
bool isReadError(const base::Error& e, ReadError code) { return e.Kind() == kReadErrorKind && e.Code() == code; }

// A run time above this on average pauses the readings for ten intervals.
constexpr double kSlowNanoseconds = 0.5e9;

// The statement verbs whose foreign-key errors become events.
constexpr std::array<std::string_view, 9> kFkVerbs = {"alter",   "call",    "create", "delete", "insert",
                                                      "load",    "replace", "update", "with"};

void sendMetrics(const Context& ctx, ts::Ts t, const Metrics& metrics) {
  telemetry::Sample sample{.Host = ctx.hostId, .Timestamp = t};
  for (const auto& [key, value] : metrics) sample.Add("mysql.innodb." + key, telemetry::kGauge, value);
  ctx.samples.Send(std::move(sample));
}

// The ID is padded to 16 hex digits, as in the event messages: 255 gives
// "host.queries.q.00000000000000ff.time_us".
std::string queryMetric(uint64_t id) { return fmt::format("host.queries.q.{:016x}.time_us", id); }

// foreignKeyEvent makes the event of a foreign-key error not seen before, unless the error
// does not deserve one. Offers the statement's digest on the way.
std::optional<api::Event> foreignKeyEvent(const InnodbStatusTask& o, const InnodbStatus& s, ts::Ts now) {
  // These stay 0 and empty unless the statement has one of the kFkVerbs, so the event then names
  // no query.
  uint64_t id = 0;
  std::string metric, message;
  if (!s.fkStatement.empty()) {
    const digest::Output d = digest::mysql::Digest(o.ctx.normaliser, s.fkStatement);
    if (std::find(kFkVerbs.begin(), kFkVerbs.end(), d.verb) != kFkVerbs.end()) {
      id = digest::QueryId(d.digest);
      metric = queryMetric(id);
      o.queueDigest(id, d.digest);
      message = s.fkShort.empty()
                    ? fmt::format("Query [{0:016x}](bm.query.id={0:016x}) triggered a Foreign Key error", id)
                    : fmt::format("Query [{0:016x}](bm.query.id={0:016x}) triggered a Foreign Key error: {1}", id,
                                  s.fkShort);
    } else {
      logging::Printf("SEIS: invalid verb [{}]; short=[{}]\nquery=[{}][{}]\nfull=[{}]", d.verb, s.fkShort,
                      s.fkStatement.size(), s.fkStatement, s.fkText);
      message = s.fkShort;
    }
  } else {
    // The parser sets this flag by the kind of error: "Foreign key constraint fails for" is worth
    // an event without its statement, "Cannot drop table" is not.
    if (!s.fkReportWithoutStatement) return std::nullopt;
    logging::Printf("SEIS: empty query; short=[{}]\nfull=[{}]", s.fkShort, s.fkText);
    message = s.fkShort;
  }
  if (message.empty()) message = "SHOW ENGINE INNODB STATUS has a different Foreign Key error since last check.";
  api::Event event = CollectorEvent(now, o.ctx.hostId, "MySQL new Foreign Key error", "warn", std::move(message));
  event.Digest = id;
  event.Metric = std::move(metric);
  // A statement's bytes need not be UTF-8: they are replaced rather than the event dropped.
  event.Meta = nlohmann::json{{"foreignKeyError", s.fkText}}.dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace);
  return event;
}

}  // namespace

base::Result<std::string> ReadInnodbStatusText(const Context& ctx) {
  if (!ctx.privileges.HasPrivilege(kProcessPrivilegeKey)) {
    return base::Err(readError(kNoPrivilege, kNoProcessPrivilege));
  }
  auto timer = ctx.actions.Start("Query SHOW ENGINE INNODB STATUS", std::chrono::seconds(2), task::Duration::zero());
  auto rows = ctx.db.Query(std::string(ctx.prefix) + "SHOW ENGINE INNODB STATUS");
  // Stopped before the result is looked at, so the timer ends on failure too.
  timer->Done();
  if (!rows) {
    const int number = mysql::Number(rows.error());
    if (number == mysql::kErSpecificAccessDenied) return base::Err(readError(kNoPrivilege, kNoProcessPrivilege));
    // These errors become kUnsupported, which ends the collector; passed on as driver errors they
    // would be retried.
    if (number == 1064 || number == 1235 || number == 1286) {
      return base::Err(readError(kUnsupported, kInnodbStatusUnsupported));
    }
    return base::Err(rows.error());
  }
  // The status text is in the last column, at index 0 of one or index 2 of three. Other shapes are
  // refused rather than guessed at.
  const size_t columns = rows->columns.size();
  if (columns != 1 && columns != 3) {
    logging::Warnln("SHOW ENGINE INNODB STATUS returns", columns, "columns");
    return base::Err(readError(kUnsupported, kInnodbStatusUnsupported));
  }
  if (rows->rows.empty()) return base::Err(mysql::NoRowsError());
  mysql::Row& row = rows->rows.front();
  if (row.size() < columns || !row[columns - 1] || row[columns - 1]->empty()) {
    return base::Err(readError(kEmptyText, kInnodbStatusEnded));
  }
  return std::move(*row[columns - 1]);
}

void GetInnodbStatus(const InnodbStatusTask& o) {
  const auto interval = static_cast<uint32_t>(o.interval);
  ewma::VariableEWMA runtime(2.0 / 41);  // nanoseconds; an age of 40 readings
  int64_t lastRun = 0;                   // second of the last reading, or of the end of a pause
  Metrics lastMetrics;
  // Stays true until a reading has parsed. Until then the deadlock and foreign-key error found in
  // the text count as old and make no event.
  bool first = true;
  // Limits the warning to one per run of parse failures; a good reading arms it again.
  bool logParseError = true;
  std::string lastFkText;
  common::CurrentError errors{.prefix = "getInnodbStatus: ", .sticky = true};

  while (auto tick = o.ticks.Recv()) {
    if (!o.alive.IsAlive()) continue;
    const ts::Ts now = TickSecond(*tick);
    // The subtraction is signed because lastRun lies in the future during a pause. With an
    // interval of 60, now - now % interval is 960 for every second from 960 to 1019, so all ticks
    // of that window compare against the same second of this host. High alert drops that condition
    // but keeps the five-second gap.
    const bool due = int64_t(now) - lastRun >= 5 &&
                     (o.ctx.highAlert.load() ||
                      now == ts::RandomlyWithinNext(now - now % interval, interval, static_cast<uint32_t>(o.ctx.hostId)));
    if (!due) {
      sendMetrics(o.ctx, now, lastMetrics);
      continue;
    }
    if (runtime.Value() > kSlowNanoseconds) {
      logging::Warnf("temporarily disabling SHOW ENGINE INNODB STATUS: runtime = {:.2f}s", runtime.Value() / 1e9);
      // An Error already shown is kept rather than softened to a warning.
      if (o.checkin.Get() != "Error") o.checkin.Warn("");
      // Without the reset the old average would start another pause as soon as this one ends.
      runtime.Set(0);
      // With an interval of 60 this is now + 600, so no reading happens before now + 605, even in
      // high alert; the ticks between repeat the last gauges.
      lastRun = int64_t(now) + 10 * int64_t(interval);
      continue;
    }

    // Set before the statement runs, so that a failed reading also keeps the five-second gap.
    lastRun = now;
    const task::TimePoint start = o.clock.Now();
    base::Result<std::string> text = ReadInnodbStatusText(o.ctx);
    runtime.Add(double(std::chrono::duration_cast<std::chrono::nanoseconds>(o.clock.Now() - start).count()));
    if (!text) {
      const base::Error& e = text.error();
      if (isReadError(e, kNoPrivilege)) {
        logging::Warn("SHOW ENGINE INNODB STATUS disabled due to lack of PROCESS privilege");
        o.checkin.Warn(o.ctx.privileges.NeedsPrivilege(kProcessPrivilegeKey, ProcessPrivilegeMessage(), &o.ctx.events,
                                                       o.ctx.hostId));
        return;
      }
      if (isReadError(e, kUnsupported)) {
        logging::Warn(e.Message());
        o.checkin.Warn("");
        return;
      }
      // No row on the first reading is taken as a server without the statement. Once a reading has
      // parsed, the same error is only reported and retried.
      if (first && mysql::IsNoRows(e)) {
        logging::Warn("SHOW ENGINE INNODB STATUS unsupported (no rows)");
        o.checkin.Warn("");
        return;
      }
      errors.Update(base::Status(base::Err(e)));
      o.checkin.Error("");
      continue;
    }

    InnodbStatus parsed;
    const base::Status ok = ParseInnodbStatus(o.ctx.normaliser, *text, first, o.deadlocks, &o.idle, parsed);
    // Replaced even when parsing failed: a text refused as a whole gives no gauges, and the
    // following ticks then repeat none instead of outdated ones.
    lastMetrics = parsed.metrics;
    for (const auto& [id, digest] : parsed.digests) o.queueDigest(id, digest);
    if (parsed.deadlock) {
      api::Event event = CollectorEvent(now, o.ctx.hostId, "MySQL deadlock", "warn", parsed.deadlock->message);
      event.Digest = parsed.deadlock->digest;
      event.Metric = parsed.deadlock->metric;
      o.ctx.events.Send(std::move(event));
    }
    if (!ok) {
      if (logParseError) {
        logging::Warnln("could not parse SHOW ENGINE INNODB STATUS:", ok.error().Message());
        logParseError = false;
      }
      o.checkin.Error("");
      continue;
    }
    sendMetrics(o.ctx, now, lastMetrics);
    o.checkin.Ok();
    logParseError = true;
    // The whole section text is compared, so an unchanged error makes one event only. An empty
    // text is remembered too, and the same error appearing after it counts as new.
    if (!o.fkEventsOff && parsed.fkText != lastFkText) {
      lastFkText = parsed.fkText;
      // On the first reading the text is only remembered, since the error may date from before the
      // collector started.
      if (!lastFkText.empty() && !first) {
        if (std::optional<api::Event> event = foreignKeyEvent(o, parsed, now)) o.ctx.events.Send(std::move(*event));
      }
    }
    first = false;
  }
}

}  // namespace mysqlagent::collectors
