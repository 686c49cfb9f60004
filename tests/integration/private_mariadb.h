// PrivateMariaDB: a MariaDB server of the test's own (temporary data directory, loopback port,
// own socket, performance_schema on), started through scripts/private-mariadb.sh and stopped by
// PID when the object is destroyed. Starting takes a few seconds, so share one per test program:
//
//   static testdb::PrivateMariaDB* db = testdb::PrivateMariaDB::Shared();
//   MYSQL* conn = db->Connect();
#pragma once

#include <mysql.h>

#include <memory>
#include <string>

#include "zarn-core/base/result.h"

namespace testdb {

class PrivateMariaDB {
 public:
  // Start initialises a fresh data directory and starts the server on it.
  static base::Result<std::unique_ptr<PrivateMariaDB>> Start();

  // Shared starts one server for the whole test program on first use and stops it at exit.
  // Aborts the test program when the server cannot start.
  static PrivateMariaDB* Shared();

  ~PrivateMariaDB();  // stops the server by PID and removes the data directory
  PrivateMariaDB(const PrivateMariaDB&) = delete;
  PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

  // Connection parameters of the account with all privileges.
  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }
  const std::string& socket() const { return socket_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  int pid() const { return pid_; }

  // Connect opens a new Connector/C session over TCP; the caller closes it with mysql_close.
  base::Result<MYSQL*> Connect() const;

 private:
  explicit PrivateMariaDB(std::string dir) : dir_(std::move(dir)) {}

  std::string dir_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string socket_;
  std::string user_;
  std::string password_;
  int pid_ = 0;
};

}  // namespace testdb
