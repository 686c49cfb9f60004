// How the agent gathers query metrics; every package that behaves differently per method
// takes one of these values (the start-up decides it from the options).
#pragma once

#include <string>

namespace mysqlagent::util {

// How query metrics are gathered; the values are those of perf-schema-method's words.
enum QueryMetricsMethodType : int {
  kOnHost = 1,         // from the companion agent on the same host
  kSlowLog = 2,        // off-host, from the slow query log
  kDigestSummary = 3,  // off-host, performance_schema.events_statements_summary_by_digest
  kHistoryLong = 4,    // off-host, performance_schema.events_statements_history_long
};

// MethodText: "on-host", "slow-log", "P_S.digest_summary", "P_S.history_long", or
// "unknown(<n>)".
std::string MethodText(int method);

}  // namespace mysqlagent::util
