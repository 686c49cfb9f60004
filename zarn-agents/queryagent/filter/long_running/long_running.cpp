/*
 * Grades an execution by its duration alone, adding bits to the incoming result.
 */
#include "zarn-agents/queryagent/filter/long_running/long_running.h"

namespace filter::long_running {

Result LongRunningFilter::Check(uint32_t, const Event& event, Result in) {
  const auto d = event.Duration();
  // Strictly greater: a duration equal to the threshold is not marked.
  if (d > threshold_) return in.With(Result::kSample | Result::kImportant);
  if (d == std::chrono::nanoseconds(0) || d == std::chrono::microseconds(1)) return in.With(Result::kLowValueBit);
  return in;
}

}  // namespace filter::long_running
