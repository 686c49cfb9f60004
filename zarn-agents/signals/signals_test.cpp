// The real signal path, in a child process: this test program runs itself again with
// BM_SIGNAL_CHILD set, and only the child test below then runs, installs the agent's handlers,
// and waits to be stopped.
#include "zarn-agents/signals/signals.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "zarn-agents/signals/dyn_sample_text.h"
#include "zarn-agents/signals/shutdown.h"
#include "zarn-core/task/notice.h"

extern char** environ;

namespace signals {
namespace {

using testing::EndsWith;
using testing::HasSubstr;

constexpr const char* kChildEnv = "BM_SIGNAL_CHILD";

class IgnoredFeature final : public SampleTextFeature {
 public:
  void ReportOkAsInitializing(bool) override {}
  void SetInitializing() override {}
  void SetAttribute(std::string_view, std::string_view) override {}
};

bool captured(int signo) {
  struct sigaction current {};
  ::sigaction(signo, nullptr, &current);
  return current.sa_handler != SIG_DFL;
}

// The child: mode "signal" waits to be signalled, mode "self" interrupts itself.
TEST(SignalChild, Run) {
  const char* mode = std::getenv(kChildEnv);
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of the tests below";
  static IgnoredFeature feature;
  std::thread([] { HandleDynSampleText(/*allowed=*/false, feature); }).detach();
  std::thread([] {
    HandleAgentSignals({.program_name = "bm-mysql-metrics",
                        .version = "1.9.124",
                        .send_event = [](const std::string&) { return base::Status(); },
                        .cleanup =
                            [](int, Progress& progress) {
                              progress.Set("cleaning");
                              std::this_thread::sleep_for(std::chrono::milliseconds(100));
                              return true;
                            }});
  }).detach();
  while (!captured(SIGTERM) || !captured(kEnableSampleText)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (std::string(mode) == "self") {
    ASSERT_TRUE(SelfInterrupt());
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  task::Notice().Wait();  // the handler ends the process
}

struct ChildResult {
  std::string output;  // standard output and error
  int status = -1;     // exit status, or -1 when it did not exit normally
};

// RunChild starts the child in `mode`, waits for "ready", sends it `send` in order, and
// collects its output until it ends.
ChildResult RunChild(const char* mode, std::vector<int> send) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  ::setenv(kChildEnv, mode, 1);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  char filter[] = "--gtest_filter=SignalChild.Run";
  char* argv[] = {self.data(), filter, nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  ::unsetenv(kChildEnv);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ChildResult result;
  if (spawned != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "spawn: " << spawned;
    return result;
  }
  bool signalled = false;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    result.output.append(buf, static_cast<size_t>(n));
    if (!signalled && result.output.find("ready\n") != std::string::npos) {
      signalled = true;
      for (int signo : send) ::kill(pid, signo);
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string lastLine(const std::string& text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

TEST(AgentSignalsTest, TerminateEndsTheProcessCleanlyWithTheFinalLine) {
  // Signal 51 while dynamic sample text is not allowed does nothing (and does not kill); the
  // second terminate during the shutdown changes nothing.
  ChildResult r = RunChild("signal", {kEnableSampleText, SIGTERM, SIGTERM});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(lastLine(r.output),
              EndsWith("] bm-mysql-metrics version 1.9.124 exiting on terminated [event:sent] [extra:clean]"))
      << r.output;
  EXPECT_THAT(r.output, testing::Not(HasSubstr("dyn sample text")));
}

TEST(AgentSignalsTest, SelfInterruptStopsTheAgent) {
  ChildResult r = RunChild("self", {});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(lastLine(r.output), EndsWith("exiting on interrupt [event:sent] [extra:clean]")) << r.output;
}

}  // namespace
}  // namespace signals
