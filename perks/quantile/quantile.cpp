/*
 * Keeps a weighted summary of a number stream in value order and answers quantile queries from it.
 * Inserts fill a buffer; when it is full, or on a query once a summary exists, the buffer is
 * merged in and neighbouring entries are joined as far as f allows. The error bound and the query
 * both rest on n_ being the sum of the summary's widths.
 */
#include "perks/quantile/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quantile {

Stream::Stream(std::vector<double> targets, double epsilon) : targets_(std::move(targets)), epsilon_(epsilon) {
  buffer_.reserve(kBufferSize);
}

Stream NewTargeted(std::vector<double> quantiles, double epsilon) { return Stream(std::move(quantiles), epsilon); }

void Stream::insert(double value, double width, double delta) {
  buffer_.push_back({value, width, delta});
  sorted_ = false;
  if (buffer_.size() == kBufferSize) flush();
}

// The strictest target decides. With the single target 0.5, ε = 0.01 and n_ = 1000, rank 500
// allows 0.02 × 500 / 0.5 = 20. A target of 0 or 1 would make a divisor zero.
double Stream::f(double r) const {
  double least = std::numeric_limits<double>::max();
  for (double q : targets_) {
    const double allowed = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    least = std::min(least, allowed);
  }
  return least;
}

void Stream::flush() {
  merge();
  buffer_.clear();
  compress();
}

void Stream::merge() {
  std::sort(buffer_.begin(), buffer_.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
  double r = 0;  // the total width of the summary entries before position i
  size_t i = 0;
  for (const Sample& s : buffer_) {
    while (i < summary_.size() && summary_[i].Value <= s.Value) r += summary_[i++].Width;
    // f(r) still uses the count without this value. A new largest value gets Delta 0, as its rank
    // is exactly the new count.
    if (i < summary_.size()) {
      summary_.insert(summary_.begin() + i, {s.Value, s.Width, std::floor(f(r)) - 1});
    } else {
      summary_.push_back({s.Value, s.Width, 0});
    }
    i++;
    n_ += s.Width;
    r += s.Width;
  }
}

void Stream::compress() {
  if (summary_.size() < 2) return;
  size_t xi = summary_.size() - 1;  // the successor entries are merged into
  double r = n_ - summary_[xi].Width;
  for (size_t i = summary_.size() - 1; i-- > 0;) {
    const Sample c = summary_[i];
    r -= c.Width;  // the total width before c
    Sample& x = summary_[xi];
    if (c.Width + x.Width + x.Delta <= f(r)) {
      x.Width += c.Width;
      summary_.erase(summary_.begin() + i);
      // The erase shifted the successor down one place, so x must not be used after it.
      xi--;
    } else {
      xi = i;
    }
  }
}

double Stream::Query(double q) {
  if (summary_.empty()) {
    if (buffer_.empty()) return 0;
    if (!sorted_) {
      std::sort(buffer_.begin(), buffer_.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
      sorted_ = true;
    }
    const auto i = static_cast<size_t>(std::floor(double(buffer_.size()) * q));
    return buffer_[i == 0 ? 0 : std::min(i, buffer_.size()) - 1].Value;
  }
  flush();
  double t = std::ceil(q * n_);
  // Half the allowed error is added: for f's example, q = 0.5 gives t = 500 + 10 = 510.
  t += std::ceil(f(t) / 2);
  // r: the total width of the entries up to and including p, the minimum rank of p's value.
  double r = 0;
  const Sample* p = &summary_[0];
  for (size_t i = 1; i < summary_.size(); i++) {
    const Sample& c = summary_[i];
    r += p->Width;
    if (r + c.Width + c.Delta > t) return p->Value;
    p = &c;
  }
  return p->Value;
}

void Stream::Reset() {
  buffer_.clear();
  sorted_ = true;
  summary_.clear();
  n_ = 0;
}

}  // namespace quantile
