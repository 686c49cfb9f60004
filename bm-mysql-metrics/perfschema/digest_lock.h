// The digest lock serialises every statement that reads or truncates the performance schema's
// digest summary table, and the statement-text fetches of the readers beside it, so that a
// TRUNCATE never runs between a reader's statements.
//
//   {
//     base::MutexLock lock(perfschema::DigestLock());
//     rows = db.Query(...);
//   }
#pragma once

#include "zarn-core/base/mutex.h"

namespace mysqlagent::perfschema {

// DigestLock is the one process-wide mutex.
inline base::Mutex& DigestLock() {
  static base::Mutex mutex;
  return mutex;
}

}  // namespace mysqlagent::perfschema
