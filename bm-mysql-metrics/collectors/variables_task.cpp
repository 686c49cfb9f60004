#include "bm-mysql-metrics/collectors/variables_task.h"

#include "bm-mysql-metrics/util/query_method.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {

std::vector<std::string> RestartVariables(int method, bool psAvailable) {
  switch (method) {
    case util::kDigestSummary:
    case util::kHistoryLong:
      if (!psAvailable) return {};
      return {"performance_schema_statements_digest", "performance_schema_events_statements_current",
              "performance_schema_events_statements_history", "performance_schema_events_statements_history_long"};
    case util::kSlowLog:
      return {"slow_query_log", "long_query_time", "log_output"};
    default:
      return {};
  }
}

void GetVariables(const VariablesTask& v) {
  if (v.showVariables == 0) {
    logging::Print("SHOW VARIABLES polling is disabled");
    return;
  }
  bool first = true;
  bool readBefore = false;  // a complete earlier read exists, so changes are real changes
  std::vector<api::Event> events;
  common::CurrentError errors{.prefix = "couldn't update MySQL variables: ",
                              .interval = common::kRepeatedErrorInterval};
  while (auto tick = v.ticks.Recv()) {
    const ts::Ts t = TickSecond(*tick);
    auto r = v.variables.Update(t, nullptr, first || v.ctx.highAlert.load());
    first = false;
    if (!r) {
      errors.Update(base::Err(r.error()));
      v.checkin.Error(r.error().Message());
      continue;
    }
    // A tick on which nothing was due asked the server nothing: only a reading is a recovery.
    if (r->updated) errors.Update(base::Status());
    events.clear();
    // Only a real reading goes to the detector: it takes its first call as the baseline, and a
    // tick with nothing due (e.g. after a failed first read) would leave it primed on nothing, so
    // that the first reading reported every variable as a configuration change.
    if (v.configChangeDetector && r->updated) v.configChangeDetector(t, r->changes, nullptr, events);
    std::map<std::string, std::string> changed;
    for (const auto& [name, change] : r->changes) {
      changed.emplace(name, change.Current);
      if (name == "sql_mode" && v.offerToCompanion) v.offerToCompanion(name, change.Current);
    }
    if (!changed.empty()) v.hostVars.Send(std::move(changed));
    for (auto& event : events) v.ctx.events.Send(std::move(event));

    if (readBefore) {
      for (const std::string& name : v.significantVariables) {
        if (r->changes.contains(name)) {
          if (v.significantChange) v.significantChange(name + " state changed");
          return;
        }
      }
    }
    readBefore = readBefore || r->updated;
    v.checkin.Ok();
  }
}

}  // namespace mysqlagent::collectors
