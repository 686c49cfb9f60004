/*
 * Reads SHOW OPEN TABLES on ticks that match the host's slot, or regardless of the slot during a
 * high alert, and sends the rows as gauges summed per metric name. Before a read, the Open_tables
 * status value passes through a tracking switch with two thresholds, which can hold reads back.
 * The duration of a read is kept and judged on the next tick, so a slow one still delivers its
 * sample before the task ends.
 */
#include "bm-mysql-metrics/collectors/open_tables.h"

#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "zarn-agents/common/current_error.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/strings.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {

bool OpenTablesTracking::Observe(double openTables) {
  // Two thresholds keep a count near the cap from flipping the switch back and forth. With a cap
  // of 1000 and a leeway of 10, tracking goes off at 1001 and comes back at 990; at 995 it stays
  // as it was.
  const bool next = on_ ? openTables <= max_ : openTables <= max_ - leeway_;
  const bool switched = next != on_;
  on_ = next;
  return switched;
}

std::string ObjectNameToMetricComponent(std::string_view name, bool digestNumbers) {
  std::string component = telemetry::ScrubMetricNameComponent(base::TrimSpace(name));
  if (digestNumbers) component = telemetry::DigestNumbers(component);
  return component.empty() ? "_" : component;
}

void AddOpenTables(const mysql::Rows& rows, bool digestNumbers, telemetry::Sample& sample) {
  struct Counts {
    double count = 0, used = 0, locked = 0;
  };
  std::unordered_map<std::string, Counts> perTable;
  for (const mysql::Row& row : rows.rows) {
    if (row.size() < 4) continue;
    std::string key = ObjectNameToMetricComponent(row[0].value_or(""), digestNumbers);
    key.append("_").append(ObjectNameToMetricComponent(row[1].value_or(""), digestNumbers));
    // Names that become equal share one entry: with digits digested, orders_1 and orders_2 in one
    // schema both count under orders_?, giving an open count of 2.
    Counts& c = perTable[key];
    c.count += 1;
    c.used += ParseNumber(row[2].value_or("")).value_or(0);
    c.locked += ParseNumber(row[3].value_or("")).value_or(0);
  }
  for (const auto& [key, c] : perTable) {
    const std::string base = "mysql.tables." + key;
    sample.Add(base + ".open.count", telemetry::kGauge, c.count);
    sample.Add(base + ".open.used", telemetry::kGauge, c.used);
    sample.Add(base + ".open.locked", telemetry::kGauge, c.locked);
  }
}

void GetOpenTables(const OpenTablesTask& o) {
  if (o.interval <= 0) {
    logging::Print("SHOW OPEN TABLES is disabled");
    return;
  }
  const auto interval = static_cast<uint32_t>(o.interval);
  OpenTablesTracking tracking(o.maxOpenTables, o.leeway);
  task::Duration lastRun{0};  // how long the last read took; zero once dealt with
  bool lastRunInAlert = false;
  common::CurrentError errors{.prefix = "getOpenTables: ", .interval = std::chrono::hours(1), .clock = &o.clock};

  while (auto tick = o.ticks.Recv()) {
    const ts::Ts t = TickSecond(*tick);
    const bool alert = o.ctx.highAlert.load();
    if (lastRun > std::chrono::seconds(1)) {
      if (!lastRunInAlert) {
        const double seconds = std::chrono::duration<double>(lastRun).count();
        o.checkin.Warn(fmt::format("disabling SHOW OPEN TABLES: runtime = {}", base::FormatFloat(seconds)));
        logging::Warnln("disabling SHOW OPEN TABLES: runtime =", seconds);
        return;
      }
      // Cleared so that a slow read made during an alert is excused once and not judged again on
      // later ticks that run no read.
      lastRun = {};
    }
    if (!alert && t != ts::RandomlyWithin(t, interval, static_cast<uint32_t>(o.ctx.hostId))) continue;

    std::optional<std::string> open = o.status.GetVariable("Open_tables");
    if (!open || open->empty()) {
      logging::Debug("Open_tables not yet ready");
      continue;
    }
    std::optional<double> count = ParseNumber(*open);
    if (!count) {
      std::string message =
          fmt::format("SHOW STATUS's Open_tables value '{}' is non-parsable. disabling SHOW OPEN TABLES", *open);
      o.checkin.Error(message);
      logging::Warn(message);
      return;
    }
    // A first count at or under the cap causes no event, because tracking starts switched on. At
    // an interval of 300, the default, switches are applied but not announced.
    if (tracking.Observe(*count) && o.interval != 300) {
      o.ctx.events.Send(
          tracking.On()
              ? CollectorEvent(t, o.ctx.hostId, "MySQL Open Tables Tracking Started", "info",
                               "Open tables count lower than configured cap. Started tracking open tables.")
              : CollectorEvent(t, o.ctx.hostId, "MySQL Open Tables Tracking Stopped", "info",
                               "Open tables count higher than configured cap. Stopped tracking to avoid having "
                               "unwanted performance impact."));
    }
    if (!tracking.On()) continue;

    o.checkin.Ok();
    const task::TimePoint start = o.clock.Now();
    auto rows = CollectorQuery(o.ctx, "SHOW OPEN TABLES", alert ? "" : "Show open tables");
    // Taken before the error check, so a read that fails after more than a second counts as slow
    // as well.
    lastRun = o.clock.Now() - start;
    lastRunInAlert = alert;
    logging::Debugln("SHOW OPEN TABLES executed in", base::FormatDuration(lastRun));
    if (!rows) {
      errors.Update(base::Status(base::Err(rows.error())));
      continue;
    }
    errors.Update(base::Status());
    telemetry::Sample sample{.Host = o.ctx.hostId, .Timestamp = t};
    AddOpenTables(*rows, o.digestNumbers, sample);
    o.ctx.samples.Send(std::move(sample));
  }
}

}  // namespace mysqlagent::collectors
