// Top-N selection for size metrics: of many named vectors (say data, index, free space and rows
// of each table), keep the largest few by each component and fold the rest into "other", so a
// server with a hundred thousand tables still publishes a bounded number of metrics.
//
//   TopVectors top = GetArrayTopFloat(std::move(sizes), 50);
//   for (const auto& [name, v] : top) Publish("host.tables." + name, v);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace metricagent {

// TopVectors maps a name to its components; every vector has the same length.
using TopVectors = std::map<std::string, std::vector<double>>;

// kOtherName is the entry that holds the sum of everything not selected.
inline constexpr std::string_view kOtherName = "other";

// GetArrayTopFloat scrubs every name as a metric-name component and adds up the positive
// components of names that then collide. For each component it selects the n names with the
// largest positive value (ties: the name that sorts first; "other" itself is never selected); the union of these keeps
// its full vectors. Everything else is added component by component into "other", which is present only when one of its
// components is positive. n <= 0 selects nothing.
TopVectors GetArrayTopFloat(const TopVectors& in, int n);

}  // namespace metricagent
