/*
 * Close sets the flag before signalling, and waiters sleep through Select, which registers and
 * then checks Closed again, so a close that comes between is not missed.
 */
#include "zarn-core/task/notice.h"

#include "zarn-core/task/select.h"

namespace task {

void Notice::Close() {
  base::MutexLock lock(mu_);
  if (Closed()) return;
  closed_.store(true, std::memory_order_release);
  // Still under mu_, so no node is unlinked while the list is walked.
  waiters_.SignalAll();
}

void Notice::Wait() const {
  if (!Closed()) Select(OnNotice(*this));
}

void Notice::addWaiter(internal::WaitNode* node) const {
  base::MutexLock lock(mu_);
  waiters_.Add(node);
}

void Notice::removeWaiter(internal::WaitNode* node) const {
  base::MutexLock lock(mu_);
  waiters_.Remove(node);
}

}  // namespace task
