/*
 * Maps the agent's parsed options onto the settings of the engine's tasks. The functions share
 * nothing but the option values they read, so they can be called in any order.
 */
#include "zarn-agents/dbagent/settings.h"

#include <algorithm>
#include <string>

#include "zarn-core/telemetry/telemetry.h"

namespace dbagent {

MetricsSettings MetricsSettingsFrom(const options::Values& v, std::string_view programName) {
  // The cast works modulo 2^32, so a max_query_slots of -1 becomes 4294967295 and not 0.
  return {.hostId = v.host_id,
          .agentMetricName = telemetry::ScrubMetricNameComponent(programName),
          .dbMetrics = !v.disable_db_metrics,
          .userMetrics = !v.disable_user_metrics,
          .callerMetrics = !v.disable_caller_metrics,
          .digestMetrics = v.digest_metrics,
          .dryRun = v.dry_run,
          .maxAvgDigestRate = v.max_avg_digest_rate,
          .maxSampleSlots = v.max_sample_slots,
          // The digest queue reads the option as an unsigned 32-bit number; so do the records.
          .maxRecords = static_cast<uint32_t>(v.max_query_slots)};
}

StatsSettings StatsSettingsFrom(const options::Values& v) {
  // Negative lengths count as 0; cast without the clamp, -1 would become the largest size_t.
  return {.hostId = v.host_id,
          .dryRun = v.dry_run,
          .maxSampleLength = static_cast<size_t>(std::max(v.max_sample_length, 0)),
          .maxImportantSampleLength = static_cast<size_t>(std::max(v.max_important_sample_length, 0)),
          .markTruncatedDigests = false,
          .queryLog = v.query_log,
          .chain = {.minFamilyTime = v.sample_min_family_time,
                    .sampleInterval = v.sample_interval,
                    .maxSampleSlots = v.max_sample_slots,
                    .rateLimit = v.sample_rate_limit}};
}

TagSettings TagSettingsFrom(const options::Values& v, std::string_view programName) {
  // The name is copied as given, unscrubbed, so the settings do not depend on the caller's view
  // staying alive.
  return {.hostId = v.host_id,
          .dryRun = v.dry_run,
          .programName = std::string(programName),
          .maxTagSlots = v.max_tag_slots};
}

}  // namespace dbagent
