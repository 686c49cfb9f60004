// SampleMetrics turns query events into per-second metrics: per query family, database, user,
// verb, caller host and query comment tag, plus totals and a latency histogram. It also hands
// the tags it sees per query to the tag processor (ProcessTags).
//
//   ASSIGN_OR_RETURN(dbagent::SampleMetrics metrics,
//                    dbagent::SampleMetrics::New({.hostId = 42}, {.events = &api.Events}, now));
//   metrics.Add(event, std::chrono::steady_clock::now());   // for every event
//   if (auto sample = metrics.CloseSecond(t)) out.Send(*sample);   // when a second closes
//   metrics.Prune();                                          // once a minute
//
// Memory is fixed by the settings: each kind of record holds at most `maxRecords` keys; a key
// beyond that is left out of its kind's metrics (it still counts in the totals) until the
// minute's pruning makes room. Thread-compatible: one task owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include "perks/quantile/quantile.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/metricagent/db_status.h"
#include "zarn-agents/dbagent/family_stats.h"
#include "zarn-agents/dbagent/query_event.h"
#include "zarn-agents/queryagent/tagrate/tagrate.h"
#include "zarn-api-client/event.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/telemetry/telemetry.h"

namespace dbagent {

// The process-wide query-tag switch: on unless the start-up turns it off (disable-tagging); the
// engine turns it off for good when it cannot contain a tag rate. Thread-safe.
bool TaggingEnabled();
void SetTagging(bool on);

// ScrubOrigin makes a client address one metric-name component: the host part (the port cut
// off when the text splits as host and port), scrubbed as a name component. "10.0.0.7:51544" ->
// "10_0_0_7".
std::string ScrubOrigin(std::string_view origin);

struct MetricsSettings {
  uint64_t hostId = 0;
  std::string agentMetricName = "bm_mysql_metrics";  // the program's part of "agents." names
  bool dbMetrics = true;                             // not disable-db-metrics
  bool userMetrics = true;                           // not disable-user-metrics
  bool callerMetrics = true;                         // not disable-caller-metrics
  bool digestMetrics = true;                         // digest-metrics: numbers in names become '?'
  bool dryRun = false;
  double maxAvgDigestRate = 10;
  int64_t maxSampleSlots = 7500;  // the size of the tag-rate detector's memory
  size_t maxRecords = 20000;      // max-query-slots: keys per kind of record
};

// What SampleMetrics reaches outside itself; every member may be null.
struct MetricsLinks {
  api::EventCreator* events = nullptr;                    // for the high tag rate events
  std::function<void(std::string_view name)> denyTag{};  // stops one tag name; none: stop all
  task::Chan<QueryTag>* tags = nullptr;                   // towards ProcessTags
};

class SampleMetrics {
 public:
  // The entries of latency values a second can hold for the p99 metrics; later ones in the same
  // second are left out of them.
  static constexpr size_t kLatencyEntries = 1 << 16;

  // New makes the engine at `now` (Unix seconds); fails when the tag-rate detector cannot be
  // made that large.
  static base::Result<SampleMetrics> New(MetricsSettings settings, MetricsLinks links, uint32_t now);

  // Add counts one event that arrived at `arrival`.
  void Add(const QueryEvent& event, std::chrono::steady_clock::time_point arrival);

  // CloseSecond writes the records into the sample of second `t` (Unix seconds) and zeroes them.
  // None when no family is tracked (outside dry-run).
  std::optional<telemetry::Sample> CloseSecond(uint32_t t);

  // Prune drops every record that counted nothing since the last close.
  void Prune();

  bool DryRun() const { return settings_.dryRun; }
  uint64_t Processed() const { return processed_; }
  uint64_t Truncated() const { return truncated_; }
  // LeftOut counts keys that found their kind of record full.
  uint64_t LeftOut() const { return leftOut_; }

 private:
  // Records and families are node maps: targets and latency entries point into them until the
  // second closes. The caches hold no such pointers into themselves and are flat.
  using StatsMap = absl::node_hash_map<std::string, FamilyStats, telemetry::StringHash, std::equal_to<>>;
  struct Family {
    char kind;
    FamilyStats stats;
  };
  // Target is what a raw text (a database, user, ... as the event has it) resolves to: its
  // record (null when its kind was full) and its scrubbed forms.
  struct Target {
    FamilyStats* record = nullptr;
    std::string name{};   // scrubbed: the tag value, or for comment tags the tag name
    std::string value{};  // comment tags: the scrubbed value
  };
  using TargetCache = absl::flat_hash_map<std::string, Target, telemetry::StringHash, std::equal_to<>>;
  // Dimension is one kind of string-keyed record with the cache of raw texts resolved to it, so
  // that a text seen before costs one lookup and no allocation.
  struct Dimension {
    StatsMap records;
    TargetCache cache;
  };
  struct LatencyEntry {
    FamilyStats* record;
    uint32_t order;
    double ns;
  };

  SampleMetrics(MetricsSettings settings, MetricsLinks links, tagrate::Detector detector, uint32_t now);

  // resolve finds the target of `raw` in `dim`, making it with `make` on a miss.
  template <class Make>
  const Target& resolve(Dimension& dim, std::string_view raw, Make make);
  // record finds or makes the record `key` of `dim`; null when the kind is full.
  FamilyStats* record(StatsMap& records, std::string key);
  void offerTag(uint64_t query, std::string_view key, std::string_view value);
  void closeLatencies();
  void writeTags(telemetry::Sample& sample, uint32_t t);
  bool reactToHighTagRate(uint32_t t);
  void sendTagRateEvent(uint32_t t, std::string_view level, std::string message);
  void discardTags();
  std::string agentMetric(std::string_view suffix) const;

  MetricsSettings settings_;
  MetricsLinks links_;
  std::optional<tagrate::Detector> detector_;  // always set; replaced after a high-rate reaction
  uint32_t lastSecond_;  // the most recent closed second; the start time before the first

  FamilyStats totals_;
  FamilyStats taggedTotals_;
  absl::node_hash_map<uint64_t, Family> families_;
  Dimension dbs_, users_, verbs_, callers_, tags_;
  LatencyHistogram histogram_;

  std::vector<LatencyEntry> latencies_;  // the second's values for the p99 metrics
  quantile::Stream p99_;                 // computes each record's p99 from latencies_
  std::chrono::steady_clock::time_point lastLatency_{};
  std::vector<FamilyStats*> targets_;  // the event's records, reused
  std::string scratch_;                // lookup keys, reused

  uint64_t processed_ = 0;
  uint64_t truncated_ = 0;
  uint64_t leftOut_ = 0;
  uint64_t misfires_ = 0;
  std::optional<task::TimePoint> lastMisfireInfo_;
};

// MetricsQueues are SampleMetrics' task's inputs and output.
struct MetricsQueues {
  task::Chan<EventPtr>& events;
  task::Chan<task::TimePoint>& seconds;  // the time of each closed second
  task::Chan<task::TimePoint>& minutes;  // once a minute: prune
  task::Chan<telemetry::Sample>& samples;
  checkin::State& checkin;
  metricagent::Checkpoint& alive;  // the server's liveness, set by every sent sample
};

// RunSampleMetrics is SampleMetrics' task body: it ends when the events close (outside dry-run,
// which runs on the seconds alone) or the seconds close. Every sent sample sets the liveness
// checkpoint and marks the check-in Ok.
void RunSampleMetrics(SampleMetrics& metrics, MetricsQueues queues);

}  // namespace dbagent
