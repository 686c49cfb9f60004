// Stream estimates chosen quantiles of a stream of numbers in little memory: the targeted
// quantile summary of Cormode, Korn, Muthukrishnan and Srivastava ("Effective computation of
// biased quantiles over data streams"). The answer for a target q has a rank within about
// ε × n of q × n, with ε = 0.01 by default.
//
//   quantile::Stream latencies = quantile::NewTargeted({0.99});
//   latencies.Insert(durationNs);
//   double p99 = latencies.Query(0.99);
//
// Values are collected in a buffer of kBufferSize and merged into the summary when it is full,
// so an insert allocates nothing; a merge may. Thread-compatible.
#pragma once

#include <cstddef>
#include <vector>

namespace quantile {

class Stream {
 public:
  static constexpr size_t kBufferSize = 500;

  // Insert adds one value.
  void Insert(double value) { insert(value, 1, 0); }

  // Query estimates quantile q (in [0, 1]) of the values inserted; 0 when there are none.
  double Query(double q);

  // Count is the number of values merged into the summary so far (not those still buffered).
  double Count() const { return n_; }

  // Reset forgets every value; the targets and ε stay.
  void Reset();

 private:
  friend Stream NewTargeted(std::vector<double> quantiles, double epsilon);

  // An entry of the summary: Width values are represented by Value, and the rank of Value lies
  // within the sum of the widths so far and that plus Delta.
  struct Sample {
    double Value;
    double Width;
    double Delta;
  };

  Stream(std::vector<double> targets, double epsilon);

  void insert(double value, double width, double delta);
  // f is the allowed rank error at rank r for the current count.
  double f(double r) const;
  void flush();
  void merge();
  void compress();

  // Constant after construction.
  std::vector<double> targets_;
  double epsilon_;

  std::vector<Sample> buffer_;  // at most kBufferSize, unsorted unless sorted_
  bool sorted_ = true;
  std::vector<Sample> summary_;  // in value order
  double n_ = 0;                 // the total width of the summary
};

// NewTargeted returns a stream for the target quantiles, each in (0, 1).
Stream NewTargeted(std::vector<double> quantiles, double epsilon = 0.01);

}  // namespace quantile
