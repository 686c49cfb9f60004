/*
 * Keeps, under one mutex, which missing privileges were already reported and by which event.
 * Collectors call NeedsPrivilege when the server refuses them and HasPrivilege before asking
 * again.
 */
#include "bm-mysql-metrics/collectors/privileges.h"

#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {

std::string PrivilegeRegistry::NeedsPrivilege(std::string_view key, std::string_view message,
                                              task::Chan<api::Event>* events, uint64_t hostId, ts::Ts now) {
  base::MutexLock lock(mu_);
  auto it = reported_.find(std::string(key));
  if (it != reported_.end()) return it->second;
  if (!events) return "";
  api::Event event = CollectorEvent(now, hostId, "MySQL User Lacks Privileges", "warn", std::string(message));
  // Copied before the event is moved into the queue.
  std::string id = event.UUID;
  // The offer is made with the mutex held, so it must not wait. The key is recorded only after it
  // succeeds, which leaves a failed report open for a later call.
  if (!events->TrySend(std::move(event))) {
    logging::Debug("Unable to send event - events channel full.");
    return "";
  }
  reported_.emplace(std::string(key), id);
  return id;
}

bool PrivilegeRegistry::HasPrivilege(std::string_view key) const {
  base::MutexLock lock(mu_);
  return !reported_.contains(std::string(key));
}

}  // namespace mysqlagent::collectors
