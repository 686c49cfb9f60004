// Querier: the statements a collector runs against the monitored server, without the pool behind
// them. Pool implements it; tests give collectors a scripted fake (tests/support/fake_querier.h)
// to show answers a real test server cannot give (other server versions, refused privileges).
//
//   base::Result<mysql::Rows> rows = querier.Query("SHOW GLOBAL STATUS");
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/mysql/rows.h"
#include "zarn-core/base/result.h"

namespace mysql {

// Thread contract: implementations may be called from any number of threads at once.
class Querier {
 public:
  virtual ~Querier() = default;

  // Query runs a statement that returns rows; it must be safe to run twice.
  virtual base::Result<Rows> Query(std::string_view sql) = 0;

  // QueryRow is Query's first row; NoRowsError() when there is none.
  virtual base::Result<Row> QueryRow(std::string_view sql) = 0;

  // Exec runs a statement and returns the number of affected rows.
  virtual base::Result<uint64_t> Exec(std::string_view sql) = 0;
};

}  // namespace mysql
