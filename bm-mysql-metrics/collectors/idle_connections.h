// IdleConnections: how long each client connection has been asleep, as the process-list
// collector last saw it. The InnoDB status parser reads it to tell idle transactions (a
// transaction left open by a client that does nothing) from working ones.
//
//   idle.Set(id, row.command == "Sleep" ? row.time : 0);    // the process list, per row
//   idle.Retain(seen);                                       // after a whole read
//   if (std::optional<uint64_t> s = idle.Seconds(id)) ...    // the InnoDB status parser
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "zarn-core/base/mutex.h"

namespace mysqlagent::collectors {

// Thread-safe; the lock is held for one entry at a time, or for one Retain.
class IdleConnections {
 public:
  // Set records that connection `id` has been asleep `seconds` (0: busy).
  void Set(uint64_t id, uint64_t seconds) {
    base::MutexLock lock(mu_);
    seconds_[id] = seconds;
  }

  // Seconds gives the idle seconds last recorded for `id`; none for a connection not seen.
  std::optional<uint64_t> Seconds(uint64_t id) const {
    base::MutexLock lock(mu_);
    auto it = seconds_.find(id);
    if (it == seconds_.end()) return std::nullopt;
    return it->second;
  }

  // Retain forgets every connection not in `live`.
  void Retain(const std::unordered_set<uint64_t>& live) {
    base::MutexLock lock(mu_);
    std::erase_if(seconds_, [&](const auto& entry) { return !live.contains(entry.first); });
  }

 private:
  mutable base::Mutex mu_;
  std::unordered_map<uint64_t, uint64_t> seconds_ GUARDED_BY(mu_);
};

}  // namespace mysqlagent::collectors
