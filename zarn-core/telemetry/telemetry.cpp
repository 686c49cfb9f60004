/*
 * Stores a host's named values in a hash map, queries them, and normalises text for metric names.
 * Add fills the map; lookup, flattening and pattern matching read it and return copies, so results
 * outlive the sample. Add stores names exactly as given, so outside text has to go through a
 * scrubber before it gets there. Map order is unspecified, so callers must not rely on the order
 * of observations or matches.
 */
#include "zarn-core/telemetry/telemetry.h"

#include <nlohmann/json.hpp>

#include "zarn-core/base/strings.h"

namespace telemetry {

void to_json(nlohmann::json& j, const Observation& o) {
  j = nlohmann::json{{"host", o.Host}, {"name", o.Name}, {"value", o.Value}, {"ts", o.Timestamp}};
}

void Sample::Add(std::string_view name, char type, double value) {
  if (auto it = Points.find(name); it != Points.end()) {
    it->second.Value = value;
    it->second.Type = type;
    return;
  }
  // Key and Name are built from the same text; the update path above leaves both alone, which
  // keeps them equal.
  Points.emplace(std::string(name), Specimen{std::string(name), value, type});
}

bool Sample::Has(std::string_view name) const { return Points.find(name) != Points.end(); }

Specimen Sample::Get(std::string_view name) const {
  auto it = Points.find(name);
  return it == Points.end() ? Specimen{} : it->second;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, s] : Points) {
    out.push_back(Observation{Host, s.Name, s.Value, s.Type, Timestamp, 0});
  }
  return out;
}

bool Sample::Equal(const Sample& other) const {
  // Names are unique, so with equal sizes, finding each of ours in other proves that other has no
  // extras.
  if (Points.size() != other.Points.size()) return false;
  for (const auto& [name, s] : Points) {
    auto it = other.Points.find(name);
    if (it == other.Points.end() || !(it->second == s)) return false;
  }
  return true;
}

namespace {

// matchPattern walks pattern and name together (see Sample::GetMatches); on a match it stores
// the text the last '%' captured in *substring.
bool matchPattern(std::string_view pattern, std::string_view name, std::string_view* substring) {
  size_t p = 0, n = 0;
  while (p < pattern.size() && n < name.size()) {
    if (pattern[p] == '%') {
      size_t end = name.find('.', n);
      if (end == std::string_view::npos) end = name.size();
      *substring = name.substr(n, end - n);
      // Stops on the '.', which the pattern must then match itself: "a.%" rejects "a.b.c", and
      // "%b" rejects "ab" because '%' takes both letters.
      n = end;
    } else if (pattern[p] == name[n]) {
      ++n;
    } else {
      return false;
    }
    ++p;
  }
  return p == pattern.size() && n == name.size();
}

// scrub implements both name scrubbers; keepDot says whether '.' is a legal byte.
std::string scrub(std::string_view text, bool keepDot) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    c = base::ToLower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?' || (c == '.' && keepDot)) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace

std::vector<SpecimenMatch> Sample::GetMatches(std::string_view pattern) const {
  std::vector<SpecimenMatch> out;
  for (const auto& [name, s] : Points) {
    // Fresh for each name, since a failed match may already have written a capture.
    std::string_view substring;
    if (matchPattern(pattern, name, &substring)) out.push_back({s, std::string(substring)});
  }
  return out;
}

std::string ScrubMetricName(std::string_view text) { return scrub(text, true); }

std::string ScrubMetricNameComponent(std::string_view text) { return scrub(text, false); }

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inDigits = false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out.push_back(c);
    } else if (!inDigits) {
      out.push_back('?');
    }
    // Any non-digit ends the run, so "1.25" becomes "?.?".
    inDigits = digit;
  }
  return out;
}

}  // namespace telemetry
