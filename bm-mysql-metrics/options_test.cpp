/*
 * Checks the agent's options from the outside: command lines and environment variables go through
 * the real registry, and the resulting values, usage texts and error messages are compared with
 * tables written out here. Most tests build a Program, which sets the registry's identity, hands
 * it the arguments and declares the options in its constructor; the test then calls Parse once and
 * reads the parsed values from the Program's own structs. Parsing has to succeed before those
 * values mean anything, so the tests assert its outcome first. The helpers that read the text
 * usage back into a map serve the usage test. Tests of the functions that work on already parsed
 * options fill Options and options::Values directly where the command line adds nothing.
 */
#include "bm-mysql-metrics/options.h"
#include "zarn-core/version/build_id.h"

#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zarn-agents/options/processing.h"

namespace mysqlagent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One row per option, compared with both usage outputs. The rows are looked up by name, so their
// order in the table does not matter to the test.
struct Expected {
  std::string name;
  // The default as the usage prints it, not as the declaration writes it: five minutes in Options
  // is "5m0s" here, and a zero duration is "0s".
  std::string default_text;
  std::string usage;
  // A hidden option must be absent from --help-json yet present in --help-secret, so a wrong value
  // here fails in either direction.
  bool hidden;
};

// Every option of the program as its users see it, written out by hand: a typo in a default or
// a usage text here or in the declarations makes the usage test fail.
const Expected kExpected[] = {
    // The registry's own options.
    {"config-file", "/etc/brindlemoss/bm-mysql-metrics.conf,/etc/brindlemoss/global.conf",
     "Read configuration from this array of files", false},
    {"config-file-strict", "true", "Return an error if any of config-file files don't exist or can't be read from",
     false},
    {"parameter-store-prefix", "", "Parameter store prefixes comma separated", false},
    {"version", "false", "Show version and exit", false},
    {"build-version", "false", "Show build version and exit", true},
    {"help", "false", "Show this usage message", false},
    {"h", "false", "Show this usage message", true},
    {"help-json", "false", "Show this usage message as JSON", false},
    {"mysql-metrics-uri", "", "DEPRECATED", true},
    {"optimization", "", "DEPRECATED", true},
    {"ps-sleep-time", "5m0s", "The time to sleep if the PERFORMANCE_SCHEMA query times are long", false},
    {"ps-others-tolerance", "0.5",
     "Max fraction of 'unknown' queries in PERFORMANCE_SCHEMA that doesn't trigger an event or TRUNCATE "
     "events_statements_summary_by_digest",
     false},
    {"ps-truncate-events-summary", "false",
     "In PS off-host mode, TRUNCATE events_statements_summary_by_digest if the fraction of unknown queries is above "
     "ps-others-tolerance",
     false},
    {"processlist-sleep-time", "0s", "DEPRECATED", true},
    {"repl-heartbeat", "false", "Measure replication delay once per second", false},
    {"repl-heartbeat-table", "brindlemoss.heartbeat", "The database.table to measure replication delay", false},
    {"repl-heartbeat-ttl", "5m0s", "The max age for a heartbeat row, afterwhich it is considered invalid", false},
    {"show-processlist", "0", "DEPRECATED", true},
    {"show-status", "true", "Capture SHOW STATUS?", false},
    {"show-variables", "15", "How frequently to capture SHOW VARIABLES", false},
    {"show-slave", "15", "How frequently to capture SHOW SLAVE STATUS", false},
    {"show-innodb-status", "60", "How frequently to capture SHOW INNODB STATUS", false},
    {"show-open-tables", "300", "How frequently to SHOW OPEN TABLES", false},
    {"max-open-tables", "1000",
     "Max number of open tables. Above this number, the open tables tracking feature is disabled.", false},
    {"max-open-tables-leeway", "10",
     "Deviation from max-open-tables that triggers turning the feature on-off (prevents intermittence)", false},
    {"enable-explains", "true", "Enable EXPLAINs of sample queries", false},
    {"allow-explain-subquery", "auto", "Allow EXPLAINs of sample queries containing subqueries", false},
    {"slow-log-source", "disabled",
     "Off-host mode, using Slow Log. Options are 'local' and 'aws'. 'local' will look up the local slow log path, "
     "'aws' will attempt to use RDS. If neither, slow log monitoring is disabled.",
     true},
    {"enable-perf-schema", "false", "Off-host mode, using PERFORMANCE_SCHEMA", false},
    {"perf-schema-method", "events_statements_summary_by_digest", "P_S method used for Query Metrics", false},
    {"track-offhost-prep-stmt", "false", "Track prepared statements in off-host mode", false},
    {"enable-ps-alt-samples", "true", "WILL BE REMOVED. Allow sampling from P_S.events_statements_history", true},
    {"force-offhost-digests", "false",
     "In PS off-host mode, tries to enable the required consumer for Query Digests. WARNING: issues an UPDATE "
     "P_S.setup_consumers",
     true},
    {"force-offhost-samples", "false",
     "In PS off-host mode, tries to enable the required consumers for Query Samples. WARNING: issues an UPDATE "
     "P_S.setup_consumers",
     true},
    {"enable-cloudwatch", "auto", "Enable AWS CloudWatch metrics for RDS hosts", false},
    {"max-db-conns", "10", "Maximum number of concurrent DB connections", false},
    {"enable-table-sizes", "auto", "Enables reading metrics from Information_schema.TABLES", false},
    {"enable-row-metrics", "false", "Enables reading row access metrics from Information_schema.TABLE_STATISTICS",
     true},
    {"get-table-interval", "0s", "DEPRECATED", true},
    {"max-subbatch-size", "50", "Sets the maximum number of tables to query at once for table sizes", false},
    {"tgt-size-metrics-interval", "1h0m0s",
     "Sets the target refresh time for table/schema metrics. It won't be faster than what max-subbatch-size allows",
     false},
    {"initial-time-abort", "0s", "DEPRECATED", true},
    {"error-limit", "5", "Maximum number of errors in a cycle before aborting size polling", false},
    {"cache-clear-cycles", "10", "Number of cycles before clearing cache of schemas associated with a table name",
     false},
    {"time-abort", "3s", "Maximum time for retrieval of size metrics before aborting", false},
    {"schema-blacklist", "", "Comma separated list of schema names to avoid polling for size metrics", false},
    {"max-db-conns-threshold", "95", "Percent threshold for db connections event detector. Defaults to 95", false},
    {"restart-min-uptime-decrease", "60",
     "Minimum number of seconds that uptime can decrease until we detect a restart event. 0 disables detector.", false},
    {"failover-min-uptime-increase", "300",
     "Minimum number of seconds that uptime can increase until we detect a failover event. 0 disables detector.",
     false},
    {"disable-pileup-detector", "true", "Disable pile-up fault detector", true},
    {"processlist-query", "auto",
     "The query method for reading the MySQL Processlist: processlist (SHOW FULL PROCESSLIST), information_schema, "
     "performance_schema or disable. Use 'auto' to let agent choose (default)",
     false},
    {"processlist-digest-obfuscation", "auto",
     "The digest obfuscation method used to prevent plaintext leaks from processlist: 'none' no obfuscation, "
     "'checksum' only sends Query IDs, 'auto' (default) uses heuristics to switch between 'none' and 'checksum' on a "
     "digest-by-digest basis",
     true},
    {"enable-plist-lock-detector", "v2",
     "Enable processlist metrics about queries belonging to a transaction that is blocking others", true},
    {"enable-plist-waits-detector", "true", "Enable processlist metrics about query wait stats", false},
    {"enable-mutex-metrics", "auto", "Enable mutex metrics for wait/synch/mutex/ instruments", false},
    {"enable-index-sizes", "false", "DEPRECATED", true},
    {"get-index-interval", "0s", "DEPRECATED", true},
    {"index-error-limit", "0", "DEPRECATED", true},
    {"index-time-abort", "0s", "DEPRECATED", true},
    {"custom-dsn-attributes", "", "Pipe separated list of DSN attributes to add/override as attr=value", true},
    {"long-running-event-threshold", "0s",
     "Time threshold for triggering events on long running queries. Defaults to 0 which means disabled", false},
    {"enable-cloud-tags", "false", "Enable fetching tags from AWS automatically", false},
    {"cloud-tags-interval", "30m0s", "Synchronization time interval before triggering another tag fetching", false},
    {"max-schema-tags", "0",
     "Maximum number of schema names to use as host tags; feature is disabled if number of matching schemas exceeds "
     "this value",
     false},
    {"truncate-multi-statements", "false", "When digesting, keep only the first statement", false},
    {"strip-select-columns", "false", "When digesting, strip columns from SELECT [SELECT..FROM]", true},
    {"strip-update-columns", "false", "When digesting, strip columns from UPDATE [SET..WHERE]", true},
    {"strip-insert-columns", "false", "When digesting, strip columns from INSERT", true},
    {"strip-case", "false", "When digesting, remove CASE..END content", false},
    {"digest-tags", "no", "Whether to digest tag components", true},
    {"collapse-select-tables", "false",
     "When digesting, collapse tables referenced in SELECT statements [SELECT..FROM]", false},
    {"collapse-tables-regexp-select", "", "When digesting, collapse tables from SELECT when query matches regexp",
     false},
    {"collapse-where-conditions", "false",
     "When digesting, collapse the conditions referenced in the WHERE clause of statements", false},
    {"collapse-where-cond-regexp", "",
     "When digesting, collapse the conditions referenced in the WHERE clause when query matches regexp", false},
    {"digest-flag-triggers", "",
     "A comma-delimited list of strings to search for when digesting queries. If a match is found, apply the flags "
     "specified by the --trigger-flags option.",
     false},
    {"trigger-flags", "collapse-columns",
     "Specify whether to collapse columns, tables, or both when a digest trigger is matched.", false},
    {"enable-gcp", "auto", "Enable GCP metrics", false},
    {"gcp-acct-credentials-file", "", "Fully qualified filename for GCP credentials", false},
    {"credentials-file", "",
     "JSON DB credentials file. If present, agent will use it instead of API. Supported placeholders: %h host number, "
     "%t host type",
     false},
    {"aggr-bin-proto", "true", "Use the binary protocol when sending to bm-aggregator", false},
    {"sample-batch-size", "0", "DEPRECATED", true},
    {"fault-duration", "15s", "How long to gather extra data when there is a fault", false},
    {"fault-interlude", "2m0s", "How long after a fault before triggering another", false},
    {"robust-rate", "1", "Maximum permitted panics per second", true},
    {"robust-timeout", "5s", "Maximum permitted time for exceeding --robust-rate", true},
    {"aggr-uri", "{RUNDIR}/bm-aggregator/ipc.gob,127.0.0.1:8034", "The URI of the Brindlemoss bm-aggregator agent",
     false},
    {"binding", "", "The bindings given to bm-mysql-query for this host", false},
    {"proxy-uri", "", "The URI for a http, https or socks5 proxy", false},
    {"api-uri", "https://api.example.com/api", "The URI of the Brindlemoss API", false},
    {"override-os-certs", "false", "Use embedded CA certificates instead of the ones supplied by the OS", true},
    {"skip-certs", "false",
     "Make TLS accept any certificate presented by the server and any host name in that certificate", true},
    {"api-token", "", "The token to use for API communications", false},
    {"query-obfuscation", "0", "Obfuscate SQL: 0=raw, 1=digest, 2=checksum", false},
    {"max-digest-length", "2048", "Max length of query text to be digested (-1=infinite)", false},
    {"log-dir", "/var/log/brindlemoss/", "Directory where this program will write its log (for --log-type=file)",
     false},
    {"log-type", "file", "Output type for logging (file|syslog|stderr)", false},
    {"log-max-size", "50", "Max. size (in MB) for the log; zero to disable rotation", false},
    {"log-max-backups", "5", "Max. number of logs to keep (0=infinite)", false},
    {"profiling", "", "Profile to send to the API: a profile type and an interval separated by a slash, e.g. cpu/30s",
     true},
    {"fetch-config", "true", "Fetch configuration from, and report it to, the API", true},
    {"lock-dir", "/var/lock/brindlemoss", "Directory where this program will write its lock file", false},
    {"pid-dir", "/var/run", "Directory where this program will write its PID file", true},
    {"run-dir", "/var/run/brindlemoss", "Base run directory for Brindlemoss's agents", false},
    {"event-resend-period", "1h0m0s", "Duration to wait between resending common events", false},
    {"max-query-slots", "20000", "Max number of families to simultaneously track", false},
    {"strip-columns-regexp", "", "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp",
     true},
    {"strip-columns-regexp-insert", "", "When digesting, strip columns from INSERT when query matches regexp", true},
    {"strip-columns-regexp-select", "", "When digesting, strip columns from SELECT when query matches regexp", true},
    {"strip-columns-regexp-update", "", "When digesting, strip columns from UPDATE when query matches regexp", true},
    {"digest-protect-regexp", "", "When digesting, protect literals that match the regexp", false},
    {"top-table-limit", "50", "Top-N limit for table/collection/column/index size metrics", false},
    {"top-schema-limit", "50", "Top-N limit for database/schema/keyspace size metrics", false},
    {"disable-sampling", "false", "Do not send samples of queries to Brindlemoss when sent", false},
    {"dyn-sample-text", "false", "Allow dynamically enabling full query sampling when instructed by supervisor", false},
    {"query-whitelist-pattern", "",
     "Regular expression describing the queries that should be sampled. If not specified defaults to all queries. "
     "Operates independently of query-blacklist-pattern.",
     false},
    {"query-blacklist-pattern", "",
     "Regular expression describing the queries that should not be sampled. If not specified defaults to no queries. "
     "Operates independently of query-whitelist-pattern.",
     false},
    {"disable-sampling-text", "false", "Disable sending query text with samples", false},
    {"security-gateway", "", "Security Gateway URI", true},
    {"query-comment-pattern", "",
     "Restrict samples to queries with comments: empty for no restriction, '*' for any comment, otherwise a regular "
     "expression describing the wanted part of the comment",
     false},
    {"sample-text-whitelist", "",
     "A comma-separated list of query IDs to allow sample text for. Only applied if disable-sampling-text is set.",
     false},
    {"host-tags", "", "A comma-separated list of tags to be applied to the host.", false},
    {"tags-sync-mode", "merge",
     "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the exact provided set.",
     false},
    {"license", "false", "Print the usage terms of this program", true},
    {"help-secret", "false", "Print all configuration options", true},
    {"log-level", "4", "Logging level (DISABLED, FATAL, ... DEBUG)", false},
    {"disable-tagging", "false", "Disable query comment tagging feature", true},
    {"disable-db-metrics", "false", "Disable per-DB metrics for queries", true},
    {"disable-user-metrics", "false", "Disable per-user metrics for queries", true},
    {"disable-caller-metrics", "false", "Disable per-host metrics for queries", true},
    {"host-id", "0", "Perform work related to this host ID", false},
    {"digest-metrics", "true", "Digest numbers in database/schema/keyspace/table/collection/column/index names", false},
    {"digest-hex-in-object-names", "true", "Digest hex values in object names (disabling only supported in SQL dbs)",
     false},
    {"digest-stopwords", "", "List of comma separated words that trigger digest truncation", true},
    {"max-sample-slots", "7500", "Max number of families to simultaneously keep sample data for", false},
    {"tag-delimiters", "= ",
     "A 2-character string representing the delimiters between name-value pairs and tags, respectively", false},
    {"max-tag-slots", "1000000", "Max number of query tags to remember in order to avoid sending duplicates", false},
    {"tag-denylist", "uuid", "List of comma separated tags to be ignored", false},
    {"tag-blacklist", "uuid", "DEPRECATED", true},
    {"tag-allowlist", "", "List of comma separated tags to be allowed", false},
    {"enable-query-tags", "true", "Enable collecting and sending query tags to the API", false},
    {"dry-run", "false", "If enabled, writes to the API are muted", true},
    {"max-avg-digest-rate", "10", "Maximum number of digests to send on average", false},
    {"enable-cardinality-metrics", "false", "DEPRECATED", true},
    {"max-cardinality-slots", "0", "DEPRECATED", true},
    {"sample-interval", "360", "Number of seconds between mandatory sampling (per family)", false},
    {"sample-min-family-time", "1", "Minimum total family time in seconds to consider for sampling", false},
    {"sample-rate-limit", "120", "Minimum seconds between samples", false},
    {"max-sample-length", "4096", "Max length [truncation] for queries to be sampled", false},
    {"max-important-sample-length", "16384", "Max length [truncation] for important queries to be sampled", false},
    {"query-log", "", "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.",
     false},
};

