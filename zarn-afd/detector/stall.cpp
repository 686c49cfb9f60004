/*
 * Turns each pair of throughput and concurrency into a verdict: both optimizers select a model,
 * the pair is held against the two bands, and a fault is scored by how far both values lie from
 * their levels. Only then do the grids learn the pair. The two grids are built from the same
 * config but keep separate state, one for each series.
 */
#include "zarn-afd/detector/stall.h"

#include <cmath>

#include <fmt/format.h>

namespace zarn_afd::detector {
namespace {

std::vector<std::unique_ptr<model::Model>> grid(const StallConfig& c) {
  std::vector<std::unique_ptr<model::Model>> models;
  // The increments must be above 1, or these loops do not end.
  for (double alpha = c.LevelFactorMin; alpha < c.LevelFactorMax; alpha *= c.LevelFactorInc) {
    // Models of one alpha differ in band and coverage but not in square error. With multipliers
    // going up, Select, which keeps the earlier model on a tie, takes the narrowest band that
    // covers enough.
    for (double mult = c.MultFactorMin; mult < c.MultFactorMax; mult *= c.MultFactorInc) {
      models.push_back(std::make_unique<model::EwmaModel>(
          model::EwmaParams{.alpha = alpha, .beta = c.TrendFactor, .errorDecay = c.ErrorDecay, .multiplier = mult}));
    }
  }
  return models;
}

}  // namespace

StallConfig DiskStallConfig() {
  // Even at the largest alpha, about 0.00095, coverage passes 0.85 only after some 1990 hits in a
  // row.
  return {.LevelFactorMin = 0.0002,
          .LevelFactorMax = 0.001,
          .MultFactorMin = 3.0,
          .MultFactorMax = 8.0,
          .TrendFactor = 0.00089,
          .MinCoverage = 0.85};
}

StallConfig StallConfigFor(std::string_view name) { return name == "disk" ? DiskStallConfig() : StallConfig{}; }

StallDetector::StallDetector(const StallConfig& config)
    : config_(config),
      throughput_(config.MinCoverage, grid(config)),
      concurrency_(config.MinCoverage, grid(config)) {}

std::optional<Fault> StallDetector::Update(double throughput, double concurrency) {
  // Learning first would let an outlier pull the level and widen the very band it is judged by.
  std::optional<Fault> fault = decide(throughput, concurrency);
  throughput_.Update(throughput);
  concurrency_.Update(concurrency);
  return fault;
}

std::optional<Fault> StallDetector::decide(double t, double c) const {
  base::Result<const model::Model*> tm = throughput_.Select();
  base::Result<const model::Model*> cm = concurrency_.Select();
  if (!tm || !cm) return std::nullopt;
  const model::Interval tBand = (*tm)->PredictionInterval();
  const model::Interval cBand = (*cm)->PredictionInterval();
  if (!tBand.Below(t) || !cBand.Above(c)) return std::nullopt;
  // The level must reach 4 * 2.1 = 8.4 threads by default and 4 * 3 = 12 for disk.
  if ((*cm)->Mean() < 4 * config_.MultFactorMin) return std::nullopt;
  // For example, a throughput of 10 against a level of 1000 and a square error of 200 adds 990 /
  // 14.1, about 70.
  double severity = std::abs(t - (*tm)->Mean()) / std::sqrt((*tm)->SquareError()) +
                    std::abs(c - (*cm)->Mean()) / std::sqrt((*cm)->SquareError());
  // A model that has never seen an error divides by zero; the Score must stay a JSON number.
  if (!(severity < kMaxStallSeverity)) severity = kMaxStallSeverity;
  if (severity < config_.MinSeverityThreshold) return std::nullopt;
  return Fault{.Detector = "stall",
               .Severity = severity,
               .Diagnostics = "{t: " + model::FormatFixed(t, 6) + " " + tBand.String() +
                              ", c: " + model::FormatFixed(c, 6) + " " + cBand.String() + "} ms{t: [" +
                              (*tm)->String() + "], c: [" + (*cm)->String() + "]"};
}

base::Result<std::vector<model::Interval>> StallDetector::PredictionIntervals() const {
  base::Result<const model::Model*> cm = concurrency_.Select();
  if (!cm) return base::Err(cm.error());
  base::Result<const model::Model*> tm = throughput_.Select();
  if (!tm) return base::Err(tm.error());
  return std::vector<model::Interval>{(*cm)->PredictionInterval(), (*tm)->PredictionInterval()};
}

base::Result<std::vector<double>> StallDetector::Means() const {
  base::Result<const model::Model*> cm = concurrency_.Select();
  if (!cm) return base::Err(cm.error());
  base::Result<const model::Model*> tm = throughput_.Select();
  if (!tm) return base::Err(tm.error());
  return std::vector<double>{(*cm)->Mean(), (*tm)->Mean()};
}

}  // namespace zarn_afd::detector
