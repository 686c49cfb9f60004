/*
 * Thins out repeated error logs: each logged error doubles the quiet time up to a cap, and a
 * success ends it.
 */
#include "zarn-agents/metricagent/backoff_logger.h"

namespace metricagent {

void BackoffLogger::Error(task::TimePoint now, const base::Error& error) {
  ++errors;
  if (now <= next) return;
  if (exponent < max_exponent) ++exponent;
  // Counting from 0, the first quiet time is 2 seconds, the next 4.
  next = now + std::chrono::seconds(int64_t{1} << exponent);
  log(prefix, error);
}

bool BackoffLogger::VerifyNoError(task::TimePoint now, const base::Status& status) {
  if (!status) {
    Error(now, status.error());
    return false;
  }
  if (exponent != 0) {
    exponent = 0;
    next = {};
  }
  return true;
}

}  // namespace metricagent
