// Mutex and MutexLock (and SharedMutex with its ReaderLock and WriterLock) carry thread-safety contracts that clang's
// -Wthread-safety checks at compile time: which mutex guards a member, which a function needs held. GCC ignores them.
//
//   class Counter {
//    public:
//     void Add(int n) EXCLUDES(mu_) {
//       base::MutexLock lock(mu_);
//       total_ += n;
//     }
//    private:
//     void resetLocked() REQUIRES(mu_) { total_ = 0; }
//     base::Mutex mu_;
//     int total_ GUARDED_BY(mu_) = 0;
//   };
//
// A condition variable waits through the mutex, inside a loop that re-checks its condition:
//   while (!ready_) mu_.Wait(cv_);
// so the analysis sees the condition read with the mutex held (a predicate lambda passed to
// std::condition_variable::wait would be checked as a function of its own, holding nothing).
//
// These are the only mutexes of the tree: scripts/test.sh refuses a plain standard one elsewhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define BM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BM_THREAD_ANNOTATION(scoped_lockable)
// Abseil's container headers define these three names too, with the same meaning; ours win.
#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef NO_THREAD_SAFETY_ANALYSIS
#define GUARDED_BY(x) BM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BM_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) BM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) BM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) BM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The escape hatch, for a function whose locking the analysis cannot follow (a lock taken in one
// C callback and released in another); say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS BM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

// Mutex is a std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

  // Wait releases the mutex, blocks until `cv` is notified (or spuriously), and takes the
  // mutex again before it returns.
  void Wait(std::condition_variable& cv) REQUIRES(this) {
    std::unique_lock lock(mu_, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }

  // WaitUntil is Wait that also returns once `deadline` has passed; false then.
  template <class Clock, class Duration>
  bool WaitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(this) {
    std::unique_lock lock(mu_, std::adopt_lock);
    const bool notified = cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

 private:
  std::mutex mu_;
};

// MutexLock holds a Mutex for its scope, or for the parts of it between Unlock and Lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }

  // Unlock lets go of the mutex before the scope ends; Lock takes it back.
  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// SharedMutex is a std::shared_mutex the analysis knows as a capability: many readers or one
// writer.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// ReaderLock holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }

 private:
  SharedMutex& mu_;
};

// WriterLock holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock() RELEASE() { mu_.Unlock(); }

 private:
  SharedMutex& mu_;
};

}  // namespace base
