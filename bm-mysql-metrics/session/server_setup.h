// What the start-up learns about the server once connected, before the collectors start: which
// schemas the account can read, whether performance_schema can be used, and the host's
// description at the service.
//
//   ServerSchemas schemas = CheckSchemas(*pool, prefix);
//   base::Status ps = CheckPerformanceSchema(*pool, prefix);   // ok: available
//   UpdateHostDescription(services.Hosts, *pool, prefix, hostId, binding);
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/mysql/pool.h"
#include "zarn-api-client/services.h"
#include "zarn-core/base/result.h"

namespace mysqlagent::session {

struct ServerSchemas {
  bool mysqlReadable = false;     // SELECT on `mysql`.`func` works
  bool sessionVariables = false;  // information_schema.SESSION_VARIABLES has rows
};

// CheckSchemas runs the two probes, each prefixed with `prefix`, and logs
// "show_compatibility_56=OFF" when session variables are not available, unless the server has
// no information_schema.SESSION_VARIABLES at all (MySQL 8.0 and later).
ServerSchemas CheckSchemas(mysql::Querier& db, std::string_view prefix);

// CheckPerformanceSchema tells whether the agent can read performance_schema; the error says
// why not, in the words the start-up logs and reports.
base::Status CheckPerformanceSchema(mysql::Querier& db, std::string_view prefix);

// UpdateHostDescription rewrites the host's description at the service with the server's
// version and host name, only while the description is still the one given at discovery
// ("Discovered:" in it, or starting "MySQL on "). Every outcome is logged; nothing fails.
void UpdateHostDescription(api::HostsService& hosts, mysql::Pool& pool, std::string_view prefix, uint64_t hostId,
                           std::string_view binding);

}  // namespace mysqlagent::session
