// Interval: a closed band [lower, upper] of doubles, with the text form "(lower, upper)".
#pragma once

#include <string>

namespace zarn_afd::model {

struct Interval {
  double lower = 0;
  double upper = 0;

  bool Contains(double x) const { return lower <= x && x <= upper; }
  bool Above(double x) const { return x > upper; }
  bool Below(double x) const { return x < lower; }

  // String is "(%f, %f)": six decimals, with "NaN", "+Inf" and "-Inf" for the special values.
  std::string String() const;
};

// FormatFixed writes v with `decimals` decimals, and NaN and the infinities as "NaN", "+Inf"
// and "-Inf", the forms the service's tools read in fault diagnostics.
std::string FormatFixed(double v, int decimals);

}  // namespace zarn_afd::model
