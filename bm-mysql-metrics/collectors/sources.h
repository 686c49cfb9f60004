// The four variable sources: global status (and its "mysql.status." metrics), global
// variables, replica status and Aurora replica status; and the Aurora detection.
//
//   SourceSettings s{.db = pool, .prefix = prefix, .events = &w.events, .hostId = hostId};
//   MySQLVariables variables(s, options.show_variables, /*performanceSchema=*/true);
//   SlaveStatus replica(s, options.show_slave, &variables);
//   MySQLStatus status(s, &replica);
//   ...
//   variables.Wait();                       // until the first complete read
//
// Thread contract: every source is thread-safe; each operation holds the source's mutex, so
// readers in other tasks may call GetVariable while the owner task updates.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "platform/mysql/querier.h"
#include "zarn-agents/action/action.h"
#include "zarn-api-client/event.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"

namespace mysqlagent::collectors {

// The statements, which also name their action timers.
inline constexpr std::string_view kShowStatusSQL = "SHOW /*!50003 GLOBAL*/ STATUS";
inline constexpr std::string_view kShowVariablesSQL = "SHOW /*!40003 GLOBAL*/ VARIABLES";
inline constexpr std::string_view kShowSlaveStatusSQL = "SHOW SLAVE STATUS";
inline constexpr std::string_view kShowReplicaStatusSQL = "SHOW REPLICA STATUS";
inline constexpr std::string_view kAuroraReplicaStatusSQL = "SELECT * FROM mysql.ro_replica_status";

// The errors of the Aurora source that its caller acts on.
inline constexpr std::string_view kAuroraTableMissing = "table `mysql.ro_replica_status` doesn't exist";
inline constexpr std::string_view kAuroraNoPrivilege = "no SELECT privilege for table `mysql.ro_replica_status`";

// IsIgnoredStatus: a status name that is never a metric (non-numeric by nature); exact match.
bool IsIgnoredStatus(std::string_view name);

// IsGaugeStatusMetric: a full "mysql.status." metric name of kind gauge; the others are
// cumulative.
bool IsGaugeStatusMetric(std::string_view metric);

// IsBlacklistedVariable: a variable whose value changes too often to track for changes.
bool IsBlacklistedVariable(std::string_view name);

// SlaveRunningText derives the status "Slave_running" from the replica's "Slave_IO_Running"
// and "Slave_SQL_Running": "ON" when both are "Yes", "OFF" when either is "No", else a text
// showing what is known.
std::string SlaveRunningText(const std::optional<std::string>& io, const std::optional<std::string>& sql);

// AnswersShowReplicaStatus tells whether the server of the version text `version` (@@version)
// has SHOW REPLICA STATUS: MySQL from 8.0.22 on (8.4 has only that). MariaDB (10.0.0 and later)
// is read with SHOW SLAVE STATUS, which all its versions answer; so is a text that is no version.
bool AnswersShowReplicaStatus(std::string_view version);

// SlaveStatusColumn is the SHOW SLAVE STATUS name of a column of SHOW REPLICA STATUS: each
// "_"-separated word "Source" reads "Master" and "Replica" reads "Slave" (Source_Host ->
// Master_Host, Seconds_Behind_Source -> Seconds_Behind_Master, Replica_IO_Running ->
// Slave_IO_Running), and Get_Source_public_key reads Get_master_public_key. Every other name,
// and so every SHOW SLAVE STATUS column, stays as it is.
std::string SlaveStatusColumn(std::string_view column);

// LargestDelayRow is the index of the row with the largest "Seconds_Behind_Master" (an empty
// or NULL value counts as 0; the first of equal rows wins). A value that is not a number fails.
// REQUIRES: rows.rows is not empty.
base::Result<size_t> LargestDelayRow(const mysql::Rows& rows);

// AuroraSummary is one read of mysql.ro_replica_status boiled down.
struct AuroraSummary {
  std::string primaryServerId;
  double primaryCpu = 0;
  int replicas = 0;
  double replicaCpuSum = 0;
  double lagSumMs = 0;
  double lagMaxMs = 0;
  double replayLatencySumUs = 0;

  Vars Variables() const;  // "current_primary" and "num_replicas"
  // AddTo adds the "aurora.status." gauges. The three averages over replicas are left out
  // when there is no replica: there is nothing to average.
  void AddTo(telemetry::Sample& sample) const;
};
AuroraSummary SummariseAurora(const mysql::Rows& rows);

// SourceSettings are what every source shares.
struct SourceSettings {
  std::shared_ptr<mysql::Querier> db;
  std::string prefix;                        // the query comment prefix
  task::Chan<api::Event>* events = nullptr;  // the events queue; null sends none
  uint64_t hostId = 0;
  action::Actions actions{};  // the statements' action timers; default: events dropped
};

// MySQLStatus reads SHOW GLOBAL STATUS on every call and turns the numeric rows into
// "mysql.status." metrics.
class MySQLStatus final : public VariableChecker {
 public:
  // `replica` supplies "Slave_running" when the server does not; it may be null and must
  // outlive this source.
  MySQLStatus(SourceSettings settings, VariableChecker* replica);

