// Tracker shares faults with the other agents on the machine through fault files in one
// directory: the faults this agent detects are written there, and the fault files of the other
// agents are picked up, handed on, and deleted a few seconds later.
//
//   afd::tracker::Tracker t({.notifyDir = "/var/log/brindlemoss/", .interlude = 2min,
//                       .faultFileName = "bm-mysql-metrics-%s.fault", .agentName = "bm-mysql-metrics"});
//   t.Start(oneSec->Subscribe("faultTracker1"), oneSec->Subscribe("faultTracker2"), faultsToSend,
//           faultsReceived, checkins);
//
// A fault file is the Event as one line of JSON, written to a temporary file that is renamed
// into place, readable by the owner's group (rw-r-----). Files read from the directory are
// other agents' and treated as untrusted: at most kMaxFaultFileSize bytes, regular files only
// (symbolic links are not followed), and a file that does not decode is logged once and left
// to be deleted.
//
// Thread contract: Start and Stop from one task. The recording task owns the writing, the
// detecting task owns the seen files; Settings are read-only once started.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-api-client/event.h"
#include "zarn-core/base/result.h"
#include "zarn-core/polytick/polytick.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/task.h"

namespace afd::tracker {

using task::TimePoint;

// The largest fault file read; an event is a few hundred bytes.
inline constexpr size_t kMaxFaultFileSize = 64 * 1024;
// How long another agent's fault file stays after it was first seen.
inline constexpr std::chrono::seconds kKeepSeenFiles{5};

struct Settings {
  std::string notifyDir;                 // option log-dir
  std::chrono::nanoseconds interlude{};  // option fault-interlude: a fault older than this is not shared
  std::string faultFileName;             // the name of this agent's fault files; "%s" stands for the UUID
  std::string agentName;                 // a file whose name contains it is this agent's own
};

class Tracker {
 public:
  explicit Tracker(Settings settings) : s_(std::move(settings)) {}
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  ~Tracker() { Stop(); }

  // Start runs the recording task ("tracker.recordFaults") on `first`'s ticks and `inbound`,
  // and the detecting task ("tracker.detectFaults") on `second`'s ticks, writing to `outbound`.
  // When either ends it closes the other's subscription, releases its own and checks out.
  // Both check in with `checkins`. The queues and `checkins` must outlive the tracker. Called once.
  void Start(std::unique_ptr<polytick::Subscriber> first, std::unique_ptr<polytick::Subscriber> second,
             task::Chan<api::Event>& inbound, task::Chan<api::Event>& outbound, checkin::Registry& checkins);

  // Stop ends both tasks and waits for them.
  void Stop();

  // RecordFaults writes the fault file of every event from `inbound` not older than the
  // interlude at the last tick, until either queue closes.
  void RecordFaults(task::Chan<TimePoint>& ticks, task::Chan<api::Event>& inbound, checkin::State& state);

  // DetectFaults scans the directory on every tick until `ticks` closes.
  void DetectFaults(task::Chan<TimePoint>& ticks, task::Chan<api::Event>& outbound, checkin::State& state);

  // Record writes the fault file of `event` unless it started more than the interlude before
  // `now`. Errors are logged.
  void Record(const api::Event& event, TimePoint now) const;

  // Detect is one scan at `now`: other agents' recent fault files not seen before are offered
  // to `outbound`, files seen more than kKeepSeenFiles ago are deleted.
  void Detect(TimePoint now, task::Chan<api::Event>& outbound, checkin::State& state);

 private:
  base::Status writeFaultFile(const api::Event& event) const;

  // Constant after construction.
  const Settings s_;

  // The detecting task's own.
  std::unordered_map<std::string, TimePoint> faultsSeen_;  // file name: when first seen
  common::CurrentError listErrors_{.prefix = "fault tracker: couldn't list the fault directory: ",
                                   .interval = common::kRepeatedErrorInterval};

  // Start and Stop's.
  std::unique_ptr<polytick::Subscriber> first_, second_;
  std::optional<task::Task> recording_, detecting_;
};

// ReadFaultFile reads and decodes one fault file without following a symbolic link.
// Errors: the file is not a regular file, is larger than kMaxFaultFileSize, cannot be read
// (class other than kInvalid), or does not decode as an event (kInvalid).
base::Result<api::Event> ReadFaultFile(const std::string& path);

}  // namespace afd::tracker
