// The missing-privilege registry: each missing privilege is reported once, by one
// "MySQL User Lacks Privileges" event, and the event's identifier stands for it afterwards
// (check-ins name it).
//
//   std::string id = ctx.privileges.NeedsPrivilege(kProcessPrivilegeKey, message, &ctx.events, hostId);
//   if (!ctx.privileges.HasPrivilege(kProcessPrivilegeKey)) return;   // reported before: don't ask again
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zarn-api-client/event.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/ts/ts.h"

namespace mysqlagent::collectors {

// The page users are pointed at to grant what the agent needs.
inline constexpr std::string_view kPrivilegesDocURL = "https://docs.brindlemoss.example/mysql/privileges";

// The key of the PROCESS privilege, shared by every collector that needs it.
inline constexpr std::string_view kProcessPrivilegeKey = "*process*privilege*";

// The key of the privilege that SHOW SLAVE STATUS needs (REPLICATION CLIENT, or SLAVE MONITOR on
// newer MariaDB).
inline constexpr std::string_view kReplicationPrivilegeKey = "*replication*client*privilege*";

// PrivilegeRegistry maps a privilege key to the identifier of the event that reported it.
// Thread-safe.
class PrivilegeRegistry {
 public:
  // NeedsPrivilege reports `key` missing once: the first call with an events queue offers an
  // event carrying `message` without waiting. When the queue is full nothing is recorded and a
  // later call tries again. Returns the identifier recorded for `key`, "" when none.
  std::string NeedsPrivilege(std::string_view key, std::string_view message, task::Chan<api::Event>* events,
                             uint64_t hostId, ts::Ts now = ts::Now());

  // HasPrivilege is true while nothing was reported for `key`.
  bool HasPrivilege(std::string_view key) const;

 private:
  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::string> reported_ GUARDED_BY(mu_);
};

}  // namespace mysqlagent::collectors
