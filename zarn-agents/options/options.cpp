/*
 * Registers the shared options in two tables and implements the log-level value, which takes names
 * as well as numbers. Each table is one chained expression on a Declarer: every call adds an
 * option to the registry, hides it if asked, and returns the declarer for the next call. The
 * registry gets pointers into the caller's Values, so parsing writes straight into that struct.
 * Both functions may fill the same registry and the same Values, as their option names do not
 * overlap. Usage texts that depend on the program or on constants are formatted before the chain
 * starts.
 */
#include "zarn-agents/options/options.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "zarn-agents/options/declare.h"
#include "zarn-config/config.h"
#include "zarn-log/log.h"

namespace options {
namespace {

// bindingUsage names the companion query agent: the program name with its first "metrics"
// replaced by "query".
std::string bindingUsage(std::string_view program_name) {
  std::string companion(program_name);
  // Only the first match is replaced, so "bm-mysql-metrics" gives "bm-mysql-query". A name without
  // "metrics" is used unchanged.
  if (size_t at = companion.find("metrics"); at != std::string::npos) {
    companion.replace(at, std::string_view("metrics").size(), "query");
  }
  return fmt::format("The bindings given to {} for this host", companion);
}

}  // namespace

// Tries the text as a level name first and as a number second. The loop walks every level from
// kDisabled to kSourceLevel, both included, and stores the level whose name matches, so "warn" and
// "WARN" give the same result. Text that matches no name, such as "3", goes on to the integer
// parser, which writes through the same pointer. A level added beyond kSourceLevel would not be
// found by name until the loop's bound moves too.
base::Status LogLevelOption::Set(std::string_view text) {
  for (int level = logging::kDisabled; level <= logging::kSourceLevel; ++level) {
    const std::string_view name = logging::LevelName(level);
    // Only the given text is upper-cased, so this relies on LevelName returning upper-case names.
    // The lengths must agree as well: "WARNING" does not match "WARN". The cast is needed because
    // toupper is undefined for negative char values, which bytes outside ASCII can have.
    const bool same =
        std::ranges::equal(text, name, [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
    if (same) {
      *level_ = level;
      return {};
    }
  }
  // The integer parser's own error is dropped in favour of the one below, which tells the user
  // about both accepted forms.
  if (config::detail::Var<int>(level_).Set(text)) return {};
  return base::Err(
      "neither a level number nor a level name (DISABLED, FATAL, ERROR, WARN, INFO, "
      "VERBOSE, DEBUG, SOURCE)");
}

// Prints the number even if the level was set by name, so the default shows as "4". Set reads that
// form back through its integer path.
std::string LogLevelOption::String() const { return fmt::to_string(*level_); }

// Adds the metric-agent group to cfg, in the order of the table. program_name affects nothing but
// the usage text of binding. Names are repeated as plain strings where an option is marked
// afterwards, so renaming an option here means renaming it there too.
void DeclareMetricAgentOptions(config::Config& cfg, Values& v, std::string_view program_name) {
  // Both formatted texts are held in locals because the declarer takes string views, and these
  // must point at live text while the chain runs.
  const std::string binding_usage = bindingUsage(program_name);
  const std::string obfuscation_usage = fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2);
  Declarer declare(cfg);
  // After the usage text an entry may give a minimum, a visibility, or both in that order, as
  // robust-rate does. The minimum follows from what zero and negative numbers mean: log-max-size
  // and log-max-backups give zero a meaning of its own and so accept it, max-query-slots needs at
  // least 1, and max-digest-length has no minimum because -1 stands for infinite.
  // sample-batch-size writes to the shared deprecated number, so that variable says nothing about
  // any one option.
  declare(&v.credentials_file, "credentials-file",
          "JSON DB credentials file. If present, agent will use it instead of API. Supported "
          "placeholders: %h host number, %t host type")(&v.aggr_bin_proto, "aggr-bin-proto",
                                                        "Use the binary protocol when sending to bm-aggregator")(
      &v.deprecated.number, "sample-batch-size", kDeprecated, kHidden)(
      &v.fault_duration, "fault-duration", "How long to gather extra data when there is a fault", kNonNegative)(
      &v.fault_interlude, "fault-interlude", "How long after a fault before triggering another", kNonNegative)(
      &v.robust_rate, "robust-rate", "Maximum permitted panics per second", kNonNegative, kHidden)(
      &v.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate", kNonNegative, kHidden)(
      &v.aggr_uri, "aggr-uri", "The URI of the Brindlemoss bm-aggregator agent")(&v.binding, "binding", binding_usage)(
      &v.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy")(&v.api_uri, "api-uri",
                                                                              "The URI of the Brindlemoss API")(
      &v.override_os_certs, "override-os-certs", "Use embedded CA certificates instead of the ones supplied by the OS",
      kHidden)(&v.skip_certs, "skip-certs",
               "Make TLS accept any certificate presented by the server and any host name in that "
               "certificate",
               kHidden)(&v.api_token, "api-token", "The token to use for API communications")(
      &v.query_obfuscation, "query-obfuscation", obfuscation_usage, kNonNegative)(
      &v.max_digest_length, "max-digest-length", "Max length of query text to be digested (-1=infinite)")(
      &v.log_dir, "log-dir", "Directory where this program will write its log (for --log-type=file)")(
      &v.log_type, "log-type", "Output type for logging (file|syslog|stderr)")(
      &v.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation", kNonNegative)(
      &v.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)", kNonNegative)(
      &v.profiling, "profiling",
      "Profile to send to the API: a profile type and an interval separated by a slash, e.g. "
      "cpu/30s",
      kHidden)(&v.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API", kHidden)(
      &v.lock_dir, "lock-dir", "Directory where this program will write its lock file")(
      &v.pid_dir, "pid-dir", "Directory where this program will write its PID file", kHidden)(
      &v.run_dir, "run-dir", "Base run directory for Brindlemoss's agents")(
      &v.event_resend_period, "event-resend-period", "Duration to wait between resending common events", kNonNegative)(
      &v.max_query_slots, "max-query-slots", "Max number of families to simultaneously track", config::AtLeast{1})(
      &v.strip_columns_regexp, "strip-columns-regexp",
      "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp",
      kHidden)(&v.strip_columns_regexp_insert, "strip-columns-regexp-insert",
               "When digesting, strip columns from INSERT when query matches regexp",
               kHidden)(&v.strip_columns_regexp_select, "strip-columns-regexp-select",
                        "When digesting, strip columns from SELECT when query matches regexp",
                        kHidden)(&v.strip_columns_regexp_update, "strip-columns-regexp-update",
                                 "When digesting, strip columns from UPDATE when query matches regexp", kHidden)(
      &v.digest_protect_regexp, "digest-protect-regexp", "When digesting, protect literals that match the regexp")(
      &v.top_table_limit, "top-table-limit", "Top-N limit for table/collection/column/index size metrics",
      kNonNegative)(&v.top_schema_limit, "top-schema-limit", "Top-N limit for database/schema/keyspace size metrics",
                    kNonNegative)(&v.disable_sampling, "disable-sampling",
                                  "Do not send samples of queries to Brindlemoss when sent")(
      &v.dyn_sample_text, "dyn-sample-text",
      "Allow dynamically enabling full query sampling when instructed by supervisor")(
      &v.query_whitelist_pattern, "query-whitelist-pattern",
      "Regular expression describing the queries that should be sampled. If not specified "
      "defaults to all queries. Operates independently of query-blacklist-pattern.")(
      &v.query_blacklist_pattern, "query-blacklist-pattern",
      "Regular expression describing the queries that should not be sampled. If not specified "
      "defaults to no queries. Operates independently of query-whitelist-pattern.")(
      &v.disable_sampling_text, "disable-sampling-text", "Disable sending query text with samples")(
      &v.security_gateway, "security-gateway", "Security Gateway URI", kHidden)(
      &v.query_comment_pattern, "query-comment-pattern",
      "Restrict samples to queries with comments: empty for no restriction, '*' for any "
      "comment, otherwise a regular expression describing the wanted part of the comment")(
      &v.sample_text_whitelist, "sample-text-whitelist",
      "A comma-separated list of query IDs to allow sample text for. Only applied if "
      "disable-sampling-text is set.")(&v.host_tags, "host-tags",
                                       "A comma-separated list of tags to be applied to the host.")(
      &v.tags_sync_mode, "tags-sync-mode",
      "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the "
      "exact provided set.");
  // Refers to the option by the name declared above; the two strings must stay the same.
  cfg.MarkSensitive({"api-token"});
}

// Adds the query-statistics group to cfg. It uses the same Values as the metric-agent group,
// including the deprecated variables: max-cardinality-slots here and sample-batch-size there both
// write deprecated.number.
void DeclareQueryStatsOptions(config::Config& cfg, Values& v) {
  // Gives "Logging level (DISABLED, FATAL, ... DEBUG)". The list is a shortened one:
  // LogLevelOption also accepts the names in between, and SOURCE.
  const std::string log_level_usage = fmt::format("Logging level ({}, {}, ... {})", "DISABLED", "FATAL", "DEBUG");
  Declarer declare(cfg);
  // log-level passes a value object that the registry owns, and that object writes to v.log_level,
  // so v must still outlive it. tag-denylist and the hidden tag-blacklist point at the same list,
  // so configurations that use either name reach one variable. tag-delimiters has no minimum or
  // check here, since its type, Delimiters, refuses bad text in its own Set. max-tag-slots must be
  // at least 1, while max-sample-slots may be 0.
  declare(&v.license, "license", "Print the usage terms of this program", kHidden)(
      &v.help_secret, "help-secret", "Print all configuration options", kHidden)(
      std::make_unique<LogLevelOption>(&v.log_level), "log-level", log_level_usage)(
      &v.disable_tagging, "disable-tagging", "Disable query comment tagging feature", kHidden)(
      &v.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries", kHidden)(
      &v.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries", kHidden)(
      &v.disable_caller_metrics, "disable-caller-metrics", "Disable per-host metrics for queries", kHidden)(
      &v.host_id, "host-id", "Perform work related to this host ID")(
      &v.digest_metrics, "digest-metrics",
      "Digest numbers in database/schema/keyspace/table/collection/column/index names")(
      &v.digest_hex_in_object_names, "digest-hex-in-object-names",
      "Digest hex values in object names (disabling only supported in SQL dbs)")(
      &v.digest_stopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation", kHidden)(
      &v.max_sample_slots, "max-sample-slots", "Max number of families to simultaneously keep sample data for",
      kNonNegative)(&v.tag_delimiters, "tag-delimiters",
                    "A 2-character string representing the delimiters between name-value pairs and tags, "
                    "respectively")(
      &v.max_tag_slots, "max-tag-slots", "Max number of query tags to remember in order to avoid sending duplicates",
      config::AtLeast{1})(&v.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored")(
      &v.tag_denylist, "tag-blacklist", kDeprecated, kHidden)(&v.tag_allowlist, "tag-allowlist",
                                                              "List of comma separated tags to be allowed")(
      &v.enable_query_tags, "enable-query-tags", "Enable collecting and sending query tags to the API")(
      &v.dry_run, "dry-run", "If enabled, writes to the API are muted", kHidden)(
      &v.max_avg_digest_rate, "max-avg-digest-rate", "Maximum number of digests to send on average", kNonNegative)(
      &v.deprecated.flag, "enable-cardinality-metrics", kDeprecated, kHidden)(
      &v.deprecated.number, "max-cardinality-slots", kDeprecated, kHidden)(
      &v.sample_interval, "sample-interval", "Number of seconds between mandatory sampling (per family)")(
      &v.sample_min_family_time, "sample-min-family-time",
      "Minimum total family time in seconds to consider for sampling")(&v.sample_rate_limit, "sample-rate-limit",
                                                                       "Minimum seconds between samples", kNonNegative)(
      &v.max_sample_length, "max-sample-length", "Max length [truncation] for queries to be sampled")(
      &v.max_important_sample_length, "max-important-sample-length",
      "Max length [truncation] for important queries to be sampled")(
      &v.query_log, "query-log",
      "CSV file to log queries as they are first seen. Logging is disabled if this parameter is "
      "empty.");
}

// The view refers to a string literal, so it stays valid for the whole run. The text ends without
// a newline, which is left to whoever prints it.
std::string_view LicenseText() {
  return "Usage terms\n"
         "\n"
         "This program is provided to customers of the Brindlemoss monitoring service for use\n"
         "with that service under the terms of their service agreement. It may be installed and\n"
         "run on any number of hosts monitored by the service. It is provided \"as is\", without\n"
         "warranty of any kind; in no event shall its authors be liable for any claim, damages or\n"
         "other liability arising from its use.";
}

}  // namespace options
