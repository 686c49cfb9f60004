// The parking mechanism under Select: a blocked Select owns one Waiter and registers a WaitNode
// for it with every channel and notice it waits on; those sources signal the registered waiters
// whenever they may have become ready. Nothing here polls.
//
// Not for use outside the task package.
#pragma once

#include <chrono>
#include <condition_variable>

#include "zarn-core/base/mutex.h"

namespace task::internal {

// Waiter is where one blocked Select sleeps until a source signals it. Thread-safe: any thread may
// Signal; only the owning Select calls Reset and the waits.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Signal wakes the owner, or makes its next wait return at once.
  void Signal() {
    base::MutexLock lock(mu_);
    signaled_ = true;
    cv_.notify_one();
  }

  // Reset forgets earlier signals; the owner calls it before re-checking its sources, so a
  // signal that arrives after the check is never lost.
  void Reset() {
    base::MutexLock lock(mu_);
    signaled_ = false;
  }

  void Wait() {
    base::MutexLock lock(mu_);
    while (!signaled_) mu_.Wait(cv_);
  }

  // WaitUntil waits until signalled or until `deadline` on the monotonic clock.
  void WaitUntil(std::chrono::steady_clock::time_point deadline) {
    base::MutexLock lock(mu_);
    while (!signaled_) {
      if (!mu_.WaitUntil(cv_, deadline)) return;
    }
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  bool signaled_ GUARDED_BY(mu_) = false;
};

// WaitNode is one registration of a Waiter with one source. It lives in the Select's frame and is
// linked into the source's WaitList only between Add and Remove.
struct WaitNode {
  Waiter* waiter = nullptr;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
};

// WaitList is an intrusive list of registered waiters: registering allocates nothing.
// Thread-compatible: the owning source guards it with its own mutex.
class WaitList {
 public:
  bool Empty() const { return head_ == nullptr; }

  void Add(WaitNode* node) {
    node->prev = nullptr;
    node->next = head_;
    if (head_ != nullptr) head_->prev = node;
    head_ = node;
  }

  void Remove(WaitNode* node) {
    (node->prev != nullptr ? node->prev->next : head_) = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    node->prev = node->next = nullptr;
  }

  // SignalAll wakes every registered waiter; each re-checks its sources, so waking one that
  // then finds nothing is harmless.
  void SignalAll() {
    for (WaitNode* n = head_; n != nullptr; n = n->next) n->waiter->Signal();
  }

 private:
  WaitNode* head_ = nullptr;
};

}  // namespace task::internal