// Program is the agent's registry with every option declared, writing usage into `out`.
struct Program {
  // The identity is set first and the options are declared last, after the process data is in
  // place. Nothing is parsed here: a test can still inspect a Program before it calls Parse. The
  // registry receives the address of `out`, so a Program has to stay where it was built.
  explicit Program(std::vector<std::string> args, std::vector<std::string> env = {}) {
    ConfigureRegistry(cfg);
    cfg.SetProcess(config::Process{std::move(args), std::move(env), &out});
    DeclareAll(cfg, mysql, shared);
  }

  config::Config cfg;
  // Receives the values of the agent's own options during Parse; until then it holds the defaults
  // from its member initialisers.
  Options mysql;
  // Receives the values of the options shared by the agents, such as host_id and log_level, which
  // the tests read after Parse.
  options::Values shared;
  // Collects what the registry prints itself, that is the usage in both formats and the version
  // line. The license text does not come here; HandleInfoRequests writes that to the stream it is
  // given.
  std::ostringstream out;
};

// unquote reads a double-quoted text at the start of `text` and returns it with the rest of
// the line after it.
std::pair<std::string, std::string_view> unquote(std::string_view text) {
  // The value is built as a copy because escapes shrink it: "a\"b" in the usage becomes the three
  // characters a"b. The second part of the result is only a view into `text`, so it is valid no
  // longer than the caller's line.
  std::string value;
  // The first character is skipped without a check, so the caller must pass a text that begins
  // with the quote.
  size_t i = 1;  // after the opening quote
  // An escaped quote does not end the loop, because the body steps over the backslash and takes
  // the next character as it is before the condition looks again.
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\') ++i;  // the agent's defaults escape only '"' and '\'
    value += text[i];
  }
  // Here i stands on the closing quote, so the rest starts one further on and is empty when the
  // quote ends the line. The closing quote must exist: with i at text.size(), substr(i + 1) would
  // throw.
  return {value, text.substr(i + 1)};
}

