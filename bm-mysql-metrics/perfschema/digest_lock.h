// The digest lock serialises every statement that reads or truncates the performance schema's
// digest summary table, and the statement-text fetches of the readers beside it, so that a
// TRUNCATE never runs between a reader's statements. The start-up makes the one lock of the
// process and hands it to every reader of the table.
//
//   perfschema::DigestLock digestLock;
//   {
//     base::MutexLock lock(digestLock);
//     rows = db.Query(...);
//   }
#pragma once

#include "zarn-core/base/mutex.h"

namespace mysqlagent::perfschema {

using DigestLock = base::Mutex;

}  // namespace mysqlagent::perfschema
