#include "zarn-agents/common/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "robustly/robustly.h"
#include "zarn-agents/common/endpoints.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/task/task.h"
#include "zarn-log/log.h"
#include "zarn-xnet/address.h"

namespace common {

namespace {

constexpr std::chrono::seconds kWatchdogPeriod{5};
constexpr std::chrono::seconds kWatchdogGrace{10};

std::string ErrnoText(int err) { return std::strerror(err); }

std::string NetNsPath(int pid) { return fmt::format("/proc/{}/ns/net", pid); }

class LinuxProcFs final : public ProcFs {
 public:
  base::Result<std::string> Read(const std::string& path) const override {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Err(fmt::format("open {}: {}", path, ErrnoText(errno)), errno);
    // /proc files report no size: read until the end.
    std::string text;
    // This takes 256 KiB of the calling thread's stack, so callers need a stack larger than that.
    char buf[256 * 1024];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      // A signal can interrupt the read before any data arrives; trying again loses nothing.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close may change errno, so the cause of the failure is saved first.
        int err = errno;
        close(fd);
        return base::Err(fmt::format("read {}: {}", path, ErrnoText(err)), err);
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
  }

  base::Result<std::vector<std::string>> List(const std::string& path) const override {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return base::Err(fmt::format("open {}: {}", path, ErrnoText(errno)), errno);
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(dir);
    return names;
  }

  base::Result<std::string> ReadLink(const std::string& path) const override {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n < 0) return base::Err(fmt::format("readlink {}: {}", path, ErrnoText(errno)), errno);
    // readlink adds no terminating NUL, so the length has to come from its result.
    return std::string(target, static_cast<size_t>(n));
  }

  base::Result<uint64_t> Inode(const std::string& path) const override {
    // stat follows the ns/net link, so the number belongs to the namespace itself. Processes that
    // share a namespace therefore report the same inode, which is what ProcessBindings compares.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return base::Err(fmt::format("stat {}: {}", path, ErrnoText(errno)), errno);
    return static_cast<uint64_t>(st.st_ino);
  }
};

// NamespaceState is the process-wide record of namespace support and of the joined namespace.
struct NamespaceState {
  // Constant after construction.
  bool supported = false;
  uint64_t root_inode = 0;  // network namespace of PID 1

  // Set once, under mu, by the first join; read by any thread.
  std::atomic<int> joined_fd{-1};
  base::Mutex mu;
  int joined_pid GUARDED_BY(mu) = 0;
};

// Built on first use, once even when threads race for it, and never deleted, so threads that still
// run at process exit can use it. When the namespace of PID 1 cannot be inspected, `supported`
// stays false and SetupNetNamespace finds no process for a named binding.
NamespaceState& State() {
  static NamespaceState* state = [] {
    auto* s = new NamespaceState;
    if (base::Result<uint64_t> inode = RealProcFs().Inode(NetNsPath(1))) {
      s->supported = true;
      s->root_inode = *inode;
    }
    return s;
  }();
  return *state;
}

// An empty text passes too, so callers check the length separately.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// LineAfter is the rest of the first line of `text` that contains `marker`, after the marker.
std::optional<std::string_view> LineAfter(std::string_view text, std::string_view marker) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  return rest.substr(0, rest.find('\n'));
}

base::Result<std::string> NameFromEnviron(const std::string& environ) {
  constexpr std::string_view kKey = "HOSTNAME=";
  for (std::string_view entry : base::Split(environ, '\0')) {
    if (!entry.starts_with(kKey)) continue;
    std::string_view value = base::TrimSpace(entry.substr(kKey.size()));
    if (value.size() == 12 && IsHex(value)) return "HN=" + base::ToLower(value);
    return base::Err("invalid environ.HOSTNAME " + std::string(value));
  }
  return base::Err("environ.HOSTNAME not found ");
}

