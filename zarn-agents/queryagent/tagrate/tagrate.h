// Detector measures how many distinct name=value query tags a second appear that were not seen in
// the last T seconds, and tells when that rate stays high (see ratedetector::Detector).
//
//   ASSIGN_OR_RETURN(auto d, tagrate::NewDetector(maxSampleSlots, 60, maxAvgDigestRate, now));
//   d.AddTag("app", "checkout", second);
//   if (d.Primed(second) && d.HighRate()) ...;
//
// Thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zarn-agents/queryagent/ratedetector/ratedetector.h"
#include "zarn-core/base/result.h"
#include "zarn-core/stats/sketch/lastseen32p.h"

namespace tagrate {

class Detector {
 public:
  // AddTag counts the pair name=value at time t unless it was definitely seen less than T seconds
  // before.
  void AddTag(std::string_view name, std::string_view value, uint32_t t);

  bool HighRate() const { return rate_.HighRate(); }
  bool Primed(uint32_t now) const { return rate_.Primed(now); }
  double Rate() const { return rate_.Rate(); }
  double RealRate() const { return rate_.RealRate(); }

 private:
  friend base::Result<Detector> NewDetector(uint64_t, uint32_t, double, uint32_t);
  Detector(sketch::lastseen32p::Sketch seen, uint32_t timeThreshold, ratedetector::Detector rate)
      : seen_(std::move(seen)), timeThreshold_(timeThreshold), rate_(rate) {}

  sketch::lastseen32p::Sketch seen_;  // CRC-64 of name=value → the last time it was added
  uint32_t timeThreshold_;            // T, seconds
  ratedetector::Detector rate_;
  std::string key_;                   // reused for name=value
};

// NewDetector remembers at least max(size, 2 × rate × T) pairs and counts a rate of `rate` new
// pairs a second as high. Fails when a sketch that large cannot be made.
base::Result<Detector> NewDetector(uint64_t size, uint32_t timeThreshold, double rate, uint32_t now);

}  // namespace tagrate
