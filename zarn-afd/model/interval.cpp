/*
 * Writes doubles and bands as fixed-decimal text, taking NaN and the infinities first because fmt
 * would write them as nan and inf.
 */
#include "zarn-afd/model/interval.h"

#include <cmath>

#include <fmt/format.h>

namespace zarn_afd::model {

std::string FormatFixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", v, decimals);
}

std::string Interval::String() const { return fmt::format("({}, {})", FormatFixed(lower, 6), FormatFixed(upper, 6)); }

}  // namespace zarn_afd::model
