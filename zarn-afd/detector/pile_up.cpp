#include "zarn-afd/detector/pile_up.h"

#include "zarn-afd/model/interval.h"

namespace zarn_afd::detector {

std::optional<Fault> PileUpDetector::Update(double, double c) {
  if (!(c >= kThreshold)) {  // NaN too
    timeOverThreshold_ = 0;
    return std::nullopt;
  }
  if (++timeOverThreshold_ < kSeconds) return std::nullopt;
  timeOverThreshold_ = kSeconds;  // it only matters that the minute has passed
  return Fault{
      .Detector = "pile-up", .Severity = c / 10, .Diagnostics = "pile-up {c: " + model::FormatFixed(c, 6) + "}"};
}

}  // namespace zarn_afd::detector
