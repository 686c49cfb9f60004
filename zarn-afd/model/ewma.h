// Forecasting models: Model, what the optimizer asks of one, and EwmaModel, a double
// exponentially smoothed forecast of a series (level and trend) with an asymmetric error band.
//
//   zarn_afd::model::EwmaModel m({.alpha = 0.01, .beta = 0, .errorDecay = 0.0369, .multiplier = 2.1});
//   for (double x : series) m.Update(x);
//   if (!m.PredictionInterval().Contains(next)) ...;
//
// The arithmetic is fixed to the operation: the service recomputes these forecasts and compares
// them. Level, trend and the two error variances start unknown (NaN).
// Thread-compatible: a model belongs to one task.
#pragma once

#include <limits>
#include <string>

#include "zarn-afd/model/interval.h"

namespace zarn_afd::model {

// Model is a forecast of one series, updated once per observation.
class Model {
 public:
  virtual ~Model() = default;

  virtual void Update(double x) = 0;
  // Mean is the current level.
  virtual double Mean() const = 0;
  // PredictionInterval is the band the next observation is expected in.
  virtual Interval PredictionInterval() const = 0;
  // SquareError is the sum of the error variances below and above the forecast.
  virtual double SquareError() const = 0;
  // Coverage is the smoothed share of observations that fell inside their band.
  virtual double Coverage() const = 0;
  // String is the model's parameters and state in one line.
  virtual std::string String() const = 0;
};

struct EwmaParams {
  double alpha = 0;       // level smoothing
  double beta = 0;        // trend smoothing; 0 keeps the trend at 0
  double errorDecay = 0;  // error-variance smoothing
  double multiplier = 0;  // the band's width in (rounded-up) standard deviations
};

class EwmaModel final : public Model {
 public:
  explicit EwmaModel(EwmaParams params) : p_(params) {}

  void Update(double x) override;
  double Mean() const override { return level_; }
  Interval PredictionInterval() const override;
  double SquareError() const override { return errorBelow_ + errorAbove_; }
  double Coverage() const override { return coverage_; }
  // String is "(a=%0.4f, b=%0.4f, m=%0.4f){l=%0.4f t=%0.4f e=(%0.4f, %0.4f) c=%0.4f}": alpha,
  // beta, multiplier, level, trend, error below, error above, coverage.
  std::string String() const override;

  double Trend() const { return trend_; }

 private:
  static constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

  // Constant after construction.
  const EwmaParams p_;

  double level_ = kUnknown;
  double trend_ = kUnknown;
  double errorBelow_ = kUnknown;
  double errorAbove_ = kUnknown;
  double coverage_ = 0;
};

}  // namespace zarn_afd::model
