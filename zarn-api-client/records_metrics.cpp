/*
 * Maps the metric records to and from JSON by field tables, nested from host to series to points.
 */
#include "zarn-api-client/records_metrics.h"

#include "zarn-api-client/records_codec.h"

namespace api {

namespace {

using codec::F;

// These keys are upper case on the wire, and lookup is case-sensitive: a lower-case "x" would be
// ignored as unknown.
constexpr auto kMetricPointFields = std::tuple{F("X", &MetricPoint::X), F("Y", &MetricPoint::Y)};

constexpr auto kMetricSeriesFields = std::tuple{
    F("name", &MetricSeries::Name),
    F("startts", &MetricSeries::StartTs),
    F("points", &MetricSeries::Points),
};

constexpr auto kHostMetricsFields = std::tuple{F("host", &HostMetrics::Host), F("metrics", &HostMetrics::Metrics)};

}  // namespace

API_RECORD_JSON(MetricPoint, kMetricPointFields)
API_RECORD_JSON(MetricSeries, kMetricSeriesFields)
API_RECORD_JSON(HostMetrics, kHostMetricsFields)

}  // namespace api
