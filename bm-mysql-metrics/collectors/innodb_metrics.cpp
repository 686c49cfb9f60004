/*
 * Queries the enabled InnoDB counters on every tick and sends them as one sample. Before the loop
 * it finds out which column marks a counter as enabled on this server and builds the one statement
 * that all ticks share. A missing table or privilege ends the collector, while other query errors
 * are reported and the next tick tries again.
 */
#include "bm-mysql-metrics/collectors/innodb_metrics.h"

#include <fmt/format.h>

#include "bm-mysql-metrics/collectors/privileges.h"
#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "bm-mysql-metrics/util/objects.h"
#include "platform/mysql/error.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-core/base/strings.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {

std::string ProcessPrivilegeMessage() {
  return fmt::format(
      "User lacks PROCESS privilege, so we can't use table `information_schema`.(`INNODB_METRICS`,`PROCESSLIST`) "
      "nor command SHOW PROCESSLIST. If you want to set it up see {}",
      kPrivilegesDocURL);
}

void AddInnodbMetrics(const mysql::Rows& rows, telemetry::Sample& sample) {
  std::string metric;
  for (const mysql::Row& row : rows.rows) {
    std::optional<double> count;
    // The length check covers row[2] as well, which is read further down. A short row, a NULL
    // name, a NULL count and a count that is not a number all leave `count` empty and share the
    // one skip below.
    if (row.size() >= 3 && row[0] && row[1]) count = ParseNumber(*row[1]);
    if (!count) {
      logging::Warn("getInnodbMetrics: skipped a row without a name or a numeric count");
      continue;
    }
    // A NULL type becomes an empty text and so counts as cumulative, as "counter" does; "VALUE"
    // and "value" both give a gauge.
    const std::string type = base::ToLower(row[2].value_or(""));
    metric.assign("mysql.status.i_s_innodb_metrics.").append(telemetry::ScrubMetricNameComponent(*row[0]));
    sample.Add(metric, type == "value" ? telemetry::kGauge : telemetry::kCumulative, *count);
  }
}

void GetInnodbMetrics(const InnodbMetricsTask& m) {
  if (!m.showStatus) {
    logging::Warn("InnoDB Metrics Sampling is disabled");
    return;
  }
  std::string_view condition;
  // Any answer but kExists moves on to the ENABLED column, and without either column the collector
  // ends before its first tick.
  if (util::DbColumnExists(m.ctx.objects, m.ctx.db, "INFORMATION_SCHEMA", "INNODB_METRICS", "STATUS") ==
      util::Existence::kExists) {
    condition = "STATUS = 'enabled'";
  } else if (util::DbColumnExists(m.ctx.objects, m.ctx.db, "INFORMATION_SCHEMA", "INNODB_METRICS", "ENABLED") ==
             util::Existence::kExists) {
    condition = "ENABLED = 1";
  } else {
    logging::Warn("getInnodbMetrics: cannot find I_S.INNODB_METRICS.{STATUS,ENABLED}");
    return;
  }
  logging::Debugf("Using I_S.INNODB_METRICS condition {}", condition);
  const std::string sql =
      fmt::format("SELECT NAME, COUNT, TYPE FROM INFORMATION_SCHEMA.INNODB_METRICS WHERE {}", condition);
  common::CurrentError errors{.prefix = "getInnodbMetrics: ", .sticky = true};

  while (auto tick = m.ticks.Recv()) {
    auto rows = CollectorQuery(m.ctx, sql, "Query InnoDB metrics");
    if (!rows) {
      const int number = mysql::Number(rows.error());
      // Returning ends the collector for good, unlike the `continue` below: asking again would not
      // bring the table back.
      if (number == 1109) {
        logging::Warn("INNODB_METRICS table not found, will not try to query InnoDB Metrics.");
        return;
      }
      if (number == mysql::kErSpecificAccessDenied) {
        m.checkin.Warn(m.ctx.privileges.NeedsPrivilege(kProcessPrivilegeKey, ProcessPrivilegeMessage(), &m.ctx.events,
                                                       m.ctx.hostId));
        logging::Warn("Do not have privileges to query INNODB_METRICS table: ", rows.error().Message());
        return;
      }
      m.checkin.Error(rows.error().Message());
      errors.Update(base::Status(base::Err(rows.error())));
      continue;
    }
    // The sample carries the tick's second, so a slow query does not shift its timestamp.
    telemetry::Sample sample{.Host = m.ctx.hostId, .Timestamp = TickSecond(*tick)};
    AddInnodbMetrics(*rows, sample);
    m.ctx.samples.Send(std::move(sample));
    m.checkin.Ok();
  }
}

}  // namespace mysqlagent::collectors
