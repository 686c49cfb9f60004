/*
 * Builds the feature table afresh on each call from the parsed options and the query-metrics
 * method, with no state of its own. Small helpers settle the rules that more than one row shares
 * or that need a precedence.
 */
#include "bm-mysql-metrics/features.h"

namespace mysqlagent {
namespace {

using features::ServiceState;

// cloudState is the rule shared by the cloud-metric features: off when the option says
// "false", impossible on-host, otherwise starting.
ServiceState cloudState(const config::StringChoose& enable, bool onHost) {
  // Tested before the host check, so a feature switched off on-host reads as disabled, not
  // unsupported.
  if (enable.Is("false")) return ServiceState::kDisabled;
  return onHost ? ServiceState::kUnsupported : ServiceState::kInitializing;
}

ServiceState startingIf(bool on) { return on ? ServiceState::kInitializing : ServiceState::kDisabled; }

// The first match wins: with sampling and text both disabled and a comment pattern set, the answer
// is "disabled". The views returned refer to literals, so rows may outlive the options.
std::string_view sampleDefault(const options::Values& shared) {
  if (shared.disable_sampling) return "disabled";
  if (shared.disable_sampling_text) return "metadata";
  if (!shared.query_comment_pattern.empty()) return "comments";
  return "enabled";
}

}  // namespace

std::vector<FeatureRow> Features(const Options& mysql, const options::Values& shared, const options::Derived& derived,
                                 int method) {
  // Any method other than kOnHost, slow log included, counts as off-host.
  const bool onHost = method == util::kOnHost;
  return {
      {"DB Connection", "DB Connection", ServiceState::kInitializing, {}},
      {"Query Samples",
       "Query samples",
       startingIf(!shared.disable_sampling || shared.dyn_sample_text),
       {{"default", sampleDefault(shared)},
        {"dyn", shared.dyn_sample_text ? "allowed" : "forbidden"},
        {"sdv", derived.sample_text_to_gateway ? "on" : "off"}},
       shared.dyn_sample_text},
      {"Query Metrics", "Off-host query metrics", startingIf(!onHost), {}},
      {"Explain Query Samples", "Explain query samples", startingIf(mysql.enable_explains), {}},
      {"DB Processlist", "Processlist", startingIf(!mysql.processlist_query.Is("disable")), {}},
      {"Socket Details", "Socket details: query agent helper", startingIf(onHost), {}},
      {"CloudWatch Metrics", "CloudWatch metrics", cloudState(mysql.enable_cloudwatch, onHost), {}},
      {"GCP Metrics", "GCP metrics", cloudState(mysql.enable_gcp, onHost), {}},
  };
}

}  // namespace mysqlagent
