/*
 * Folds samples into running averages, each seeded from real samples so that the initial zero does
 * not pull the result down.
 */
#include "ewma/ewma.h"

namespace ewma {

void SimpleEWMA::Add(double value) {
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = value * kDecay + value_ * (1 - kDecay);
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmupSamples) {
    value_ += value;
    ++count_;
    return;
  }
  // Runs once, on the eleventh sample; raising the count to 11 also makes Value start reporting.
  if (count_ == kWarmupSamples) {
    value_ /= kWarmupSamples;
    ++count_;
  }
  value_ = value_ * (1 - decay_) + value * decay_;
}

std::unique_ptr<MovingAverage> New(double age) {
  if (age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (age + 1));
}

}  // namespace ewma
