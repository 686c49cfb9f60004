// Detector watches the average rate of a count, per second, over 90-second buckets, and tells
// when it has stayed at or above a threshold for several buckets running.
//
//   ratedetector::Detector d(maxRate, now);
//   d.Inc(now, 1);                       // one more new thing at `now`
//   if (d.Primed(now) && d.HighRate()) React();
//
// Times are Unix seconds. Thread-compatible.
#pragma once

#include <cstdint>
#include <string>

namespace ratedetector {

class Detector {
 public:
  static constexpr uint32_t kBucketWidth = 90;  // seconds

  // A detector started at `now` whose rate counts as high from `threshold` per second.
  Detector(double threshold, uint32_t now) : threshold_(threshold), startingTime_(now) {}

  // Inc adds v at time t. When t is in a later bucket than the previous Inc, the bucket before is
  // closed first: its average (the sum over the seconds that had an Inc) becomes the rate, and
  // the count of buckets over the threshold grows or restarts.
  void Inc(uint32_t t, double v);

  // Primed tells whether the detector has watched long enough to be believed at `now`: at least
  // 2 whole buckets since it started without a high rate, or at least 4 in any case.
  bool Primed(uint32_t now) const;

  // HighRate: the rate was over the threshold for at least 3 closed buckets in a row and is not
  // falling by more than 0.5 a second from one bucket to the next.
  bool HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }

  // Rate is the average of the last closed bucket; RealRate that of the open one so far.
  double Rate() const { return previousAvgRate_; }
  double RealRate() const { return numSeconds_ == 0 ? 0 : currentValue_ / numSeconds_; }

  // String describes the state for the log: rate, open rate, buckets over and change.
  std::string String() const;

 private:
  // Constant after construction.
  const double threshold_;
  const uint32_t startingTime_;

  uint32_t currentTime_ = 0;  // the time of the last Inc
  double currentValue_ = 0;   // the sum of the open bucket
  uint32_t numSeconds_ = 0;   // the seconds of the open bucket that had an Inc
  double previousAvgRate_ = 0;
  double decay_ = 0;  // the last closed average minus the one before
  int64_t iterationsOverThreshold_ = 0;
};

}  // namespace ratedetector
