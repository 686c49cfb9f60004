/*
 * Gathers facts about the database server's accounts, process and files, and sends them as name
 * and value strings through HostVars. The two process checks get the PID from a shared ServerPid,
 * then open that process's status or limits file under `proc` and hand the stream to a parser that
 * knows nothing of the server. Most checks log a failure and send nothing. GetDbFsPrivileges
 * differs: it sends its full set of keys, with empty values for what it could not read.
 */
#include "bm-mysql-metrics/collectors/host_checks.h"

#include <sys/stat.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "bm-mysql-metrics/util/objects.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/version/version.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {
namespace {

namespace fs = std::filesystem;

// Each name yields a key such as "path|datadir|privileges".
constexpr std::array kPathVariables = {"plugin_dir", "pid_file", "datadir", "slow_query_log_file"};

// Splits on runs of whitespace, so tabs and column padding never produce empty fields.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

// Digits must fill the whole field: "12x" and "-1" are both errors. `element` and `line` serve
// only the message.
base::Result<long long> nonNegative(const std::string& text, size_t element, std::string_view line) {
  long long v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return base::Err(base::Error(fmt::format("invalid integer parsing element {} of status line {}: invalid syntax",
                                             element, base::Quote(line))));
  }
  return v;
}

void send(HostVars& vars, std::string name, std::string value) {
  vars.Send(std::map<std::string, std::string>{{std::move(name), std::move(value)}});
}

}  // namespace

// A result that is empty, NULL or not a number is logged as "not a count" and nothing is sent, so
// a sent 0 means the server really counted none.
void GetDbAnonymousUsers(const Context& ctx, HostVars& vars) {
  auto rows = CollectorQuery(ctx, "SELECT count(*) FROM mysql.user WHERE User=''", "");
  std::optional<double> count;
  if (rows && !rows->rows.empty() && !rows->rows[0].empty()) count = ParseNumber(rows->rows[0][0].value_or(""));
  if (!count || *count < 0) {
    logging::Warnln("error fetching count of anonymous users:",
                    rows ? std::string("not a count") : rows.error().Message());
    return;
  }
  send(vars, "login_anonymous_user_count", fmt::format("{}", static_cast<long long>(*count)));
}

// call_once keeps the outcome of the first call, even a failed one: the early returns complete it,
// so later callers do not query again. Concurrent callers wait for the first to finish. Callers
// take 0 as "PID unknown".
int ServerPid::Get(const Context& ctx) {
  std::call_once(once_, [&] {
    // Only a definite kMissing stops here; with any other answer the query below is still tried.
    if (util::DbColumnExists(ctx.objects, ctx.db, "performance_schema", "threads", "thread_os_id") ==
        util::Existence::kMissing) {
      logging::Print("P_S.threads.thread_os_id not found");
      return;
    }
    auto rows =
        CollectorQuery(ctx, "SELECT thread_os_id FROM performance_schema.threads WHERE name='thread/sql/main'", "");
    std::optional<double> pid;
    if (rows && !rows->rows.empty() && !rows->rows[0].empty()) pid = ParseNumber(rows->rows[0][0].value_or(""));
    // The upper bound keeps the conversion from double to int in range.
    if (!pid || *pid <= 0 || *pid > 1 << 30) {
      logging::Warnln("error fetching db PID:",
                      rows ? std::string("no positive thread_os_id") : rows.error().Message());
      return;
    }
    pid_ = static_cast<int>(*pid);
  });
  return pid_;
}

