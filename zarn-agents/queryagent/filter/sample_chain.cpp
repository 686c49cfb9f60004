/*
 * Assembles the sampling filters in a fixed order, where later filters act on bits set by earlier
 * ones. Long-running comes before probability, which treats unimportant results differently.
 */
#include "zarn-agents/queryagent/filter/sample_chain.h"

#include "zarn-agents/queryagent/filter/drop_brindlemoss_queries/drop_brindlemoss_queries.h"
#include "zarn-agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "zarn-agents/queryagent/filter/eligible/eligible.h"
#include "zarn-agents/queryagent/filter/limit/limit.h"
#include "zarn-agents/queryagent/filter/long_running/long_running.h"
#include "zarn-agents/queryagent/filter/probability/probability.h"
#include "zarn-agents/queryagent/filter/query_error/query_error.h"

namespace filter {

base::Result<FilterChain> NewSampleChain(const SampleChainOptions& options) {
  FilterChain chain;
  chain.Add(std::make_unique<eligible::EligibleFilter>());
  if (options.minFamilyTime > 0) chain.Add(std::make_unique<long_running::LongRunningFilter>(options.minFamilyTime));
  if (options.sampleInterval >= 1 && options.maxSampleSlots > 0) {
    ASSIGN_OR_RETURN(auto seen, sketch::lastseen32::NewSketch(options.maxSampleSlots));
    chain.Add(std::make_unique<probability::ProbabilityFilter>(options.sampleInterval, std::move(seen)));
  }
  chain.Add(std::make_unique<query_error::ErrorFilter>());
  // The limit must follow the filters that set IMPORTANT, as it ignores other results.
  ASSIGN_OR_RETURN(auto limit, limit::New(options.rateLimit));
  chain.Add(std::move(limit));
  // Must follow the limit: a refused 0x06 becomes 0x14, and only here does the missing SAMPLE turn
  // it into a dropped 0x15.
  chain.Add(std::make_unique<drop_unsampled::DropUnsampledFilter>());
  chain.Add(std::make_unique<drop_brindlemoss_queries::DropBrindlemossQueriesFilter>());
  return chain;
}

}  // namespace filter
