/*
 * Reads server status, variables, replication status and Aurora replica status, and keeps the
 * latest values of each for lookup by name. An Update notes the attempt, queries without holding
 * `mu_`, then stores the new map through `manager_`, whose Update yields the changes. The sources
 * are linked: MySQLStatus asks a replica source for its thread states, and SlaveStatus asks a
 * variables source for the version that picks its statement. Status and Aurora reads also add
 * metrics to the sample, if one is given. AuroraDetector stands apart and settles once whether the
 * server is Aurora.
 */
#include "bm-mysql-metrics/collectors/sources.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "platform/mysql/error.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/version/version.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {
namespace {

using namespace std::string_view_literals;

// Matched exactly, case included, against names as the server sends them. A listed name gives no
// metric and no "non-number" log line, but its value is still stored and can be looked up.
constexpr std::array kIgnoredStatus = {
    "Aurora_oom_response"sv,
    "aurora_scheduler_health_check"sv,
    "Binlog_snapshot_file"sv,
    "Binlog_snapshot_gtid_executed"sv,
    "Caching_sha2_password_rsa_public_key"sv,
    "Compression"sv,
    "Current_tls_ca"sv,
    "Current_tls_capath"sv,
    "Current_tls_cert"sv,
    "Current_tls_cipher"sv,
    "Current_tls_ciphersuites"sv,
    "Current_tls_crl"sv,
    "Current_tls_crlpath"sv,
    "Current_tls_key"sv,
    "Current_tls_version"sv,
    "Flashcache_enabled"sv,
    "Innodb_buffer_pool_dump_status"sv,
    "Innodb_buffer_pool_load_incomplete"sv,
    "Innodb_buffer_pool_load_status"sv,
    "Innodb_buffer_pool_resize_status"sv,
    "Innodb_have_atomic_builtins"sv,
    "Innodb_have_bzip2"sv,
    "Innodb_have_lz4"sv,
    "Innodb_have_lzma"sv,
    "Innodb_have_lzo"sv,
    "Innodb_have_punch_hole"sv,
    "Innodb_have_snappy"sv,
    "Innodb_pc_iocap_lingering"sv,
    "Innodb_redo_log_enabled"sv,
    "Last_query_cost"sv,
    "Last_query_partial_plans"sv,
    "Max_used_connections_time"sv,
    "Mysqlx_address"sv,
    "Mysqlx_compression_algorithm"sv,
    "Mysqlx_compression_level"sv,
    "Mysqlx_socket"sv,
    "Mysqlx_ssl_active"sv,
    "Mysqlx_ssl_cipher"sv,
    "Mysqlx_ssl_cipher_list"sv,
    "Mysqlx_ssl_server_not_after"sv,
    "Mysqlx_ssl_server_not_before"sv,
    "Mysqlx_ssl_verify_depth"sv,
    "Mysqlx_ssl_verify_mode"sv,
    "Mysqlx_ssl_version"sv,
    "Rpl_semi_sync_master_status"sv,
    "Rpl_semi_sync_slave_status"sv,
    "Rpl_semi_sync_source_status"sv,   // the MySQL 8.0.26+ names of the two above
    "Rpl_semi_sync_replica_status"sv,  //
    "Rpl_status"sv,
    "Rsa_public_key"sv,
    "server_audit_active"sv,
    "server_audit_last_error"sv,
    "Server_idle_trigger"sv,
    "Slave_heartbeat_period"sv,
    "Slave_last_heartbeat"sv,
    "Slave_received_heartbeats"sv,
    "Slave_retried_transactions"sv,
    "Slave_running"sv,
    "Ssl_cipher"sv,
    "Ssl_cipher_list"sv,
    "Ssl_ctx_verify_depth"sv,
    "Ssl_ctx_verify_mode"sv,
    "Ssl_default_timeout"sv,
    "Ssl_server_not_after"sv,
    "Ssl_server_not_before"sv,
    "Ssl_session_cache_mode"sv,
    "Ssl_session_cache_size"sv,
    "Ssl_verify_depth"sv,
    "Ssl_verify_mode"sv,
    "Ssl_version"sv,
    "Tc_log_page_size"sv,
    "Tokudb_CHECKPOINT_LAST_BEGAN"sv,
    "Tokudb_CHECKPOINT_LAST_COMPLETE_BEGAN"sv,
    "Tokudb_CHECKPOINT_LAST_COMPLETE_ENDED"sv,
    "Tokudb_MEMORY_MALLOCATOR_VERSION"sv,
    "Uptime_since_flush_status"sv,
    "validate_password.dictionary_file_last_parsed"sv,
    "wsrep_cluster_capabilities"sv,
    "wsrep_cluster_state_uuid"sv,
    "wsrep_cluster_status"sv,
    "wsrep_connected"sv,
    "wsrep_incoming_addresses"sv,
    "wsrep_local_state_comment"sv,
    "wsrep_local_state_uuid"sv,
    "wsrep_provider_capabilities"sv,
    "wsrep_provider_name"sv,
    "wsrep_provider_vendor"sv,
    "wsrep_provider_version"sv,
    "wsrep_ready"sv,
};

// Entries must be lower case, because they are compared after Record has lower-cased the metric
// name. A status that is missing here is sent as cumulative.
constexpr std::array kGaugeStatus = {
    "delayed_insert_threads"sv,
    "innodb_available_undo_logs"sv,
    "innodb_buffer_pool_pages_data"sv,
    "innodb_buffer_pool_pages_dirty"sv,
    "innodb_buffer_pool_pages_free"sv,
    "innodb_buffer_pool_pages_latched"sv,
    "innodb_buffer_pool_pages_misc"sv,
    "innodb_buffer_pool_pages_total"sv,
    "innodb_checkpoint_age"sv,
    "innodb_checkpoint_max_age"sv,
    "innodb_checkpoint_target_age"sv,
    "innodb_data_pending_fsyncs"sv,
    "innodb_data_pending_reads"sv,
    "innodb_data_pending_writes"sv,
    "innodb_history_list_length"sv,
    "innodb_lsn_current"sv,
    "innodb_lsn_flushed"sv,
    "innodb_lsn_last_checkpoint"sv,
    "innodb_mem_adaptive_hash"sv,
    "innodb_mem_dictionary"sv,
    "innodb_mem_total"sv,
    "innodb_num_open_files"sv,
    "innodb_os_log_pending_fsyncs"sv,
    "innodb_os_log_pending_writes"sv,
    "innodb_page_size"sv,
    "innodb_row_lock_current_waits"sv,
    "innodb_row_lock_time_avg"sv,
    "innodb_row_lock_time_max"sv,
    "key_blocks_not_flushed"sv,
    "key_blocks_unused"sv,
    "key_blocks_used"sv,
    "max_used_connections"sv,
    "ndb_config_from_host"sv,
    "ndb_config_from_port"sv,
    "ndb_number_of_data_nodes"sv,
    "not_flushed_delayed_rows"sv,
    "open_files"sv,
    "open_streams"sv,
    "open_table_definitions"sv,
    "open_tables"sv,
    "prepared_stmt_count"sv,
    "qcache_free_blocks"sv,
    "qcache_free_memory"sv,
    "qcache_queries_in_cache"sv,
    "qcache_total_blocks"sv,
    "rpl_semi_sync_master_clients"sv,
    "rpl_semi_sync_master_net_avg_wait_time"sv,
    "rpl_semi_sync_master_tx_avg_wait_time"sv,
    "rpl_semi_sync_master_wait_sessions"sv,
    // The MySQL 8.0.26+ names of the four above and of slave_open_temp_tables (8.4 has only
    // these).
    "replica_open_temp_tables"sv,
    "rpl_semi_sync_source_clients"sv,
    "rpl_semi_sync_source_net_avg_wait_time"sv,
    "rpl_semi_sync_source_tx_avg_wait_time"sv,
    "rpl_semi_sync_source_wait_sessions"sv,
    "slave_open_temp_tables"sv,
    "ssl_used_session_cache_entries"sv,
    "tc_log_max_pages_used"sv,
    "tc_log_page_size"sv,
    "threads_cached"sv,
    "threads_connected"sv,
    "threads_running"sv,
    "uptime"sv,
    "wsrep_local_recv_queue"sv,
    "wsrep_local_send_queue"sv,
    "wsrep_cluster_size"sv,
    "wsrep_cert_deps_distance"sv,
    "wsrep_apply_window"sv,
    "wsrep_commit_window"sv,
};

// MySQLVariables keeps these apart from the values its manager compares, so a new value for one of
// them never shows up as a change. GetVariable still returns them.
constexpr std::array kBlacklistedVariables = {
    "timestamp"sv,         "innodb_thread_sleep_delay"sv,
    "gtid_executed"sv,     "gtid_owned"sv,
    "gtid_lost"sv,         "gtid_purged"sv,
    "gtid_done"sv,         "gtid_binlog_pos"sv,
    "gtid_binlog_state"sv, "gtid_current_pos"sv,
    "gtid_slave_pos"sv,    "last_gtid"sv,
};

using NameSet = std::unordered_set<std::string_view>;

// The set holds views, not copies, which is sound here because the arrays refer to string literals
// that live as long as the program.
template <size_t N>
NameSet toSet(const std::array<std::string_view, N>& names) {
  return NameSet(names.begin(), names.end());
}

constexpr std::string_view kStatusPrefix = "mysql.status.";

// Returns a copy, so the result stays valid after the caller releases its lock and the map is
// replaced.
std::optional<std::string> lookup(const Vars& vars, std::string_view name) {
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

// An empty list means the whole map. A requested name that is unknown comes back as "", so here,
// unlike in GetVariable, a caller can't tell a missing value from an empty one.
Vars select(const Vars& vars, const std::vector<std::string>& names) {
  if (names.empty()) return vars;
  Vars out;
  for (const auto& name : names) out.emplace(name, lookup(vars, name).value_or(""));
  return out;
}

// rowVars maps each column of `row` to its text, NULL as "".
Vars rowVars(const mysql::Rows& rows, const mysql::Row& row) {
  // If two columns share a name the later one wins, and columns past the end of a short row are
  // left out.
  Vars out;
  for (size_t i = 0; i < rows.columns.size() && i < row.size(); ++i) out[rows.columns[i]] = row[i].value_or("");
  return out;
}

// A missing column, a short row and NULL all give an empty view. Otherwise the view points into
// `row`, so it must not outlive the rows.
std::string_view cell(const mysql::Rows& rows, const mysql::Row& row, std::string_view column) {
  int i = rows.ColumnIndex(column);
  if (i < 0 || static_cast<size_t>(i) >= row.size() || !row[i]) return {};
  return *row[i];
}

}  // namespace

bool IsIgnoredStatus(std::string_view name) {
  static const NameSet names = toSet(kIgnoredStatus);
  return names.contains(name);
}

bool IsGaugeStatusMetric(std::string_view metric) {
  static const NameSet names = toSet(kGaugeStatus);
  // The argument is the full metric name: "mysql.status.threads_running" is a gauge, while a bare
  // "threads_running" is not. The prefix test comes first because substr throws when its start
  // lies beyond the end of the string.
  return metric.starts_with(kStatusPrefix) && names.contains(metric.substr(kStatusPrefix.size()));
}

bool IsBlacklistedVariable(std::string_view name) {
  return std::find(kBlacklistedVariables.begin(), kBlacklistedVariables.end(), name) != kBlacklistedVariables.end();
}

// The order of the tests decides the result. An unknown IO state gives "(?)" whatever the SQL
// state is, and one "No" is enough for "OFF", so "Connecting" with "No" is "OFF". "Connecting"
// with "Yes" falls through to the last line, which spells out both states.
std::string SlaveRunningText(const std::optional<std::string>& io, const std::optional<std::string>& sql) {
  if (!io) return "(?)";
  if (!sql) return fmt::format("(IO:{})", base::Quote(*io));
  if (*io == "Yes" && *sql == "Yes") return "ON";
  if (*io == "No" || *sql == "No") return "OFF";
  return fmt::format("(IO:{} SQL:{})", base::Quote(*io), base::Quote(*sql));
}

// True from 8.0.22 up to, but not including, 10.0.0: 8.0.21 is false, 8.4.0 true and 10.6.0 false.
// MariaDB's 10.x numbers would otherwise pass as newer than 8.0.22. A version that can't be parsed
// gives false, which leads to the older statement.
bool AnswersShowReplicaStatus(std::string_view version) {
  static const version::Version kFirst = *version::New("8.0.22");
  static const version::Version kMariaDB = *version::New("10.0.0");
  auto v = version::NewGeneric(version);
  return v && !v->LessThan(kFirst) && v->LessThan(kMariaDB);
}

// Maps the newer column names to the older ones, so the rest of the code knows one set. Whole
// words between underscores are replaced: "Seconds_Behind_Source" becomes "Seconds_Behind_Master"
// and "Replica_IO_Running" becomes "Slave_IO_Running". Older names pass through unchanged. The
// first line handles a name whose older form has a lower-case "master".
std::string SlaveStatusColumn(std::string_view column) {
  if (column == "Get_Source_public_key") return "Get_master_public_key";
  std::string out;
  out.reserve(column.size());
  for (size_t start = 0; start <= column.size();) {
    const size_t end = std::min(column.find('_', start), column.size());
    const std::string_view word = column.substr(start, end - start);
    out += word == "Source" ? "Master"sv : word == "Replica" ? "Slave"sv : word;
    if (end < column.size()) out += '_';
    start = end + 1;
  }
  return out;
}

// Returns the index of the row with the largest delay, the earliest one on a tie: delays NULL, 30,
// 30, 12 give index 1. NULL, empty text or a missing column counts as 0. No rows also gives 0, so
// the caller must check for that before indexing. A single row is accepted without its delay being
// parsed.
base::Result<size_t> LargestDelayRow(const mysql::Rows& rows) {
  const int column = rows.ColumnIndex("Seconds_Behind_Master");
  auto text = [&](const mysql::Row& row) -> std::string_view {
    if (column < 0 || static_cast<size_t>(column) >= row.size() || !row[column]) return {};
    return *row[column];
  };
  auto delay = [&](const mysql::Row& row) -> std::optional<double> {
    std::string_view v = text(row);
    return v.empty() ? std::optional<double>(0) : ParseNumber(v);
  };
  size_t kept = 0;
  for (size_t i = 1; i < rows.rows.size(); ++i) {
    auto candidate = delay(rows.rows[i]);
    if (!candidate) {
      return base::Err(
          base::Error(fmt::format("unable to parse new Seconds_Behind_Master as float: {}", text(rows.rows[i]))));
    }
    auto original = delay(rows.rows[kept]);
    // Can only fail while `kept` is still 0, since a later row has to parse as a candidate before
    // it is kept.
    if (!original) {
      return base::Err(base::Error(
          fmt::format("unable to parse original Seconds_Behind_Master as float: {}", text(rows.rows[kept]))));
    }
    if (*candidate > *original) kept = i;
  }
  return kept;
}

Vars AuroraSummary::Variables() const {
  return Vars{{"current_primary", primaryServerId}, {"num_replicas", std::to_string(replicas)}};
}

void AuroraSummary::AddTo(telemetry::Sample& sample) const {
  sample.Add("aurora.status.primary.cpu", telemetry::kGauge, primaryCpu);
  sample.Add("aurora.status.replicas.max_lag_ms", telemetry::kGauge, lagMaxMs);
  // Guards the divisions below. A cluster without replicas still reports the two gauges above.
  if (replicas == 0) return;
  sample.Add("aurora.status.replicas.avg_cpu", telemetry::kGauge, replicaCpuSum / replicas);
  sample.Add("aurora.status.replicas.avg_lag_ms", telemetry::kGauge, lagSumMs / replicas);
  sample.Add("aurora.status.replicas.avg_replay_latency_us", telemetry::kGauge, replayLatencySumUs / replicas);
}

AuroraSummary SummariseAurora(const mysql::Rows& rows) {
  AuroraSummary s;
  for (const mysql::Row& row : rows.rows) {
    const double cpu = ParseNumber(cell(rows, row, "Cpu")).value_or(0);
    // A row without a Session_id counts as a replica too. If no row carries this marker, the
    // primary's id and CPU keep their initial values.
    if (cell(rows, row, "Session_id") != "MASTER_SESSION_ID") {
      ++s.replicas;
      s.replicaCpuSum += cpu;
    } else {
      s.primaryServerId = cell(rows, row, "Server_id");
      s.primaryCpu = cpu;
    }
    const double lag = ParseNumber(cell(rows, row, "Replica_lag_in_msec")).value_or(0);
    s.lagSumMs += lag;
    s.lagMaxMs = std::max(s.lagMaxMs, lag);
    s.replayLatencySumUs += ParseNumber(cell(rows, row, "Current_replay_latency_in_usec")).value_or(0);
  }
  return s;
}

// ---- MySQLStatus ----

MySQLStatus::MySQLStatus(SourceSettings settings, VariableChecker* replica)
    : settings_(std::move(settings)), replica_(replica) {}

std::optional<std::string> MySQLStatus::GetVariable(std::string_view name) {
  base::MutexLock lock(mu_);
  return lookup(manager_.Values(), name);
}

Vars MySQLStatus::GetVariables(const std::vector<std::string>& names) {
  base::MutexLock lock(mu_);
  return select(manager_.Values(), names);
}

base::Result<UpdateResult> MySQLStatus::Update(ts::Ts t, telemetry::Sample* sample, bool /*force*/) {
  {
    // The lock ends before the query, so getters don't wait for the server, and Record takes `mu_`
    // again itself. There is no CanUpdate check as in the other sources: each call queries.
    base::MutexLock lock(mu_);
    manager_.Tried(t);
  }
  auto rows = CollectorQuery(*settings_.db, settings_.prefix, kShowStatusSQL, kShowStatusSQL, settings_.actions);
  if (!rows) {
    const base::Error& err = rows.error();
    // Just these two error classes produce an event, and only if an event channel is set. The
    // error goes back to the caller in either case.
    if (settings_.events && (err.Is(base::ErrorClass::kConnectionRefused) || err.Is(base::ErrorClass::kHostUnknown))) {
      settings_.events->Send(CollectorEvent(t, settings_.hostId, "Database Connection Error", "warn", err.Message()));
    }
    return base::Err(rows.error());
  }
  return UpdateResult{Record(t, *rows, sample), true};
}

ChangeMap MySQLStatus::Record(ts::Ts t, const mysql::Rows& rows, telemetry::Sample* sample) {
  Vars fresh;
  fresh.reserve(rows.rows.size() + 1);
  for (const mysql::Row& row : rows.rows) {
    if (row.size() < 2 || !row[0]) continue;
    fresh.insert_or_assign(*row[0], row[1].value_or("NULL"));
  }
  if (!fresh.contains("Slave_running")) {
    std::optional<std::string> io, sql;
    // Asked before `mu_` is taken, so this object's lock is never held while the other source
    // takes its own. Without a replica source both states stay empty and the text is "(?)".
    if (replica_) {
      io = replica_->GetVariable("Slave_IO_Running");
      sql = replica_->GetVariable("Slave_SQL_Running");
    }
    fresh.emplace("Slave_running", SlaveRunningText(io, sql));
  }

  base::MutexLock lock(mu_);
  for (const auto& [name, value] : fresh) {
    // A name that once failed to parse stays in `nonNumeric_`, so it is logged once and gives no
    // metric later, even if its value becomes a number.
    if (IsIgnoredStatus(name) || nonNumeric_.contains(name)) continue;
    std::optional<double> number = ParseNumber(value);
    if (!number) {
      logging::Printf("SHOW STATUS non-number [{}]=[{}]", name, value);
      nonNumeric_.insert(name);
      continue;
    }
    // Comes after the parsing, so non-numeric names are learnt even on calls without a sample.
    if (!sample) continue;
    // `metric_` is a member so its buffer is reused from name to name; `mu_` guards it.
    // "Threads_running" becomes "mysql.status.threads_running", which the gauge list then
    // recognises.
    metric_.assign(kStatusPrefix);
    for (char c : name) metric_.push_back(base::ToLower(c));
    sample->Add(metric_, IsGaugeStatusMetric(metric_) ? telemetry::kGauge : telemetry::kCumulative, *number);
  }
  // Must come last, as the loop above still reads the map that is moved away here.
  return manager_.Update(t, std::move(fresh));
}

// ---- MySQLVariables ----

namespace {
constexpr std::string_view kSetupConsumersSQL = "SELECT NAME, ENABLED FROM performance_schema.setup_consumers";
}  // namespace

MySQLVariables::MySQLVariables(SourceSettings settings, int frequency, bool performanceSchema)
    : settings_(std::move(settings)), performanceSchema_(performanceSchema), manager_(frequency) {}

std::optional<std::string> MySQLVariables::GetVariable(std::string_view name) {
  base::MutexLock lock(mu_);
  // These names are never in the manager's map, so the general lookup would miss them.
  // GetVariables has no such branch and gives "" for them.
  if (IsBlacklistedVariable(name)) return lookup(blacklisted_, name);
  return lookup(manager_.Values(), name);
}

Vars MySQLVariables::GetVariables(const std::vector<std::string>& names) {
  base::MutexLock lock(mu_);
  return select(manager_.Values(), names);
}

// Other names are ignored. A value set here lasts until the next Record, which replaces the whole
// blacklisted map.
void MySQLVariables::SetBlacklistedVariable(std::string_view name, std::string_view value) {
  if (!IsBlacklistedVariable(name)) return;
  base::MutexLock lock(mu_);
  blacklisted_.insert_or_assign(std::string(name), std::string(value));
}

base::Result<UpdateResult> MySQLVariables::Update(ts::Ts t, telemetry::Sample* /*sample*/, bool force) {
  {
    base::MutexLock lock(mu_);
    // Too early and not forced: return an empty result without touching the server.
    if (!force && !manager_.CanUpdate(t)) return UpdateResult{};
    manager_.Tried(t);
  }
  ASSIGN_OR_RETURN(mysql::Rows variables, CollectorQuery(*settings_.db, settings_.prefix, kShowVariablesSQL,
                                                         kShowVariablesSQL, settings_.actions));
  bool complete = true;
  std::optional<mysql::Rows> consumers;
  if (performanceSchema_) {
    auto rows =
        CollectorQuery(*settings_.db, settings_.prefix, kSetupConsumersSQL, kSetupConsumersSQL, settings_.actions);
    if (rows) {
      consumers = std::move(*rows);
    } else {
      // Not fatal: the variables already read are still recorded, but the read counts as
      // incomplete, so Record won't close `populated_`.
      logging::Warnf("could not query performance_schema.setup_consumers: {}", rows.error().Message());
      complete = false;
    }
  }
  return UpdateResult{Record(t, variables, consumers ? &*consumers : nullptr, complete), true};
}

ChangeMap MySQLVariables::Record(ts::Ts t, const mysql::Rows& variables, const mysql::Rows* consumers, bool complete) {
  Vars fresh;
  Vars blacklisted;
  fresh.reserve(variables.rows.size() + 16);
  for (const mysql::Row& row : variables.rows) {
    if (row.size() < 2 || !row[0]) {
      logging::Warn("SHOW VARIABLES: skipped a row without a name");
      complete = false;
      continue;
    }
    (IsBlacklistedVariable(*row[0]) ? blacklisted : fresh).insert_or_assign(*row[0], row[1].value_or(""));
  }
  if (consumers) {
    for (const mysql::Row& row : consumers->rows) {
      if (row.size() < 2 || !row[0]) {
        logging::Warn("performance_schema.setup_consumers: skipped a row without a name");
        complete = false;
        continue;
      }
      // The prefix puts consumers in the same map as the variables: "events_waits_current" is
      // found as "performance_schema_events_waits_current". They are inserted second, so a
      // consumer replaces a variable of the same name.
      fresh.insert_or_assign("performance_schema_" + *row[0], row[1].value_or(""));
    }
  }
  ChangeMap changes;
  {
    base::MutexLock lock(mu_);
    blacklisted_ = std::move(blacklisted);
    changes = manager_.Update(t, std::move(fresh));
  }
  // Closed after the new values are stored, so code that acts on it finds them in place. A failed
  // consumers query or a row skipped in either result holds it back until a complete read. This
  // line runs on every complete read, not just the first.
  if (complete) populated_.Close();
  return changes;
}

// ---- SlaveStatus ----

SlaveStatus::SlaveStatus(SourceSettings settings, int frequency, VariableChecker* variables)
    : settings_(std::move(settings)), variables_(variables), manager_(frequency) {}

std::optional<std::string> SlaveStatus::GetVariable(std::string_view name) {
  base::MutexLock lock(mu_);
  return lookup(manager_.Values(), name);
}

Vars SlaveStatus::GetVariables(const std::vector<std::string>& names) {
  base::MutexLock lock(mu_);
  return select(manager_.Values(), names);
}

base::Result<UpdateResult> SlaveStatus::Update(ts::Ts t, telemetry::Sample* /*sample*/, bool force) {
  {
    base::MutexLock lock(mu_);
    if (!force && !manager_.CanUpdate(t)) return UpdateResult{};
    manager_.Tried(t);
  }
  ASSIGN_OR_RETURN(mysql::Rows rows, read());
  ASSIGN_OR_RETURN(ChangeMap changes, Record(t, std::move(rows)));
  return UpdateResult{std::move(changes), true};
}

// Picks the statement in three steps: the one that worked after an earlier retry, else the one the
// version suggests, else SHOW SLAVE STATUS when the version is unknown. If the server rejects it
// as a syntax error, the other form is tried once.
base::Result<mysql::Rows> SlaveStatus::read() {
  constexpr int kErParseError = 1064;
  std::string_view sql;
  {
    base::MutexLock lock(mu_);
    sql = learnt_;
  }
  if (sql.empty()) {
    const std::optional<std::string> version = variables_ ? variables_->GetVariable("version") : std::nullopt;
    sql = version && AnswersShowReplicaStatus(*version) ? kShowReplicaStatusSQL : kShowSlaveStatusSQL;
  }
  auto rows = CollectorQuery(*settings_.db, settings_.prefix, sql, sql, settings_.actions);
  // Another kind of error says nothing about the statement's form, so it is returned without a
  // retry.
  if (rows || mysql::Number(rows.error()) != kErParseError) return rows;
  // MySQL 8.4 dropped SHOW SLAVE STATUS; servers before MySQL 8.0.22 or MariaDB 10.5.1 do not
  // know SHOW REPLICA STATUS.
  const std::string_view other = sql == kShowSlaveStatusSQL ? kShowReplicaStatusSQL : kShowSlaveStatusSQL;
  auto retried = CollectorQuery(*settings_.db, settings_.prefix, other, other, settings_.actions);
  if (retried) {
    logging::Printf("{} is not known to this server, reading {} instead", sql, other);
    base::MutexLock lock(mu_);
    // Stored only after the other form has succeeded, so later reads start with it and skip the
    // failing attempt. If both fail, the second error is returned and nothing is learnt.
    learnt_ = other;
  }
  return retried;
}

base::Result<ChangeMap> SlaveStatus::Record(ts::Ts t, mysql::Rows rows) {
  // Must precede LargestDelayRow, which looks for "Seconds_Behind_Master" and would otherwise
  // treat each delay as 0.
  for (std::string& column : rows.columns) column = SlaveStatusColumn(column);
  Vars fresh;
  // No rows leaves `fresh` empty, and storing it clears the old values; MySQLStatus then sees no
  // thread states. A delay that can't be parsed returns before the store, so the previous values
  // stay.
  if (!rows.rows.empty()) {
    ASSIGN_OR_RETURN(size_t kept, LargestDelayRow(rows));
    fresh = rowVars(rows, rows.rows[kept]);
  }
  base::MutexLock lock(mu_);
  return manager_.Update(t, std::move(fresh));
}

// ---- AuroraReplicaStatus ----

AuroraReplicaStatus::AuroraReplicaStatus(SourceSettings settings) : settings_(std::move(settings)) {}

std::optional<std::string> AuroraReplicaStatus::GetVariable(std::string_view name) {
  base::MutexLock lock(mu_);
  return lookup(manager_.Values(), name);
}

Vars AuroraReplicaStatus::GetVariables(const std::vector<std::string>& names) {
  base::MutexLock lock(mu_);
  return select(manager_.Values(), names);
}

base::Result<UpdateResult> AuroraReplicaStatus::Update(ts::Ts t, telemetry::Sample* sample, bool force) {
  {
    base::MutexLock lock(mu_);
    if (!force && !manager_.CanUpdate(t)) return UpdateResult{};
    manager_.Tried(t);
  }
  auto rows = CollectorQuery(*settings_.db, settings_.prefix, kAuroraReplicaStatusSQL, kAuroraReplicaStatusSQL,
                             settings_.actions);
  if (!rows) {
    const int number = mysql::Number(rows.error());
    // Both numbers are reported as a missing table and 1142 as a missing privilege. The new errors
    // keep the server's number and add a class, so callers can tell these lasting conditions from
    // other failures, which pass through unchanged.
    if (number == 1109 || number == 1146) {
      return base::Err(base::Error(std::string(kAuroraTableMissing), number).WithClass(base::ErrorClass::kNotFound));
    }
    if (number == 1142) {
      return base::Err(
          base::Error(std::string(kAuroraNoPrivilege), number).WithClass(base::ErrorClass::kPermissionDenied));
    }
    return base::Err(rows.error());
  }
  const AuroraSummary summary = SummariseAurora(*rows);
  // Gauges are added only when a read took place; a call turned away by CanUpdate adds none.
  if (sample) summary.AddTo(*sample);
  base::MutexLock lock(mu_);
  return UpdateResult{manager_.Update(t, summary.Variables()), true};
}

// ---- Aurora detection ----

void AuroraDetector::Detect(mysql::Querier& db, std::string_view prefix, bool onHost, const action::Actions& actions,
                            task::Clock& clock) {
  static constexpr std::string_view kProbe = "SELECT count(*) FROM mysql.ro_replica_status";
  // Once decided, the answer is final and later calls return without a query. While undecided,
  // each call probes again.
  if (state_.load() != State::kUndecided) return;
  if (onHost) {
    state_.store(State::kNotAurora);
    return;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto rows = CollectorQuery(db, prefix, kProbe, kProbe, actions);
    if (rows) {
      state_.store(State::kAurora);
      return;
    }
    const int number = mysql::Number(rows.error());
    if (number == 1109 || number == 1146) {
      state_.store(State::kNotAurora);
      return;
    }
    // A refused privilege proves neither answer, so the state stays undecided. Retrying at once
    // would not help, hence no second attempt.
    if (number == 1142) return;
    if (number != 0) {
      logging::Warnln("IsAuroraInstance query error:", rows.error().Message());
    } else {
      logging::Warnln("IsAuroraInstance error:", rows.error().Message());
    }
    // Waits only between the two attempts, so a failing call blocks its caller for five seconds
    // plus the queries. After the second failure the state is still undecided.
    if (attempt == 0) clock.SleepFor(std::chrono::seconds(5));
  }
  logging::Warn("IsAuroraInstance failed");
}

}  // namespace mysqlagent::collectors
