// What the slow-log method needs from the server: the log switched on, written to a file, with
// every statement in it, and the file's path.
//
//   slowlog::LogCheck check = slowlog::CheckSlowLogVariables(db, prefix);
//   if (check.problem) report(*check.problem);          // event, check-in, features
//   if (check.usable) path = slowlog::GetSlowLogSourceFile(db, prefix);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/mysql/querier.h"
#include "zarn-agents/features/features.h"
#include "zarn-core/base/result.h"

namespace mysqlagent::slowlog {

// LogProblem is what is wrong with the server's slow-log set-up.
struct LogProblem {
  std::string text;
  bool critical = false;  // the log cannot serve; otherwise it serves only part of the statements
  features::ServiceState state = features::ServiceState::kSetupRequired;
};

struct LogCheck {
  bool usable = false;
  std::optional<LogProblem> problem;
};

// CheckSlowLogVariables reads slow_query_log, log_output and long_query_time, in that order, and
// stops at the first problem.
LogCheck CheckSlowLogVariables(mysql::Querier& db, std::string_view prefix);

// GetSlowLogSourceFile is the server's slow_query_log_file, in the server's data directory when
// relative; its error names the variable.
base::Result<std::string> GetSlowLogSourceFile(mysql::Querier& db, std::string_view prefix);

}  // namespace mysqlagent::slowlog
