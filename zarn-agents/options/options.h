// The options the agents of the family share: identity, API and aggregator endpoints, logging,
// locking, the fault guard, the sampling policy, the query-statistics engine and the digest
// normaliser's shared settings. They are declared after the agent's own options, in two groups
// (metric-agent, then query-statistics).
//
//   options::Values shared;
//   options::DeclareMetricAgentOptions(cfg, shared, "bm-mysql-metrics");
//   options::DeclareQueryStatsOptions(cfg, shared);
//   RETURN_IF_ERROR(cfg.Parse());
//
// Values is written during start-up (parsing, then processing.h) and only read afterwards; it
// must outlive the registry it was declared into, which keeps pointers to its members.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "zarn-config/value.h"
#include "zarn-core/digest/options.h"

namespace config {
class Config;
}

namespace options {

using std::chrono::nanoseconds;

// Delimiters is the option value of the digest normaliser's tag delimiters (default "= ": "="
// separates a tag's name from its value, " " separates tags).
class Delimiters : public config::Value {
 public:
  // Set accepts what the normaliser accepts (2 or 4 characters, one character meaning it and a
  // space, or none) and fails with its error otherwise.
  base::Status Set(std::string_view text) override { return value_.Set(text); }
  std::string String() const override { return value_.String(); }

 private:
  digest::delimitersType value_;
};

// LogLevelOption is the value of log-level: a level number, or a level name in any case
// ("debug", "WARN"). Its text form is the number.
class LogLevelOption : public config::Value {
 public:
  // REQUIRES: *level outlives the option.
  explicit LogLevelOption(int* level) : level_(level) {}

  base::Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  int* level_;
};

// The default of api-uri: the service's public API endpoint.
inline constexpr std::string_view kDefaultApiUri = "https://api.example.com/api";

// Values of the shared options. Members are named after their options; defaults are the values
// before parsing.
struct Values {
  // Metric-agent group.
  std::string credentials_file;
  bool aggr_bin_proto = true;
  nanoseconds fault_duration = std::chrono::seconds(15);
  nanoseconds fault_interlude = std::chrono::minutes(2);
  double robust_rate = 1;
  nanoseconds robust_timeout = std::chrono::seconds(5);
  config::StringSlice aggr_uri{"{RUNDIR}/bm-aggregator/ipc.gob", "127.0.0.1:8034"};
  std::string binding;
  std::string proxy_uri;
  std::string api_uri{kDefaultApiUri};
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  int query_obfuscation = 0;
  int max_digest_length = 2048;
  std::string log_dir = "/var/log/brindlemoss/";
  std::string log_type = "file";
  int64_t log_max_size = 50;  // MB
  int log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir = "/var/lock/brindlemoss";
  std::string pid_dir = "/var/run";  // accepted and shown; no PID file is written
  std::string run_dir = "/var/run/brindlemoss";
  nanoseconds event_resend_period = std::chrono::hours(1);
  int max_query_slots = 20000;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  std::string digest_protect_regexp;
  int top_table_limit = 50;
  int top_schema_limit = 50;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling_text = false;
  std::string security_gateway;
  std::string query_comment_pattern;
  std::string sample_text_whitelist;
  config::StringSlice host_tags;
  std::string tags_sync_mode = "merge";

  // Query-statistics group.
  bool license = false;
  bool help_secret = false;
  int log_level = 4;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  config::StringSlice digest_stopwords;
  int max_sample_slots = 7500;
  Delimiters tag_delimiters;
  int max_tag_slots = 1000000;
  config::StringSlice tag_denylist{"uuid"};  // also set through tag-blacklist
  config::StringSlice tag_allowlist;
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int sample_rate_limit = 120;
  int max_sample_length = 4096;
  int max_important_sample_length = 16384;
  std::string query_log;

  // Deprecated options are accepted and ignored; those of one kind share a variable.
  struct {
    bool flag = false;
    int number = 0;
  } deprecated;
};

// DeclareMetricAgentOptions declares the metric-agent group into cfg. program_name fills the
// usage of binding.
void DeclareMetricAgentOptions(config::Config& cfg, Values& v, std::string_view program_name);

// DeclareQueryStatsOptions declares the query-statistics group into cfg.
void DeclareQueryStatsOptions(config::Config& cfg, Values& v);

// LicenseText is printed for --license.
std::string_view LicenseText();

}  // namespace options
