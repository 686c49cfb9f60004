// Config: everything one pool needs to open its connections. Filled in by the caller (the
// connection set-up maps its own parameter names onto these fields); Pool::Open checks it.
//
//   mysql::Config c;
//   c.host = "127.0.0.1"; c.port = 3306;            // or c.unix_socket = "/run/mysqld/mysqld.sock"
//   c.user = "brindlemoss"; c.password = secret; c.schema = "";
//   c.tls.mode = mysql::TlsMode::kSkipVerify;
//   c.session_variables = {{"sql_notes", "0"}, {"autocommit", "1"}, {"wait_timeout", "300"}};
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn-core/base/result.h"

namespace mysql {

enum class TlsMode {
  kNone,        // plain connection
  kPreferred,   // TLS when the server offers it, otherwise plain; the certificate is not checked
  kRequired,    // TLS or fail; the server certificate must chain to `ca_path` (the system roots
                // when empty) and name the host connected to
  kSkipVerify,  // TLS or fail; the server certificate is not checked
};

struct TlsConfig {
  TlsMode mode = TlsMode::kNone;
  std::string ca_path;    // PEM file of trusted roots; empty: the system roots
  std::string cert_path;  // client certificate (PEM); used only together with key_path
  std::string key_path;   // client private key (PEM)
};

struct Config {
  // Endpoint: a Unix socket when `unix_socket` is set, otherwise TCP to host and port. The host
  // is a name or an address; IPv6 addresses without brackets.
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string unix_socket;

  std::string user;
  std::string password;  // never appears in an error text or a log line of this layer
  std::string schema;    // default schema; empty for none

  // Time-outs of each connection, whole seconds (Connector/C's granularity). The connect
  // time-out bounds establishing the connection and the handshake; the read and write time-outs
  // bound each network wait of a statement.
  std::chrono::seconds connect_timeout{60};
  std::chrono::seconds read_timeout{80};
  std::chrono::seconds write_timeout{80};

  TlsConfig tls;

  // Session variables set on every new connection, in this order, with one SET statement before
  // the connection is used. Names are plain identifiers; a value is a number, a bare word, or a
  // text that is sent as a quoted string literal (a value already in single quotes is kept as
  // it is). A name that is not an identifier, or a value to be quoted that holds a backslash
  // (whose meaning depends on the server's SQL mode), makes Open fail.
  std::vector<std::pair<std::string, std::string>> session_variables;

  // Client switches. Reading local files for LOAD DATA LOCAL is always off.
  bool allow_cleartext_passwords = false;  // allow the clear-text authentication plugin
  bool multi_statements = false;           // several statements in one Query or Exec

  // Pool limits; both can be changed later on the pool. max_open <= 0 means no limit;
  // max_idle <= 0 keeps no idle connection.
  int max_open = 0;
  int max_idle = 2;
  // How long a statement waits for a free connection when max_open are in use.
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
};

// SessionSetStatement returns the one "SET name=value, ..." statement for `variables`, or an error
// naming the first variable that cannot be sent safely (see Config::session_variables). Empty
// input gives an empty text.
base::Result<std::string> SessionSetStatement(const std::vector<std::pair<std::string, std::string>>& variables);

}  // namespace mysql
