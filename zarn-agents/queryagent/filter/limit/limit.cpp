/*
 * Refuses important samples through two separate checks, an allowance per minute and a
 * last-sampled minute per family, both reset by comparing minute numbers and not by a timer.
 */
#include "zarn-agents/queryagent/filter/limit/limit.h"

#include "zarn-log/log.h"

namespace filter::limit {
namespace {

Result refuse(const Event& event, Result in) {
  logging::Debugf("rate limiting sample for {:016x}/{}", event.QueryID(), event.Action());
  return in.Without(Result::kSample).With(Result::kRateLimited);
}

}  // namespace

Result LimitFilter::Check(uint32_t now, const Event& event, Result in) {
  if (!in.Sample() || !in.Important()) return in;
  const uint32_t minute = now / 60;
  // A reference, so the refill below reaches it and the decrement lands in the right counter.
  uint32_t& allowance = in.Audit() ? auditedRemaining_ : remaining_;
  if (minute != last_) {
    last_ = minute;
    remaining_ = auditedRemaining_ = max_;
  } else if (allowance == 0) {
    return refuse(event, in);
  }
  if (!in.Audit()) {
    // Refused before the decrement, so a repeated family does not use up the allowance.
    if (sampled_.Lookup(event.QueryID()) == minute) return refuse(event, in);
    sampled_.Update(event.QueryID(), minute);
  }
  allowance--;
  return in;
}

base::Result<std::unique_ptr<Filter>> New(int64_t max) {
  // Past this line max is at least 1, so a fresh minute can always pay for its first sample.
  if (max <= 0) return std::make_unique<DummyFilter>();
  ASSIGN_OR_RETURN(auto sampled, sketch::lastseen32::NewSketch(max));
  return std::make_unique<LimitFilter>(static_cast<uint32_t>(max), std::move(sampled));
}

}  // namespace filter::limit
