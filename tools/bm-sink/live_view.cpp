/*
 * Keeps the latest value of each chosen metric and prints it in a one-line summary a second, with
 * events printed in between. Observe and Posted add to the counts and values under the mutex; Tick
 * turns them into a line and resets the counts, while values and rates stay for the next line.
 * Events bypass that state and are written as soon as they are parsed.
 */
#include "tools/bm-sink/live_view.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/bm-sink/recorder.h"

namespace sink {
namespace {

constexpr std::string_view kStatusPrefix = "mysql.status.";

std::string_view shortName(std::string_view name) {
  return name.starts_with(kStatusPrefix) ? name.substr(kStatusPrefix.size()) : name;
}

// number gives a value in at most a few significant digits, as a person reads it.
std::string number(double v) {
  if (v == static_cast<double>(static_cast<int64_t>(v)) && v < 1e15 && v > -1e15) {
    return fmt::format("{}", static_cast<int64_t>(v));
  }
  return fmt::format("{:.1f}", v);
}

}  // namespace

LiveView::LiveView(std::FILE* out, std::vector<std::string> metrics) : out_(out), metrics_(std::move(metrics)) {}

void LiveView::Observe(const Observation& o) {
  base::MutexLock lock(mu_);
  ++observations_;
  // Counted before this test, so the line's number of observations includes metrics that were not
  // chosen.
  if (std::find(metrics_.begin(), metrics_.end(), o.name) == metrics_.end()) return;
  auto [it, added] = shown_.try_emplace(o.name);
  Shown& s = it->second;
  // A rate needs an earlier value and a later second: 1000 at 100 and 1005 at 102 give 5 / 2 =
  // 2.5. For an equal or older timestamp the unsigned difference would be zero or wrap around, so
  // the previous rate is kept.
  if (!added && o.type == 'd' && o.ts > s.ts) {
    s.rate = (o.value - s.value) / static_cast<double>(o.ts - s.ts);
    s.hasRate = true;
  }
  s.type = o.type;
  s.value = o.value;
  s.ts = o.ts;
}

void LiveView::Posted(std::string_view method, std::string_view path, std::string_view body) {
  const bool samples = method == "POST" && path == "/v2/queries/samples";
  if (samples || (method == "PUT" && path == "/v2/queries")) {
    // With exceptions turned off, bad JSON parses to a discarded value, which is neither an array
    // nor an object and so fails the type checks here and below.
    const nlohmann::json records = nlohmann::json::parse(body, nullptr, false);
    if (!records.is_array()) return;
    base::MutexLock lock(mu_);
    (samples ? samples_ : digests_) += records.size();
    return;
  }
  if (method != "POST" || path != "/v2/events") return;
  const nlohmann::json event = nlohmann::json::parse(body, nullptr, false);
  if (!event.is_object()) return;
  // An absent field or one that is not a string prints as empty text.
  auto text = [&](const char* key) {
    return event.contains(key) && event[key].is_string() ? event[key].get<std::string>() : "";
  };
  WriteLine(out_, fmt::format("  event  {:<5} {}: {}", text("level"), text("type"), text("message")));
  std::fflush(out_);
}

void LiveView::Tick(int64_t now) {
  std::string line;
  {
    // The lock covers building the line but not writing it, so slow output does not hold up
    // Observe.
    base::MutexLock lock(mu_);
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    line = fmt::format("{:02}:{:02}:{:02}  {:>5} obs", utc.tm_hour, utc.tm_min, utc.tm_sec, observations_);
    observations_ = 0;
    // Goes through the metrics in the order they were chosen, which the sorted map would lose; one
    // not seen yet is left out.
    for (const std::string& name : metrics_) {
      const auto it = shown_.find(name);
      if (it == shown_.end()) continue;
      const Shown& s = it->second;
      if (s.type == 'd') {
        if (s.hasRate) line += fmt::format("  {} {}/s", shortName(name), number(s.rate));
      } else {
        line += fmt::format("  {} {}", shortName(name), number(s.value));
      }
    }
    if (samples_ > 0) line += fmt::format("  samples {}", samples_);
    if (digests_ > 0) line += fmt::format("  digests {}", digests_);
    samples_ = digests_ = 0;
  }
  WriteLine(out_, line);
  std::fflush(out_);
}

}  // namespace sink