// What one usage output says about one option. Both the JSON and the text usage are brought into
// this form, so the same expected row can be compared with either.
struct Shown {
  std::string default_text;
  std::string usage;
};

// parseTextUsage reads the option lines of the text usage: "  -name=\"default\"", padding to
// column 30 (or a line break and 30 spaces), one space and the usage text.
std::map<std::string, Shown> parseTextUsage(const std::string& usage) {
  // Keyed by name so the usage test can look options up in any order; if a name were printed
  // twice, the later entry would replace the earlier one.
  std::map<std::string, Shown> shown;
  std::istringstream in(usage);
  std::string line;
  // The option list ends at the line that starts with "  Flag"; reading on could take later text
  // for options.
  while (std::getline(in, line) && !line.starts_with("  Flag")) {
    // Skips the heading and any other line that does not open an option. A usage text on a line of
    // its own starts with 30 spaces, so it could not match here either.
    if (!line.starts_with("  -")) continue;
    // The first '=' ends the name, since option names contain none; a '=' inside the default, as
    // in that of tag-delimiters, comes later and is left alone.
    const size_t eq = line.find('=');
    // The two spaces and the dash take three characters. For a line starting with  -h="false"
    // after its indent, eq is 4 and the name is substr(3, 1), "h".
    std::string name = line.substr(3, eq - 3);
    auto [default_text, rest] = unquote(std::string_view(line).substr(eq + 1));
    // Copied out of `line` because the text is edited below and may be replaced by the next line.
    std::string usage_text(rest);
    // Nothing after the closing quote means that the left column was too wide and the usage text
    // stands on the following line. Reading it here also keeps the loop from seeing that line.
    if (usage_text.empty()) std::getline(in, usage_text);  // long left column
    // Drops the padding whichever layout was used. If there is nothing but spaces,
    // find_first_not_of gives npos and the whole text is erased, leaving an empty usage.
    usage_text.erase(0, usage_text.find_first_not_of(' '));
    shown[name] = {default_text, usage_text};
  }
  return shown;
}

