// Exponentially weighted moving averages of a stream of numbers.
//
//   auto avg = ewma::New(5);        // a task's fault rate over about 5 seconds
//   avg->Add(1.0 / secondsSinceLastFault);
//   if (avg->Value() > limit) ...
//
// Two kinds share the MovingAverage interface: SimpleEWMA, fixed at an age of 30 samples and
// seeded by its first sample, and VariableEWMA, whose decay is chosen and which warms up on a
// plain mean of its first samples before it reports anything.
#pragma once

#include <memory>

namespace ewma {

// MovingAverage is a running average. Thread-compatible: owned by one task.
class MovingAverage {
 public:
  virtual ~MovingAverage() = default;

  // Add folds one sample into the average.
  virtual void Add(double value) = 0;

  // Value is the current average.
  virtual double Value() const = 0;
};

// SimpleEWMA averages over an age of 30 samples (decay 2/31). Its value starts at 0 and the
// first sample added while it is 0 becomes the value as it is.
class SimpleEWMA final : public MovingAverage {
 public:
  static constexpr double kDecay = 2.0 / 31.0;

  void Add(double value) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// VariableEWMA averages with a chosen decay d in (0, 1]: value = value * (1 - d) + x * d.
// The first kWarmupSamples samples are only summed; their mean seeds the average when the next
// sample arrives, and Value reads 0 until then.
class VariableEWMA final : public MovingAverage {
 public:
  static constexpr int kWarmupSamples = 10;

  explicit VariableEWMA(double decay) : decay_(decay) {}

  void Add(double value) override;
  double Value() const override { return count_ > kWarmupSamples ? value_ : 0; }

  // Set makes `value` the average, as if warmed up.
  void Set(double value) {
    value_ = value;
    count_ = kWarmupSamples + 1;
  }

 private:
  // Constant after construction.
  const double decay_;

  double value_ = 0;  // the sum of the samples while warming up, the average afterwards
  int count_ = 0;     // samples added, counted up to kWarmupSamples + 1
};

// New returns the average for an age in samples: the simple one for an age of exactly 30,
// otherwise a variable one with decay 2 / (age + 1). REQUIRES: age >= 0.
std::unique_ptr<MovingAverage> New(double age);

}  // namespace ewma
