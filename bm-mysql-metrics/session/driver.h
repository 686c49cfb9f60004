// The MySQL side of the connection loop: Driver turns a credentials map into an open pool. It
// tries the connection variations in order, climbs a TLS ladder (TLS after an access denial,
// fewer checks when TLS fails), falls back to other default schemas, logs the account's grants
// and the server version, and creates the agent's own monitoring user from administrator
// credentials.
//
//   mysqlagent::session::Driver driver({.query_comment_prefix = derived.query_comment_prefix,
//                              .custom_dsn_attributes = mysql_options.custom_dsn_attributes});
//   metricagent::ConnectAttempt attempt = driver.TryConnecting(creds, binding);
//   auto* pool = std::any_cast<std::shared_ptr<mysql::Pool>>(&attempt.db);
//
// No password reaches a log line or an error text: credentials are logged masked, and errors of
// statements that carry a password are scrubbed of it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mysql/config.h"
#include "platform/mysql/pool.h"
#include "zarn-agents/metricagent/connector.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/result.h"
#include "zarn-core/version/version.h"

namespace mysqlagent::session {

using metricagent::Credentials;

// The user SetupUser creates.
inline constexpr std::string_view kMonitorUser = "brindlemoss";

// A client parameter or session variable by the name custom-dsn-attributes uses.
using DsnParam = std::pair<std::string, std::string>;

// BaseDsnParams are the parameters every connection of `creds` gets: interpolateParams,
// allowOldPasswords, allowNativePasswords and parseTime "true"; allowCleartextPasswords "true"
// over a Unix socket, to a loopback host, or when "sslEnabled" is "true"; the session variables
// sql_notes=0, autocommit=1 and wait_timeout=300.
std::vector<DsnParam> BaseDsnParams(const Credentials& creds);

// ParseCustomDsnAttributes reads custom-dsn-attributes: "|"-separated "name=value" items, empty
// items skipped, the value possibly empty. An item with white space at its ends or around its
// first "=", or without "=", is the error "invalid custom DSN attr [<item>]".
base::Result<std::vector<DsnParam>> ParseCustomDsnAttributes(std::string_view text);

// EndpointConfig is the client configuration of `creds` before any parameter: the Unix socket
// ("unix") or TCP host and port (3306 when empty), user, password and default schema. A "port"
// outside 1..65535 is an error naming it.
base::Result<mysql::Config> EndpointConfig(const Credentials& creds);

// ApplyDsnParam sets one parameter on `config`; a session variable replaces an earlier value of
// the same name. The names:
//   interpolateParams, allowOldPasswords, allowNativePasswords, parseTime  "true" or "false";
//       this client always fills placeholders itself, reads time columns as text and allows old
//       and native password authentication, so their values are only checked
//   allowCleartextPasswords  "true" or "false"
//   tls                      "false", "true" (verified against the system roots), "skip-verify",
//                            "preferred", or "bmssl" for `bmssl` when it is set
//   timeout, readTimeout, writeTimeout   durations ("30s"), rounded up to whole seconds
//   any other lower-case identifier      a session variable
// Any other name (charset, collation and loc included), or a value the parameter does not take,
// is an error saying why.
base::Status ApplyDsnParam(mysql::Config& config, const DsnParam& param, const std::optional<mysql::TlsConfig>& bmssl);

// CleanGrantRow removes password hashes from a SHOW GRANTS row: everything after
// "IDENTIFIED BY PASSWORD " becomes "'<removed>'", and so does each literal after "USING " in an
// "IDENTIFIED VIA" clause.
std::string CleanGrantRow(std::string_view row);

// NormaliseAccount gives the text of an account as logged: "" becomes "@", a missing user or
// host part becomes "''".
std::string NormaliseAccount(std::string_view account);

// ExplainSupport tells whether a server of `v` explains subqueries and DELETE, INSERT and
// UPDATE: MariaDB (10.0.0 and later) from 10.0.5, MySQL from 5.6.3.
struct ExplainSupport {
  std::string_view flavour;  // "MariaDB" or "MySQL"
  bool allowed;
};
ExplainSupport ExplainSupportFor(const version::Version& v);

// ExplainCapable is the EXPLAIN capability flag of the last connection made (false before).
bool ExplainCapable();

// MonitorGrantStatement is the GRANT for the monitoring user on a server of `server_version`
// (the text of @@version). MariaDB 10.5.9 and later need SLAVE MONITOR for SHOW SLAVE STATUS.
std::string MonitorGrantStatement(std::string_view server_version);

// Driver is the MySQL Connector. Thread-safe: SetupUser runs under the driver's mutex; the
// other operations share nothing but the process-wide EXPLAIN flag.
class Driver final : public metricagent::Connector {
 public:
  struct Settings {
    std::string query_comment_prefix;   // before every statement but the user creation
    std::string custom_dsn_attributes;  // the option's text
  };

  // Opener opens a pool for `config` and checks that it works; the default is dbConnect followed
  // by the grants check. Tests replace it to drive the retries.
  using Opener = std::function<base::Result<std::shared_ptr<mysql::Pool>>(const mysql::Config& config)>;

  explicit Driver(Settings settings);
  Driver(Settings settings, Opener opener);

  std::string HostType() const override { return "mysql"; }

  // SetupUser creates the monitoring user with the administrator credentials `root` and grants
  // it what the collectors read. The created credentials (user, password, and root's "host",
  // "port" and "unix") are kept for the life of the driver and returned to every later caller.
  base::Result<Credentials> SetupUser(const Credentials& root, const std::string& binding) override;

  // TryConnecting tries the variations of `creds` (only `creds` itself when it names a Unix
  // socket) until one opens. A bad custom-dsn-attributes item ends the process with status 2.
  metricagent::ConnectAttempt TryConnecting(const Credentials& creds, const std::string& binding) override;

  // getDB opens one pool for `creds`. With `allow_ssl_downgrade` a failing TLS attempt is
  // retried with fewer checks, erasing "sslCA" or "sslEnabled" from `creds`, so that `creds`
  // shows what finally worked.
  base::Result<std::shared_ptr<mysql::Pool>> getDB(Credentials& creds, bool allow_ssl_downgrade);

  // dbConnect opens a pool for `config`, reads the server version and the accounts, logs them
  // and sets the EXPLAIN capability flag.
  base::Result<std::shared_ptr<mysql::Pool>> dbConnect(const mysql::Config& config);

 private:
  // openChecked is the default Opener: dbConnect, then the grants logged.
  base::Result<std::shared_ptr<mysql::Pool>> openChecked(const mysql::Config& config);
  base::Status logGrants(mysql::Pool& pool);
  base::Result<Credentials> createMonitorUser(const Credentials& root);

  // Constant after construction.
  const std::string prefix_;
  const base::Result<std::vector<DsnParam>> custom_params_;
  const Opener opener_;

  base::Mutex mu_;
  Credentials monitor_creds_ GUARDED_BY(mu_);  // empty until SetupUser succeeds
};

}  // namespace mysqlagent::session