// Compares three sources: the table, --help-json, which lists only the public options, and
// --help-secret, which lists all of them. Two Programs are needed because each output comes from a
// parse of its own.
TEST(UsageTest, EveryOptionShowsItsDefaultUsageAndVisibility) {
  Program json_run({"--help-json"});
  auto outcome = json_run.cfg.Parse();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().Message();
  // The registry answers --help-json within Parse, so the outcome already tells the process to
  // exit and HandleInfoRequests is not involved.
  ASSERT_EQ(*outcome, config::ParseOutcome::kExit);
  // The parser accepts exactly one JSON value, so any stray text printed before or after the usage
  // makes it throw and fails the test.
  const nlohmann::json usage = nlohmann::json::parse(json_run.out.str());
  EXPECT_EQ(usage["name"], "bm-mysql-metrics");
  EXPECT_EQ(usage["version"], "1.9.124");
  EXPECT_EQ(usage["synopsis"], "Brindlemoss's MySQL server agent.\n");
  // Filled from the JSON alone; whether a name is in this map is what decides an option's
  // visibility below.
  std::map<std::string, Shown> public_options;
  for (const auto& option : usage["options"]) {
    public_options[option["name"]] = {option["default"], option["description"]};
  }

  Program secret_run({"--help-secret"});
  outcome = secret_run.cfg.Parse();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().Message();
  // Unlike --help-json, --help-secret is an ordinary option to the registry: Parse goes on to kRun
  // and the answer is left to HandleInfoRequests.
  ASSERT_EQ(*outcome, config::ParseOutcome::kRun);
  std::ostringstream license_out;
  ASSERT_TRUE(HandleInfoRequests(secret_run.cfg, secret_run.shared, license_out));
  // The secret usage goes through the registry's output, Program::out, so the stream meant for the
  // license has to stay empty.
  EXPECT_EQ(license_out.str(), "");
  EXPECT_THAT(secret_run.out.str(), StartsWith("bm-mysql-metrics is Brindlemoss's MySQL server agent.\n"));
  const std::map<std::string, Shown> all_options = parseTextUsage(secret_run.out.str());

  // Gathers the names of the table for the reverse check at the end of the test.
  std::set<std::string> expected_names;
  for (const Expected& e : kExpected) {
    expected_names.insert(e.name);
    auto shown = all_options.find(e.name);
    // Has to be an ASSERT, since the next lines dereference the iterator.
    ASSERT_NE(shown, all_options.end()) << e.name << " is not shown by --help-secret";
    EXPECT_EQ(shown->second.default_text, e.default_text) << e.name;
    EXPECT_EQ(shown->second.usage, e.usage) << e.name;
    auto listed = public_options.find(e.name);
    // Both sides are true for a hidden option that is not listed and both false for a public one
    // that is; a mismatch either way fails.
    EXPECT_EQ(listed == public_options.end(), e.hidden) << e.name << " visibility";
    // Only public options have a JSON entry to compare. Their default and usage must read the same
    // in both formats, so the layout of the text usage must not alter them.
    if (listed != public_options.end()) {
      EXPECT_EQ(listed->second.default_text, e.default_text) << e.name << " in --help-json";
      EXPECT_EQ(listed->second.usage, e.usage) << e.name << " in --help-json";
    }
  }
  // The loop above finds rows without an option; this one finds options without a row. Anyone who
  // declares a new option must therefore add it to kExpected.
  for (const auto& [name, shown] : all_options) {
    EXPECT_TRUE(expected_names.contains(name)) << name << " is not expected";
  }
}

