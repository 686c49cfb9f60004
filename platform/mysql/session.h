// Session: one Connector/C connection. Internal to the pool; a Session is used by one thread at a
// time.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/mysql/config.h"
#include "platform/mysql/rows.h"
#include "zarn-core/base/result.h"

namespace mysql {

class Session {
 public:
  // Connect opens a connection for `config` and runs `set_statement` (when not empty) on it.
  // Errors never contain the password.
  static base::Result<std::unique_ptr<Session>> Connect(const Config& config, const std::string& set_statement);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Result<Rows> Query(std::string_view sql);
  base::Result<uint64_t> Exec(std::string_view sql);
  base::Status Ping();

  // LooksAlive tells, without a round trip, whether the idle connection may still be used: the
  // server has not closed it and sent nothing unasked (a closing notice or an error).
  bool LooksAlive() const;

  uint64_t ThreadId() const;

 private:
  explicit Session(MYSQL* mysql) : mysql_(mysql) {}

  // send runs `sql` and leaves its first result (if any) to be read.
  base::Status send(std::string_view sql);
  // drainMoreResults reads and drops the results after the first one.
  base::Status drainMoreResults();
  base::Error lastError() const;

  MYSQL* const mysql_;
};

// LastError is the error Connector/C recorded on `mysql`, with `secret` masked.
base::Error LastError(MYSQL* mysql, std::string_view secret = {});

}  // namespace mysql
