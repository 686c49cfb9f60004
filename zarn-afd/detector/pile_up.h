// PileUpDetector: a pile-up is concurrency (threads running) at 100 or more for a minute. From
// the 60th consecutive such second on, every such second is a fault of severity c / 10.
// Thread-compatible: a detector belongs to one task.
#pragma once

#include <optional>

#include "zarn-afd/fault.h"

namespace zarn_afd::detector {

class PileUpDetector final : public Detector {
 public:
  static constexpr double kThreshold = 100;
  static constexpr int kSeconds = 60;

  std::optional<Fault> Update(double throughput, double concurrency) override;

 private:
  int timeOverThreshold_ = 0;  // consecutive observations at or over kThreshold
};

}  // namespace zarn_afd::detector