// The rest of the line must be the id and nothing more. In a nested path such as "<id>/child" the
// slash is not a hex digit, so the name is refused.
base::Result<std::string> NameFromDockerCgroup(const std::string& cgroup) {
  std::optional<std::string_view> id = LineAfter(cgroup, ":devices:/docker/");
  if (!id) return base::Err("/docker/ not found");
  if (!IsHex(*id)) return base::Err("docker id invalid hex: " + std::string(*id));
  if (id->size() != 64) return base::Err("docker id expected len 64: " + std::string(*id));
  return "HN=" + base::ToLower(id->substr(0, 12));
}

base::Result<std::string> NameFromLxcCgroup(const std::string& cgroup) {
  std::optional<std::string_view> text = LineAfter(cgroup, ":devices:/lxc/");
  if (!text) return base::Err("/lxc/ not found");
  size_t slash = text->find('/');
  if (slash == std::string_view::npos) return base::Err("lxc parse no '/' suffix: " + std::string(*text));
  if (!text->substr(slash).starts_with("/system.slice/")) return base::Err("lxc invalid suffix: " + std::string(*text));
  std::string_view id = base::TrimSpace(text->substr(0, slash));
  if (id.find_first_of("@=:,") != std::string_view::npos || IsLocalName(id)) {
    return base::Err("lxc invalid id: " + std::string(id) + " suffix: " + std::string(*text));
  }
  return "LX=" + std::string(id);
}

// The net tables of a process cover its whole network namespace, so these rows can include sockets
// of other processes. A table that cannot be read is skipped, and the other one still counts.
std::vector<SocketRow> SocketRows(const ProcFs& proc, int pid) {
  std::vector<SocketRow> rows;
  for (std::string_view table : {"tcp", "tcp6"}) {
    const std::string path = fmt::format("/proc/{}/net/{}", pid, table);
    base::Result<std::string> text = proc.Read(path);
    if (!text) {
      logging::Debugf("Warning: unable to open {}: {}", path, text.error().Message());
      continue;
    }
    std::vector<SocketRow> more = ParseSocketTable(*text, path);
    rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return rows;
}

std::vector<uint64_t> SocketInodes(const ProcFs& proc, int pid) {
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  std::vector<uint64_t> inodes;
  base::Result<std::vector<std::string>> fds = proc.List(dir);
  if (!fds) return inodes;
  for (const std::string& fd : *fds) {
    base::Result<std::string> target = proc.ReadLink(dir + "/" + fd);
    // A descriptor may be closed between the listing and this call, so a failed link is skipped
    // and the rest are still read.
    if (!target) continue;
    if (std::optional<uint64_t> inode = SocketInode(*target)) inodes.push_back(*inode);
  }
  return inodes;
}

// The ns/net entry goes away together with the process, so its existence serves as the sign of
// life.
bool ProcessAlive(int pid) { return access(NetNsPath(pid).c_str(), F_OK) == 0; }

// Buffered stdio output is flushed by hand because _Exit does not do it. _Exit also skips the
// destructors of static objects, which other threads may still be using.
[[noreturn]] void ExitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

std::string Bindings::String() const {
  std::string list;
  for (const std::string& item : bind) {
    if (!list.empty()) list += ',';
    list += item;
  }
  return ns.empty() ? list : ns + "@(" + list + ")";
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve_names) {
  Bindings bindings;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    size_t at = text.find("@(");
    if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos) return std::nullopt;
    std::string_view name = text.substr(0, at);
    std::string_view rest = text.substr(at + 2);
    if (name.empty() || rest.size() < 2 || rest.back() != ')') return std::nullopt;
    bindings.ns = std::string(name);
    list = rest.substr(0, rest.size() - 1);
  }
  for (std::string_view item : base::Split(list, ',')) {
    if (resolve_names) {
      std::vector<std::string> resolved = xnet::GetOrResolveBindStr(item);
      if (resolved.empty()) return std::nullopt;
      bindings.bind.insert(bindings.bind.end(), resolved.begin(), resolved.end());
    } else {
      std::string bind = xnet::GetBindStr(item);
      if (bind.empty()) return std::nullopt;
      bindings.bind.push_back(std::move(bind));
    }
  }
  if (resolve_names) std::sort(bindings.bind.begin(), bindings.bind.end());
  return bindings;
}

bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  // A process without bindings of its own therefore never matches a wanted value that is present.
  if (!a || !b) return !a && !b;
  if (a->ns != b->ns) return false;
  if (a->String() == b->String()) return true;
  // Set inclusion: the same items in another order count too.
  return std::all_of(b->bind.begin(), b->bind.end(), [&](const std::string& item) {
    return std::find(a->bind.begin(), a->bind.end(), item) != a->bind.end();
  });
}

const ProcFs& RealProcFs() {
  static const LinuxProcFs proc;
  return proc;
}

std::vector<std::vector<std::string>> GetProcessSocketData(int pid) { return SocketRows(RealProcFs(), pid); }

base::Result<std::string> ContainerName(const std::optional<std::string>& environ,
                                        const std::optional<std::string>& cgroup) {
  std::vector<std::string> reasons;
  // Keeps the reason of a failed source and passes the result through, so the sources can be tried
  // in turn and the first name found wins. A readable cgroup without a name adds two reasons, one
  // for docker and one for lxc, while an unreadable one adds a single reason.
  auto try_source = [&](base::Result<std::string> name) {
    if (!name) reasons.push_back(name.error().Message());
    return name;
  };
  if (!environ) {
    reasons.emplace_back("environ not found");
  } else if (auto name = try_source(NameFromEnviron(*environ))) {
    return name;
  }
  if (!cgroup) {
    reasons.emplace_back("cgroup not found");
  } else if (auto name = try_source(NameFromDockerCgroup(*cgroup))) {
    return name;
  } else if (auto lxc = try_source(NameFromLxcCgroup(*cgroup))) {
    return lxc;
  }
  std::string text;
  for (const std::string& r : reasons) text += (text.empty() ? "" : "; ") + r;
  return base::Err(text);
}

std::optional<Bindings> ProcessBindings(const ProcFs& proc, int pid, uint64_t root_inode) {
  base::Result<uint64_t> inode = proc.Inode(NetNsPath(pid));
  // A process that has already gone and one that shares the root namespace give the same answer,
  // so a scan simply passes over both.
  if (!inode || *inode == root_inode) return std::nullopt;
  Bindings bindings;
  auto read = [&](std::string_view file) -> std::optional<std::string> {
    base::Result<std::string> text = proc.Read(fmt::format("/proc/{}/{}", pid, file));
    return text ? std::optional(*std::move(text)) : std::nullopt;
  };
  if (base::Result<std::string> name = ContainerName(read("environ"), read("cgroup"))) {
    bindings.ns = *std::move(name);
  } else {
    // The bindings are still returned, with an empty name. Contains demands equal names, so they
    // cannot match a binding that names a container.
    logging::Warnln("Cannot retrieve container name:", name.error().Message());
  }
  // The descriptors' socket inodes go along with the rows because the rows alone cover the whole
  // namespace, not just this process.
  bindings.bind = ListeningAddresses(pid, SocketRows(proc, pid), SocketInodes(proc, pid));
  logging::Debugf("pid {} inode {}(!={}) binding {}", pid, *inode, root_inode, bindings.String());
  return bindings;
}

