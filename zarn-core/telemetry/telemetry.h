// Telemetry records: a Sample is one host's named values at one second; an Observation is one
// of those values in flattened form, as the aggregator client encodes it.
//
//   telemetry::Sample s{.Host = hostId, .Timestamp = t};
//   s.Add("mysql.status.questions", 'd', 1234);
//   for (const auto& o : s.GetObservations()) Encode(o);
//
// Metric names are lower-case dot-separated paths; text from outside (schema, table, user
// names) passes through ScrubMetricNameComponent before it becomes one part of a name.
//
// All types here are plain values: copy them freely; they are thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zarn-core/ts/ts.h"

namespace telemetry {

// Metric type letters, the only ones the aggregator encoder accepts.
inline constexpr char kGauge = 'g';       // a level read at the sample time
inline constexpr char kCumulative = 'd';  // an ever-increasing total; the receiver derives its rate
inline constexpr char kCount = 'c';       // occurrences attributed to this sample
inline constexpr char kDuration = 't';    // a duration in nanoseconds

// Specimen is one named value. Equality compares Value as a number, so NaN is never equal.
struct Specimen {
  std::string Name;
  double Value = 0;
  char Type = 0;

  friend bool operator==(const Specimen&, const Specimen&) = default;
};

struct DataPoint {
  double Value = 0;
  ts::Ts Timestamp = 0;

  friend bool operator==(const DataPoint&, const DataPoint&) = default;
};

// ObservationKey identifies one series: a metric name on one host.
struct ObservationKey {
  uint64_t Host = 0;
  std::string Name;

  friend bool operator==(const ObservationKey&, const ObservationKey&) = default;
};

// Observation is one value in flattened form. Type and Rate are not serialised to JSON.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  char Type = 0;
  ts::Ts Timestamp = 0;
  double Rate = 0;

  ObservationKey GetObservationKey() const { return {Host, Name}; }
  Specimen GetSpecimen() const { return {Name, Value, Type}; }
  DataPoint GetDataPoint() const { return {Value, Timestamp}; }

  friend bool operator==(const Observation&, const Observation&) = default;
};

// to_json writes {"host", "name", "value", "ts"}; found by nlohmann::json through ADL.
void to_json(nlohmann::json& j, const Observation& o);

// SpecimenMatch is a specimen whose name matched a pattern, with the text its last '%' captured.
struct SpecimenMatch {
  Specimen Match;
  std::string Substring;

  friend bool operator==(const SpecimenMatch&, const SpecimenMatch&) = default;
};

// Hash for string-keyed maps that also finds entries by std::string_view without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Points maps a metric name to its specimen; the key always equals the specimen's Name.
using Points = std::unordered_map<std::string, Specimen, StringHash, std::equal_to<>>;

// Sample is one host's values at one second, at most one per name. A value type: it is copied
// onto queues and whoever holds it afterwards owns the map.
struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp = 0;
  telemetry::Points Points = {};

  // Add stores {name, value, type} under name, replacing any previous specimen of that name.
  void Add(std::string_view name, char type, double value);

  bool Has(std::string_view name) const;

  // Get returns the specimen stored under name, or an empty Specimen (empty name, 0, type 0).
  Specimen Get(std::string_view name) const;

  const telemetry::Points& GetAll() const { return Points; }
  size_t GetNumMetrics() const { return Points.size(); }

  // GetObservations returns one Observation per specimen, in map order, with Host and
  // Timestamp from the sample and Rate 0.
  std::vector<Observation> GetObservations() const;

  // Equal reports whether both samples hold the same specimens (same names, values and types;
  // a NaN value is never equal). Host and Timestamp are not compared.
  bool Equal(const Sample& other) const;

  // GetMatches returns every specimen whose name matches pattern, in map order. A pattern byte
  // other than '%' must equal the next name byte; '%' consumes the name up to the next '.' or
  // its end (possibly nothing) and captures it as the Substring (a later '%' replaces it). The
  // name matches when pattern and name run out together: "a.%" matches "a.b" ("b") but not "a.".
  std::vector<SpecimenMatch> GetMatches(std::string_view pattern) const;
};

// ScrubMetricName makes text a legal metric name: 'A'-'Z' are lower-cased; 'a'-'z', '0'-'9',
// '?' and '.' are kept; each run of other bytes becomes one '_', dropped at the start.
// "Hello World!!" -> "hello_world_", "__x" -> "x". One pass, one allocation.
std::string ScrubMetricName(std::string_view text);

// ScrubMetricNameComponent is ScrubMetricName with '.' illegal too, so the result is one part
// of a dot-separated name: "a.b" -> "a_b". May return "" (callers skip empty parts).
std::string ScrubMetricNameComponent(std::string_view text);

// DigestNumbers replaces each maximal run of ASCII digits with one '?':
// "table_2023_01" -> "table_?_?". One pass, one allocation.
std::string DigestNumbers(std::string_view text);

}  // namespace telemetry

template <>
struct std::hash<telemetry::ObservationKey> {
  size_t operator()(const telemetry::ObservationKey& k) const {
    return std::hash<std::string_view>{}(k.Name) ^ (std::hash<uint64_t>{}(k.Host) * 0x9e3779b97f4a7c15ULL);
  }
};
