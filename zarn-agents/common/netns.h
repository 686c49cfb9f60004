// Bindings that name a container: "name@(host:port,...)". The agent finds the one process
// whose network namespace listens on those addresses, joins that namespace so that its
// database connections are made from inside the container, and exits when the process goes.
//
//   auto bindings = common::ParseBindings("HN=0123456789ab@(127.0.0.1:3306)", false);
//   if (!bindings || !common::SetupNetNamespace(*bindings)) Fatal("invalid binding namespace");
//   ...
//   RETURN_IF_ERROR(common::SetDefaultNetNamespace());   // before each connection opening
//
// The process-wide namespace state is set once at start-up; SetDefaultNetNamespace may be
// called from any thread afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-agents/common/proc_sockets.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/clock.h"

namespace common {

// Bindings are normalised listening addresses ("127.0.0.1:3306", "[::1]:3306") and the name of
// the container they belong to (empty for the host's own namespace).
struct Bindings {
  std::vector<std::string> bind;
  std::string ns;

  // String is the list joined with ",", or ns "@(" list ")" with a name.
  std::string String() const;
  friend bool operator==(const Bindings&, const Bindings&) = default;
};

// ParseBindings parses "host:port,..." or "name@(host:port,...)". Each item is normalised to
// its bind form, or, with `resolve_names`, resolved into its addresses (the whole list then
// sorted). Nothing when the container syntax is broken or any item does not normalise.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve_names);

// Contains is true when both are absent, or when the names are equal and `a` holds every item
// of `b` (in any order).
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// SetupNetNamespace joins the network namespace of the one process whose listening addresses
// and container name contain `bindings`; without a name it stays in (or fails to leave) the
// current namespace. On the first join it starts the watchdog that ends the agent when that
// process disappears. Joining a second, different process is a fault.
base::Status SetupNetNamespace(const Bindings& bindings);

// JoinNetNamespace switches the calling thread into the network namespace of `pid` and, on the
// first join, records it and starts the watchdog. Joining a second, different PID is a fault.
base::Status JoinNetNamespace(int pid);

// SetDefaultNetNamespace switches the calling thread into the joined namespace, when any; a
// thread is a system thread here, so it stays there without pinning. Logs nothing.
base::Status SetDefaultNetNamespace();

// GetProcessSocketData is the rows (white-space separated fields) of /proc/<pid>/net/tcp and
// tcp6, headers left out; unreadable files give no rows.
std::vector<std::vector<std::string>> GetProcessSocketData(int pid);

// ProcFs is the seam for the /proc file system used to find a container's process.
// Implementations are thread-compatible.
class ProcFs {
 public:
  virtual ~ProcFs() = default;
  // Read is the whole content of the file at `path`, or an error.
  virtual base::Result<std::string> Read(const std::string& path) const = 0;
  // List is the names of the entries of the directory at `path`.
  virtual base::Result<std::vector<std::string>> List(const std::string& path) const = 0;
  // ReadLink is the target of the symbolic link at `path`.
  virtual base::Result<std::string> ReadLink(const std::string& path) const = 0;
  // Inode is the inode number of the file at `path` (following links).
  virtual base::Result<uint64_t> Inode(const std::string& path) const = 0;
};

// RealProcFs is the machine's /proc.
const ProcFs& RealProcFs();

// ContainerName names the container of a process from the text of its /proc/<pid>/environ
// ("HN=" + a 12-hex-digit HOSTNAME) or /proc/<pid>/cgroup (a docker id: "HN=" + its first 12
// digits; an LXC container under the system slice: "LX=" + its identifier), nothing meaning
// the file could not be read. The error lists every reason, separated by "; ".
base::Result<std::string> ContainerName(const std::optional<std::string>& environ,
                                        const std::optional<std::string>& cgroup);

// ProcessBindings are the container name and listening TCP addresses of process `pid` when it
// runs in a network namespace other than the one of inode `root_inode`; nothing otherwise.
std::optional<Bindings> ProcessBindings(const ProcFs& proc, int pid, uint64_t root_inode);

// MatchingPids are the processes (PID above 1) whose bindings contain `wanted`.
std::vector<int> MatchingPids(const ProcFs& proc, const Bindings& wanted, uint64_t root_inode);

// RunPidWatchdog checks every 5 seconds on `clock` that `alive(pid)` holds; once it does not,
// it warns, waits 10 seconds and calls `exit(0)`, then returns.
void RunPidWatchdog(int pid, task::Clock& clock, const std::function<bool(int)>& alive,
                    const std::function<void(int)>& exit);

}  // namespace common
