// FaultDetector runs the named fault detectors on the server's throughput and concurrency once
// a second and keeps each running fault as one event: it starts with the first second a
// detector reports and ends with the first second it does not.
//
//   afd::FaultDetector faults;
//   if (base::Status s = faults.Register({"stall", "pile-up"}); !s) ...;
//   if (faults.AddObservation(t, questionsPerSecond, threadsRunning)) {
//     faults.ForwardFaults(faults.TakeStarted(), tracker, "tracker", decorate);
//   }
//   for (const auto& ended : faults.TakeFinished()) Report(*ended);
//
// Thread-compatible: a fault detector belongs to one task.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zarn-afd/fault.h"
#include "zarn-api-client/event.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/ts/ts.h"

namespace afd {

// CreateDetector makes the detector a name stands for: "stall" (with ":disk", the variant for
// disk-bound servers; any other configuration after the ":" is the default), or "pile-up"
// (configuration ignored). Error: afd: unknown detector "<name>".
base::Result<std::unique_ptr<zarn_afd::Detector>> CreateDetector(std::string_view name);

class FaultDetector {
 public:
  // Events kept in each of the started and finished lists; the oldest goes first.
  static constexpr size_t kMaxListed = 15;

  // Register adds one detector per name; on an error none is added.
  base::Status Register(const std::vector<std::string>& names);

  // Add adds `detector` under `name`, replacing one of that name.
  void Add(std::string name, std::unique_ptr<zarn_afd::Detector> detector);

  // AddObservation gives one second to every detector and tells whether any reported a fault.
  // A fault that begins is a new event (Start t, a new UUID, Duration 1, Score the severity,
  // Category the detector's name) in the started list; a running one grows by a second and
  // keeps its highest severity as Score; one that is not reported again moves to the finished
  // list. Listed events are the running ones themselves, not copies.
  bool AddObservation(ts::Ts t, double throughput, double concurrency);

  // TakeStarted and TakeFinished return their list and leave it empty.
  std::vector<std::shared_ptr<api::Event>> TakeStarted();
  std::vector<std::shared_ptr<api::Event>> TakeFinished();

  // ForwardFaults decorates each event and offers a copy to `queue`, waiting at most 500 ms
  // shared out among the events; one not taken in its share is logged with `queueName` and
  // dropped. True when every copy was taken.
  static bool ForwardFaults(std::span<const std::shared_ptr<api::Event>> events, task::Chan<api::Event>& queue,
                            std::string_view queueName, const std::function<void(api::Event&)>& decorate);

 private:
  std::map<std::string, std::unique_ptr<zarn_afd::Detector>, std::less<>> detectors_;
  std::map<std::string, std::shared_ptr<api::Event>, std::less<>> inProgress_;  // by detector name
  std::deque<std::shared_ptr<api::Event>> started_;
  std::deque<std::shared_ptr<api::Event>> finished_;
};

}  // namespace afd
