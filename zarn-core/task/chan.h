// Chan is the queue between tasks: a bounded first-in-first-out channel. Writers block while it
// is full (or offer without waiting with TrySend); readers block while it is empty; Close ends
// it, and readers then drain what is left before they see the end.
//
//   task::Chan<telemetry::Sample> samples(400);
//   producer:  if (!samples.Send(std::move(sample))) return;   // closed: stop producing
//   consumer:  while (auto s = samples.Recv()) Write(*s);      // ends once closed and drained
//
// To wait on a channel together with other things, see Select (select.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "zarn-core/base/mutex.h"
#include "zarn-core/task/waiter.h"

namespace task {

template <class T>
class RecvCase;

// Chan<T> is a bounded FIFO of T, which may be move-only.
// Thread-safe: any number of tasks may send, receive and close concurrently.
// The storage is one ring that starts small and doubles, up to the capacity, when a send finds
// it full: a channel holds room for the most it has held, not for its capacity, and once the
// ring is as large as the traffic needs a message costs no allocation beyond what T itself needs.
template <class T>
class Chan {
 public:
  // A capacity of 0 is taken as 1: an unbuffered hand-off is not offered.
  explicit Chan(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)), ring_(std::min(capacity_, kFirstRing)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Send appends `value`, waiting while the channel is full. Returns false, with `value` left
  // unconsumed, when the channel is or becomes closed.
  template <class U = T>
  requires std::constructible_from<T, U&&>
  bool Send(U&& value) {
    base::MutexLock lock(mu_);
    while (!closed_ && size_ == capacity_) mu_.Wait(notFull_);
    if (closed_) return false;
    pushLocked(std::forward<U>(value));
    return true;
  }

  // SendUntil is Send that gives up once the steady time reaches `deadline`: false then too,
  // with `value` left unconsumed.
  template <class U = T>
  requires std::constructible_from<T, U&&>
  bool SendUntil(U&& value, std::chrono::steady_clock::time_point deadline) {
    base::MutexLock lock(mu_);
    while (!closed_ && size_ == capacity_) {
      if (!mu_.WaitUntil(notFull_, deadline)) break;
    }
    if (closed_ || size_ == capacity_) return false;
    pushLocked(std::forward<U>(value));
    return true;
  }

  // TrySend appends `value` if there is room at once. Returns false, with `value` left
  // unconsumed, when the channel is full or closed.
  template <class U = T>
  requires std::constructible_from<T, U&&>
  bool TrySend(U&& value) {
    base::MutexLock lock(mu_);
    if (closed_ || size_ == capacity_) return false;
    pushLocked(std::forward<U>(value));
    return true;
  }

  // Recv takes the oldest value, waiting while the channel is empty and open. Returns nullopt
  // once the channel is closed and drained.
  std::optional<T> Recv() {
    base::MutexLock lock(mu_);
    while (!closed_ && size_ == 0) mu_.Wait(notEmpty_);
    return popLocked();
  }

  // TryRecv takes the oldest value if there is one. Returns nullopt when empty (open or closed;
  // Closed tells which).
  std::optional<T> TryRecv() {
    base::MutexLock lock(mu_);
    return popLocked();
  }

  // Close ends the channel: later sends fail, and every blocked sender, receiver and Select wakes.
  // Values already queued can still be received. Idempotent.
  void Close() {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
    recvWaiters_.SignalAll();
  }

  bool Closed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }

  // Size is the number of queued values at the moment of the call.
  size_t Size() const {
    base::MutexLock lock(mu_);
    return size_;
  }

  size_t Capacity() const { return capacity_; }

 private:
  friend class RecvCase<T>;

  // How many values a new ring holds.
  static constexpr size_t kFirstRing = 16;

  template <class U>
  void pushLocked(U&& value) REQUIRES(mu_) {
    if (size_ == ring_.size()) growLocked();
    ring_[(head_ + size_) % ring_.size()].emplace(std::forward<U>(value));
    ++size_;
    notEmpty_.notify_one();
    recvWaiters_.SignalAll();
  }

  // growLocked doubles a full ring, up to the capacity, with the values kept in their order.
  void growLocked() REQUIRES(mu_) {
    std::vector<std::optional<T>> larger(std::min(capacity_, 2 * ring_.size()));
    for (size_t i = 0; i < size_; ++i) larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(larger);
    head_ = 0;
  }

  std::optional<T> popLocked() REQUIRES(mu_) {
    if (size_ == 0) return std::nullopt;
    std::optional<T> value = std::move(ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --size_;
    notFull_.notify_one();
    return value;
  }

  // tryTake is Select's non-blocking receive: true when the case is ready, with `out` holding the
  // value, or left empty when the channel is closed and drained.
  bool tryTake(std::optional<T>& out) {
    base::MutexLock lock(mu_);
    out = popLocked();
    return out.has_value() || closed_;
  }

  void addWaiter(internal::WaitNode* node) {
    base::MutexLock lock(mu_);
    recvWaiters_.Add(node);
  }

  void removeWaiter(internal::WaitNode* node) {
    base::MutexLock lock(mu_);
    recvWaiters_.Remove(node);
  }

  const size_t capacity_;
  // State below is protected by mu_.
  mutable base::Mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::vector<std::optional<T>> ring_ GUARDED_BY(mu_);  // slots [head_, head_ + size_) hold values
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t size_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  internal::WaitList recvWaiters_ GUARDED_BY(mu_);  // Selects waiting to receive
};

}  // namespace task
