// LongRunningFilter marks executions longer than a threshold as important samples, and those
// timed at 0 or exactly 1 µs as unimportant.
#pragma once

#include "zarn-agents/queryagent/filter/filter.h"

namespace filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}

  Result Check(uint32_t now, const Event& event, Result in) override;

 private:
  const std::chrono::duration<double> threshold_;
};

}  // namespace filter::long_running
