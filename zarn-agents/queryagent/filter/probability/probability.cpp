#include "zarn-agents/queryagent/filter/probability/probability.h"

#include <random>

namespace filter::probability {

Uniform DefaultUniform() {
  return [rng = std::mt19937_64(std::random_device{}()), dist = std::uniform_real_distribution<double>(0, 1)]() mutable {
    return dist(rng);
  };
}

Result ProbabilityFilter::Check(uint32_t now, const Event& event, Result in) {
  const uint64_t id = event.QueryID();
  const uint32_t last = sketch_.Lookup(id);
  // Signed: a wall clock stepped back makes the family look seen in the future, not long ago.
  const double elapsed = double(now) - double(last);
  if (last == now || (in.Unimportant() && elapsed < interval_)) return in;

  Result out = in;
  if (elapsed / interval_ >= 1 - uniform_()) {
    if (rateLimitTime_ != now) {
      rateLimitTime_ = now;
      rateLimitRemaining_ = kPerSecond;
    }
    if (rateLimitRemaining_ > 0) {
      rateLimitRemaining_--;
      out = in.With(Result::kSample);
    }
  }
  sketch_.Update(id, now);
  return out;
}

}  // namespace filter::probability
