// Notice is a one-shot signal: it starts open and is closed once, for good. Tasks wait for it on
// its own or, with OnNotice, inside a Select.
//
//   task::Notice stopping;
//   worker:  if (stopping.Closed()) return;   or   stopping.Wait();
//   owner:   stopping.Close();                // wakes every waiter; closing again does nothing
#pragma once

#include <atomic>

#include "zarn-core/base/mutex.h"
#include "zarn-core/task/waiter.h"

namespace task {

class NoticeCase;

// Thread-safe: any task may close, test and wait concurrently.
class Notice {
 public:
  Notice() = default;
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  // Close closes the notice and wakes every waiter. Idempotent.
  void Close();

  // Closed reports whether Close has been called; it takes no lock.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Wait blocks until the notice is closed.
  void Wait() const;

 private:
  friend class NoticeCase;

  void addWaiter(internal::WaitNode* node) const;
  void removeWaiter(internal::WaitNode* node) const;

  std::atomic<bool> closed_ = false;  // set under mu_, read without it
  mutable base::Mutex mu_;
  mutable internal::WaitList waiters_ GUARDED_BY(mu_);
};

}  // namespace task
