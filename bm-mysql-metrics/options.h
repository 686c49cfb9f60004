// The MySQL agent's own options, the registry's identity, and the processing of these options
// after parsing. They are declared before the options shared by the agents (options::Values).
//
//   config::Config cfg;
//   mysqlagent::Options mysql;
//   options::Values shared;
//   mysqlagent::DeclareAll(cfg, mysql, shared);
//   ... parse, process the shared options ...
//   ASSIGN_OR_RETURN(int method, mysqlagent::QueryMetricsMethod(mysql));
//
// Options is written during start-up and only read afterwards; it must outlive the registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "bm-mysql-metrics/util/query_method.h"
#include "zarn-agents/options/options.h"
#include "zarn-config/config.h"
#include "zarn-core/base/result.h"
#include "zarn-core/digest/digest.h"

namespace mysqlagent {

using std::chrono::nanoseconds;

inline constexpr std::string_view kProgramName = "bm-mysql-metrics";
inline constexpr std::string_view kVersion = "1.9.124";
inline constexpr std::string_view kSynopsis = "Brindlemoss's MySQL server agent.\n";
inline constexpr std::string_view kConfigFiles = "/etc/brindlemoss/bm-mysql-metrics.conf,/etc/brindlemoss/global.conf";
inline constexpr std::string_view kEnvPrefix = "BM";

// Options of the MySQL agent. Members are named after their options; the initial values are
// the defaults. Choices whose word is all that matters map every word to 0.
struct Options {
  nanoseconds ps_sleep_time = std::chrono::minutes(5);
  double ps_others_tolerance = 0.5;
  bool ps_truncate_events_summary = false;
  bool repl_heartbeat = false;
  std::string repl_heartbeat_table = "brindlemoss.heartbeat";
  nanoseconds repl_heartbeat_ttl = std::chrono::minutes(5);
  bool show_status = true;
  int show_variables = 15;      // seconds
  int show_slave = 15;          // seconds
  int show_innodb_status = 60;  // seconds
  int show_open_tables = 300;   // seconds
  int max_open_tables = 1000;
  int max_open_tables_leeway = 10;
  bool enable_explains = true;
  config::StringChoose allow_explain_subquery{{{"auto", 0}, {"false", 0}, {"true", 0}}, "auto"};
  config::StringChoose slow_log_source{{{"disabled", 0}, {"local", 0}, {"aws", 0}}, "disabled"};
  bool enable_perf_schema = false;
  config::StringChoose perf_schema_method{{{"events_statements_summary_by_digest", util::kDigestSummary},
                                           {"events_statements_history_long", util::kHistoryLong}},
                                          "events_statements_summary_by_digest"};
  bool track_offhost_prep_stmt = false;
  bool enable_ps_alt_samples = true;
  bool force_offhost_digests = false;
  bool force_offhost_samples = false;
  config::StringChoose enable_cloudwatch{{{"auto", 0}, {"false", 0}, {"true", 0}}, "auto"};
  int max_db_conns = 10;
  config::StringChoose enable_table_sizes{{{"auto", 0}, {"false", 0}, {"true", 0}, {"innodb_sys_tablespaces", 0}},
                                          "auto"};
  config::StringChoose enable_row_metrics{{{"false", 0}, {"auto", 0}, {"true", 0}}, "false"};
  int max_subbatch_size = 50;
  nanoseconds tgt_size_metrics_interval = std::chrono::hours(1);
  int error_limit = 5;
  int cache_clear_cycles = 10;  // accepted and shown; has no effect
  nanoseconds time_abort = std::chrono::seconds(3);
  std::string schema_blacklist;
  int max_db_conns_threshold = 95;
  unsigned restart_min_uptime_decrease = 60;
  unsigned failover_min_uptime_increase = 300;
  bool disable_pileup_detector = true;
  config::StringChoose processlist_query{
      {{"auto", 0}, {"disable", 0}, {"processlist", 0}, {"information_schema", 0}, {"performance_schema", 0}}, "auto"};
  config::StringChoose processlist_digest_obfuscation{{{"auto", 0}, {"none", 0}, {"checksum", 0}}, "auto"};
  config::StringChoose enable_plist_lock_detector{{{"v2", 0}, {"true", 0}, {"false", 0}}, "v2"};
  bool enable_plist_waits_detector = true;
  config::StringChoose enable_mutex_metrics{{{"auto", 0}, {"false", 0}, {"true", 0}}, "auto"};
  std::string custom_dsn_attributes;
  nanoseconds long_running_event_threshold{0};
  bool enable_cloud_tags = false;
  nanoseconds cloud_tags_interval = std::chrono::minutes(30);
  int max_schema_tags = 0;