// A Uid or Gid line holds the real, effective, saved and filesystem ids after its label, and a 0
// in any of them counts as root. "Uid: 1000 0 1000 1000" sets rootUser at i = 2.
base::Result<std::pair<bool, bool>> CheckUserAndGroupFromStatus(std::istream& status) {
  bool uid = false, gid = false, groups = false;
  bool rootUser = false, rootGroup = false;
  for (std::string raw; std::getline(status, raw);) {
    const std::string line(base::TrimSpace(raw));
    const bool isUid = line.starts_with("Uid:"), isGid = line.starts_with("Gid:");
    if (isUid || isGid) {
      const std::vector<std::string> f = fields(line);
      if (f.size() < 5) {
        return base::Err(base::Error(
            fmt::format("invalid number of fields [{} < {}] parsing status line {}", f.size(), 5, base::Quote(line))));
      }
      for (size_t i = 1; i < 5; ++i) {
        ASSIGN_OR_RETURN(long long id, nonNegative(f[i], i, line));
        if (id == 0) {
          (isUid ? rootUser : rootGroup) = true;
          // One zero settles the line, so the ids after it are not parsed.
          break;
        }
      }
      (isUid ? uid : gid) = true;
    } else if (line.starts_with("Groups:")) {
      const std::vector<std::string> f = fields(line);
      // A process without supplementary groups has a bare label, which is accepted. Otherwise the
      // first id is the one compared with 0.
      if (f.size() >= 2) {
        ASSIGN_OR_RETURN(long long first, nonNegative(f[1], 1, line));
        if (first == 0) rootGroup = true;
      }
      groups = true;
    }
  }
  // All three lines are required, so that a truncated file gives an error rather than a "not root"
  // answer.
  if (!uid || !gid || !groups) {
    return base::Err(
        base::Error(fmt::format("did not find Uid[{}]/Gid[{}]/Groups[{}] while parsing status", uid, gid, groups)));
  }
  return std::pair{rootUser, rootGroup};
}

// The user outranks the group: with both set the text is "user".
std::string RootText(bool rootUser, bool rootGroup) { return rootUser ? "user" : rootGroup ? "group" : "false"; }

// "Max open files 1024 4096 files" splits into six fields, the name taking three of them, so the
// soft limit is f[3], here "1024". "unlimited" is returned as it stands.
base::Result<std::string> ParseFdLimit(std::istream& limits) {
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files") || !base::TrimSpace(line).ends_with("files")) continue;
    const std::vector<std::string> f = fields(line);
    if (f.size() != 6) return base::Err(base::Error(fmt::format("error parsing {} in limits file", base::Quote(line))));
    const std::string& soft = f[3];
    long long v = 0;
    auto [end, ec] = std::from_chars(soft.data(), soft.data() + soft.size(), v);
    if (soft != "unlimited" && (ec != std::errc() || end != soft.data() + soft.size() || v <= 0)) {
      return base::Err(base::Error(
          fmt::format("error parsing {} in limits file: {} is not a positive number", base::Quote(line), soft)));
    }
    return soft;
  }
  // GetDbFdLimit compares against this exact text, so change both together.
  return base::Err(base::Error("EOF"));
}

// Renders the mode as ten characters: a directory with mode 0750 gives "drwxr-x---". stat follows
// symbolic links, so the mode is that of the target.
base::Result<std::string> GetFileAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Err(base::Error(fmt::format("stat {}: {}", path, std::strerror(errno))));
  }
  const mode_t m = st.st_mode;
  std::string leading;
  if (S_ISDIR(m))
    leading += 'd';
  else if (!S_ISREG(m))
    leading += S_ISLNK(m) ? 'L' : S_ISFIFO(m) ? 'p' : S_ISSOCK(m) ? 'S' : S_ISCHR(m) ? 'c' : 'D';
  if (m & S_ISUID) leading += 'u';
  if (m & S_ISGID) leading += 'g';
  if (m & S_ISVTX) leading += 't';
  if (leading.empty()) leading += '-';
  std::string text = leading;
  constexpr std::string_view kBits = "rwxrwxrwx";
  // The mask moves from owner read (0400) at i = 0 to others' execute (0001) at i = 8.
  for (int i = 0; i < 9; ++i) text += (m & (0400 >> i)) ? kBits[i] : '-';
  // Type and special bits each add a leading letter, so two of them exceed the length: a directory
  // with mode 01777 gives "dtrwxrwxrwx", 11 characters, and is an error.
  if (text.size() != 10) {
    return base::Err(base::Error(fmt::format("unexpected length of file attr {}: {}", text.size(), base::Quote(text))));
  }
  return text;
}

void GetDbUserGroupRoot(const Context& ctx, ServerPid& pid, HostVars& vars, const std::string& proc) {
  const int p = pid.Get(ctx);
  // Silent, because ServerPid::Get logged the reason when it looked the PID up.
  if (p == 0) return;
  std::ifstream status(fmt::format("{}/{}/status", proc, p));
  if (!status) {
    logging::Warnln("error getting status info for db PID:",
                    fmt::format("open {}/{}/status: {}", proc, p, std::strerror(errno)));
    return;
  }
  auto root = CheckUserAndGroupFromStatus(status);
  if (!root) {
    logging::Warnln("error getting uid and gid from status:", root.error().Message());
    return;
  }
  send(vars, "backend_is_root", RootText(root->first, root->second));
}

