/*
 * Declares the MySQL agent's own options beside the shared ones and turns their values into
 * decisions. ConfigureRegistry names the program in the registry and comes before DeclareAll,
 * which passes that name on; DeclareAll then ties option names to fields of the Options and Values
 * objects. The remaining functions read those fields, so they belong after the options have been
 * parsed: they answer requests for information, choose the source of query metrics, switch
 * explains off and set up digesting. They keep no state of their own; what they change lies in the
 * objects passed in.
 */
#include "bm-mysql-metrics/options.h"

#include <ostream>

#include <fmt/format.h>

#include "zarn-agents/options/declare.h"
#include "zarn-agents/options/processing.h"
#include "zarn-core/version/build_id.h"

namespace mysqlagent {

using options::kDeprecated;
using options::kHidden;
using options::kNonNegative;

// Must run before DeclareAll, which hands cfg.Name to the shared metric options. The build version
// is assembled when the program runs, from values fixed by the compiler and the build identifier;
// its C++ part is the raw __cplusplus number, such as 202002 for C++20. A reader that takes the
// last word of the text as the identifier depends on nothing being added after it.
void ConfigureRegistry(config::Config& cfg) {
  cfg.Name = kProgramName;
  cfg.Version = kVersion;
  // The last word is the build's identifier, which the check-ins carry.
  cfg.BuildVersion = fmt::format("{} {} (C++ {}, GCC {}) {}", kProgramName, kVersion, __cplusplus, __VERSION__,
                                 version::BuildId());
  cfg.Synopsis = kSynopsis;
  cfg.ConfigFile = kConfigFiles;
  cfg.EnvPrefix = kEnvPrefix;
}

namespace {

// Ties each option name to a field of o by handing over the field's address, so o must stay where
// it is for as long as the registry may write to it. An entry is the field, the name, the help
// text, and then optional marks: kHidden, or a limit on the value. The limits stand here and not
// at the places of use: max-db-conns takes at least 1 and cloud-tags-interval at least one second,
// while kNonNegative lets 0 through, which long-running-event-threshold needs because 0 means
// disabled.
void declareMySQLOptions(config::Config& cfg, Options& o) {
  options::Declarer declare(cfg);
  // One chain of calls, where each call returns something that takes the next entry; a new option
  // is added as one more pair of parentheses before the final semicolon. Deprecated names stay
  // declared so that they are still known, but they share a field per type: "mysql-metrics-uri"
  // and "optimization" both write deprecated.text, and "processlist-sleep-time" and
  // "get-table-interval" both write deprecated.duration. Such a field cannot tell which name set
  // it, so no decision should rest on it.
  declare(&o.deprecated.text, "mysql-metrics-uri", kDeprecated, kHidden)(&o.deprecated.text, "optimization",
                                                                         kDeprecated, kHidden)(
      &o.ps_sleep_time, "ps-sleep-time", "The time to sleep if the PERFORMANCE_SCHEMA query times are long",
      kNonNegative)(&o.ps_others_tolerance, "ps-others-tolerance",
                    "Max fraction of 'unknown' queries in PERFORMANCE_SCHEMA that doesn't trigger an event or "
                    "TRUNCATE events_statements_summary_by_digest",
                    kNonNegative)(
      &o.ps_truncate_events_summary, "ps-truncate-events-summary",
      "In PS off-host mode, TRUNCATE events_statements_summary_by_digest if the fraction of "
      "unknown queries is above ps-others-tolerance")(&o.deprecated.duration, "processlist-sleep-time", kDeprecated,
                                                      kHidden)(&o.repl_heartbeat, "repl-heartbeat",
                                                               "Measure replication delay once per second")(
      &o.repl_heartbeat_table, "repl-heartbeat-table", "The database.table to measure replication delay")(
      &o.repl_heartbeat_ttl, "repl-heartbeat-ttl",
      "The max age for a heartbeat row, afterwhich it is considered invalid",
      kNonNegative)(&o.deprecated.number, "show-processlist", kDeprecated, kHidden)(
      &o.show_status, "show-status", "Capture SHOW STATUS?")(&o.show_variables, "show-variables",
                                                             "How frequently to capture SHOW VARIABLES", kNonNegative)(
      &o.show_slave, "show-slave", "How frequently to capture SHOW SLAVE STATUS", kNonNegative)(
      &o.show_innodb_status, "show-innodb-status", "How frequently to capture SHOW INNODB STATUS", kNonNegative)(
      &o.show_open_tables, "show-open-tables", "How frequently to SHOW OPEN TABLES", kNonNegative)(
      &o.max_open_tables, "max-open-tables",
      "Max number of open tables. Above this number, the open tables tracking feature is "
      "disabled.",
      kNonNegative)(&o.max_open_tables_leeway, "max-open-tables-leeway",
                    "Deviation from max-open-tables that triggers turning the feature on-off (prevents "
                    "intermittence)",
                    kNonNegative)(&o.enable_explains, "enable-explains", "Enable EXPLAINs of sample queries")(
      &o.allow_explain_subquery, "allow-explain-subquery", "Allow EXPLAINs of sample queries containing subqueries")(
      &o.slow_log_source, "slow-log-source",
      "Off-host mode, using Slow Log. Options are 'local' and 'aws'. 'local' will look up the "
      "local slow log path, 'aws' will attempt to use RDS. If neither, slow log monitoring is "
      "disabled.",
      kHidden)(&o.enable_perf_schema, "enable-perf-schema", "Off-host mode, using PERFORMANCE_SCHEMA")(
      &o.perf_schema_method, "perf-schema-method", "P_S method used for Query Metrics")(
      &o.track_offhost_prep_stmt, "track-offhost-prep-stmt", "Track prepared statements in off-host mode")(
      &o.enable_ps_alt_samples, "enable-ps-alt-samples",
      "WILL BE REMOVED. Allow sampling from P_S.events_statements_history", kHidden)(
      &o.force_offhost_digests, "force-offhost-digests",
      "In PS off-host mode, tries to enable the required consumer for Query Digests. WARNING: "
      "issues an UPDATE P_S.setup_consumers",
      kHidden)(&o.force_offhost_samples, "force-offhost-samples",
               "In PS off-host mode, tries to enable the required consumers for Query Samples. WARNING: "
               "issues an UPDATE P_S.setup_consumers",
               kHidden)(&o.enable_cloudwatch, "enable-cloudwatch", "Enable AWS CloudWatch metrics for RDS hosts")(
      &o.max_db_conns, "max-db-conns", "Maximum number of concurrent DB connections", config::AtLeast{1})(
      &o.enable_table_sizes, "enable-table-sizes", "Enables reading metrics from Information_schema.TABLES")(
      &o.enable_row_metrics, "enable-row-metrics",
      "Enables reading row access metrics from Information_schema.TABLE_STATISTICS",
      kHidden)(&o.deprecated.duration, "get-table-interval", kDeprecated, kHidden)(
      &o.max_subbatch_size, "max-subbatch-size", "Sets the maximum number of tables to query at once for table sizes")(
      &o.tgt_size_metrics_interval, "tgt-size-metrics-interval",
      "Sets the target refresh time for table/schema metrics. It won't be faster than what "
      "max-subbatch-size allows",
      kNonNegative)(&o.deprecated.duration, "initial-time-abort", kDeprecated, kHidden)(
      &o.error_limit, "error-limit", "Maximum number of errors in a cycle before aborting size polling", kNonNegative)(
      &o.cache_clear_cycles, "cache-clear-cycles",
      "Number of cycles before clearing cache of schemas associated with a table name",
      kNonNegative)(&o.time_abort, "time-abort", "Maximum time for retrieval of size metrics before aborting",
                    kNonNegative)(&o.schema_blacklist, "schema-blacklist",
                                  "Comma separated list of schema names to avoid polling for size metrics")(
      &o.max_db_conns_threshold, "max-db-conns-threshold",
      "Percent threshold for db connections event detector. Defaults to 95", kNonNegative)(
      &o.restart_min_uptime_decrease, "restart-min-uptime-decrease",
      "Minimum number of seconds that uptime can decrease until we detect a restart event. 0 "
      "disables detector.")(&o.failover_min_uptime_increase, "failover-min-uptime-increase",
                            "Minimum number of seconds that uptime can increase until we detect a failover event. 0 "
                            "disables detector.")(&o.disable_pileup_detector, "disable-pileup-detector",
                                                  "Disable pile-up fault detector", kHidden)(
      &o.processlist_query, "processlist-query",
      "The query method for reading the MySQL Processlist: processlist (SHOW FULL PROCESSLIST), "
      "information_schema, performance_schema or disable. Use 'auto' to let agent choose "
      "(default)")(&o.processlist_digest_obfuscation, "processlist-digest-obfuscation",
                   "The digest obfuscation method used to prevent plaintext leaks from processlist: 'none' no "
                   "obfuscation, 'checksum' only sends Query IDs, 'auto' (default) uses heuristics to switch "
                   "between 'none' and 'checksum' on a digest-by-digest basis",
                   kHidden)(&o.enable_plist_lock_detector, "enable-plist-lock-detector",
                            "Enable processlist metrics about queries belonging to a transaction that is blocking "
                            "others",
                            kHidden)(&o.enable_plist_waits_detector, "enable-plist-waits-detector",
                                     "Enable processlist metrics about query wait stats")(
      &o.enable_mutex_metrics, "enable-mutex-metrics", "Enable mutex metrics for wait/synch/mutex/ instruments")(
      &o.deprecated.flag, "enable-index-sizes", kDeprecated, kHidden)(&o.deprecated.duration, "get-index-interval",
                                                                      kDeprecated, kHidden)(
      &o.deprecated.number, "index-error-limit", kDeprecated, kHidden)(&o.deprecated.duration, "index-time-abort",
                                                                       kDeprecated, kHidden)(
      &o.custom_dsn_attributes, "custom-dsn-attributes",
      "Pipe separated list of DSN attributes to add/override as attr=value",
      kHidden)(&o.long_running_event_threshold, "long-running-event-threshold",
               "Time threshold for triggering events on long running queries. Defaults to 0 which means "
               "disabled",
               kNonNegative)(&o.enable_cloud_tags, "enable-cloud-tags", "Enable fetching tags from AWS automatically")(
      &o.cloud_tags_interval, "cloud-tags-interval",
      "Synchronization time interval before triggering another tag fetching", config::AtLeast{std::chrono::seconds(1)})(
      &o.max_schema_tags, "max-schema-tags",
      "Maximum number of schema names to use as host tags; feature is disabled if number of "
      "matching schemas exceeds this value",
      kNonNegative)(&o.truncate_multi_statements, "truncate-multi-statements",
                    "When digesting, keep only the first statement")(
      &o.strip_select_columns, "strip-select-columns", "When digesting, strip columns from SELECT [SELECT..FROM]",
      kHidden)(&o.strip_update_columns, "strip-update-columns",
               "When digesting, strip columns from UPDATE [SET..WHERE]",
               kHidden)(&o.strip_insert_columns, "strip-insert-columns", "When digesting, strip columns from INSERT",
                        kHidden)(&o.strip_case, "strip-case", "When digesting, remove CASE..END content")(
      &o.digest_tags, "digest-tags", "Whether to digest tag components", kHidden)(
      &o.collapse_select_tables, "collapse-select-tables",
      "When digesting, collapse tables referenced in SELECT statements [SELECT..FROM]")(
      &o.collapse_tables_regexp_select, "collapse-tables-regexp-select",
      "When digesting, collapse tables from SELECT when query matches regexp")(
      &o.collapse_where_conditions, "collapse-where-conditions",
      "When digesting, collapse the conditions referenced in the WHERE clause of statements")(
      &o.collapse_where_cond_regexp, "collapse-where-cond-regexp",
      "When digesting, collapse the conditions referenced in the WHERE clause when query "
      "matches regexp")(&o.digest_flag_triggers, "digest-flag-triggers",
                        "A comma-delimited list of strings to search for when digesting queries. If a match is "
                        "found, apply the flags specified by the --trigger-flags option.")(
      &o.trigger_flags, "trigger-flags",
      "Specify whether to collapse columns, tables, or both when a digest trigger is matched.")(
      &o.enable_gcp, "enable-gcp", "Enable GCP metrics")(&o.gcp_acct_credentials_file, "gcp-acct-credentials-file",
                                                         "Fully qualified filename for GCP credentials");
}

}  // namespace

// Fills the registry with the agent's own options first, then the two shared groups. The mysql and
// shared objects are bound by address, so both must outlive the parsing, and their values mean
// something to the functions below only after it.
void DeclareAll(config::Config& cfg, Options& mysql, options::Values& shared) {
  // Init comes before the declarations, which add to the registry it prepares.
  cfg.Init();
  declareMySQLOptions(cfg, mysql);
  // The shared options receive the program name, so an unset cfg.Name would reach them as it is.
  options::DeclareMetricAgentOptions(cfg, shared, cfg.Name);
  options::DeclareQueryStatsOptions(cfg, shared);
}

// Returns true when a request was answered and false when there was nothing to print. If both
// requests are set, the help wins and the license is not printed. Only the license goes to out:
// Usage is not given that stream, so a caller that captures out will not find the help text there.
bool HandleInfoRequests(const config::Config& cfg, const options::Values& shared, std::ostream& out) {
  if (shared.help_secret) {
    // Includes the options marked kHidden in the declarations, the deprecated names among them.
    cfg.Usage(/*include_hidden=*/true);
    return true;
  }
  if (shared.license) {
    out << options::LicenseText() << '\n';
    return true;
  }
  return false;
}

// Settles on one source of query metrics from two settings. With slow-log-source "disabled",
// enable-perf-schema decides between the number behind perf-schema-method and kOnHost. With
// another slow log source, such as "aws", the result is kSlowLog, provided that enable-perf-schema
// is off. perf-schema-method has no effect unless enable-perf-schema is on.
base::Result<int> QueryMetricsMethod(const Options& o) {
  if (o.slow_log_source.Is("disabled")) {
    return o.enable_perf_schema ? o.perf_schema_method.Int() : util::kOnHost;
  }
  if (o.enable_perf_schema) {
    // The two off-host sources exclude each other, and neither is preferred silently: "aws"
    // together with enable-perf-schema is an error, which carries kExitFatal as its code.
    return base::Err("Off-host mode: both PS and Slow-log enabled", options::kExitFatal);
  }
  return util::kSlowLog;
}

// Explains work on captured samples, so with sampling disabled there is nothing to explain. The
// option dyn_sample_text is the exception and leaves the setting as it was. The function only ever
// switches explains off: an enable_explains that is already false stays false. It has to run
// before enable_explains is acted upon.
void ApplySamplingToExplains(Options& o, const options::Values& shared) {
  if (shared.disable_sampling && !shared.dyn_sample_text) o.enable_explains = false;
}

// Packs the digest choices into one word by OR, so their order does not matter and two choices
// with the same bit cannot be told apart afterwards. Bit 0x2 is set whatever the options say. With
// each choice at 0 the result is 0x10002 when digest_hex_in_object_names is false and 0x2 when it
// is true; a choice worth 0x40 would turn the first into 0x10042.
uint32_t DigestFlagWord(const Options& o, bool digest_hex_in_object_names) {
  uint32_t flags = 0x2;
  // A new choice that should affect digesting has to be added to this list; declaring the option
  // alone does not bring it into the word. The value of trigger_flags is left out on purpose of
  // the word: it goes to SetDigestFlagTriggers and applies on a match.
  for (const config::StringChoose* choice :
       {&o.strip_select_columns, &o.strip_update_columns, &o.strip_insert_columns, &o.digest_tags,
        &o.collapse_select_tables, &o.collapse_where_conditions, &o.truncate_multi_statements, &o.strip_case}) {
    flags |= static_cast<uint32_t>(choice->Int());
  }
  // The sense is reversed: the bit is set when the option is off.
  if (!digest_hex_in_object_names) flags |= 0x10000;
  return flags;
}

// Applies the rewrites to settings step by step and stops at the first regular expression that is
// not accepted. What was set before that point stays in place and the flags are not set, so after
// an error the settings are only partly configured and the caller should not digest with them.
base::Status ConfigureDigestRewrites(const Options& o, const options::Values& shared, digest::Settings& settings) {
  // With no trigger strings the triggers are not touched, and trigger-flags has no effect.
  if (!o.digest_flag_triggers.items.empty()) {
    settings.SetDigestFlagTriggers(static_cast<uint32_t>(o.trigger_flags.Int()), o.digest_flag_triggers.items);
  }
  // An empty expression means that the option is not in use. It is skipped and not compiled, since
  // an empty pattern would match every query.
  if (!o.collapse_tables_regexp_select.empty()) {
    RETURN_IF_ERROR(options::RegexpStatus("collapse-tables-regexp-select", o.collapse_tables_regexp_select,
                                          digest::SetTablesStripRegexp(settings, o.collapse_tables_regexp_select)));
  }
  if (!o.collapse_where_cond_regexp.empty()) {
    RETURN_IF_ERROR(options::RegexpStatus("collapse-where-condition-regexp", o.collapse_where_cond_regexp,
                                          digest::SetWhereClauseStripRegexp(settings, o.collapse_where_cond_regexp)));
  }
  // Reached only when the expressions in use were accepted. The word holds the general choices,
  // apart from the trigger flags handed over above.
  settings.SetFlags(DigestFlagWord(o, shared.digest_hex_in_object_names));
  return {};
}

}  // namespace mysqlagent
