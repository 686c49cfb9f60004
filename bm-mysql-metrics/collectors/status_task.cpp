/*
 * Runs the sampling loop: each tick reads the server status, the Aurora replica status where it
 * applies and the replica status, and gathers the results in one sample. Detectors look at the
 * changes and add events, which are sent before the sample. A failing source does not end the
 * tick; the sample still goes out with what was gathered, and `healthy` decides whether the
 * check-in hears Ok. The status read must come first, since the byte counters copied at the end
 * are taken from the sample it fills.
 */
#include "bm-mysql-metrics/collectors/status_task.h"

#include <fmt/format.h>

#include "bm-mysql-metrics/collectors/privileges.h"
#include "bm-mysql-metrics/util/query_method.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {

std::string ReplicationPrivilegeMessage() {
  return fmt::format(
      "User lacks REPLICATION CLIENT privilege (SLAVE MONITOR on MariaDB 10.5.9 and later), so we can't use "
      "command SHOW SLAVE STATUS to monitor replication. If you want to set it up see {}",
      kPrivilegesDocURL);
}

// Blocks until s.ticks yields no more ticks, so it needs a task of its own. With showStatus off it
// returns at once and leaves the check-in untouched.
void GetStatus(const StatusTask& s) {
  if (!s.showStatus) {
    logging::Print("SHOW STATUS sampling is disabled");
    return;
  }
  AuroraReplicaStatus* aurora = s.aurora;  // dropped for good once its table is gone
  std::vector<api::Event> events;
  // Lives outside the loop because it is told of successes as well as failures from tick to tick.
  common::CurrentError statusErrors{.prefix = "couldn't update MySQL status variables: ",
                                    .interval = common::kRepeatedErrorInterval};
  common::CurrentError auroraErrors{.prefix = "couldn't get Aurora replica status: ",
                                    .interval = common::kRepeatedErrorInterval};
  while (auto tick = s.ticks.Recv()) {
    const ts::Ts t = TickSecond(*tick);
    // Read once, so the updates of one tick agree on it.
    const bool force = s.ctx.highAlert.load();
    telemetry::Sample sample{.Host = s.ctx.hostId, .Timestamp = t};
    events.clear();
    bool healthy = true;

    if (auto r = s.status.Update(t, &sample, force)) {
      statusErrors.Update(base::Status());
      if (s.alive) s.alive();
      // These detectors may add to the sample, so the fault detector runs after them. Neither sees
      // the replication delay or the "host.status." metrics, which are added further down.
      for (const auto& detect : s.statusDetectors) detect(t, r->changes, &sample, events);
      if (s.faultDetector) s.faultDetector(t, sample, events);
    } else {
      statusErrors.Update(base::Err(r.error()));
      s.checkin.Error(r.error().Message());
      healthy = false;
    }

    if (aurora && s.ctx.aurora == AuroraState::kAurora) {
      if (auto r = aurora->Update(t, &sample, force)) {
        auroraErrors.Update(base::Status());
        if (s.auroraDetector) s.auroraDetector(t, r->changes, &sample, events);
      } else if (r.error().Is(base::ErrorClass::kNotFound)) {
        // A missing table is no fault: nothing is reported and the tick stays healthy.
        aurora = nullptr;
      } else if (r.error().Is(base::ErrorClass::kPermissionDenied)) {
        constexpr std::string_view key = "`mysql.ro_replica_status`";
        std::string message = fmt::format(
            "User lacks SELECT privilege for table {}, so we can't monitor Aurora "
            "replication. If you want to set it up see {}",
            key, kPrivilegesDocURL);
        s.checkin.Error(s.ctx.privileges.NeedsPrivilege(key, message, &s.ctx.events, s.ctx.hostId));
        healthy = false;
      } else {
        // Unlike a missing privilege, this leaves `healthy` alone.
        auroraErrors.Update(base::Err(r.error()));
      }
    }

    if (auto r = s.replica.Update(t, nullptr, force); !r) {
      if (r.error().Is(base::ErrorClass::kPermissionDenied)) {
        // Warned about once, with the privilege event; the check-in keeps naming it.
        if (s.ctx.privileges.HasPrivilege(kReplicationPrivilegeKey)) {
          logging::Warnln("couldn't update replica status:", r.error().Message());
        }
        // Has to follow the HasPrivilege test, which keeps the log line to the first refusal.
        s.checkin.Warn(s.ctx.privileges.NeedsPrivilege(kReplicationPrivilegeKey, ReplicationPrivilegeMessage(),
                                                       &s.ctx.events, s.ctx.hostId));
        healthy = false;
      } else {
        logging::Debugln("couldn't update replica status:", r.error().Message());
      }
    }

    if (s.replHeartbeat == nullptr || !s.replHeartbeat->load()) {
      std::optional<std::string> delay = s.replica.GetVariable("Seconds_Behind_Master");
      // An empty delay means NULL or a vanished row, so no metric is sent; a 0 would claim that
      // the replica is up to date.
      if (delay && !delay->empty()) {
        if (std::optional<double> seconds = ParseNumber(*delay)) {
          // Seconds become microseconds: "4" is sent as 4,000,000.
          sample.Add("mysql.status.replication_delay_us", telemetry::kGauge, *seconds * 1'000'000);
        } else {
          std::string message =
              fmt::format("Unable to convert mysqlVariables Seconds_Behind_Master to float64 [{}]", *delay);
          logging::Warn(message);
          s.checkin.Error(message);
          healthy = false;
        }
      }
    }

    if (s.ctx.method == util::kDigestSummary || s.ctx.method == util::kHistoryLong) {
      const telemetry::Specimen received = sample.Get("mysql.status.bytes_received");
      const telemetry::Specimen sent = sample.Get("mysql.status.bytes_sent");
      // Get gives an empty Name for a metric the sample lacks, as after a failed status read. The
      // pair is copied together or not at all.
      if (!received.Name.empty() && !sent.Name.empty() && received.Value > 0 && sent.Value > 0) {
        sample.Add("host.status.bytes_received", telemetry::kCumulative, received.Value);
        sample.Add("host.status.bytes_sent", telemetry::kCumulative, sent.Value);
      }
    }

    for (auto& event : events) s.ctx.events.Send(std::move(event));
    s.ctx.samples.Send(std::move(sample));
    if (healthy) s.checkin.Ok();
  }
}

}  // namespace mysqlagent::collectors