  // Digest rewrites; each word stands for its digest flag bits.
  config::StringChoose truncate_multi_statements{{{"false", 0}, {"always", 0x40000}}, "false"};
  config::StringChoose strip_select_columns{{{"false", 0}, {"always", 0x20}, {"on-truncate", 0x40}}, "false"};
  config::StringChoose strip_update_columns{{{"false", 0}, {"always", 0x80}, {"on-truncate", 0x100}}, "false"};
  config::StringChoose strip_insert_columns{{{"false", 0}, {"always", 0x200}}, "false"};
  config::StringChoose strip_case{{{"false", 0}, {"always", 0x1000000}}, "false"};
  config::StringChoose digest_tags{{{"no", 0}, {"name", 0x400}, {"value", 0x800}, {"both", 0xC00}}, "no"};
  config::StringChoose collapse_select_tables{{{"false", 0}, {"always", 0x100000}, {"on-truncate", 0x200000}}, "false"};
  std::string collapse_tables_regexp_select;
  config::StringChoose collapse_where_conditions{{{"false", 0}, {"always", 0x400000}, {"on-truncate", 0x800000}},
                                                 "false"};
  std::string collapse_where_cond_regexp;
  config::StringSlice digest_flag_triggers;
  config::StringChoose trigger_flags{{{"collapse-columns", 0x2A0}, {"collapse-tables", 0x100000}, {"both", 0x1002A0}},
                                     "collapse-columns"};

  config::StringChoose enable_gcp{{{"auto", 0}, {"false", 0}, {"true", 0}}, "auto"};
  std::string gcp_acct_credentials_file;

  // Deprecated options are accepted and ignored; those of one kind share a variable.
  struct {
    std::string text;
    nanoseconds duration{0};
    int number = 0;
    bool flag = false;
  } deprecated;
};

// ConfigureRegistry sets the registry's identity: name, version, build description, synopsis,
// default configuration files and environment prefix.
void ConfigureRegistry(config::Config& cfg);

// DeclareAll initialises cfg and declares, in order, the agent's options, the metric-agent
// options and the query-statistics options.
void DeclareAll(config::Config& cfg, Options& mysql, options::Values& shared);

// HandleInfoRequests answers --help-secret (the usage with hidden options, through cfg's
// output) and --license (LicenseText and a newline on `out`). Returns true when one was
// answered and the process should exit 0.
bool HandleInfoRequests(const config::Config& cfg, const options::Values& shared, std::ostream& out);

// QueryMetricsMethod: perf-schema-method's value when enable-perf-schema is on and no slow-log
// source is chosen, on-host without either, slow-log with only the slow-log source; both is
// the error "Off-host mode: both PS and Slow-log enabled".
base::Result<int> QueryMetricsMethod(const Options& o);

// ApplySamplingToExplains switches enable-explains off when sampling is disabled without the
// dynamic sample-text switch, since there would be no samples to explain.
void ApplySamplingToExplains(Options& o, const options::Values& shared);

// DigestFlagWord: the OR of the digest choices' bits, 0x10000 when hex values in object names
// are not digested, and 0x2 (MySQL dialect) always.
uint32_t DigestFlagWord(const Options& o, bool digest_hex_in_object_names);

// ConfigureDigestRewrites hands the triggers with trigger-flags (when any trigger is given),
// the table- and WHERE-collapse expressions (when not empty) and DigestFlagWord to `settings`.
// A bad expression is the error, with the message start-up logs at FATAL.
base::Status ConfigureDigestRewrites(const Options& o, const options::Values& shared, digest::Settings& settings);

}  // namespace mysqlagent
