// NewSampleChain builds the filter chain every query source samples through, from the sampling
// options; a source appends its own filters after it.
//
//   ASSIGN_OR_RETURN(filter::FilterChain chain, filter::NewSampleChain({.minFamilyTime = 1, ...}));
//   chain.Add(std::move(patternFilter));
#pragma once

#include <cstdint>

#include "zarn-agents/queryagent/filter/filter.h"
#include "zarn-core/base/result.h"

namespace filter {

struct SampleChainOptions {
  double minFamilyTime = 1;      // seconds; long-running filter, left out unless > 0
  double sampleInterval = 360;   // seconds; probability filter, left out when < 1
  int64_t maxSampleSlots = 7500;  // families the probability filter remembers; left out unless > 0
  int64_t rateLimit = 120;        // important samples a minute; no limit unless > 0
};

// NewSampleChain returns eligible → long-running → probability → query error → limit →
// drop-unsampled → drop-own-queries, without the filters the options leave out. Fails when a
// sketch of the asked size cannot be made.
base::Result<FilterChain> NewSampleChain(const SampleChainOptions& options);

}  // namespace filter
