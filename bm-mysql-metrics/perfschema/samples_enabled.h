// The capability check of the statement-sample readers: which performance-schema statement
// history the server lets the agent read, switching the needed consumers on when asked to.
//
//   std::string table = perfschema::PerfSchemaSamplesEnabled({.db = db, .prefix = prefix, ...});
//   if (table.empty()) return;   // the reason is logged, reported and in the feature
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/mysql/querier.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/dbagent/query_event.h"
#include "zarn-agents/features/features.h"
#include "zarn-agents/options/options.h"
#include "zarn-api-client/event.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/polytick/polytick.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/telemetry/telemetry.h"

namespace mysqlagent::perfschema {

inline constexpr std::string_view kHistoryLongTable = "performance_schema.events_statements_history_long";
inline constexpr std::string_view kHistoryTable = "performance_schema.events_statements_history";

// SamplesCheck is what the check reads and where it reports; the referenced objects outlive the
// call.
struct SamplesCheck {
  mysql::Querier& db;
  std::string_view prefix;  // the marker comment put before every statement
  uint64_t hostId = 0;
  bool force = false;           // force-offhost-samples: switch the consumers on when off
  bool quiet = false;           // a failure is logged at INFO, without an event
  bool disableSampling = false;  // disable-sampling
  bool dynSampleText = false;    // dyn-sample-text
  bool altSamples = true;        // enable-ps-alt-samples: the short history may stand in
  task::Chan<api::Event>* events = nullptr;  // receives the failure's event; none: not sent
  features::Feature* feature = nullptr;      // "Query Samples"; none: not reported
};

// HistorySource is what the start-up gives each query source that reads the statement history
// (the sample task and the long-history method): the server, the options, the ticker and the
// queues they share. The referenced objects live for the process.
struct HistorySource {
  mysql::Querier& db;
  std::string prefix;            // the agent's marker comment, before every statement
  digest::Settings& normaliser;  // digests the statements; the long history adds denied tags
  const options::Values& options;
  bool forceSamples = false;  // force-offhost-samples
  bool altSamples = true;     // enable-ps-alt-samples
  std::shared_ptr<polytick::Ticker> oneSec{};
  task::Chan<telemetry::Sample>& samples;
  task::Chan<api::QuerySample>& querySamples;
  task::Chan<api::Event>& events;
  checkin::Registry& checkins;                    // where the tasks report
  task::Chan<dbagent::QueryTag>* tags = nullptr;  // query tags; none when off
};

// PerfSchemaSamplesEnabled returns kHistoryLongTable or kHistoryTable, or "" when neither is
// usable (or sampling is off and the check is not quiet). The outcome goes to the feature; a
// failure with a reason is warned and sent as a "Query Samples Unavailable" event unless quiet.
// When forcing switched a consumer on, the check runs once more without forcing.
std::string PerfSchemaSamplesEnabled(const SamplesCheck& check);

}  // namespace mysqlagent::perfschema
