// The variables collector: reads the global variables when due, turns their changes into
// configuration-change events and host-variable updates, and restarts the agent when a variable
// its set-up depends on changes.
//
//   checkin::Run(*state, [&] {
//     GetVariables({.ctx = ctx, .variables = sources.variables, .ticks = sub->C(), .hostVars = w.vars,
//                   .checkin = *state, .showVariables = options.show_variables,
//                   .significantVariables = w.significantVariables});
//   });
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/sources.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/task/chan.h"

namespace mysqlagent::collectors {

// RestartVariables are the variables, beside performance_schema, whose change restarts the
// agent under the query-metrics method `method` (QueryMetricsMethodType): the statement
// consumers with the performance-schema methods (only when performance_schema is available, so
// that their source was set up), the slow-log settings with the slow log, none on-host. The
// start-up appends them to the significant variables.
std::vector<std::string> RestartVariables(int method, bool psAvailable);

// VariablesTask is everything the variables collector uses; the referenced objects outlive it.
struct VariablesTask {
  const Context& ctx;  // while its high alert is set the variables are read on every tick
  MySQLVariables& variables;
  task::Chan<task::TimePoint>& ticks;
  task::Chan<std::map<std::string, std::string>>& hostVars;  // changed names and their values
  checkin::State& checkin;
  int showVariables = 15;                              // option show-variables; 0 disables the task
  std::vector<std::string> significantVariables = {};  // a change of any of them restarts the agent
  ChangeDetector configChangeDetector = {};            // configuration-change events; may be empty
  // Offers a changed sql_mode to the companion agent without waiting; empty off-host.
  std::function<void(std::string_view name, std::string_view value)> offerToCompanion = {};
  // Raises the significant change without waiting, since that ends the process (the start-up
  // passes its registry's ChangeFromOwnTask); empty: none is raised.
  std::function<void(std::string what)> significantChange = {};
};

// GetVariables collects until `ticks` closes or a significant variable changed. It leaves the
// check-in to its caller's exit.
void GetVariables(const VariablesTask& task);

}  // namespace mysqlagent::collectors
