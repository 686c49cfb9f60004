// ProcessTest is the base of the fixtures that run the agent and its peers as processes. Each
// test gets a directory of its own, dir_, short because a socket path has ~100 bytes, and an
// aggregator socket "aggr.sock" in it that listens and that nothing needs to read. Spawn starts a
// program with its standard error in a file of dir_; whatever a failed test left running is
// killed at its end, and dir_ is removed.
//
//   class MyProcesses : public testproc::ProcessTest {};
//   TEST_F(MyProcesses, Stops) {
//     const pid_t agent = Spawn(BM_AGENT_BINARY, {...}, "agent.err");
//     EXPECT_EQ(Stop(agent, SIGTERM, 6s), 0) << Read("agent.err");
//   }
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_listener.h"

namespace testproc {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(aggregator_.Listen(8));  // nothing needs to read it
  }

  void TearDown() override {
    for (pid_t pid : pids_) testproc::Kill(pid);
  }

  // Spawn starts `program` with `args`, its standard error going to the file `errName` of dir_
  // (appended to with `append`), without the supervisor mark in its environment. -1 on failure.
  pid_t Spawn(const std::filesystem::path& program, const std::vector<std::string>& args, const std::string& errName,
              bool append = false) {
    const pid_t pid = testproc::Spawn(program, args, {.err = dir_ / errName, .append = append}, {"__BM_SUPERVISOR"});
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  std::string Read(const std::string& name) const { return ReadFile(dir_ / name); }

  // WaitExit: the exit status, or -1 when the process did not exit normally within `limit`.
  int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    if (!Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
    std::erase(pids_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Stop signals `pid` and waits for its exit as WaitExit does.
  int Stop(pid_t pid, int signo, std::chrono::milliseconds limit) {
    kill(pid, signo);
    return WaitExit(pid, limit);
  }

  testsupport::TempDir tmp_{"bm-proc"};
  const std::filesystem::path dir_ = tmp_.Path();
  testsupport::UnixListener aggregator_{(dir_ / "aggr.sock").string()};
  RefusingPort refusing_;  // a service's API for tests without one: every request fails at once

 private:
  std::vector<pid_t> pids_;
};

}  // namespace testproc
