// Connector is what the connection loop needs from one kind of database: its host type for the
// service's API, the creation of a monitoring user from administrator credentials, and the
// attempt to connect with a credentials map.
//
//   metricagent::Connector& connector = driver;  // the program's driver for its database
//   metricagent::ConnectAttempt attempt = connector.TryConnecting(creds, binding);
//   if (auto* pool = std::any_cast<std::shared_ptr<mysql::Pool>>(&attempt.db)) ...
#pragma once

#include <any>
#include <string>

#include "zarn-agents/common/endpoints.h"
#include "zarn-core/base/result.h"

namespace metricagent {

// The flat credentials map the connection loop carries ("host", "port", "unix", "user", "pass",
// "db", "sslEnabled", "sslCA", "sslCert", "sslKey", "root", "source", "source_db", cloud keys).
using Credentials = common::Credentials;

// ConnectAttempt is the outcome of Connector::TryConnecting.
struct ConnectAttempt {
  // The open database handle of the connector's kind (for MySQL a
  // std::shared_ptr<mysql::Pool>); empty when no attempt worked.
  std::any db;
  // The error of the first attempt, also when a later one worked; never empty when db is.
  base::Error first_error;
  // The credentials of the attempt that worked, as finally used (TLS keys added or removed,
  // another default schema); empty when none worked.
  Credentials creds;
};

// Connector: one implementation per database kind. Implementations are thread-safe: the main
// and the EXPLAIN connection loops call them at the same time.
class Connector {
 public:
  virtual ~Connector() = default;

  // HostType names the kind of database for the service's API ("mysql").
  virtual std::string HostType() const = 0;

  // SetupUser creates the agent's monitoring user with the administrator credentials `root`
  // and returns that user's credentials. Concurrent and later callers share one created user.
  virtual base::Result<Credentials> SetupUser(const Credentials& root, const std::string& binding) = 0;

  // TryConnecting tries the connection variations of `creds` and `binding` in order until one
  // opens.
  virtual ConnectAttempt TryConnecting(const Credentials& creds, const std::string& binding) = 0;
};

}  // namespace metricagent
