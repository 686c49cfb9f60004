// ProbabilityFilter samples each query family about once per interval: a family last seen c
// seconds ago is sampled with probability min(1, c / interval), so a family seen often gives
// about one sample per interval and one not seen for a whole interval is always sampled. A
// family is never sampled twice in one second, and the whole filter samples at most
// kPerSecond executions a second.
//
//   ASSIGN_OR_RETURN(auto seen, sketch::lastseen32::NewSketch(maxSampleSlots));
//   chain.Add(std::make_unique<filter::probability::ProbabilityFilter>(360, std::move(seen)));
#pragma once

#include <functional>

#include "zarn-agents/queryagent/filter/filter.h"
#include "zarn-core/stats/sketch/lastseen32.h"

namespace filter::probability {

// Uniform returns a number drawn uniformly from [0, 1).
using Uniform = std::function<double()>;

// DefaultUniform draws from a generator seeded from the system's entropy.
Uniform DefaultUniform();

class ProbabilityFilter final : public Filter {
 public:
  static constexpr uint32_t kPerSecond = 5;

  ProbabilityFilter(double intervalSeconds, sketch::lastseen32::Sketch sketch, Uniform uniform = DefaultUniform())
      : interval_(intervalSeconds), sketch_(std::move(sketch)), uniform_(std::move(uniform)) {}

  // Check sets SAMPLE as described above and records the family as seen at `now`, sampled or
  // not. A family already seen this second, or an UNIMPORTANT one seen within the interval,
  // passes unchanged and unrecorded.
  Result Check(uint32_t now, const Event& event, Result in) override;

 private:
  // Constant after construction.
  const double interval_;

  sketch::lastseen32::Sketch sketch_;  // query ID → the second it was last seen
  Uniform uniform_;
  uint32_t rateLimitTime_ = 0;       // the second rateLimitRemaining_ counts for
  uint32_t rateLimitRemaining_ = 0;  // samples left in that second
};

}  // namespace filter::probability
