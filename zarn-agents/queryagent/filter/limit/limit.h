// LimitFilter caps the important samples: at most `max` ordinary and `max` audited ones per
// minute, and each family at most once a minute (audited samples are exempt from the latter). A
// refused sample keeps its other bits, loses SAMPLE and gains RATELIMITED.
//
//   ASSIGN_OR_RETURN(auto limit, filter::limit::New(sampleRateLimit));
//   chain.Add(std::move(limit));   // a DummyFilter when the limit is off
#pragma once

#include <cstdint>
#include <memory>

#include "zarn-agents/queryagent/filter/filter.h"
#include "zarn-core/base/result.h"
#include "zarn-core/stats/sketch/lastseen32.h"

namespace filter::limit {

class LimitFilter final : public Filter {
 public:
  LimitFilter(uint32_t max, sketch::lastseen32::Sketch sampled) : max_(max), sampled_(std::move(sampled)) {}

  // Check only looks at results with both SAMPLE and IMPORTANT; it logs each refusal at debug
  // level.
  Result Check(uint32_t now, const Event& event, Result in) override;

 private:
  // Constant after construction.
  const uint32_t max_;

  sketch::lastseen32::Sketch sampled_;  // query ID → the minute it was last let through
  uint32_t last_ = 0;                   // the minute the allowances count for
  uint32_t remaining_ = 0;
  uint32_t auditedRemaining_ = 0;
};

// New returns a LimitFilter of `max` samples a minute, or a DummyFilter when max <= 0. Fails
// when the sketch for `max` families cannot be made.
base::Result<std::unique_ptr<Filter>> New(int64_t max);

}  // namespace filter::limit
