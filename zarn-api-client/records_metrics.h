// Records of metric time series posted per host. Wire conventions: records_codec.h; lists in
// std::optional are written as null when absent. from_json throws DecodeError; code outside this
// library uses Decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace api {

struct MetricPoint {
  uint32_t X = 0;  // "X": time
  double Y = 0;    // "Y": value

  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;
};

struct MetricSeries {
  std::string Name{};                                // "name"
  uint32_t StartTs = 0;                              // "startts"
  std::optional<std::vector<MetricPoint>> Points{};  // "points"

  friend bool operator==(const MetricSeries&, const MetricSeries&) = default;
};

struct HostMetrics {
  uint64_t Host = 0;                                   // "host"
  std::optional<std::vector<MetricSeries>> Metrics{};  // "metrics"

  friend bool operator==(const HostMetrics&, const HostMetrics&) = default;
};

void to_json(nlohmann::json& j, const MetricPoint& v);
void from_json(const nlohmann::json& j, MetricPoint& v);
void to_json(nlohmann::json& j, const MetricSeries& v);
void from_json(const nlohmann::json& j, MetricSeries& v);
void to_json(nlohmann::json& j, const HostMetrics& v);
void from_json(const nlohmann::json& j, HostMetrics& v);

}  // namespace api
