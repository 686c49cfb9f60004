/*
 * Averages a rate over fixed time buckets: Inc fills the open bucket and closes it when the time
 * falls in another one.
 */
#include "zarn-agents/queryagent/ratedetector/ratedetector.h"

#include <fmt/format.h>

namespace ratedetector {

void Detector::Inc(uint32_t t, double v) {
  if (t / kBucketWidth != currentTime_ / kBucketWidth) {
    iterationsOverThreshold_ = previousAvgRate_ >= threshold_ ? iterationsOverThreshold_ + 1 : 0;
    // Read before the sum and seconds are cleared below, and before previousAvgRate_ is
    // overwritten, since the change needs both averages.
    const double average = RealRate();
    decay_ = average - previousAvgRate_;
    previousAvgRate_ = average;
    currentValue_ = 0;
    numSeconds_ = 0;
  }
  currentValue_ += v;
  // Several calls within one second count as one second.
  if (t > currentTime_) numSeconds_++;
  currentTime_ = t;
}

bool Detector::Primed(uint32_t now) const {
  const int64_t buckets = (int64_t{now} - startingTime_) / kBucketWidth;
  return buckets >= 2 && (buckets >= 4 || iterationsOverThreshold_ == 0);
}

std::string Detector::String() const {
  return fmt::format("rate {:.2f}/s (open bucket {:.2f}/s, threshold {:.2f}/s), {} buckets over, change {:.2f}",
                     previousAvgRate_, RealRate(), threshold_, iterationsOverThreshold_, decay_);
}

}  // namespace ratedetector
