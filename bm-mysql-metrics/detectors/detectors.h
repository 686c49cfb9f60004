// Event detectors: they turn the changes the collectors see in the server's status, variables
// and Aurora replica status into events for the event reporter. Each is a ChangeDetector
// (variable_checker.h) with the little state it needs, run inside its collector's task.
//
//   const std::vector<ChangeDetector> once = StatusDetectors(settings, hostId, &sources.replica,
//                                                             sources.variables);
//   StatusTask{..., .statusDetectors = once, .auroraDetector = AuroraEventDetector(hostId)};
//   VariablesTask{..., .configChangeDetector = ConfigurationChangeDetector(hostId)};
//
// Every event starts at the reading's time, carries a fresh UUID and the host ID. A value that
// does not parse makes no event. Thread contract: a detector belongs to one task; the sources
// it reads are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bm-mysql-metrics/collectors/variable_checker.h"

namespace mysqlagent::detectors {

// Detectors read the collectors' changes and sources.
using collectors::ChangeDetector;
using collectors::ChangeMap;
using collectors::VariableChecker;

// ConfigurationChangeDetector reports one "Database Configuration Change" per changed global
// variable, except on its first call: the first reading reports every variable as changed.
// Copies share that state, so a restarted variables task does not take its first reading for
// the first ever and lose the change it brings.
class ConfigurationChangeDetector {
 public:
  explicit ConfigurationChangeDetector(uint64_t hostId) : hostId_(hostId) {}

  void operator()(ts::Ts t, const ChangeMap& changes, const telemetry::Sample* sample, std::vector<api::Event>& events);

 private:
  uint64_t hostId_;
  // The first reading has been taken.
  std::shared_ptr<bool> primed_ = std::make_shared<bool>(false);
};

// EndAgentAfterRestart starts, once per process, a task that waits 5 seconds, so the event can
// be delivered, and then exits with status 31: "database server restart/failover detected;
// exiting".
void EndAgentAfterRestart();

// RestartDetector reports a restart or failover of the server from a jump of "Uptime" between
// two readings, beyond the seconds that passed between them, and then calls `endAgent`.
//  - It fell by at least `minUptimeDecrease` (0 disables this): "Database Server Restart" when
//    the new uptime is below the seconds between the readings plus 600 or
//    `minUptimeIncrease` is 0, else "Database Server Failover".
//  - Else it rose by at least `minUptimeIncrease` (0 disables this): "Database Server Failover".
class RestartDetector {
 public:
  RestartDetector(uint64_t hostId, unsigned minUptimeDecrease, unsigned minUptimeIncrease,
                  std::function<void()> endAgent = EndAgentAfterRestart)
      : hostId_(hostId),
        minDecrease_(minUptimeDecrease),
        minIncrease_(minUptimeIncrease),
        endAgent_(std::move(endAgent)) {}

  void operator()(ts::Ts t, const ChangeMap& changes, const telemetry::Sample* sample, std::vector<api::Event>& events);

 private:
  uint64_t hostId_;
  unsigned minDecrease_;
  unsigned minIncrease_;
  std::function<void()> endAgent_;
};

// ReplicationStoppedDetector reports "Slave_running" going from "ON" to "OFF" ("MySQL
// Replication Stopped") or back ("MySQL Replication Started"), telling whether STOP or START
// SLAVE caused it. The event's Meta is {"slaveStatus": ...}: every variable of `replica`, read
// afresh for the event, or null without a replica source.
class ReplicationStoppedDetector {
 public:
  // `replica` may be null; it must outlive the detector.
  ReplicationStoppedDetector(uint64_t hostId, VariableChecker* replica) : hostId_(hostId), replica_(replica) {}

  void operator()(ts::Ts t, const ChangeMap& changes, const telemetry::Sample* sample, std::vector<api::Event>& events);

 private:
  uint64_t hostId_;
  VariableChecker* replica_;
};

// MaxConnectionsDetector watches "Threads_connected" against the server's "max_connections"
// (read from `variables`): "Approaching Max MySQL Connections" once it rises above
// `thresholdPercent` of the limit, "Max MySQL Connections Reached" once it reaches the limit.
// Each is reported again only after the count has fallen below the threshold. Copies share that
// state, so a restarted status task goes on from where the last one stopped.
class MaxConnectionsDetector {
 public:
  // `variables` must outlive the detector.
  MaxConnectionsDetector(uint64_t hostId, VariableChecker& variables, int thresholdPercent)
      : hostId_(hostId), variables_(&variables), percent_(thresholdPercent) {}

  void operator()(ts::Ts t, const ChangeMap& changes, const telemetry::Sample* sample, std::vector<api::Event>& events);

 private:
  uint64_t hostId_;
  VariableChecker* variables_;
  int percent_;
  // "Reached" was reported and the count has not fallen below the threshold.
  std::shared_ptr<bool> reached_ = std::make_shared<bool>(false);
};

// AuroraEventDetector reports "Aurora Replication" when the primary ("current_primary") or the
// replica count ("num_replicas") changes from a known value.
class AuroraEventDetector {
 public:
  explicit AuroraEventDetector(uint64_t hostId) : hostId_(hostId) {}

  void operator()(ts::Ts t, const ChangeMap& changes, const telemetry::Sample* sample, std::vector<api::Event>& events);

 private:
  uint64_t hostId_;
};

// StatusDetectorSettings are the options the status detectors take.
struct StatusDetectorSettings {
  unsigned minUptimeDecrease = 60;   // option restart-min-uptime-decrease
  unsigned minUptimeIncrease = 300;  // option failover-min-uptime-increase
  int maxConnectionsPercent = 95;    // option max-db-conns-threshold
};

// StatusDetectors are the status collector's detectors in their order: restart, replication
// stopped, max connections, configured by `settings`. `replica` may be null; the sources must
// outlive the detectors. Make them once per agent: copies share their state (the restart and
// replication detectors compare the status source's own previous values, which outlive them).
std::vector<ChangeDetector> StatusDetectors(const StatusDetectorSettings& settings, uint64_t hostId,
                                            VariableChecker* replica, VariableChecker& variables,
                                            std::function<void()> endAgent = EndAgentAfterRestart);

}  // namespace mysqlagent::detectors
