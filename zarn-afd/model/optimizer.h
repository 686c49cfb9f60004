// Optimizer: a grid of forecasting models of one series, all updated with every observation,
// from which the best-proven model is selected.
//
//   zarn_afd::model::Optimizer o(0.8, std::move(models));
//   o.Update(x);
//   if (base::Result<const zarn_afd::model::Model*> best = o.Select()) Use(**best);
//
// Thread-compatible: an optimizer belongs to one task.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zarn-afd/model/ewma.h"
#include "zarn-core/base/result.h"

namespace zarn_afd::model {

class Optimizer {
 public:
  // Observations a grid needs before any model is selected.
  static constexpr uint64_t kWarmUp = 31;

  Optimizer(double coverageThreshold, std::vector<std::unique_ptr<Model>> models)
      : coverageThreshold_(coverageThreshold), models_(std::move(models)) {}

  // Update gives x to every model and counts the observation.
  void Update(double x);

  // Select is the model with the smallest square error among those whose coverage is above the
  // threshold, the earlier in grid order on a tie. Errors: "optimizer: warming up" before
  // kWarmUp observations, "optimizer: all models unsuitable" when no model qualifies.
  base::Result<const Model*> Select() const;

  const std::vector<std::unique_ptr<Model>>& Models() const { return models_; }

 private:
  double coverageThreshold_;
  std::vector<std::unique_ptr<Model>> models_;  // the grid, fixed at construction
  uint64_t observed_ = 0;
};

}  // namespace zarn_afd::model
