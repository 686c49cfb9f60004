/*
 * Forecasts a series as level plus trend, inside a band whose two sides follow their own errors.
 * The first value only sets the level, the second sets trend and errors, and later ones are scored
 * against the band before they change it.
 */
#include "zarn-afd/model/ewma.h"

#include <cmath>

namespace zarn_afd::model {

Interval EwmaModel::PredictionInterval() const {
  const double f = level_ + trend_;
  return {.lower = std::floor(f - std::ceil(std::sqrt(errorBelow_)) * p_.multiplier),
          .upper = std::ceil(f + std::ceil(std::sqrt(errorAbove_)) * p_.multiplier)};
}

void EwmaModel::Update(double x) {
  const double a = p_.alpha;
  if (std::isnan(level_)) {
    level_ = x;
    return;
  }
  if (std::isnan(trend_)) {
    // No band can be formed before a trend is known: the observation counts as a miss.
    coverage_ = (1 - a) * coverage_;
    errorBelow_ = errorAbove_ = (level_ - x) * (level_ - x);
    level_ = (1 - a) * level_ + a * x;
    // With a beta of 0 the product could be -0, or NaN for an infinite difference.
    trend_ = p_.beta == 0 ? 0 : (x - level_) * p_.beta;
    return;
  }
  const double f = level_ + trend_;
  const double hit = PredictionInterval().Contains(x) ? 1 : 0;
  coverage_ = (1 - a) * coverage_ + a * hit;
  const double d = p_.errorDecay;
  if (x > f) {
    errorAbove_ = (1 - d) * errorAbove_ + d * ((f - x) * (f - x));
  } else {
    errorBelow_ = (1 - d) * errorBelow_ + d * ((f - x) * (f - x));
  }
  const double level = (1 - a) * f + a * x;
  // level_ is still the previous level here, so the trend follows the change in level.
  trend_ = (1 - p_.beta) * trend_ + p_.beta * (level - level_);
  level_ = level;
}

std::string EwmaModel::String() const {
  return "(a=" + FormatFixed(p_.alpha, 4) + ", b=" + FormatFixed(p_.beta, 4) + ", m=" + FormatFixed(p_.multiplier, 4) +
         "){l=" + FormatFixed(level_, 4) + " t=" + FormatFixed(trend_, 4) + " e=(" + FormatFixed(errorBelow_, 4) +
         ", " + FormatFixed(errorAbove_, 4) + ") c=" + FormatFixed(coverage_, 4) + "}";
}

}  // namespace zarn_afd::model
