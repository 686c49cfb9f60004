// RuntimeProfiler: the agent's own profiler behind prof::Profiler.
//
//   prof::RuntimeProfiler profiler;
//   base::Status s = prof::Profile(option, profiler, upload, task::RealClock(), stopping);
//
// What each kind gives:
//   cpu      the CPU profiler's profile of the interval (the binary format google-pprof reads)
//   heap     the C library allocator's statistics (malloc_info's XML): the agent runs on the
//            C library's allocator, which keeps no per-call-site heap profile
//   tasks    every thread's name, ID and stack, as text
//   threads  every thread's name, ID and creation time, as text
//   block, mutex  none: the agent's locks keep no wait timings, and Available says so
#pragma once

#include <string>

#include "zarn-agents/prof/prof.h"

namespace prof {

// The CPU profile is written to a file that only this profiler can reach: created anew
// (exclusively, never through a link) in a directory of its own under the temporary directory,
// made with a random name and mode 0700 on first use and removed with the profiler.
//
// Thread contract: one profiling task uses it at a time (the CPU profiler is process-wide).
class RuntimeProfiler final : public Profiler {
 public:
  RuntimeProfiler() = default;
  RuntimeProfiler(const RuntimeProfiler&) = delete;
  RuntimeProfiler& operator=(const RuntimeProfiler&) = delete;
  ~RuntimeProfiler() override;

  base::Status Available(Kind kind) override;
  base::Status StartCpu() override;
  std::string StopCpu() override;
  std::string Snapshot(Kind kind) override;
  // SetSamplingRate: none of the kinds this profiler gives has a rate to set; returns 0.
  int SetSamplingRate(Kind kind, int rate) override;

 private:
  int cpuFd_ = -1;  // the running CPU profile's file, already unlinked; -1 when none runs
};

// ThreadStacks is the text of the "tasks" snapshot: for each thread of the process a line
// "thread <tid> \"<name>\"" followed by its stack, one frame per line.
std::string ThreadStacks();

// ThreadList is the text of the "threads" snapshot: one line per thread,
// "thread <tid> \"<name>\" created <seconds> s after the process".
std::string ThreadList();

}  // namespace prof
