/*
 * Merges the input under scrubbed names, ranks the merged names once per component, and splits
 * them into kept vectors and one folded sum. At most n names per component are kept, plus the
 * fold.
 */
#include "zarn-agents/metricagent/top.h"

#include <algorithm>
#include <set>

#include "zarn-core/telemetry/telemetry.h"

namespace metricagent {

TopVectors GetArrayTopFloat(const TopVectors& in, int n) {
  TopVectors merged;
  size_t width = 0;
  for (const auto& [name, v] : in) {
    width = std::max(width, v.size());
    std::vector<double>& sum = merged[telemetry::ScrubMetricNameComponent(name)];
    sum.resize(std::max(sum.size(), v.size()), 0);
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] > 0) sum[i] += v[i];
    }
  }
  // These views point at the keys of `merged`, so no entry may be erased from it while they are in
  // use.
  std::set<std::string_view> selected;
  std::vector<std::pair<double, std::string_view>> ranked;
  // Testing n here also keeps a negative n from becoming a huge size_t in the cast below.
  for (size_t i = 0; i < width && n > 0; ++i) {
    ranked.clear();
    for (const auto& [name, v] : merged) {
      // A table named like the fold joins the fold rather than be overwritten by it.
      if (i < v.size() && v[i] > 0 && name != kOtherName) ranked.emplace_back(v[i], name);
    }
    const size_t keep = std::min(ranked.size(), static_cast<size_t>(n));
    std::partial_sort(ranked.begin(), ranked.begin() + keep, ranked.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (size_t k = 0; k < keep; ++k) selected.insert(ranked[k].second);
  }
  TopVectors out;
  std::vector<double> other(width, 0);
  // Folding only reads the unselected vectors; the next loop moves the selected ones out, after
  // which `merged` is spent.
  for (auto& [name, v] : merged) {
    if (selected.contains(name)) continue;
    for (size_t i = 0; i < v.size(); ++i) other[i] += v[i];
  }
  for (auto& [name, v] : merged) {
    if (selected.contains(name)) out.emplace(name, std::move(v));
  }
  if (std::ranges::any_of(other, [](double x) { return x > 0; })) out.insert_or_assign(std::string(kOtherName), other);
  return out;
}

}  // namespace metricagent
