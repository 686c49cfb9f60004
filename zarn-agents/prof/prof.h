// Profiling of the running agent: the option "kind/interval" (e.g. "cpu/30s") and the loop
// that takes a profile each interval and uploads it to the service.
//
//   ASSIGN_OR_RETURN(prof::Option option, prof::ParseOption(values.profiling));
//   base::Status s = prof::Profile(option, profiler, upload, task::RealClock(), stopping);
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "zarn-core/base/result.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"

namespace prof {

enum class Kind {
  kCpu,      // "cpu": CPU time over the interval
  kHeap,     // "heap": allocations, snapshot
  kBlock,    // "block": blocking on synchronisation, snapshot
  kMutex,    // "mutex": lock contention, snapshot
  kTasks,    // "tasks": the stacks of all tasks, snapshot
  kThreads,  // "threads": where threads were created, snapshot
};

// KindName is the option word of a kind, also the kind's name in messages and uploads.
std::string_view KindName(Kind kind);

struct Option {
  Kind kind = Kind::kCpu;
  std::chrono::nanoseconds interval{0};
};

// ParseOption reads "kind/interval". Errors: "prof: option '<text>' isn't type/duration",
// "prof: bad duration in option '<text>': <error>" (also for an interval of zero or less),
// "prof: bad profile type in option '<text>'".
base::Result<Option> ParseOption(std::string_view text);

// Profiler is the runtime profiler. Used by one task at a time.
class Profiler {
 public:
  virtual ~Profiler() = default;
  // Available says whether this profiler can give profiles of `kind`, and why not.
  virtual base::Status Available(Kind) { return {}; }
  virtual base::Status StartCpu() = 0;
  // StopCpu ends the CPU profile and returns its bytes.
  virtual std::string StopCpu() = 0;
  // Snapshot returns the bytes of a snapshot profile of `kind`.
  virtual std::string Snapshot(Kind kind) = 0;
  // SetSamplingRate sets the sampling rate of the heap, block or mutex profile and returns the
  // previous one.
  virtual int SetSamplingRate(Kind kind, int rate) = 0;
};

// Upload sends one profile to the service's API.
using Upload = std::function<base::Status(Kind kind, const std::string& profile)>;

// Profile takes a profile of `option.kind` over an interval (CPU over the interval, others as a
// snapshot at its end) and uploads it, logging each outcome, then starts the next interval, until
// `stop` is closed. REQUIRES: an interval above zero, as ParseOption gives. While it
// runs, the heap, block and mutex profiles sample more often (heap: every 4096 bytes; block and
// mutex: rate 10); the old rate is restored when it returns. A kind the profiler cannot give
// is returned as its error at once; a CPU profile that cannot be started ends it with
// "prof: error starting CPU profile: <error>".
base::Status Profile(const Option& option, Profiler& profiler, const Upload& upload, task::Clock& clock,
                     const task::Notice& stop);

}  // namespace prof
