/*
 * Finds out from the server's variables whether its slow log can be followed, and which file it
 * goes to. Reads go through variable, which puts the caller's prefix in front of the SQL.
 * CheckSlowLogVariables returns at its first finding, so the order of the reads decides which
 * problem is told. A failed read is critical, as is a log that is off or not written to a file,
 * while a long_query_time above 0 leaves the log usable.
 */
#include "bm-mysql-metrics/slowlog/server.h"

#include <charconv>
#include <filesystem>

#include "zarn-core/base/gotext.h"
#include "zarn-core/base/strings.h"

namespace mysqlagent::slowlog {
namespace {

using features::ServiceState;

base::Result<std::string> variable(mysql::Querier& db, std::string_view prefix, std::string_view sql) {
  ASSIGN_OR_RETURN(mysql::Row row, db.QueryRow(std::string(prefix) + std::string(sql)));
  // An empty row and a NULL both come out as an empty string, not as an error.
  return row.empty() ? std::string() : row.front().value_or("");
}

LogCheck failed(std::string text) { return {.usable = false, .problem = LogProblem{std::move(text), true, ServiceState::kFailed}}; }
LogCheck setupRequired(std::string text, bool critical) {
  // A problem that is not critical comes back together with usable = true, so callers have to look
  // at both fields.
  return {.usable = !critical, .problem = LogProblem{std::move(text), critical, ServiceState::kSetupRequired}};
}

}  // namespace

LogCheck CheckSlowLogVariables(mysql::Querier& db, std::string_view prefix) {
  base::Result<std::string> on = variable(db, prefix, "SELECT @@slow_query_log");
  if (!on) return failed("Error reading slow_query_log variable: " + on.error().Message());
  if (base::ToLower(*on) == "off" || *on == "0") return setupRequired("slow_query_log variable is disabled: " + *on, true);

  base::Result<std::string> output = variable(db, prefix, "SELECT @@log_output");
  if (!output) return failed("Error reading log_output: " + output.error().Message());
  // The whole value has to be "file" in any case: "FILE,TABLE" is refused although a file is
  // written too.
  if (base::ToLower(*output) != "file")
    return setupRequired("log_output variable is not set to FILE. It's instead set to " + *output, true);

  base::Result<std::string> longTime = variable(db, prefix, "SELECT @@long_query_time");
  if (!longTime) return failed("Error reading long_query_time: " + longTime.error().Message());
  double seconds = 0;
  const std::string& t = *longTime;
  // The number has to fill the whole string: "10.000000" is accepted, while "10s" stops before the
  // end and is an error.
  if (auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
      t.empty() || ec != std::errc() || end != t.data() + t.size())
    return failed("Error reading long_query_time:" + base::Quote(t) + " is not a number");
  if (seconds > 0) return setupRequired("long_query_time variable is not set to 0. It's instead set to " + t, false);
  return {.usable = true, .problem = std::nullopt};
}

base::Result<std::string> GetSlowLogSourceFile(mysql::Querier& db, std::string_view prefix) {
  base::Result<std::string> path = variable(db, prefix, "select @@GLOBAL.slow_query_log_file");
  if (!path) return base::Err("Variable slow_query_log_file not found in the db: " + path.error().Message());
  // An empty name is returned as it is, not joined to the data directory.
  if (path->empty() || path->front() == '/') return path;
  // A relative name (the server's default, "<host>-slow.log") is the server's, in its data
  // directory.
  base::Result<std::string> datadir = variable(db, prefix, "select @@GLOBAL.datadir");
  if (!datadir) return base::Err("Variable datadir not found in the db: " + datadir.error().Message());
  // The path operator adds a separator just where one is missing, so a datadir with or without a
  // final slash gives the same path.
  return (std::filesystem::path(*datadir) / *path).string();
}

}  // namespace mysqlagent::slowlog