  std::optional<std::string> GetVariable(std::string_view name) override;
  Vars GetVariables(const std::vector<std::string>& names) override;
  base::Result<UpdateResult> Update(ts::Ts t, telemetry::Sample* sample, bool force) override;

  // Record takes one read result as the values at t and adds its metrics to `sample`.
  ChangeMap Record(ts::Ts t, const mysql::Rows& rows, telemetry::Sample* sample);

 private:
  const SourceSettings settings_;
  VariableChecker* const replica_;

  base::Mutex mu_;
  VariableManager manager_ GUARDED_BY(mu_){1};
  std::unordered_set<std::string> nonNumeric_ GUARDED_BY(mu_);  // learnt at run time
  std::string metric_ GUARDED_BY(mu_);                          // reused name buffer
};

// MySQLVariables reads SHOW GLOBAL VARIABLES (and, with the performance schema, its
// consumers) once per `frequency` seconds. It adds no metrics.
class MySQLVariables final : public BlacklistableVariableChecker {
 public:
  MySQLVariables(SourceSettings settings, int frequency, bool performanceSchema);

  std::optional<std::string> GetVariable(std::string_view name) override;
  Vars GetVariables(const std::vector<std::string>& names) override;
  void SetBlacklistedVariable(std::string_view name, std::string_view value) override;
  base::Result<UpdateResult> Update(ts::Ts t, telemetry::Sample* sample, bool force) override;
  void Wait() override { populated_.Wait(); }

  // Record takes one read as the values at t. `consumers` are the rows of setup_consumers,
  // null when they were not read. A complete read releases Wait.
  ChangeMap Record(ts::Ts t, const mysql::Rows& variables, const mysql::Rows* consumers, bool complete);

 private:
  const SourceSettings settings_;
  const bool performanceSchema_;
  task::Notice populated_;

  base::Mutex mu_;
  VariableManager manager_ GUARDED_BY(mu_);
  Vars blacklisted_ GUARDED_BY(mu_);
};

// SlaveStatus reads the replica status once per `frequency` seconds; with several channels it
// keeps the row of the one furthest behind. The values go by the SHOW SLAVE STATUS column names
// whichever statement read them. The statement is SHOW REPLICA STATUS where the server's
// "version" in `variables` says it has it (AnswersShowReplicaStatus), else SHOW SLAVE STATUS;
// when the server refuses it as a syntax error (error 1064), the other one is tried at once and,
// when it works, used from then on.
class SlaveStatus final : public VariableChecker {
 public:
  // `variables` may be null (the version is then unknown) and must outlive this source.
  SlaveStatus(SourceSettings settings, int frequency, VariableChecker* variables = nullptr);

  std::optional<std::string> GetVariable(std::string_view name) override;
  Vars GetVariables(const std::vector<std::string>& names) override;
  base::Result<UpdateResult> Update(ts::Ts t, telemetry::Sample* sample, bool force) override;

  // Record takes one read as the values at t, its columns renamed by SlaveStatusColumn.
  base::Result<ChangeMap> Record(ts::Ts t, mysql::Rows rows);

 private:
  // read runs the statement of the moment, and the other one once after a syntax error.
  base::Result<mysql::Rows> read();

  const SourceSettings settings_;
  VariableChecker* const variables_;

  base::Mutex mu_;
  VariableManager manager_ GUARDED_BY(mu_);
  std::string_view learnt_ GUARDED_BY(mu_);  // the statement a syntax error taught; empty: none
};

// AuroraReplicaStatus reads mysql.ro_replica_status every second.
class AuroraReplicaStatus final : public VariableChecker {
 public:
  explicit AuroraReplicaStatus(SourceSettings settings);

  std::optional<std::string> GetVariable(std::string_view name) override;
  Vars GetVariables(const std::vector<std::string>& names) override;
  // Update fails with kAuroraTableMissing (class kNotFound) or kAuroraNoPrivilege (class
  // kPermissionDenied) when the server says so; other failures come as the pool returns them.
  base::Result<UpdateResult> Update(ts::Ts t, telemetry::Sample* sample, bool force) override;

 private:
  const SourceSettings settings_;

  base::Mutex mu_;
  VariableManager manager_ GUARDED_BY(mu_){1};
};

// AuroraDetector decides once whether the server is Aurora. Thread-safe.
class AuroraDetector {
 public:
  using State = AuroraState;

  // Detect does nothing once decided. On-host the server counts as not Aurora. Otherwise it
  // probes mysql.ro_replica_status up to twice, 5 seconds apart; a refused SELECT leaves the
  // state undecided. The probe runs under an action timer of `actions`.
  void Detect(mysql::Querier& db, std::string_view prefix, bool onHost, const action::Actions& actions,
              task::Clock& clock = task::RealClock());

  State Get() const { return state_.load(); }

 private:
  std::atomic<State> state_ = State::kUndecided;
};

}  // namespace mysqlagent::collectors
