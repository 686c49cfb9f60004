// The digest lock serialises every statement that reads or truncates the performance schema's
// digest summary table, and the statement-text fetches of the readers beside it, so that a
// TRUNCATE never runs between a reader's statements.
//
//   {
//     std::unique_lock lock = perfschema::LockDigests();   // for a single call
//     rows = db.Query(...);
//   }
//   std::unique_lock handle = perfschema::LockDigests();   // as a handle
//   ...; handle.unlock();                                  // released once, early
#pragma once

#include <mutex>

namespace mysqlagent::perfschema {

// DigestLock is the one process-wide mutex.
inline std::mutex& DigestLock() {
  static std::mutex mutex;
  return mutex;
}

// LockDigests takes the digest lock and returns its handle.
[[nodiscard]] inline std::unique_lock<std::mutex> LockDigests() { return std::unique_lock(DigestLock()); }

}  // namespace mysqlagent::perfschema
