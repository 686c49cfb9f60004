#include "zarn-agents/prof/runtime.h"

#include <execinfo.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "robustly/robustly.h"
#include "zarn-core/base/gotext.h"

namespace prof {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxFrames = 64;
// Threads whose stacks one snapshot can hold; further ones are listed without a stack.
constexpr size_t kMaxThreads = 512;
// How long a snapshot waits for the threads to write their stacks.
constexpr std::chrono::seconds kStackWait{1};

// The signal that asks a thread for its stack: a real-time signal the agent uses for nothing
// else (50 and 51 switch sample text).
int stackSignal() { return SIGRTMIN + 10; }

// A slot is where one thread writes its stack from the signal handler. Static, so that a
// handler that runs after its snapshot gave up on it still writes into valid memory. Every
// member starts at zero, so the 260 KiB stay untouched zero pages until a snapshot uses them;
// a snapshot sets the depth of the slots it hands out to -1 before it asks for stacks.
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> depth{0};  // -1 from a snapshot's start until the stack is written
  void* frames[kMaxFrames]{};
};
std::array<Slot, kMaxThreads> slots;
std::atomic<size_t> slotCount{0};

pid_t gettid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void onStackSignal(int) {
  const int savedErrno = errno;
  const pid_t me = gettid();
  const size_t n = slotCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    if (slots[i].tid.load(std::memory_order_relaxed) == me) {
      slots[i].depth.store(::backtrace(slots[i].frames, kMaxFrames), std::memory_order_release);
      break;
    }
  }
  errno = savedErrno;
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    tids.push_back(static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10)));
  }
  std::ranges::sort(tids);
  return tids;
}

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string threadName(pid_t tid) { return readFirstLine(fmt::format("/proc/self/task/{}/comm", tid)); }

// startTicks is field 22 of a stat line: when the thread started, in clock ticks since boot.
long long startTicks(const std::string& statPath) {
  const std::string stat = readFirstLine(statPath);
  const size_t close = stat.rfind(')');  // the name in parentheses may hold blanks
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return std::strtoll(field.c_str(), nullptr, 10);
}

// readAll reads the file of `fd` from its start.
std::string readAll(int fd) {
  std::string bytes;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

base::Status RuntimeProfiler::Available(Kind kind) {
  if (kind == Kind::kBlock || kind == Kind::kMutex) {
    return base::Err(fmt::format("prof: this build cannot give {} profiles: the agent's locks keep no wait timings",
                                 KindName(kind)));
  }
  return {};
}

RuntimeProfiler::~RuntimeProfiler() {
  if (cpuFd_ >= 0) {
    ProfilerStop();
    ::close(cpuFd_);
  }
}

base::Status RuntimeProfiler::StartCpu() {
  if (cpuFd_ >= 0) return base::Err("the CPU profiler is already running");
  // A directory of the profile's own, so that no one else can have put something at its name;
  // file and directory are gone again before the profiler writes, which reaches the file through
  // its descriptor only: nothing is left behind, whenever the process ends.
  std::error_code ec;
  fs::path parent = fs::temp_directory_path(ec);
  if (ec) parent = "/tmp";
  std::string dir = (parent / "bm-mysql-metrics-prof.XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    return base::Err(fmt::format("cannot make a directory for the CPU profile like {}: {}", dir, std::strerror(errno)));
  }
  const std::string file = dir + "/cpu.prof";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int openErrno = errno;
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
  if (fd < 0) return base::Err(fmt::format("cannot create {}: {}", file, std::strerror(openErrno)));
  // The profiler opens a path of its own: the descriptor's, so it writes into this very file.
  if (!ProfilerStart(fmt::format("/proc/self/fd/{}", fd).c_str())) {
    ::close(fd);
    return base::Err("the CPU profiler is already running or cannot write its profile");
  }
  cpuFd_ = fd;
  return {};
}

std::string RuntimeProfiler::StopCpu() {
  if (cpuFd_ < 0) return {};
  ProfilerStop();
  std::string bytes = readAll(cpuFd_);
  ::close(std::exchange(cpuFd_, -1));
  return bytes;
}

std::string RuntimeProfiler::Snapshot(Kind kind) {
  switch (kind) {
    case Kind::kHeap: {
      char* data = nullptr;
      size_t size = 0;
      FILE* out = open_memstream(&data, &size);
      if (out == nullptr) return {};
      malloc_info(0, out);
      std::fclose(out);
      std::string text(data, size);
      std::free(data);
      return text;
    }
    case Kind::kTasks:
      return ThreadStacks();
    case Kind::kThreads:
      return ThreadList();
    default:
      return {};
  }
}

int RuntimeProfiler::SetSamplingRate(Kind, int) { return 0; }

std::string ThreadStacks() {
  void* warmUp[1];
  ::backtrace(warmUp, 1);  // loads the unwinder now: the signal handler must not
  const pid_t self = gettid();
  const std::vector<pid_t> tids = threadIds();
  const size_t n = std::min(tids.size(), kMaxThreads);
  slotCount.store(0, std::memory_order_release);
  for (size_t i = 0; i < n; ++i) {
    slots[i].tid.store(tids[i], std::memory_order_relaxed);
    slots[i].depth.store(-1, std::memory_order_relaxed);
  }
  slotCount.store(n, std::memory_order_release);

  struct sigaction action {
  }, previous{};
  action.sa_handler = onStackSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(stackSignal(), &action, &previous);
  for (size_t i = 0; i < n; ++i) {
    if (tids[i] == self) {
      slots[i].depth.store(::backtrace(slots[i].frames, kMaxFrames), std::memory_order_release);
    } else {
      ::syscall(SYS_tgkill, ::getpid(), tids[i], stackSignal());
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kStackWait;
  auto answered = [&] {
    return std::ranges::all_of(slots.begin(), slots.begin() + static_cast<long>(n),
                               [](const Slot& s) { return s.depth.load(std::memory_order_acquire) >= 0; });
  };
  while (!answered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  slotCount.store(0, std::memory_order_release);  // late handlers find no slot
  sigaction(stackSignal(), &previous, nullptr);

  std::string out;
  for (size_t i = 0; i < tids.size(); ++i) {
    out += fmt::format("thread {} {}\n", tids[i], base::Quote(threadName(tids[i])));
    const int depth = i < n ? slots[i].depth.load(std::memory_order_acquire) : -1;
    out += depth >= 0 ? robustly::FormatFrames(slots[i].frames, depth) : "stack unavailable";
    out += "\n\n";
  }
  return out;
}

std::string ThreadList() {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const long long processStart = startTicks("/proc/self/stat");
  std::string out;
  for (pid_t tid : threadIds()) {
    const long long start = startTicks(fmt::format("/proc/self/task/{}/stat", tid));
    out += fmt::format("thread {} {} created {:.2f} s after the process\n", tid, base::Quote(threadName(tid)),
                       static_cast<double>(start - processStart) / ticks);
  }
  return out;
}

}  // namespace prof