// Covers the requests that print something and end the process, and shows which stage answers
// each: HandleInfoRequests for the license, Parse itself for the version.
TEST(InfoRequestTest, LicenseAndVersion) {
  Program license_run({"-license"});
  // Parse returns kRun because the license is not printed by the registry. The single dash works
  // here just as the double dash does in the other tests.
  ASSERT_EQ(license_run.cfg.Parse(), config::ParseOutcome::kRun);
  std::ostringstream out;
  ASSERT_TRUE(HandleInfoRequests(license_run.cfg, license_run.shared, out));
  EXPECT_EQ(out.str(), std::string(options::LicenseText()) + "\n");

  // Without arguments there is no request to answer, so HandleInfoRequests must return false and
  // let the agent start.
  Program plain_run({});
  ASSERT_EQ(plain_run.cfg.Parse(), config::ParseOutcome::kRun);
  EXPECT_FALSE(HandleInfoRequests(plain_run.cfg, plain_run.shared, out));

  // The outcome is kExit and the text is already in the registry's output, so the program must not
  // go on to HandleInfoRequests for it.
  Program version_run({"--version"});
  ASSERT_EQ(version_run.cfg.Parse(), config::ParseOutcome::kExit);
  EXPECT_EQ(version_run.out.str(), "bm-mysql-metrics version 1.9.124\n");

  // The check-ins take the last word of the build version as the build's identifier.
  const std::string& build = plain_run.cfg.BuildVersion;
  // Takes what follows the last space: "a b c" would give "c". With no space at all, rfind gives
  // npos, adding 1 wraps to 0 and the whole text is compared.
  EXPECT_EQ(build.substr(build.rfind(' ') + 1), version::BuildId()) << build;
}

