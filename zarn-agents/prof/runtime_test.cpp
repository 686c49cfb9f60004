#include "zarn-agents/prof/runtime.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"
#include "zarn-core/task/task.h"

namespace prof {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// spin keeps a core busy until `stop`; not inlined, so that it shows in profiles by name.
[[gnu::noinline]] double spin(const std::atomic<bool>& stop) {
  double x = 0;
  // Relaxed order is enough, as the flag publishes no other data.
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 1; i < 10000; ++i) x += std::sqrt(static_cast<double>(i));
  }
  return x;
}

// Returns what the command prints and drops its exit status, so a command that cannot run yields
// empty text and fails the caller's match.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  pclose(p);
  return out;
}

TEST(RuntimeProfilerTest, CpuProfileOfABusyTaskReadsInPprof) {
  RuntimeProfiler profiler;
  std::atomic<bool> stop = false;
  ASSERT_TRUE(profiler.StartCpu());
  task::Task busy = task::Go("busy", [&] { spin(stop); });
  // gperftools samples 100 times per CPU second by default, so 1.5 s of spinning leaves about 150
  // samples.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  busy.Join();
  const std::string profile = profiler.StopCpu();
  ASSERT_FALSE(profile.empty());

  const std::string path = (std::filesystem::temp_directory_path() / "runtime_test_cpu.prof").string();
  // The temporary stream closes at the end of this statement, which flushes the file before
  // google-pprof opens it.
  std::ofstream(path, std::ios::binary) << profile;
  // Resolved here because inside the child process the link would name the child's own program,
  // not the binary whose symbols are needed.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string text = run("google-pprof --text " + self + " " + path + " 2>/dev/null");
  std::filesystem::remove(path);
  EXPECT_THAT(text, HasSubstr("spin")) << text;
}

// The CPU profile's file is nobody else's to plant: not at a name known in advance, never
// through a link, and reached through its descriptor only, so nothing is left behind even by a
// process that ends without tearing the profiler down.
TEST(RuntimeProfilerTest, CpuProfileFileIsTheProfilersOwn) {
  testsupport::TempDir tmp;
  const std::filesystem::path victim = tmp.Path() / "victim";
  std::ofstream(victim) << "keep";
  // The name a fixed scheme would use, linked to a file that must stay as it is.
  std::filesystem::create_symlink(victim, tmp.Path() / fmt::format("bm-mysql-metrics-cpu-{}.prof", ::getpid()));
  const auto others = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.Path())) n += e.path().filename() == "victim" ? 0 : 1;
    return n;
  };
  const char* saved = std::getenv("TMPDIR");
  const std::string savedValue = saved ? saved : "";
  ::setenv("TMPDIR", tmp.Path().c_str(), 1);
  {
    RuntimeProfiler profiler;
    ASSERT_TRUE(profiler.StartCpu());
    EXPECT_FALSE(profiler.StartCpu()) << "one CPU profile at a time";
    EXPECT_EQ(others(), 1u) << "only the planted link: the running profile has no name";
    std::atomic<bool> stop = false;
    task::Task busy = task::Go("busy", [&] { spin(stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    busy.Join();
    EXPECT_FALSE(profiler.StopCpu().empty());
    ASSERT_TRUE(profiler.StartCpu()) << "the next profile";
    (void)profiler.StopCpu();
  }
  if (saved) {
    ::setenv("TMPDIR", savedValue.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(testproc::ReadFile(victim), "keep");
  EXPECT_EQ(others(), 1u) << "only the planted link is left";
}

TEST(RuntimeProfilerTest, SnapshotsAndKindsItCannotGive) {
  RuntimeProfiler profiler;
  task::Notice release;
  // The name has 10 characters, within the 15 that Linux keeps for a thread, so the snapshots show
  // it whole.
  task::Task parked = task::Go("parkedTask", [&] { release.Wait(); });

  const std::string stacks = profiler.Snapshot(Kind::kTasks);
  const size_t parkedAt = stacks.find("\"parkedTask\"\n");
  // Must stop the test here: substr throws when its start is npos.
  ASSERT_NE(parkedAt, std::string::npos) << stacks;
  // The parked thread answered with its stack (threads that block the signal, like a
  // sanitizer's own, are listed without one).
  const std::string parkedStack = stacks.substr(parkedAt, stacks.find("\n\n", parkedAt) - parkedAt);
  EXPECT_THAT(parkedStack, Not(HasSubstr("stack unavailable"))) << stacks;
  EXPECT_THAT(parkedStack, HasSubstr(") [0x")) << parkedStack;  // frames, one per line
  EXPECT_THAT(profiler.Snapshot(Kind::kThreads), HasSubstr("\"parkedTask\" created "));
  EXPECT_THAT(profiler.Snapshot(Kind::kHeap), StartsWith("<malloc version="));
  release.Close();

  EXPECT_TRUE(profiler.Available(Kind::kCpu));
  for (Kind kind : {Kind::kBlock, Kind::kMutex}) {
    base::Status s = profiler.Available(kind);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), fmt::format("prof: this build cannot give {} profiles: the agent's locks keep no "
                                               "wait timings",
                                               KindName(kind)));
  }
}

}  // namespace
}  // namespace prof
