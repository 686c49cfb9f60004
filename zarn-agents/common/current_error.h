// CurrentError logs an error that keeps coming back without flooding the log: the first
// occurrence at WARN, the same error again at most once per interval with the number of times
// it came since, and one INFO line when a success ends it.
//
//   common::CurrentError errors{.interval = std::chrono::hours(1)};
//   for (auto tick : ticks) errors.Update(Collect());   // a success forgets the error
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "zarn-core/base/result.h"
#include "zarn-core/task/clock.h"

namespace common {

// kRepeatedErrorInterval: how often a task logs an error again while it persists (the server or
// the service is down); the first occurrence and the recovery are logged when they happen.
inline constexpr std::chrono::minutes kRepeatedErrorInterval{5};

// SimpleCodedError pairs an error with the code that identifies it for CurrentError, so that
// errors whose texts vary (e.g. by a counter) still count as the same error. Its text is the
// wrapped error's text.
struct SimpleCodedError {
  base::Error error;
  std::string code;
};

// Thread-compatible: owned by one task.
struct CurrentError {
  std::string prefix = {};                           // put before every logged error text
  task::Duration interval = task::Duration::zero();  // 0: log the same error at DEBUG every time
  bool sticky = false;                               // a success does not forget the error
  task::Clock* clock = &task::RealClock();

  // Update reports the outcome of one attempt. Returns true when a new error began (it was
  // logged at WARN). A repeat of the current error is logged at WARN once `interval` has passed
  // since it was last logged, with the count of repeats since (at DEBUG every time when
  // `interval` is 0). A success forgets the current error unless `sticky`, and says so at INFO
  // unless `interval` is 0.
  bool Update(const base::Status& status);
  bool Update(const SimpleCodedError& error);

  // Set makes `status` the current error without logging; a success clears it.
  void Set(const base::Status& status);
  void Set(const SimpleCodedError& error);

  // The code of the error last reported; empty when none.
  std::string last_err_code = {};
  // When the current error was last logged; zero when none.
  task::TimePoint last_log{};
  // Repeats of the current error since it was last logged.
  uint64_t unlogged = 0;
};

}  // namespace common
