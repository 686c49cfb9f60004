// Small helpers shared by the tests that run programs and read what they leave behind.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace testproc {

// ReadFile returns the whole file, or "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ReadJsonLines parses the whole lines of a file of JSON lines written so far; a line its writer
// is still writing is left for the next read.
inline std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& path) {
  std::string written = ReadFile(path);
  written.erase(written.rfind('\n') + 1);  // npos + 1: no whole line yet
  std::vector<nlohmann::json> lines;
  std::istringstream in(written);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Eventually polls `done` until it holds or `limit` has passed; the last answer is returned.
template <class Cond>
bool Eventually(Cond done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (done()) return true;
  }
  return done();
}

// BindLoopback binds the TCP socket `fd` to a free loopback port and returns the port, or 0.
inline int BindLoopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// RefusingPort is a loopback TCP port bound but never listening, for as long as the object
// lives: every connection to it is refused, and no other program can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(BindLoopback(fd_)) {}
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }

  // port is 0 when no port could be bound.
  int port() const { return port_; }

 protected:
  int fd_;
  int port_;
};

// SilentPort is a loopback TCP port that takes connections (the kernel completes them) but
// never reads or answers, for as long as the object lives.
class SilentPort : public RefusingPort {
 public:
  SilentPort() {
    if (port_ != 0 && listen(fd_, 8) != 0) port_ = 0;
  }
};

// Kill ends the process `pid` at once and reaps it; nothing when pid is not a child's (<= 0).
inline void Kill(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// RecordingSinkArgs are bm-sink's arguments for a test that reads what the sink received from
// files of `dir`: the aggregator socket "sock" (and a UDP port), HTTP on a free port taking
// `token`, observations in "metrics", digests in "queries", samples in "samples", its PID in "pid".
inline std::vector<std::string> RecordingSinkArgs(const std::filesystem::path& dir, const std::string& token) {
  return {"--unix",        (dir / "sock").string(),    "--udp",         "0",
          "--http",        "0",                        "--token",       token,
          "--json-out",    (dir / "metrics").string(), "--queries-out", (dir / "queries").string(),
          "--samples-out", (dir / "samples").string(), "--pid-file",    (dir / "pid").string()};
}

// SinkHttpPort waits until a bm-sink started with `--http` and `--pid-file pidFile`, its standard
// error going to `errFile`, has written its PID file, and returns the HTTP port it says it
// listens on; 0 when it does not say so in time.
inline int SinkHttpPort(const std::filesystem::path& pidFile, const std::filesystem::path& errFile) {
  if (!Eventually([&] { return std::filesystem::exists(pidFile); })) return 0;
  const std::string err = ReadFile(errFile);
  constexpr std::string_view kListening = "listening on http 127.0.0.1:";
  const size_t at = err.find(kListening);
  return at == std::string::npos ? 0 : std::atoi(err.c_str() + at + kListening.size());
}

// Where a spawned program's output goes: a file, or inherited when the path is empty.
struct Outputs {
  std::filesystem::path out{};
  std::filesystem::path err{};
  bool append = false;  // keep what earlier runs wrote
};

// Spawn starts `program` with `args` (after argv[0], the program's own name) and returns its PID,
// or -1. The environment is inherited without the variables named in `unset`. No code of the
// test runs in the child (posix_spawn), so the test program's other threads cannot leave it
// deadlocked between fork and exec.
inline pid_t Spawn(const std::filesystem::path& program, const std::vector<std::string>& args, const Outputs& to = {},
                   const std::vector<std::string>& unset = {}) {
  std::vector<std::string> argStore{program.filename().string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    bool dropped = false;
    for (const std::string& name : unset) {
      dropped = dropped || (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=');
    }
    if (!dropped) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int flags = O_WRONLY | O_CREAT | (to.append ? O_APPEND : O_TRUNC);
  if (!to.out.empty()) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, to.out.c_str(), flags, 0644);
  if (!to.err.empty()) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, to.err.c_str(), flags, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace testproc
