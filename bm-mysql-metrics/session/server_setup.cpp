/*
 * Probes an open MySQL connection and reports what it learns as flags, as an error text, or as a
 * new host description sent to the API. Each query carries the caller's prefix, and a failed one
 * becomes a false flag, an error or a log line. The functions share no state.
 * UpdateHostDescription asks the API first and queries the database only once the description is
 * known to be replaceable.
 */
#include "bm-mysql-metrics/session/server_setup.h"

#include <string>

#include <fmt/format.h>

#include "platform/mysql/error.h"
#include "zarn-core/base/strings.h"
#include "zarn-log/log.h"

namespace mysqlagent::session {

ServerSchemas CheckSchemas(mysql::Querier& db, std::string_view prefix) {
  const std::string p(prefix);
  ServerSchemas s;
  // Success alone decides; the count is ignored, so an empty table is still readable.
  s.mysqlReadable = db.QueryRow(p + "SELECT COUNT(*) FROM `mysql`.`func`").has_value();
  base::Result<mysql::Row> count = db.QueryRow(p + "SELECT COUNT(*) FROM `information_schema`.`SESSION_VARIABLES`");
  // A NULL count is taken as "0": "651" gives true, while "0", NULL, an empty row or an error
  // gives false.
  s.sessionVariables = count && !count->empty() && count->front().value_or("0") != "0";
  // MySQL 8.0 has no such table (error 1109) and no show_compatibility_56 that could bring it
  // back: the session variables are in performance_schema there. The server's refusal, not an
  // empty answer, tells.
  const bool tableRemoved =
      !count && mysql::IsServerError(count.error()) && count.error().Is(base::ErrorClass::kNotFound);
  // tableRemoved needs a failed query, so a successful count of 0 is logged as well.
  if (!s.sessionVariables && !tableRemoved) logging::Println("show_compatibility_56=OFF");
  return s;
}

base::Status CheckPerformanceSchema(mysql::Querier& db, std::string_view prefix) {
  const std::string p(prefix);
  base::Result<mysql::Row> enabled = db.QueryRow(p + "SELECT @@performance_schema");
  if (!enabled) return base::Err("Error reading mysql performance_schema status: " + enabled.error().Message());
  // A NULL or empty answer becomes "", which passes the test below and leaves the decision to the
  // next query.
  const std::string value = enabled->empty() ? "" : enabled->front().value_or("");
  if (base::ToLower(value) == "off" || value == "0") {
    return base::Err("PERFORMANCE_SCHEMA metrics not available: performance_schema = " + value);
  }
  // The server may have the feature on while this account cannot read its tables, hence a real
  // read. The count is not used.
  if (base::Result<mysql::Row> consumers = db.QueryRow(p + "SELECT COUNT(*) FROM performance_schema.setup_consumers");
      !consumers) {
    return base::Err("PERFORMANCE_SCHEMA metrics not available, cannot access setup_consumers: " +
                     consumers.error().Message());
  }
  return {};
}

void UpdateHostDescription(api::HostsService& hosts, mysql::Pool& pool, std::string_view prefix, uint64_t hostId,
                           std::string_view binding) {
  api::Answer<std::vector<api::Host>> listed = hosts.List({{{"id", std::to_string(hostId)}}});
  if (const int status = listed.UnexpectedStatus()) {
    logging::Debugf("can't get host {} from API: {}", hostId, status);
    return;
  }
  if (!listed.status) {
    logging::Debugf("can't get host {} from API: {}", hostId, listed.status.error().Message());
    return;
  }
  if (listed.value.empty()) return;
  const api::Host& host = listed.value.front();
  const bool discovered =
      host.Description.find("Discovered:") != std::string::npos || host.Description.starts_with("MySQL on ");
  // Leaves alone a description someone has since edited, and an answer about a different host.
  if (host.ID != hostId || !discovered) return;

  const std::string p(prefix);
  std::string comment, version, name;
  // If @@hostname cannot be read, the shorter query follows and the API's host name takes its
  // place.
  if (base::Result<mysql::Row> row = pool.QueryRow(p + "SELECT @@version_comment, @@version, @@hostname");
      row && row->size() == 3) {
    comment = (*row)[0].value_or("");
    version = (*row)[1].value_or("");
    name = (*row)[2].value_or("");
  } else if (base::Result<mysql::Row> short_row = pool.QueryRow(p + "SELECT @@version_comment, @@version");
             short_row && short_row->size() == 2) {
    comment = (*short_row)[0].value_or("");
    version = (*short_row)[1].value_or("");
    name = host.Name;
  } else {
    logging::Debugln("can't get MySQL version & comment:",
                     short_row ? std::string("unexpected columns") : short_row.error().Message());
    return;
  }

  const std::string description = fmt::format("{} version {} on {} listening on {}", comment, version, name, binding);
  api::Reply updated = hosts.ModifyProperties(hostId, {{"Description", description}});
  if (const int status = updated.UnexpectedStatus()) {
    logging::Debugln("can't update host description: http status code", status);
  } else if (!updated.status) {
    logging::Debugln("can't update host description:", updated.status.error().Message());
  } else {
    logging::Println("updated host's description with MySQL version information");
  }
}

}  // namespace mysqlagent::session
