// StallDetector: a stall is throughput falling below its normal band while concurrency rises
// above its own. Each series is forecast by a grid of EWMA models (see model::Optimizer); the detector
// is silent until both grids are warmed up and have a model with proven coverage.
//
//   zarn_afd::detector::StallDetector stall(zarn_afd::detector::StallConfigFor("disk"));
//   if (auto fault = stall.Update(questionsPerSecond, threadsRunning)) ...;
//
// Thread-compatible: a detector belongs to one task.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "zarn-afd/fault.h"
#include "zarn-afd/model/optimizer.h"

namespace zarn_afd::detector {

struct StallConfig {
  double ErrorDecay = 0.03686635944700463;
  double LevelFactorMin = 0.01;
  double LevelFactorMax = 0.03;
  double LevelFactorInc = 1.25;
  double MultFactorMin = 2.1;
  double MultFactorMax = 6.0;
  double MultFactorInc = 1.25;
  double TrendFactor = 0.0;
  double MinCoverage = 0.8;
  double MinSeverityThreshold = 6.0;
};

// The variant for servers whose load follows the disk: slower levels, wider bands, a trend.
StallConfig DiskStallConfig();

// StallConfigFor is the "disk" variant for "disk" and the default for any other name.
StallConfig StallConfigFor(std::string_view name);

// The severity reported for a series that has never varied, where the quotient is infinite.
inline constexpr double kMaxStallSeverity = 1e6;

class StallDetector final : public Detector {
 public:
  explicit StallDetector(const StallConfig& config);

  // Update decides on the models as they were before this observation, then updates them.
  std::optional<Fault> Update(double throughput, double concurrency) override;

  // PredictionIntervals and Means are the selected models' bands and levels, concurrency first,
  // then throughput; the error of the first optimizer that cannot select.
  base::Result<std::vector<model::Interval>> PredictionIntervals() const;
  base::Result<std::vector<double>> Means() const;

  const model::Optimizer& Throughput() const { return throughput_; }
  const model::Optimizer& Concurrency() const { return concurrency_; }

 private:
  std::optional<Fault> decide(double t, double c) const;

  const StallConfig config_;
  model::Optimizer throughput_;
  model::Optimizer concurrency_;
};

}  // namespace zarn_afd::detector
