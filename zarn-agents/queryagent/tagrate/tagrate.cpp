#include "zarn-agents/queryagent/tagrate/tagrate.h"

#include <algorithm>

#include "zarn-core/base/crc64.h"

namespace tagrate {

void Detector::AddTag(std::string_view name, std::string_view value, uint32_t t) {
  key_.assign(name);
  key_ += '=';
  key_ += value;
  const auto seen = seen_.LookupAndUpdate(base::Crc64(key_), t);
  // Signed: stored times never go back, so a pair's time may be later than t.
  if (seen.status != sketch::kDefinitelySeen || int64_t{t} - seen.time >= timeThreshold_) rate_.Inc(t, 1);
}

base::Result<Detector> NewDetector(uint64_t size, uint32_t timeThreshold, double rate, uint32_t now) {
  // Bounded before the conversion: a negative, huge or NaN product would not convert.
  const double wanted = 2 * rate * timeThreshold;
  const uint64_t pairs = wanted > 0 ? static_cast<uint64_t>(std::min(wanted, double(sketch::kMaxPrime))) : 0;
  ASSIGN_OR_RETURN(auto seen, sketch::lastseen32p::NewSketch(std::max(size, pairs)));
  return Detector(std::move(seen), timeThreshold, ratedetector::Detector(rate, now));
}

}  // namespace tagrate
