// The statement-sample reader of the digest-table method: once a second it reads the
// executions that finished since its previous read from a performance-schema statement history,
// maps each server digest to the agent's query ID, runs the sample filter chain and fetches the
// statement text only for the executions the chain chose, which become query samples.
//
//   perfschema::GetSamples({.db = db, .prefix = prefix, .table = table, .ticks = sub->C(), ...});
//
// Every read and text fetch runs under the digest lock, so that the digest reader's TRUNCATE
// never falls between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bm-mysql-metrics/perfschema/digest_lock.h"
#include "bm-mysql-metrics/perfschema/query_id_provider.h"
#include "bm-mysql-metrics/perfschema/samples_enabled.h"
#include "bm-mysql-metrics/util/thread_origin.h"
#include "platform/mysql/querier.h"
#include "zarn-agents/action/action.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/dbagent/query_event.h"
#include "zarn-agents/features/features.h"
#include "zarn-agents/options/options.h"
#include "zarn-api-client/event.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/base/result.h"
#include "zarn-core/polytick/polytick.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/task.h"
#include "zarn-core/telemetry/telemetry.h"

namespace mysqlagent::perfschema {

// StartTime is the server's start as the status tables give it.
struct StartTime {
  uint64_t start = 0;  // Unix seconds: now minus Uptime
  uint32_t now = 0;    // the server's current Unix time
};

// IsUptimeUnavailable: neither status table could give the uptime; the reader cannot go on.
bool IsUptimeUnavailable(const base::Error& err);

// StartTimer reads the server's start time, from information_schema's status table until that
// turns out missing, then from performance_schema's. Thread-compatible.
class StartTimer {
 public:
  StartTimer(mysql::Querier& db, std::string_view prefix) : db_(db), prefix_(prefix) {}

  base::Result<StartTime> GetStartTime();

 private:
  mysql::Querier& db_;
  std::string prefix_;
  bool usePerfSchema_ = false;
};

// SamplingEvent is one history row as the filters see it. The text is fetched on first use and
// never for a sensitive digest; user and origin come from the thread-origin cache with it.
// Thread-compatible: one reader owns it.
class SamplingEvent final : public filter::Event {
 public:
  struct Fields {
    uint64_t thread = 0;  // THREAD_ID
    uint64_t event = 0;   // EVENT_ID
    std::chrono::nanoseconds duration{};
    uint32_t warnings = 0;
    std::string database;
    std::string error;  // "" for none
    double timestamp = 0;  // Unix seconds of the start
    uint64_t queryId = 0;
    bool sensitive = false;
  };

  // `textSql` is the text statement up to its thread id: prefix + "SELECT ... WHERE THREAD_ID=".
  // The fetch runs under `digestLock` and looks the origin up in `origins`. REQUIRES: db,
  // digestLock, origins and textSql outlive the event.
  SamplingEvent(mysql::Querier& db, DigestLock& digestLock, util::ThreadOrigins& origins, const std::string& textSql,
                Fields fields)
      : db_(db), digestLock_(digestLock), origins_(origins), textSql_(textSql), f_(std::move(fields)) {}

  std::string_view Action() const override { return "query"; }
  std::string_view Database() const override { return f_.database; }
  std::chrono::nanoseconds Duration() const override { return f_.duration; }
  std::string_view Error() const override { return f_.error; }
  bool IsCursorOp() const override { return false; }
  std::string_view Origin() const override { return origin_; }
  uint64_t QueryID() const override { return f_.queryId; }
  std::span<const digest::Tag> Tags() const override { return {}; }
  std::string_view Text() const override;
  bool TextIsEmpty() const override { return event_ == 0 || f_.sensitive; }
  std::chrono::system_clock::time_point Timestamp() const override;
  std::string_view User() const override { return user_; }
  uint32_t Warnings() const override { return f_.warnings; }

  double UnixTime() const { return f_.timestamp; }

 private:
  mysql::Querier& db_;
  DigestLock& digestLock_;
  util::ThreadOrigins& origins_;
  const std::string& textSql_;
  Fields f_;
  // Filled by the first Text call; event_ becomes 0 when the text is unavailable.
  mutable uint64_t event_ = f_.event;
  mutable bool fetched_ = false;
  mutable std::string text_, user_, origin_;
};

// AgentQueryFilter, last in the sample reader's chain, sends a sampled execution's query tags
// (its user, database, origin and comment tags) and drops the agent's own statements, which
// carry the tag bmopts=sampleexplain. `tags` may be null (query tags off); sends block.
class AgentQueryFilter final : public filter::Filter {
 public:
  AgentQueryFilter(const digest::Settings& normaliser, task::Chan<dbagent::QueryTag>* tags)
      : normaliser_(normaliser), tags_(tags) {}
  filter::Result Check(uint32_t now, const filter::Event& event, filter::Result in) override;

 private:
  const digest::Settings& normaliser_;
  task::Chan<dbagent::QueryTag>* tags_;
};

// SampleReader is everything GetSamples uses; the referenced objects outlive it.
struct SampleReader {
  mysql::Querier& db;
  std::string_view prefix;  // the marker comment put before every statement
  DigestLock& digestLock;   // taken around the history read and the text fetches
  util::ThreadOrigins& origins;  // the process list's view of whose thread a row is
  action::Actions actions{};     // the history read\'s action timer; default: events dropped
  std::string table;        // the history table PerfSchemaSamplesEnabled chose
  task::Chan<task::TimePoint>& ticks;
  task::Chan<telemetry::Sample>& samples;
  task::Chan<api::QuerySample>& querySamples;  // offered without waiting
  filter::FilterChain& chain;
  size_t maxSampleLength = 4096;
  size_t maxImportantSampleLength = 16384;
  QueryIDProvider& provider;
  std::function<bool(uint64_t id)> tracked;  // the digest reader knows the query ID (its verb map)
  checkin::State& checkin;
  uint64_t hostId = 0;
  bool disableSampling = false;          // disable-sampling
  std::function<bool()> sampleTextOn{};  // the run-time sample-text switch; none: off
  task::Clock& clock = task::RealClock();
};

// GetSamples reads on every tick until `ticks` closes or the start time cannot be read from
// either status table. It leaves the check-in to its caller's exit.
void GetSamples(const SampleReader& reader);

// SampleChainFrom builds the reader's filter chain from the options: the common sample chain,
// the allow/deny patterns and the AgentQueryFilter.
base::Result<filter::FilterChain> SampleChainFrom(const options::Values& v, const digest::Settings& normaliser,
                                                  task::Chan<dbagent::QueryTag>* tags);

// SampleTask is what the digest-table method's starter gives the sample task.
struct SampleTask {
  HistorySource source;  // its check-in registry is where "GetSamplesPS" reports
  DigestLock& digestLock;
  util::ThreadOrigins& origins;
  action::Actions actions{};             // the history read\'s action timer; default: events dropped
  features::Feature* feature = nullptr;  // "Query Samples"
  // The shared provider, asked for by the task itself: making it reads the digest table, which
  // the start-up does not wait for.
  std::function<QueryIDProvider&()> provider;
  std::function<bool(uint64_t id)> tracked{};
};

// StartSamples checks the history tables and, when sampling is allowed and one is usable,
// starts the robust task "GetSamplesPS" on the subscriber of that name, with a check-in state of
// that name which the feature mirrors. None when nothing was started.
std::optional<task::Task> StartSamples(SampleTask t);

}  // namespace mysqlagent::perfschema
