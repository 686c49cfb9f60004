// One-time checks of how securely the server is set up, each sent as host variables: the
// number of anonymous accounts (in every mode) and, on the server's own machine, whether the
// server runs as root, its open-files limit and the modes of its directories and files.
//
//   GetDbAnonymousUsers(ctx, vars);                 // once connected
//   ServerPid pid;                                  // on-host, one task:
//   GetDbUserGroupRoot(ctx, pid, vars);
//   GetDbFdLimit(ctx, pid, vars);
//   GetDbFsPrivileges(variables, vars);
#pragma once

#include <istream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"

namespace mysqlagent::collectors {

using HostVars = task::Chan<std::map<std::string, std::string>>;

// GetDbAnonymousUsers sends "login_anonymous_user_count": the accounts with an empty user name.
void GetDbAnonymousUsers(const Context& ctx, HostVars& vars);

// ServerPid is the server's process id as performance_schema.threads tells it, determined once
// (a failure too); concurrent callers wait for the first. Thread-safe.
class ServerPid {
 public:
  // Get is the PID, 0 when unknown.
  int Get(const Context& ctx);

 private:
  std::once_flag once_;
  int pid_ = 0;
};

// CheckUserAndGroupFromStatus reads a /proc/PID/status text: whether any of the Uid ids is 0
// (root user), and whether any Gid id or the first supplementary group is 0 (root group).
base::Result<std::pair<bool, bool>> CheckUserAndGroupFromStatus(std::istream& status);

// RootText is "backend_is_root"'s value: "user", "group" or "false".
std::string RootText(bool rootUser, bool rootGroup);

// ParseFdLimit reads the soft "Max open files" limit from a /proc/PID/limits text: "unlimited"
// or a positive number.
base::Result<std::string> ParseFdLimit(std::istream& limits);

// GetFileAccess is the mode of `path` (symbolic links followed) as ten characters: "-" or "d",
// then read, write and execute for owner, group and others. Other kinds and special bits are
// refused.
base::Result<std::string> GetFileAccess(const std::string& path);

// GetDbUserGroupRoot sends "backend_is_root" for the server's process; `proc` is /proc.
void GetDbUserGroupRoot(const Context& ctx, ServerPid& pid, HostVars& vars, const std::string& proc = "/proc");

// GetDbFdLimit sends "soft_fd_limit" for the server's process; `proc` is /proc.
void GetDbFdLimit(const Context& ctx, ServerPid& pid, HostVars& vars, const std::string& proc = "/proc");

// GetDbFsPrivileges sends "path|<variable>|privileges" for plugin_dir, pid_file, datadir and
// slow_query_log_file, and "mysql_upgrade_version" from the data directory; empty values for
// what is unknown. When the variables are all empty it waits 10 seconds once for them.
void GetDbFsPrivileges(VariableChecker& variables, HostVars& vars, task::Clock& clock = task::RealClock());

}  // namespace mysqlagent::collectors
