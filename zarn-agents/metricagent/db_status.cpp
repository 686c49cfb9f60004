/*
 * Stores and checks the last contact time, reading the clock before taking the lock.
 */
#include "zarn-agents/metricagent/db_status.h"

namespace metricagent {

void Checkpoint::Set() {
  const task::TimePoint now = clock_.Now();
  base::MutexLock lock(mu_);
  last_ = now;
}

bool Checkpoint::IsAlive() const {
  const task::TimePoint now = clock_.Now();
  base::MutexLock lock(mu_);
  // At exactly 15 s the answer is already false.
  return now - last_ < kAliveFor;
}

}  // namespace metricagent
