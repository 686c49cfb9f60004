// PrivateMariaDB: a MariaDB server of the test's own (temporary data directory, loopback port,
// own socket, performance_schema on), started through scripts/private-mariadb.sh and stopped by
// PID when the object is destroyed. Starting takes a few seconds, so share one per test program:
//
//   static testdb::PrivateMariaDB* db = testdb::PrivateMariaDB::Shared();
//   MYSQL* conn = db->Connect();
//
// A replication pair is two servers with server ids and binary logs:
//
//   auto primary = testdb::PrivateMariaDB::Start({.serverId = 1});
//   auto replica = testdb::PrivateMariaDB::Start({.serverId = 2});
//   (*replica)->ReplicateFrom(**primary);
#pragma once

#include <mysql.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/mysql/config.h"
#include "zarn-core/base/result.h"

namespace testdb {

struct StartOptions {
  // Serve TLS with a server certificate for 127.0.0.1 and localhost, signed by a CA made for
  // this server (ca_path()).
  bool tls = false;
  // Non-zero: the server's server_id, with a binary log in row format, so that it can be a
  // replication primary or replica. 0: no binary log.
  int serverId = 0;
  // Non-empty: the server's directory, kept when the object is destroyed, so that a later start
  // on it finds the data again. Only one server may run on a directory at a time.
  std::string dir{};
};

class PrivateMariaDB {
 public:
  // Start initialises a fresh data directory and starts the server on it.
  static base::Result<std::unique_ptr<PrivateMariaDB>> Start(StartOptions options = {});

  // Shared starts one server for the whole test program on first use and stops it at exit.
  // Aborts the test program when the server cannot start.
  static PrivateMariaDB* Shared();

  // ManyTables is like Shared, for a server with 10,000 tables: the schemas bm_many_00 ..
  // bm_many_49 with t000 .. t199 each. They are made once in a data directory under the build's
  // testdata folder and found there by later runs.
  static PrivateMariaDB& ManyTables();

  ~PrivateMariaDB();  // stops the server by PID and removes a temporary data directory

  // Stop stops the server by PID and waits for it to exit; the data directory stays.
  base::Status Stop();
  // Restart stops the server if it runs and starts it again on the same data directory, port,
  // account and TLS set-up. pid() changes.
  base::Status Restart();
  PrivateMariaDB(const PrivateMariaDB&) = delete;
  PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

  // ReplicateFrom makes this server a GTID replica of `primary` (both running and started with
  // server ids) and returns once both replication threads run. Replication reconnects every
  // second while the primary is away.
  base::Status ReplicateFrom(const PrivateMariaDB& primary);

  // Connection parameters of the account with all privileges.
  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }
  const std::string& socket() const { return socket_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  int pid() const { return pid_; }
  // PEM file of the CA that signed the server certificate; empty without TLS.
  const std::string& ca_path() const { return ca_path_; }

  // Connect opens a new Connector/C session over TCP; the caller closes it with mysql_close.
  // `flags` are Connector/C client flags.
  base::Result<MYSQL*> Connect(unsigned long flags = 0) const;

  // ExecBatch runs statements separated by ";" in one round trip and reads every result.
  base::Status ExecBatch(const std::string& sql) const;

 private:
  // EnsureManyTables makes sure the schemas prefix_00 .. prefix_NN hold `tables` tables each
  // (t000, t001, ...): a data directory that has them already is used as it is, otherwise they
  // are created in one batch, in the system tablespace.
  base::Status EnsureManyTables(const std::string& prefix, int schemas, int tables) const;

  PrivateMariaDB(std::string dir, bool keep) : dir_(std::move(dir)), keep_(keep) {}
  base::Status start(const StartOptions& options);
  const std::string& dir() const { return dir_; }

  std::string dir_;
  bool keep_ = false;  // the directory outlives the object
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string socket_;
  std::string user_;
  std::string password_;
  int pid_ = 0;
  std::string ca_path_;
};

// ConfigFor gives the connection settings for `db`: its all-privileges account unless `user` is
// given, with time limits short enough for tests.
inline mysql::Config ConfigFor(const PrivateMariaDB& db, std::string user = {}, std::string password = {}) {
  mysql::Config c;
  c.host = db.host();
  c.port = db.port();
  c.user = user.empty() ? db.user() : std::move(user);
  c.password = c.user == db.user() ? db.password() : std::move(password);
  c.connect_timeout = std::chrono::seconds(5);
  c.read_timeout = std::chrono::seconds(10);
  c.write_timeout = std::chrono::seconds(10);
  return c;
}

// WriteCredentialsFile writes an agent credentials file for `db`'s account over TCP and
// returns the "--credentials-file=" argument naming it. `port`: another loopback port that leads
// to the server (0: the server's own).
inline std::string WriteCredentialsFile(const std::filesystem::path& path, const PrivateMariaDB& db, int port = 0) {
  const nlohmann::json creds = {{"host", db.host()},
                                {"port", std::to_string(port != 0 ? port : db.port())},
                                {"user", db.user()},
                                {"pass", db.password()}};
  std::ofstream(path) << creds.dump();
  return "--credentials-file=" + path.string();
}

}  // namespace testdb