// Follows a command line through both stages that can refuse it. A word outside an option's list,
// such as slow-log-source=file, already fails in Parse, while two off-host sources at once are
// valid words and fail only in QueryMetricsMethod.
TEST(ParseTest, QueryMetricsMethod) {
  // An empty `error` marks a row that must be accepted; in the other rows `method` is not looked
  // at.
  struct Case {
    std::vector<std::string> args;
    int method;         // when accepted
    std::string error;  // a part of the parse or method error
  } cases[] = {
      {{}, util::kOnHost, ""},
      {{"-enable-perf-schema"}, util::kDigestSummary, ""},
      {{"-enable-perf-schema", "-perf-schema-method=events_statements_history_long"}, util::kHistoryLong, ""},
      {{"--slow-log-source", "local"}, util::kSlowLog, ""},
      {{"-slow-log-source=aws", "-enable-perf-schema"}, 0, "Off-host mode: both PS and Slow-log enabled"},
      {{"-slow-log-source=file"}, 0, "value not allowed"},
      {{"-perf-schema-method=events_statements_history"}, 0, "value not allowed"},
  };
  for (const Case& c : cases) {
    const std::string label = testing::PrintToString(c.args);
    Program program(c.args);
    auto parsed = program.cfg.Parse();
    // The method is asked for only after a successful parse. Otherwise the parse error is passed
    // on in the same Result type, so the checks below need not know which stage refused the
    // arguments.
    base::Result<int> method = parsed ? QueryMetricsMethod(program.mysql) : base::Err(parsed.error());
    if (c.error.empty()) {
      ASSERT_TRUE(method.has_value()) << label << ": " << method.error().Message();
      EXPECT_EQ(*method, c.method) << label;
    } else {
      ASSERT_FALSE(method.has_value()) << label;
      // Looks for a part of the message only, because a parse error also names the option and the
      // value around "value not allowed".
      EXPECT_THAT(method.error().Message(), HasSubstr(c.error)) << label;
    }
  }
}

TEST(ParseTest, EnvironmentUsesThePrefix) {
  // Each variable shows a different rule: BM_HOST_ID loses to the command line, BM_API_TOKEN and
  // BM_LOG_LEVEL are taken over, and the last three match no option. BMX_Y does not start with
  // "BM_", so it is not the agent's concern and is missing from the unknown names below.
  Program program({"-host-id=7"}, {"BM_HOST_ID=42", "BM_API_TOKEN=secret", "BM_LOG_LEVEL=verbose",
                                   "BM_LOG_LEVLE=debug", "BMX_Y=1", "BM_AGGR_URIS=x"});
  // Unknown variables do not stop the parse; they are only collected for UnknownEnvironment, which
  // lists them here in alphabetical order rather than in the order given.
  ASSERT_EQ(program.cfg.Parse(), config::ParseOutcome::kRun);
  EXPECT_EQ(program.shared.host_id, 7u);  // the command line wins
  EXPECT_EQ(program.shared.api_token, "secret");
  // The value came from the word "verbose", so level names work from the environment as they do on
  // the command line.
  EXPECT_EQ(program.shared.log_level, 5);
  // Misspelt options are named, so the start-up can warn about them.
  EXPECT_EQ(program.cfg.UnknownEnvironment(), (std::vector<std::string>{"BM_AGGR_URIS", "BM_LOG_LEVLE"}));

  // A value the option refuses is named with its variable instead of leaving the option unset.
  Program bad({}, {"BM_HOST_ID=abc"});
  // The message is the one the command line would give for -host-id, with the variable put in
  // front, so a user can see which of the two sources to correct.
  EXPECT_EQ(bad.cfg.Parse().error().Message(),
            R"(environment variable BM_HOST_ID: invalid value "abc" for flag -host-id: parse error)");
}

// Names and numbers end up in the same integer: "debug" and "DEBUG" both give 6, and "0x2" gives 2
// because a hexadecimal prefix is understood.
TEST(ParseTest, LogLevelTakesNumbersAndNamesInAnyCase) {
  const std::pair<std::string, int> cases[] = {
      {"DEBUG", 6}, {"debug", 6}, {"Warn", 3}, {"disabled", 0}, {"SOURCE", 7}, {"5", 5}, {"0x2", 2},
  };
  for (const auto& [text, level] : cases) {
    Program program({"-log-level=" + text});
    ASSERT_EQ(program.cfg.Parse(), config::ParseOutcome::kRun) << text;
    EXPECT_EQ(program.shared.log_level, level) << text;
    // The reported configuration holds the number, not the word typed: -log-level=debug is shown
    // as "6".
    EXPECT_EQ(program.cfg.CurrentConfig().at("log-level").Value, std::to_string(level)) << text;
  }
  Program loud({"-log-level=loud"});
  // Only the start is compared, as the message goes on after the quoted reason.
  EXPECT_THAT(loud.cfg.Parse().error().Message(),
              StartsWith(R"(invalid value "loud" for flag -log-level: neither a level number nor a level name)"));
}

