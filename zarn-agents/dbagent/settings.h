// The engine's settings as the agent's options give them, for every query source that starts
// the engine's tasks.
//
//   dbagent::MetricsSettings m = dbagent::MetricsSettingsFrom(values, "bm-mysql-metrics");
#pragma once

#include <string_view>

#include "zarn-agents/dbagent/process_tags.h"
#include "zarn-agents/dbagent/sample_metrics.h"
#include "zarn-agents/dbagent/sample_stats.h"
#include "zarn-agents/options/options.h"

namespace dbagent {

MetricsSettings MetricsSettingsFrom(const options::Values& v, std::string_view programName);
// StatsSettingsFrom leaves `markTruncatedDigests` to the source.
StatsSettings StatsSettingsFrom(const options::Values& v);
TagSettings TagSettingsFrom(const options::Values& v, std::string_view programName);

}  // namespace dbagent
