/*
 * Renames agent metrics to fit Prometheus, keeps one value per metric and host, and prints them as
 * exposition text. Observe takes a name and a scale from PrometheusName but stores the value
 * unscaled; the scale is applied when Exposition prints. The first agent name and type to claim a
 * Prometheus name holds it until forget has dropped its last series. Both public methods of the
 * store lock mu_ before they touch the families, and series_ must follow every series added or
 * erased, because the limit is checked against it.
 */
#include "tools/bm-sink/prometheus.h"

#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "zarn-core/base/strings.h"

namespace sink {
namespace {

constexpr std::string_view kRefused = "bm_sink_series_refused_total";

// The words Prometheus' linter reads as units: abbreviations it discourages, the units it
// knows, and the prefixes that make a unit other than its base.
constexpr std::array kAbbreviations = {"s", "ms", "us", "ns", "sec", "b", "kb", "mb", "gb", "tb", "pb", "m", "h", "d"};
struct Unit {
  std::string_view word;
  // False marks the word itself for an 'x'. True spares it, but not its prefixed forms: "bytes"
  // stays, "kilobytes" is marked.
  bool base;
};
constexpr std::array<Unit, 24> kUnits = {{
    {"amperes", true},   {"bytes", true},       {"celsius", true},  {"grams", true},    {"joules", true},
    {"kelvin", true},    {"meters", true},      {"metres", true},   {"seconds", true},  {"volts", true},
    {"minutes", false},  {"hours", false},      {"days", false},    {"weeks", false},   {"kelvins", false},
    {"fahrenheit", false}, {"rankine", false},  {"inches", false},  {"yards", false},   {"miles", false},
    {"bits", false},     {"calories", false},   {"pounds", false},  {"ounces", false},
}};
constexpr std::array kUnitPrefixes = {"pico", "nano", "micro", "milli", "centi", "deci", "deca", "hecto", "kilo",
                                      "kibi", "mega", "mibi", "giga", "gibi", "tera", "tebi", "peta", "pebi"};

// The last words that name a time unit, with the factor to seconds.
struct TimeUnit {
  std::string_view word;
  double toSeconds;
};
constexpr std::array<TimeUnit, 8> kTimeUnits = {{{"ns", 1e-9},
                                                 {"nanoseconds", 1e-9},
                                                 {"us", 1e-6},
                                                 {"microseconds", 1e-6},
                                                 {"ms", 1e-3},
                                                 {"milliseconds", 1e-3},
                                                 {"s", 1},
                                                 {"sec", 1}}};

bool isUnitWord(std::string_view word) {
  for (const Unit& u : kUnits) {
    if (word == u.word) return !u.base;
  }
  for (std::string_view prefix : kUnitPrefixes) {
    if (!word.starts_with(prefix)) continue;
    for (const Unit& u : kUnits) {
      if (word.substr(prefix.size()) == u.word) return true;
    }
  }
  for (std::string_view a : kAbbreviations) {
    if (word == a) return true;
  }
  return false;
}

// Empty words are kept, so joining the result with '_' gives the same name back: "a__b" splits
// into "a", "" and "b". There is at least one word, which makes back() valid for the caller.
std::vector<std::string> splitWords(const std::string& name) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t underscore; (underscore = name.find('_', start)) != std::string::npos; start = underscore + 1) {
    words.push_back(name.substr(start, underscore - start));
  }
  words.push_back(name.substr(start));
  return words;
}

// value gives a number as the exposition format writes it.
std::string value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// helpText gives text safe in a HELP line: printable ASCII, with '\' and newlines escaped.
std::string helpText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += c;
    } else {
      // Control characters, a newline among them, and bytes from 0x7f up end here whether char is
      // signed or not, so an agent name cannot break the HELP line in two.
      out += '?';
    }
  }
  return out;
}

std::string_view kindText(char type) {
  switch (type) {
    case 'g': return "gauge";
    case 'd': return "cumulative total";
    default: return "count per sample, summed";
  }
}

}  // namespace