std::vector<int> MatchingPids(const ProcFs& proc, const Bindings& wanted, uint64_t root_inode) {
  std::vector<int> pids;
  base::Result<std::vector<std::string>> entries = proc.List("/proc");
  if (!entries) return pids;
  for (const std::string& entry : *entries) {
    int pid = 0;
    auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    // The whole entry has to be a number, which leaves out names such as "self". PID 1 is left out
    // because its namespace is the reference for the root inode.
    if (ec != std::errc() || end != entry.data() + entry.size() || pid <= 1) continue;
    // The order of the arguments matters: the process may listen on more addresses than are
    // wanted, but not on fewer.
    if (Contains(ProcessBindings(proc, pid, root_inode), wanted)) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

base::Status JoinNetNamespace(int pid) {
  NamespaceState& state = State();
  base::MutexLock lock(state.mu);
  if (state.joined_pid != 0 && state.joined_pid != pid) {
    logging::Panic("setupNetNamespace: tried to join a 2nd namespace");
  }
  int fd = open(NetNsPath(pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    logging::Warnln("Cannot find net namespace of PID", pid);
    return base::Err(fmt::format("cannot find net namespace of PID {}: {}", pid, ErrnoText(err)), err);
  }
  if (setns(fd, CLONE_NEWNET) != 0) {
    int err = errno;
    close(fd);
    logging::Warnln("Cannot join net namespace of PID", pid);
    return base::Err(fmt::format("cannot join net namespace of PID {}: {}", pid, ErrnoText(err)), err);
  }
  logging::Println("Joined net namespace of PID", pid);
  if (state.joined_pid != 0) {
    close(fd);
    return {};
  }
  state.joined_pid = pid;
  state.joined_fd.store(fd);
  // Abandoned: it runs until the process ends.
  robustly::Go("pidWatchdog", robustly::OnFault::kExit, [pid] {
    RunPidWatchdog(pid, task::RealClock(), ProcessAlive, ExitNow);
  }).Abandon();
  return {};
}

base::Status SetupNetNamespace(const Bindings& bindings) {
  NamespaceState& state = State();
  if (bindings.ns.empty()) {
    // The lock ends with this branch; on the other path JoinNetNamespace takes the same mutex
    // itself.
    base::MutexLock lock(state.mu);
    if (state.joined_pid == 0) return {};
    logging::Warnln("Cannot change non-default namespace", state.joined_pid, "to", 0);
    return base::Err(fmt::format("cannot change non-default namespace {} to 0", state.joined_pid));
  }
  std::vector<int> pids;
  // Without namespace support the list stays empty, and the call ends in the "cannot match" error
  // below.
  if (state.supported) pids = MatchingPids(RealProcFs(), bindings, state.root_inode);
  // Several matches are an error because the bindings do not tell which process the watchdog
  // should follow.
  if (pids.size() > 1) {
    logging::Warnf("Bindings {} match {}>1 PIDs: {}", bindings.String(), pids.size(), base::FormatList(pids));
    return base::Err(fmt::format("bindings {} match {} PIDs", bindings.String(), pids.size()));
  }
  if (pids.empty()) {
    logging::Warnln("SetupNetNamespace cannot match bindings", bindings.String());
    return base::Err("SetupNetNamespace cannot match bindings " + bindings.String());
  }
  return JoinNetNamespace(pids.front());
}

base::Status SetDefaultNetNamespace() {
  // A thread that was already running when another one joined stays in its old namespace until it
  // makes this call.
  int fd = State().joined_fd.load();
  if (fd < 0) return {};
  if (setns(fd, CLONE_NEWNET) != 0) {
    return base::Err(fmt::format("cannot switch to the joined net namespace: {}", ErrnoText(errno)), errno);
  }
  return {};
}

// The first check comes after a full period, not at once. If the process goes 12 seconds after the
// start, the check at 15 seconds notices it and `exit` runs at 25. The clock and both functions
// are parameters, so the timing can be tested without real waiting or a real exit.
void RunPidWatchdog(int pid, task::Clock& clock, const std::function<bool(int)>& alive,
                    const std::function<void(int)>& exit) {
  logging::Debugf("pidWatchdog({})", pid);
  do {
    clock.SleepFor(kWatchdogPeriod);
  } while (alive(pid));
  logging::Warnln("PID", pid, "disappeared, exiting in 10 seconds");
  clock.SleepFor(kWatchdogGrace);
  exit(0);
}

}  // namespace common
