// The long-history method of query metrics: once a second every new execution in
// performance_schema.events_statements_history_long is digested by the agent's own normaliser,
// its digest queued for the service, and the execution handed as a query event to the query
// statistics engine (SampleMetrics for the metrics, SampleStats for the samples). The table is
// truncated on the first read, and when the server's timer wraps or the table goes quiet.
//
//   std::vector<task::Task> tasks = perfschemahistorylong::StartMonitoringPerfSchemaHistoryLong({...});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bm-mysql-metrics/perfschema/samples_enabled.h"
#include "platform/mysql/querier.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/metricagent/db_status.h"
#include "zarn-agents/dbagent/query_event.h"
#include "zarn-agents/features/features.h"
#include "zarn-agents/options/options.h"
#include "zarn-agents/queries/digest_queue.h"
#include "zarn-api-client/event.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/polytick/polytick.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/task.h"
#include "zarn-core/telemetry/telemetry.h"

namespace mysqlagent::perfschemahistorylong {

// QueryEvent is one execution from the long history. Immutable.
class QueryEvent final : public dbagent::QueryEvent {
 public:
  struct Fields {
    uint64_t queryId = 0;
    std::string database, verb, text, digest;
    bool digestTrunc = false;
    std::vector<digest::Tag> tags;
    uint64_t rowsAffected = 0, rowsExamined = 0, rowsSent = 0;
    std::chrono::nanoseconds duration{}, lockTime{};
    std::chrono::system_clock::time_point timestamp{};
    std::string errCode;  // "" for none
    uint32_t warnings = 0;
    bool noGoodIndexUsed = false, noIndexUsed = false;
  };

  explicit QueryEvent(Fields f) : f_(std::move(f)) {}
  const Fields& fields() const { return f_; }

  std::string_view Action() const override { return "query"; }
  std::string_view Database() const override { return f_.database; }
  std::chrono::nanoseconds Duration() const override { return f_.duration; }
  std::string_view Error() const override { return f_.errCode; }
  bool IsCursorOp() const override { return false; }
  std::string_view Origin() const override { return {}; }
  uint64_t QueryID() const override { return f_.queryId; }
  std::span<const digest::Tag> Tags() const override { return f_.tags; }
  std::string_view Text() const override { return f_.text; }
  bool TextIsEmpty() const override { return f_.text.empty(); }
  std::chrono::system_clock::time_point Timestamp() const override { return f_.timestamp; }
  std::string_view User() const override { return {}; }
  uint32_t Warnings() const override { return f_.warnings; }

  uint64_t AffectedRows() const override { return f_.rowsAffected; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return f_.noGoodIndexUsed; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Digest() const override { return f_.digest; }
  bool DigestIsTruncated() const override { return f_.digestTrunc; }
  uint64_t ExaminedRows() const override { return f_.rowsExamined; }
  bool IsBlacklisted() const override { return false; }
  std::chrono::nanoseconds LockTime() const override { return f_.lockTime; }
  bool NoIndexFlag() const override { return f_.noIndexUsed; }
  uint64_t SentRows() const override { return f_.rowsSent; }
  bool SlowQueryFlag() const override { return f_.duration > std::chrono::nanoseconds(999'999'999); }
  std::string_view TextEmptyReason() const override { return {}; }
  std::string_view Verb() const override { return f_.verb; }

 private:
  Fields f_;
};

// Reader is everything GetQueryMetrics uses; the referenced objects outlive it.
struct Reader {
  mysql::Querier& db;
  std::string_view prefix;  // the marker comment put before every statement
  const digest::Settings& normaliser;
  task::Chan<telemetry::Sample>& samples;
  task::Chan<dbagent::EventPtr>& metricsEvents;           // SampleMetrics': sends block
  task::Chan<dbagent::EventPtr>* statsEvents = nullptr;   // SampleStats': offered; none without sampling
  task::Chan<task::TimePoint>& ticks;
  queries::DigestQueue* digests = nullptr;
  checkin::State& checkin;
  uint64_t hostId = 0;
  task::Clock& clock = task::RealClock();
};

// GetQueryMetrics reads on every tick until `ticks` closes. It leaves the check-in to its
// caller's exit.
void GetQueryMetrics(const Reader& reader);

// HistoryLongStart is what the long-history method's starter needs; the referenced objects live
// for the process.
struct HistoryLongStart {
  perfschema::HistorySource source;
  std::string_view programName;
  metricagent::Checkpoint& alive;          // set by every second's sample
  api::EventCreator* apiEvents = nullptr;  // the engine's high tag rate events
  queries::DigestQueue* digests = nullptr;
  features::Feature* querySamplesFeature = nullptr;
  features::Feature* queryMetricsFeature = nullptr;
};

// StartMonitoringPerfSchemaHistoryLong checks that the long history is usable (else warns, sends
// a "Query Metrics Unavailable" event and starts nothing) and starts the plain tasks
// "SampleStats" (when sampling is allowed), "SampleMetrics" and "getQueryMetricsHL", each on the
// ticker subscriber of its name.
std::vector<task::Task> StartMonitoringPerfSchemaHistoryLong(HistoryLongStart s);

}  // namespace mysqlagent::perfschemahistorylong
