/*
 * Measures replication delay through a shared table that the servers write timestamps into.
 * ValidateHeartbeat runs first and yields the server id that both loops need: PingReplDelay uses
 * it to address its own row, GetReplDelay to leave that row out. Each loop blocks on its own tick
 * channel, takes the tick's time rather than the current time as its clock, and ends when the
 * channel closes. The table name is pasted into the SQL text, so it must have passed
 * CheckHeartbeatTable before either loop starts.
 */
#include "bm-mysql-metrics/collectors/heartbeat.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "bm-mysql-metrics/collectors/privileges.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/strings.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {
namespace {

constexpr std::string_view kReaderAction = "Get replication delay";
constexpr std::string_view kFailureEvent = "Replication Heartbeat Failure";

// The cast to unsigned char is needed because isalnum is undefined for negative values, which a
// plain char holds for bytes above 127. The limit of 64 is MySQL's own for identifier length.
bool plainIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') return false;
  }
  return true;
}

// An empty string reads as false, so a variable that could not be fetched counts as off.
bool truthy(std::string_view v) {
  const std::string lower = base::ToLower(v);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

// The whole text must be the number: "12x" stops early and is refused, as are "-1", " 1" and the
// empty string. A value too large for T is refused too, so "4294967296" gives nullopt for uint32_t
// instead of wrapping to 0.
template <typename T>
std::optional<T> parseUnsigned(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// seconds is a tick time as Unix seconds with fraction.
double seconds(task::TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

std::string withPrefix(const Context& ctx, std::string_view sql) { return std::string(ctx.prefix).append(sql); }

}  // namespace

// Splits at the first dot; a second one lands in the table part and fails there, so "a.b.c" is
// tried as "a" and "b.c" and refused. The statements use the name without backquotes, which is why
// nothing beyond plain identifiers may pass. The message quotes at most 200 bytes of the name.
base::Status CheckHeartbeatTable(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || !plainIdentifier(name.substr(0, dot)) ||
      !plainIdentifier(name.substr(dot + 1))) {
    return base::Err(base::Error(fmt::format(
        "repl-heartbeat-table must be a schema and a table joined by a dot, each of letters, digits, '_' or '$': {}",
        base::Quote(name.substr(0, 200)))));
  }
  return {};
}

bool IsReadOnly(std::string_view readOnly, std::string_view innodbReadOnly) {
  return truthy(readOnly) || truthy(innodbReadOnly);
}

bool ServerIsReadOnly(VariableChecker& variables) {
  const std::string readOnly = variables.GetVariable("read_only").value_or("");
  const std::string innodbReadOnly = variables.GetVariable("innodb_read_only").value_or("");
  if (!IsReadOnly(readOnly, innodbReadOnly)) return false;
  logging::Printf("Heartbeat: read-only server, disabling writes [{}/{}]", readOnly, innodbReadOnly);
  return true;
}

base::Result<uint32_t> ValidateHeartbeat(const Context& ctx, VariableChecker& variables, std::string_view table,
                                         std::atomic<bool>& enabled) {
  // The checks sit in a lambda so that each early return, including the one inside
  // RETURN_IF_ERROR, reaches the single failure block below.
  base::Result<uint32_t> serverId = [&]() -> base::Result<uint32_t> {
    RETURN_IF_ERROR(CheckHeartbeatTable(table));
    const std::optional<std::string> id = variables.GetVariable("server_id");
    const std::string format = variables.GetVariable("binlog_format").value_or("");
    if (!id) {
      logging::Warnln("invalid @@server_id:", "missing var");
      return base::Err(base::Error("missing var"));
    }
    const std::optional<uint32_t> parsed = parseUnsigned<uint32_t>(*id);
    if (!parsed) {
      const std::string message = "cannot parse: " + base::Quote(*id);
      logging::Warnln("invalid @@server_id:", message);
      return base::Err(base::Error(message));
    }
    logging::Printf("@@binlog_format={}, @@server_id={}", format, *parsed);
    // Only the success of the read matters: the rows are dropped, and an empty table passes.
    if (auto rows = ctx.db.Query(withPrefix(ctx, fmt::format("SELECT * FROM {}", table))); !rows) {
      logging::Warnf("Error querying heartbeat table: {}", rows.error().Message());
      logging::Warnln("no replication heartbeat table configured by the name", table);
      return base::Err(rows.error());
    }
    return *parsed;
  }();
  // On success `enabled` is left as the caller set it.
  if (!serverId) {
    enabled.store(false);
    ctx.events.Send(CollectorEvent(
        ts::Now(), ctx.hostId, "Replication Heartbeat Not Configured", "info",
        fmt::format("Heartbeat table could not be reached. If you want to set it up see {}", kPrivilegesDocURL)));
  }
  return serverId;
}

// The order within a tick matters: the read-only test comes before any write, so on a server that
// starts read-only the INSERT waits for the first writable tick.
void PingReplDelay(const HeartbeatTask& w) {
  common::CurrentError errors{.prefix = "pingReplDelay: ", .interval = common::kRepeatedErrorInterval};
  bool inserted = false;
  bool reported = false;
  bool holding = false;  // the server turned read-only: logged once per turn
  while (auto tick = w.ticks.Recv()) {
    const double t = seconds(*tick);
    logging::Debugln("pingReplDelay tick", fmt::format("{:f}", t));
    if (w.variables != nullptr) {
      const std::string readOnly = w.variables->GetVariable("read_only").value_or("");
      const std::string innodbReadOnly = w.variables->GetVariable("innodb_read_only").value_or("");
      if (IsReadOnly(readOnly, innodbReadOnly)) {
        if (!holding)
          logging::Printf("Heartbeat: read-only server, disabling writes [{}/{}]", readOnly, innodbReadOnly);
        holding = true;
        // A skipped tick still checks in, since holding back is normal operation.
        w.checkin.Ok();
        continue;
      }
      // Clearing the flag lets the next turn to read-only be logged again.
      holding = false;
    }
    if (!inserted) {
      // INSERT IGNORE leaves a row with the same key as it is instead of failing, as after an
      // agent restart; the UPDATE on the next tick then brings its time and host_id up to date.
      const std::string sql = fmt::format("INSERT IGNORE INTO {}(server_id, host_id, ts) VALUES({}, {}, {:f})", w.table,
                                          w.serverId, w.ctx.hostId, t);
      if (auto r = w.ctx.db.Exec(withPrefix(w.ctx, sql)); !r) {
        logging::Warnln("couldn't INSERT heartbeat", r.error().Message());
        w.ctx.events.Send(
            CollectorEvent(TickSecond(*tick), w.ctx.hostId, std::string(kFailureEvent), "warn",
                           fmt::format("Can't INSERT heartbeat table {}: {}", w.table, r.error().Message())));
        return;
      }
      inserted = true;
      continue;
    }
    w.checkin.Ok();
    logging::Debugln("execing replication heartbeat", w.serverId, w.ctx.hostId, fmt::format("{:f}", t));
    const std::string sql =
        fmt::format("UPDATE {} SET ts = {:f}, host_id = {} WHERE server_id = {}", w.table, t, w.ctx.hostId, w.serverId);
    auto r = w.ctx.db.Exec(withPrefix(w.ctx, sql));
    // The block below reads r.error(), so it relies on Update returning false for a success
    // status.
    const bool fresh = errors.Update(r ? base::Status() : base::Status(base::Err(r.error())));
    if (fresh && !reported) {
      reported = true;
      w.ctx.events.Send(
          CollectorEvent(TickSecond(*tick), w.ctx.hostId, std::string(kFailureEvent), "warn",
                         fmt::format("Can't UPDATE heartbeat table {}: {}", w.table, r.error().Message())));
    }
  }
  logging::Print("exiting pingReplDelay on closed ticker channel");
}

// For a row with ts 100 read at t = 102.5, value is 100.5 and the delay 2 s. The comparison is
// strict, so a reported delay is above zero: the same row read at exactly 100.5 does not qualify.
// With several other servers the freshest row wins, and on equal times the first one in the
// result.
ReplicationDelay NewestHeartbeat(const mysql::Rows& rows, uint32_t serverId, double t) {
  ReplicationDelay out;
  double best = 0;
  for (const mysql::Row& row : rows.rows) {
    if (row.size() < 3 || !row[0] || !row[2]) continue;
    const std::optional<uint32_t> server = parseUnsigned<uint32_t>(*row[0]);
    const std::optional<double> ts = ParseNumber(*row[2]);
    logging::Debugln("replication delay row:", row[0].value_or(""), row[1].value_or(""), row[2].value_or(""));
    if (!server || !ts || *server == serverId) continue;
    const double value = *ts + 0.5;
    if (t > value && value > best) {
      best = value;
      out = {.found = true, .seconds = t - value, .reference = *server};
    }
  }
  return out;
}

// The statement is built once, as table and ttl stay fixed. Its age filter uses the database
// server's clock, whereas the delay is computed from the tick's time.
void GetReplDelay(const HeartbeatTask& r) {
  const std::string sql =
      withPrefix(r.ctx, fmt::format("SELECT server_id, host_id, ts FROM {} WHERE ts > (unix_timestamp() - {:f}) "
                                    "ORDER BY server_id",
                                    r.table, std::chrono::duration<double>(r.ttl).count()));
  common::CurrentError errors{.prefix = "getReplDelay: ", .interval = common::kRepeatedErrorInterval};
  bool reported = false;
  // Kept across ticks; 0 is sent until a first row qualifies.
  double delay = 0;
  for (uint64_t n = 0; auto tick = r.ticks.Recv(); ++n) {
    const double t = seconds(*tick);
    r.checkin.Ok();
    logging::Debugln("getReplDelay tick", n, fmt::format("{:f}", t));
    auto rows = CollectorQuery(r.ctx.db, "", sql, kReaderAction, r.ctx.actions);
    if (!rows) {
      if (errors.Update(base::Status(base::Err(rows.error()))) && !reported) {
        reported = true;
        r.ctx.events.Send(
            CollectorEvent(TickSecond(*tick), r.ctx.hostId, std::string(kFailureEvent), "warn",
                           fmt::format("Can't SELECT heartbeat table {}: {}", r.table, rows.error().Message())));
      }
      // A failed query sends no sample for this tick, unlike a query that finds no qualifying row.
      continue;
    }
    errors.Update(base::Status());
    const ReplicationDelay found = NewestHeartbeat(*rows, r.serverId, t);
    if (found.found) delay = found.seconds;
    logging::Debugf("replication lag at {:f} is {:f} relative to {}", t, delay, found.reference);
    telemetry::Sample sample{.Host = r.ctx.hostId, .Timestamp = TickSecond(*tick)};
    // Whole microseconds: a delay of 0.25 s is sent as 250000.
    sample.Add("mysql.status.replication_delay_us", telemetry::kGauge, std::floor(delay * 1'000'000));
    r.ctx.samples.Send(std::move(sample));
  }
  logging::Print("exiting getReplDelay on closed ticker channel");
}

}  // namespace mysqlagent::collectors