// Fixes the lower bound of the numeric options at its edge. Where 0 has a meaning, such as off or
// no rotation, it must be accepted and -1 refused; where at least one is needed, as for
// max-db-conns, 0 itself is refused.
TEST(ParseTest, NegativeCountsAndDurationsAreRefused) {
  const struct {
    std::string arg;
    std::string error;  // empty when accepted
  } cases[] = {
      {"--show-variables=-1", R"(invalid value "-1" for flag -show-variables: below the minimum 0)"},
      {"--show-variables=0", ""},  // off
      {"--show-innodb-status=-60", R"(invalid value "-60" for flag -show-innodb-status: below the minimum 0)"},
      {"--max-db-conns=0", R"(invalid value "0" for flag -max-db-conns: below the minimum 1)"},
      {"--max-query-slots=0", R"(invalid value "0" for flag -max-query-slots: below the minimum 1)"},
      {"--repl-heartbeat-ttl=-5m", R"(invalid value "-5m" for flag -repl-heartbeat-ttl: below the minimum 0s)"},
      {"--cloud-tags-interval=0s", R"(invalid value "0s" for flag -cloud-tags-interval: below the minimum 1s)"},
      {"--long-running-event-threshold=0s", ""},  // off
      {"--robust-rate=-1", R"(invalid value "-1" for flag -robust-rate: below the minimum 0)"},
      {"--log-max-size=0", ""},  // never rotate
      {"--log-max-backups=-1", R"(invalid value "-1" for flag -log-max-backups: below the minimum 0)"},
      // Below 1 these are documented to mean "unlimited" or are raised to 1.
      {"--max-digest-length=-1", ""},
      {"--max-subbatch-size=-1", ""},
      {"--max-sample-length=-1", ""},
  };
  // Each argument gets its own Program, so that one refusal cannot hide another.
  for (const auto& c : cases) {
    Program program({c.arg});
    base::Result<config::ParseOutcome> parsed = program.cfg.Parse();
    // Compares the whole message, including the minimum in the option's own notation: "0" for a
    // count, "0s" or "1s" for a duration. An accepted argument counts as the empty text.
    EXPECT_EQ(parsed ? "" : parsed.error().Message(), c.error) << c.arg;
  }
}

// Runs the agent once without arguments and once with the deprecated options set, then compares
// all the other values. A deprecated option that still reached a live setting would show up as a
// difference under that setting's name.
TEST(ParseTest, DeprecatedOptionsChangeNothing) {
  Program defaults({});
  ASSERT_EQ(defaults.cfg.Parse(), config::ParseOutcome::kRun);
  // Serves twice: as the source of the arguments and as the list of names left out of the
  // comparison. The option tag-blacklist is called deprecated in its usage but does not belong
  // here, since it still sets the denylist.
  const std::map<std::string, std::string> deprecated = {
      {"mysql-metrics-uri", "x"},     {"optimization", "y"},        {"processlist-sleep-time", "3s"},
      {"show-processlist", "5"},      {"get-table-interval", "1m"}, {"initial-time-abort", "2s"},
      {"enable-index-sizes", "true"}, {"get-index-interval", "4s"}, {"index-error-limit", "3"},
      {"index-time-abort", "5s"},     {"sample-batch-size", "9"},   {"enable-cardinality-metrics", "true"},
      {"max-cardinality-slots", "8"},
  };
  std::vector<std::string> args;
  // Gives one argument per entry, for example -show-processlist=5.
  for (const auto& [name, value] : deprecated) args.push_back("-" + name + "=" + value);
  Program program(args);
  ASSERT_EQ(program.cfg.Parse(), config::ParseOutcome::kRun);

  const auto want = defaults.cfg.CurrentConfig();
  for (const auto& [name, current] : program.cfg.CurrentConfig()) {
    // The deprecated options show the values just given to them, so they differ from the defaults
    // by design.
    if (deprecated.contains(name)) continue;
    EXPECT_EQ(current.Value, want.at(name).Value) << name;
  }
}

// The old name writes to the same list as tag-denylist. The given tags replace the default "uuid"
// instead of being added to it, which is why exactly two items are expected.
TEST(ParseTest, TagBlacklistIsTheDenylist) {
  Program program({"-tag-blacklist=db,user"});
  ASSERT_EQ(program.cfg.Parse(), config::ParseOutcome::kRun);
  EXPECT_THAT(program.shared.tag_denylist.items, testing::ElementsAre("db", "user"));
}

// The numbers are written out instead of using the constants of util, which ties each text to its
// number. Values outside 1 to 4 must give a text with the number in it, not an error.
TEST(MethodTest, Text) {
  const std::pair<int, std::string_view> cases[] = {
      {1, "on-host"},          {2, "slow-log"},   {3, "P_S.digest_summary"},
      {4, "P_S.history_long"}, {0, "unknown(0)"}, {9, "unknown(9)"},
  };
  for (auto [method, text] : cases) EXPECT_EQ(util::MethodText(method), text);
}

