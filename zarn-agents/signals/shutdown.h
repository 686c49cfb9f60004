// The agent's way of stopping on a signal: report the shutdown to the service, run the exit
// clean-up, and end the process with status 0 within a time limit, logging one final line
// that tells how far both got:
//
//   bm-mysql-metrics version 1.9.124 exiting on terminated [event:sent] [extra:clean]
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "robustly/robustly.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/clock.h"

namespace signals {

// Progress is where the clean-up notes how far it got, to be printed if it runs out of time.
// Thread-safe.
class Progress {
 public:
  // Set notes a fixed text.
  void Set(std::string text);
  // SetDescribed notes something whose text is taken only when printed (e.g. a ticker listing
  // the subscribers that still hold it).
  void SetDescribed(std::function<std::string()> describe);

  std::string String() const;

 private:
  mutable base::Mutex mu_;
  std::function<std::string()> describe_ GUARDED_BY(mu_);  // null: nothing noted
};

struct ShutdownSettings {
  std::string program_name = {};
  std::string version = {};
  // Sends the shutdown event text to the service; its status is not waited for beyond `limit`.
  std::function<base::Status(const std::string& text)> send_event = {};
  // The exit clean-up: true for a clean finish.
  std::function<bool(int signo, Progress& progress)> cleanup = {};
  task::Clock* clock = &task::RealClock();
  task::Duration limit = std::chrono::milliseconds(5500);
  // Ends the process; replaced in tests.
  std::function<void(int status)> exit = robustly::Exit;
};

// Shutdown sends the event and runs the clean-up on two tasks of their own, waits until both
// finished or `limit` passed, logs the final line at INFO and calls exit(0). The event part of
// the line is "[event:sent]", "[event:failed]" (the service refused it or could not be reached)
// or "[event:timeout]" (no answer within `limit`). Returns the line (only reached when `exit`
// returns). Tasks still running at the limit are left behind.
std::string Shutdown(const ShutdownSettings& settings, int signo);

// HandleAgentSignals runs Shutdown for the first standard signal (see HandleStandardSignals).
[[noreturn]] void HandleAgentSignals(ShutdownSettings settings);

}  // namespace signals
