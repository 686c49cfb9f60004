/*
 * Turns one-second observations into fault events. Each registered detector sees every
 * observation, and its answer opens, extends or ends the event kept under its name in inProgress_.
 * The same event object is shared with the started and finished lists, which callers empty with
 * the Take methods and can pass on through ForwardFaults.
 */
#include "zarn-agents/afd/fault_detector.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "zarn-afd/detector/pile_up.h"
#include "zarn-afd/detector/stall.h"
#include "zarn-core/uuid/uuid.h"
#include "zarn-log/log.h"

namespace afd {
namespace {

// Limits the waiting of one whole ForwardFaults call, not of each event.
constexpr std::chrono::milliseconds kForwardWait{500};

// Dropping the oldest entry first keeps a list bounded when nobody takes from it.
void append(std::deque<std::shared_ptr<api::Event>>& list, std::shared_ptr<api::Event> event) {
  if (list.size() == FaultDetector::kMaxListed) list.pop_front();
  list.push_back(std::move(event));
}

std::vector<std::shared_ptr<api::Event>> take(std::deque<std::shared_ptr<api::Event>>& list) {
  // Moving the elements leaves empty pointers in the deque, so it must be cleared afterwards.
  std::vector<std::shared_ptr<api::Event>> out(std::make_move_iterator(list.begin()),
                                               std::make_move_iterator(list.end()));
  list.clear();
  return out;
}

}  // namespace

base::Result<std::unique_ptr<zarn_afd::Detector>> CreateDetector(std::string_view name) {
  std::string_view kind = name;
  std::string_view config;
  // Only a single colon splits the name: "stall:disk" gives kind "stall" and config "disk", while
  // "stall:disk:x" stays whole and matches no kind.
  if (std::count(name.begin(), name.end(), ':') == 1) {
    const size_t colon = name.find(':');
    kind = name.substr(0, colon);
    config = name.substr(colon + 1);
  }
  if (kind == "stall")
    return std::make_unique<zarn_afd::detector::StallDetector>(zarn_afd::detector::StallConfigFor(config));
  if (kind == "pile-up") return std::make_unique<zarn_afd::detector::PileUpDetector>();
  return base::Err(fmt::format("afd: unknown detector \"{}\"", name));
}

base::Status FaultDetector::Register(const std::vector<std::string>& names) {
  // Every detector is made before the first is added, so an unknown name leaves detectors_ as it
  // was.
  std::vector<std::unique_ptr<zarn_afd::Detector>> made;
  for (const std::string& name : names) {
    base::Result<std::unique_ptr<zarn_afd::Detector>> d = CreateDetector(name);
    if (!d) return base::Err(d.error());
    made.push_back(std::move(*d));
  }
  for (size_t i = 0; i < names.size(); ++i) Add(names[i], std::move(made[i]));
  return {};
}

void FaultDetector::Add(std::string name, std::unique_ptr<zarn_afd::Detector> detector) {
  // A fault running under this name stays in inProgress_ and is continued or ended by the new
  // detector.
  detectors_[std::move(name)] = std::move(detector);
}

bool FaultDetector::AddObservation(ts::Ts t, double throughput, double concurrency) {
  bool faulted = false;
  for (const auto& [name, detector] : detectors_) {
    std::optional<zarn_afd::Fault> fault = detector->Update(throughput, concurrency);
    auto running = inProgress_.find(name);
    if (!fault) {
      if (running != inProgress_.end()) {
        append(finished_, std::move(running->second));
        inProgress_.erase(running);
      }
      continue;
    }
    faulted = true;
    fault->Duration = 1;
    if (running != inProgress_.end()) {
      api::Event& e = *running->second;
      e.Score = std::max(e.Score, fault->Severity);
      e.Duration += 1;
      continue;
    }
    auto event = std::make_shared<api::Event>(
        api::Event{.Start = t, .UUID = uuid::Rand(), .Category = name, .Duration = 1, .Score = fault->Severity});
    // The map takes a copy of the pointer before the list takes the original, so later growth
    // shows in the listed event too.
    inProgress_.emplace(name, event);
    append(started_, std::move(event));
  }
  return faulted;
}

std::vector<std::shared_ptr<api::Event>> FaultDetector::TakeStarted() { return take(started_); }

std::vector<std::shared_ptr<api::Event>> FaultDetector::TakeFinished() { return take(finished_); }

bool FaultDetector::ForwardFaults(std::span<const std::shared_ptr<api::Event>> events, task::Chan<api::Event>& queue,
                                  std::string_view queueName, const std::function<void(api::Event&)>& decorate) {
  if (events.empty()) return true;
  // The empty case has returned above, so this can't divide by zero. Three events get 166 ms each;
  // time one leaves unused isn't passed on.
  const auto share = kForwardWait / events.size();
  bool all = true;
  for (const std::shared_ptr<api::Event>& event : events) {
    decorate(*event);
    if (!queue.SendUntil(*event, std::chrono::steady_clock::now() + share)) {
      logging::Warnf("unable to send fault event {} to {}", event->UUID, queueName);
      all = false;
    }
  }
  return all;
}

}  // namespace afd
