// BackoffLogger logs a persisting error less and less often: after 0, 2, 4, 8, ... seconds, up
// to every 2^max_exponent seconds, and starts over once the error is gone.
//
//   metricagent::BackoffLogger logger{.max_exponent = 10, .log = warn, .prefix = "CW/GetLogEvents:"};
//   if (!logger.VerifyNoError(clock.Now(), FetchEvents())) continue;
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "zarn-core/base/result.h"
#include "zarn-core/task/clock.h"

namespace metricagent {

// Thread-compatible: owned by one task.
struct BackoffLogger {
  using LogFunc = std::function<void(const std::string& prefix, const base::Error& error)>;

  int max_exponent = 0;
  LogFunc log = {};
  std::string prefix = {};

  // Error counts `error` and logs it unless the previous log was too recent.
  void Error(task::TimePoint now, const base::Error& error);

  // VerifyNoError passes an error to Error and returns false; a success resets the back-off and
  // returns true.
  bool VerifyNoError(task::TimePoint now, const base::Status& status);

  int exponent = 0;
  uint64_t errors = 0;     // all errors seen
  task::TimePoint next{};  // the earliest time of the next log
};

}  // namespace metricagent
