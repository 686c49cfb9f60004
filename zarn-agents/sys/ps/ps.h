// Facts about the agent's own process and host.
#pragma once

#include <string>

#include "zarn-core/base/result.h"

namespace ps {

inline constexpr const char* kSupervisorEnv = "__BM_SUPERVISOR";

// IsSupervisorChild is whether the agent was started by a supervisor, which sets
// __BM_SUPERVISOR to a non-empty value. The first call logs the answer at DEBUG.
bool IsSupervisorChild();

// GetOsRelease is the running kernel's release, the first line of `path`.
base::Result<std::string> GetOsRelease(const std::string& path = "/proc/sys/kernel/osrelease");

}  // namespace ps