// Goes through all four combinations of the two switches; only sampling disabled without the
// dynamic switch turns explains off.
TEST(ExplainsTest, OffOnlyWithoutSamplesToExplain) {
  struct Case {
    bool disable_sampling, dyn_sample_text, want;
  } cases[] = {
      {false, false, true},
      {true, false, false},
      {true, true, true},  // samples can be switched on at run time
      {false, true, true},
  };
  for (const Case& c : cases) {
    // A fresh Options per row matters: enable_explains starts as true and ApplySamplingToExplains
    // only ever clears it, so a reused object would carry the false of the second row into the
    // later ones.
    Options o;
    options::Values shared;
    shared.disable_sampling = c.disable_sampling;
    shared.dyn_sample_text = c.dyn_sample_text;
    ApplySamplingToExplains(o, shared);
    // On failure the two switches are printed side by side as digits, so "10" means sampling
    // disabled and no dynamic sample text.
    EXPECT_EQ(o.enable_explains, c.want) << c.disable_sampling << c.dyn_sample_text;
  }
}

// The expected words are the OR of the bits in Options plus the constant 0x2. For the third row
// that is 0x40 | 0x80 | 0x200 | 0x2 = 0x2C2, and for the fourth 0xC00 | 0x40000 | 0x1000000 | 0x2
// = 0x1040C02.
TEST(DigestTest, FlagWord) {
  struct Case {
    std::vector<std::string> args;
    uint32_t flags;
  } cases[] = {
      {{}, 0x2},
      {{"-digest-hex-in-object-names=false"}, 0x10002},
      {{"-strip-select-columns=on-truncate", "-strip-update-columns=always", "-strip-insert-columns=always"}, 0x2C2},
      {{"-digest-tags=both", "-truncate-multi-statements=always", "-strip-case=always"}, 0x1040C02},
      {{"-collapse-select-tables=on-truncate", "-collapse-where-conditions=always"}, 0x600002},
      {{"-trigger-flags=both"}, 0x2},  // applied only when a trigger matches
  };
  for (const Case& c : cases) {
    // Goes through the command line rather than setting the members, so the spelling of the option
    // words is checked together with their bits.
    Program program(c.args);
    ASSERT_EQ(program.cfg.Parse(), config::ParseOutcome::kRun);
    EXPECT_EQ(DigestFlagWord(program.mysql, program.shared.digest_hex_in_object_names), c.flags)
        << testing::PrintToString(c.args);
  }
  // The trigger bits never enter the flag word, so they are checked on their own: "both" is
  // 0x100000 for tables joined with 0x2A0 for columns, the latter being the "always" bits 0x20,
  // 0x80 and 0x200 of the three strip options.
  Options o;
  ASSERT_TRUE(o.trigger_flags.Set("both"));
  EXPECT_EQ(o.trigger_flags.Int(), 0x1002A0);
}

// Follows each kind of rewrite into digest::Settings: plain flags, triggers with their own flags,
// and a compiled expression.
TEST(DigestTest, RewritesReachTheNormaliser) {
  Options o;
  options::Values shared;
  shared.digest_hex_in_object_names = false;
  // Contains spaces but no comma, so it is one trigger, as the size checked below confirms.
  ASSERT_TRUE(o.digest_flag_triggers.Set("FROM  big_table"));
  ASSERT_TRUE(o.trigger_flags.Set("collapse-tables"));
  ASSERT_TRUE(o.strip_case.Set("always"));
  o.collapse_tables_regexp_select = "^select";
  digest::Settings settings;
  ASSERT_TRUE(ConfigureDigestRewrites(o, shared, settings));
  // Made of 0x1000000 for strip-case, 0x10000 for the hex digits left alone in object names and
  // the constant 0x2. The table-collapse bit is missing because it was chosen for triggers only.
  EXPECT_EQ(settings.Flags(), 0x1010002u);
  EXPECT_EQ(settings.TriggerFlags(), 0x100000u);
  EXPECT_EQ(settings.Triggers().size(), 1u);
  EXPECT_NE(settings.RewriteRegexp(digest::Rewrite::kTables), nullptr);
  // An expression that was left empty is not handed over at all, so the settings hold a null
  // pointer for it rather than a pattern that matches everything.
  EXPECT_EQ(settings.RewriteRegexp(digest::Rewrite::kWhere), nullptr);
}

// Both expressions must be refused during configuration, before any query is digested, with a
// message that says which of them is wrong.
TEST(DigestTest, BadCollapseExpressionsAreFatal) {
  struct Case {
    // A pointer to member lets one loop body set a different string option per row; o.*c.option
    // reads as o.*(c.option).
    std::string Options::*option;
    std::string message_prefix;
  } cases[] = {
      {&Options::collapse_tables_regexp_select, "Invalid collapse-tables-regexp-select regexp \"(\" : "},
      {&Options::collapse_where_cond_regexp, "Invalid collapse-where-condition-regexp regexp \"(\" : "},
  };
  for (const Case& c : cases) {
    Options o;
    // An unclosed group is not a valid regular expression, while every other option keeps its
    // default, so the error can only come from this one.
    o.*c.option = "(";
    digest::Settings settings;
    auto status = ConfigureDigestRewrites(o, options::Values{}, settings);
    ASSERT_FALSE(status.has_value()) << c.message_prefix;
    // The text after the prefix is the reason the expression was refused, so only the part before
    // it is compared.
    EXPECT_THAT(status.error().Message(), StartsWith(c.message_prefix));
    // The code belongs to what callers of ConfigureDigestRewrites can rely on, so it is checked
    // along with the message.
    EXPECT_EQ(status.error().Code(), 1);
  }
}

}  // namespace
}  // namespace mysqlagent