void GetDbFdLimit(const Context& ctx, ServerPid& pid, HostVars& vars, const std::string& proc) {
  const int p = pid.Get(ctx);
  if (p == 0) return;
  std::ifstream limits(fmt::format("{}/{}/limits", proc, p));
  if (!limits) {
    logging::Warnf("error opening limits file for PID {}: open {}/{}/limits: {}", p, proc, p, std::strerror(errno));
    return;
  }
  auto soft = ParseFdLimit(limits);
  if (!soft) {
    // When the line is absent only the second message is logged, as "EOF" alone would tell little.
    if (soft.error().Message() != "EOF") logging::Warn(soft.error().Message());
    logging::Warnf("error parsing limits file for PID {}: {}", p, soft.error().Message());
    return;
  }
  logging::Printf("soft_fd_limit for PID {} is {}", p, *soft);
  send(vars, "soft_fd_limit", *soft);
}

void GetDbFsPrivileges(VariableChecker& variables, HostVars& vars, task::Clock& clock) {
  std::map<std::string, std::string> out;
  // Filling in the keys first means that any path skipped below is still sent, with an empty
  // value.
  for (const char* name : kPathVariables) out[fmt::format("path|{}|privileges", name)] = "";
  out["mysql_upgrade_version"] = "";
  auto read = [&] {
    std::map<std::string, std::string> values;
    for (const char* name : kPathVariables) values[name] = variables.GetVariable(name).value_or("");
    return values;
  };
  auto allEmpty = [](const std::map<std::string, std::string>& v) {
    return std::ranges::all_of(v, [](const auto& kv) { return kv.second.empty(); });
  };
  std::map<std::string, std::string> values = read();
  // Four empty values are taken as variables not being readable yet, hence one retry after ten
  // seconds; a single non-empty value is enough to go on. The wait blocks the calling thread
  // through `clock`.
  if (allEmpty(values)) {
    clock.SleepFor(std::chrono::seconds(10));
    values = read();
    if (allEmpty(values)) {
      logging::Print("getDbFsPrivileges: skipped, can't access MySQL variables");
      vars.Send(std::move(out));
      return;
    }
  }
  for (const auto& [name, raw] : values) {
    const std::string value(base::TrimSpace(raw));
    // Relative and empty values are skipped, since they cannot be located from here.
    if (!value.starts_with("/")) continue;
    // "/var/lib/mysql" splits into "/var/lib/" and "mysql"; "/var/lib/mysql/" leaves the element
    // empty, and the resolved directory itself is then examined.
    const size_t slash = value.rfind('/');
    const std::string dir = value.substr(0, slash + 1), element = value.substr(slash + 1);
    std::error_code ec;
    // Resolves links in the directory part only. The error_code overload reports a missing
    // directory through `ec` instead of throwing.
    const fs::path resolved = fs::canonical(dir, ec);
    if (ec || resolved.empty()) {
      logging::Warnf("getDbFsPrivileges: EvalSymlinks({}) failed: {}", base::Quote(dir),
                     ec ? ec.message() : std::string("empty result"));
      continue;
    }
    const std::string path = element.empty() ? resolved.string() : (resolved / element).string();
    auto access = GetFileAccess(path);
    if (!access) {
      logging::Warnf("getDbFsPrivileges: getFileAccess({}) failed: {}", base::Quote(path), access.error().Message());
      continue;
    }
    out[fmt::format("path|{}|privileges", name)] = *access;
    if (name == "datadir") {
      // A file that cannot be opened reads as empty text, which leaves mysql_upgrade_version
      // empty. This point is reached only if the mode of datadir could be read.
      std::ifstream info(resolved / element / "mysql_upgrade_info");
      std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
      text = std::string(base::TrimSpace(std::string_view(text).substr(0, 256)));
      // MariaDB writes its version text ("10.11.19-MariaDB"): read leniently, sent as parsed.
      if (!text.empty()) {
        if (auto v = version::NewGeneric(text)) out["mysql_upgrade_version"] = v->String();
      }
    }
  }
  vars.Send(std::move(out));
}

}  // namespace mysqlagent::collectors
