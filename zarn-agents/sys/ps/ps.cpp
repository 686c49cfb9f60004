/*
 * Reads facts about the process from its environment and about the host from a kernel file.
 */
#include "zarn-agents/sys/ps/ps.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "zarn-log/log.h"

namespace ps {

bool IsSupervisorChild() {
  const char* value = std::getenv(kSupervisorEnv);
  // Only emptiness matters, so even "0" counts as true.
  bool child = value != nullptr && *value != '\0';
  static std::once_flag logged;
  // The variable is read again on each call; just the logging happens once, with the first answer.
  std::call_once(logged, [child] { logging::Debugf("IsSupervisorChild {}", child); });
  return child;
}

base::Result<std::string> GetOsRelease(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    return base::Err(base::Error(fmt::format("open {}: {}", path, std::strerror(errno)), errno, "*fs.PathError"));
  std::string release;
  // Drops the newline. An empty file sets no bad bit and so yields an empty string, not an error.
  std::getline(in, release);
  if (in.bad()) return base::Err(fmt::format("read {}: {}", path, std::strerror(errno)));
  return release;
}

}  // namespace ps
