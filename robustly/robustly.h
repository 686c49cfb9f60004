// The robust guard: runs a task body again after each fault (an exception escaping it), until
// faults come faster than a rate limit for longer than a time-out; then it gives up and ends
// the process with status 2.
//
//   robustly::SetDefaults({.rate_limit = 1, .timeout = std::chrono::seconds(5)});  // start-up
//   task::Task t = robustly::Go("getStatus", robustly::OnFault::kRestart, [&] { GetStatus(sub, samples); });
//
// Go is the one way the agent starts a task: under the guard, or without it, so that a fault
// ends the process with status 2 and the fault's text on standard error.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ewma/ewma.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/task.h"

namespace robustly {

// Settings of the guard. Plain values; copied by each guard when it starts.
struct Settings {
  double rate_limit = 1;                                // faults per second; 0 means 1
  task::Duration timeout = std::chrono::seconds(1);     // how long the rate may stay over; 0 means 1 s
  bool print_stack = true;                              // log each fault with the task's stack
  task::Duration retry_delay = task::Duration::zero();  // pause before the body runs again
  // Receives "[robustly] <fault>\n<stack>" for each fault survived. Null logs at WARN.
  std::function<void(std::string_view)> log = {};
};

// SetDefaults replaces the settings that Go and Guarded use from now on. Thread-safe.
void SetDefaults(Settings settings);
Settings Defaults();

// Guard runs a body under the rule above. Thread-compatible: one guard per task.
class Guard {
 public:
  // `give_up` receives the final fault text and must not return; the production guard prints
  // it on standard error and exits with status 2.
  Guard(Settings settings, task::Clock& clock, std::function<void(const std::string&)> give_up);

  // Run runs `body` until it returns normally, restarting it after each fault it survives.
  void Run(const std::function<void()>& body);

  // Faults is the number of faults seen so far.
  int Faults() const { return faults_; }

 private:
  // onFault accounts one fault; false when the guard gives up.
  bool onFault();

  // Constant after construction.
  const Settings settings_;
  task::Clock& clock_;
  const std::function<void(const std::string&)> give_up_;

  int faults_ = 0;
  double rate_limit_ = 1;
  double timeout_seconds_ = 1;
  std::unique_ptr<ewma::MovingAverage> rate_;
  task::TimePoint previous_;    // the previous fault, or the start
  bool over_ = false;           // the rate is over the limit
  task::TimePoint over_since_;  // when it went over
};

// Guarded wraps `body` in a guard with the default settings and the real clock.
std::function<void()> Guarded(std::function<void()> body);

// Plain wraps `body` so that a fault escaping it ends the process (DieOfFault).
std::function<void()> Plain(std::function<void()> body);

// OnFault says what a fault escaping a task's body does.
enum class OnFault {
  kRestart,  // the guard logs it and runs the body again (Guarded)
  kExit,     // the process ends with status 2 (Plain)
};

// Go starts `body` as a task named `name` (see task::Go). Every task of the agent starts here;
// task::Go itself is for the building blocks below this library.
task::Task Go(std::string name, OnFault onFault, std::function<void()> body);

// DescribeFault is the text of a fault: what() of a std::exception, otherwise a fixed text.
std::string DescribeFault(const std::exception_ptr& fault);

// Stack is the calling thread's stack, one frame per line, or "stack unavailable".
std::string Stack();

// FormatFrames writes return addresses caught by backtrace() one per line, with demangled
// function names where the binary has them; "stack unavailable" when there are none.
std::string FormatFrames(void* const* frames, int count);

// DieOfFault writes `text` and a newline on standard error and exits with status 2.
[[noreturn]] void DieOfFault(std::string_view text);

// Exit ends the process at once with `status`: standard streams are flushed, but no destructor
// or exit handler runs, since other tasks may still be using process-wide objects.
[[noreturn]] void Exit(int status);

}  // namespace robustly
