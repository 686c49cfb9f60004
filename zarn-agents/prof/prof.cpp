#include "zarn-agents/prof/prof.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "zarn-core/base/gotext.h"
#include "zarn-core/task/select.h"
#include "zarn-log/log.h"

namespace prof {
namespace {

// Serves both directions, name to kind and back; a kind without a row is "unknown" and cannot be
// requested.
constexpr std::array<std::pair<Kind, std::string_view>, 6> kKinds = {{
    {Kind::kCpu, "cpu"},
    {Kind::kHeap, "heap"},
    {Kind::kBlock, "block"},
    {Kind::kMutex, "mutex"},
    {Kind::kTasks, "tasks"},
    {Kind::kThreads, "threads"},
}};

// raisedRate is the sampling rate used while profiling `kind`, if it has one.
std::optional<int> raisedRate(Kind kind) {
  switch (kind) {
    case Kind::kHeap:
      return 4096;
    case Kind::kBlock:
    case Kind::kMutex:
      return 10;
    default:
      return std::nullopt;
  }
}

// waitOrStop sleeps until `until`; false when `stop` closed first.
bool waitOrStop(task::Clock& clock, task::TimePoint until, const task::Notice& stop) {
  // Index 1 is the second argument, the clock. Swapping the two would invert the result.
  return task::Select(task::OnNotice(stop), task::Until(clock, until)).index == 1;
}

}  // namespace

std::string_view KindName(Kind kind) {
  for (const auto& [k, name] : kKinds) {
    if (k == kind) return name;
  }
  return "unknown";
}

base::Result<Option> ParseOption(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
    return base::Err(fmt::format("prof: option '{}' isn't type/duration", text));
  }
  auto interval = base::ParseDuration(text.substr(slash + 1));
  if (!interval)
    return base::Err(fmt::format("prof: bad duration in option '{}': {}", text, interval.error().Message()));
  if (interval->count() <= 0) {
    return base::Err(fmt::format("prof: bad duration in option '{}': the interval must be above zero", text));
  }
  std::string_view word = text.substr(0, slash);
  for (const auto& [kind, name] : kKinds) {
    if (name == word) return Option{kind, *interval};
  }
  return base::Err(fmt::format("prof: bad profile type in option '{}'", text));
}

base::Status Profile(const Option& option, Profiler& profiler, const Upload& upload, task::Clock& clock,
                     const task::Notice& stop) {
  RETURN_IF_ERROR(profiler.Available(option.kind));
  const std::string_view name = KindName(option.kind);
  std::optional<int> raised = raisedRate(option.kind);
  std::optional<int> previous_rate;
  if (raised) previous_rate = profiler.SetSamplingRate(option.kind, *raised);
  logging::Printf("will send {} profile every {}", name, base::FormatDuration(option.interval));

  base::Status result;
  for (;;) {
    // Each round covers a whole interval from its start, however long the last upload took.
    const task::TimePoint next = clock.Now() + option.interval;
    std::string profile;
    if (option.kind == Kind::kCpu) {
      if (auto started = profiler.StartCpu(); !started) {
        result = base::Err(fmt::format("prof: error starting CPU profile: {}", started.error().Message()));
        break;
      }
      bool go_on = waitOrStop(clock, next, stop);
      profile = profiler.StopCpu();
      if (!go_on) break;
    } else {
      if (!waitOrStop(clock, next, stop)) break;
      profile = profiler.Snapshot(option.kind);
    }
    if (auto sent = upload(option.kind, profile); sent) {
      logging::Println("sent", name, "profile");
    } else {
      logging::Warnln("error sending", name, "profile:", sent.error().Message());
    }
  }
  if (previous_rate) profiler.SetSamplingRate(option.kind, *previous_rate);
  return result;
}

}  // namespace prof