std::optional<PrometheusMetric> PrometheusName(std::string_view agentName, char type) {
  if (type != 'g' && type != 'd' && type != 'c') return std::nullopt;
  const bool counter = type != 'g';
  std::string name;
  for (const char original : agentName) {
    const char c = base::ToLower(original);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      name += c;
    } else {
      name += '_';
    }
  }
  // Catches the empty name as well as "...", which has become "___" by now; after it name[0]
  // exists.
  if (name.find_first_not_of('_') == std::string::npos) return std::nullopt;
  if (name[0] >= '0' && name[0] <= '9') name.insert(0, "_");

  PrometheusMetric metric;
  std::vector<std::string> words = splitWords(name);
  if (words.size() > 1) {
    for (const TimeUnit& u : kTimeUnits) {
      if (words.back() == u.word) {
        // This has to come before the loop that marks units: "time_us" becomes "time_seconds", and
        // "seconds" is a base unit that the loop leaves alone. In the other order "us" would
        // already be "usx" and match nothing.
        words.back() = "seconds";
        metric.scale = u.toSeconds;
        break;
      }
    }
  }
  const std::string_view ownType = counter ? "counter" : "gauge";
  for (size_t i = 0; i < words.size(); ++i) {
    if (isUnitWord(words[i]) || words[i] == ownType) words[i] += 'x';
    if (i > 0) metric.name += '_';
    metric.name += words[i];
  }
  if (counter) {
    if (!metric.name.ends_with("_total")) metric.name += "_total";
  } else {
    for (std::string_view reserved : {"_total", "_count", "_sum", "_bucket"}) {
      if (metric.name.ends_with(reserved)) {
        metric.name += "_value";
        break;
      }
    }
  }
  return metric;
}

void MetricStore::Observe(const Observation& o) {
  // Written as a negation so that NaN, which fails every comparison, is dropped too. Added to the
  // running sum it would stay there for good, whereas in a gauge the next observation replaces it.
  if (o.type == 'c' && !(o.value >= 0 && std::isfinite(o.value))) return;  // a count never goes down
  std::optional<PrometheusMetric> metric = PrometheusName(o.name, o.type);
  if (!metric) return;
  base::MutexLock lock(mu_);
  if (metric->name == kRefused) {  // the sink's own
    ++refused_;
    return;
  }
  // Runs before the limit checks so that expired series free their places first. Observations that
  // share a second cause one scan at most, as forget moves forgotTo_ up to it.
  if (o.ts > forgotTo_) forget(o.ts);
  auto it = families_.find(metric->name);
  if (it == families_.end()) {
    // Checked before the family is created, so a refusal leaves no family without series behind.
    // The check further down is for a new host in an existing family.
    if (series_ >= limits_.maxSeries) {
      ++refused_;
      return;
    }
    it = families_.emplace(metric->name, Family{.agentName = o.name, .type = o.type, .scale = metric->scale}).first;
  }
  Family& family = it->second;
  if (family.agentName != o.name || family.type != o.type) {
    ++refused_;
    return;
  }
  auto series = family.byHost.find(o.host);
  if (series == family.byHost.end()) {
    if (series_ >= limits_.maxSeries) {
      ++refused_;
      return;
    }
    series = family.byHost.emplace(o.host, Series{}).first;
    ++series_;
  }
  series->second.value = o.type == 'c' ? series->second.value + o.value : o.value;
  // An observation that arrives late must not shorten the life of the series.
  series->second.ts = std::max(series->second.ts, o.ts);
}

void MetricStore::forget(uint32_t now) {
  forgotTo_ = now;
  for (auto family = families_.begin(); family != families_.end();) {
    auto& byHost = family->second.byHost;
    for (auto series = byHost.begin(); series != byHost.end();) {
      // The sum is made in 64 bits because a ts near 2^32 would wrap and look old. The limit
      // itself still counts as fresh: with ts 100 and an age of 10, the series stays at 110 and
      // goes at 111.
      const bool old = static_cast<uint64_t>(series->second.ts) + limits_.maxAgeSeconds < now;
      series_ -= old ? 1 : 0;
      series = old ? byHost.erase(series) : std::next(series);
    }
    // Erasing the empty family releases its Prometheus name for another agent metric and keeps
    // HELP and TYPE lines without samples out of the exposition.
    family = byHost.empty() ? families_.erase(family) : std::next(family);
  }
}

std::string MetricStore::Exposition(uint32_t now) {
  base::MutexLock lock(mu_);
  forget(now);
  std::string out;
  for (const auto& [name, f] : families_) {
    std::string help = fmt::format("agent metric {} ({})", helpText(f.agentName), kindText(f.type));
    if (f.scale != 1) help += ", in seconds";
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   f.type == 'g' ? "gauge" : "counter");
    for (const auto& [host, series] : f.byHost) {
      fmt::format_to(std::back_inserter(out), "{}{{host=\"{}\"}} {}\n", name, host, value(series.value * f.scale));
    }
  }
  fmt::format_to(std::back_inserter(out),
                 "# HELP {} observations refused: over the series limit or a Prometheus name held by another "
                 "metric\n# TYPE {} counter\n{} {}\n",
                 kRefused, kRefused, kRefused, refused_);
  return out;
}

}  // namespace sink
