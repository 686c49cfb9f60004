// Runs the real agent program against the shared private server: the process lock, the identity
// checks, the fatal end of a failed connection without the service, and the clean stop on a
// signal. The aggregator is a Unix socket this test
// listens on; nothing needs to read it for the few seconds a test lasts. The service's API is a
// loopback port that refuses connections, so every request fails at once (agent_service_test
// runs against a service stand-in).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/private_mariadb.h"
#include "tests/integration/process_test.h"
#include "tests/support/process_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The agent program, built beside this test program in the same build tree.
fs::path agentProgram() { return BM_AGENT_BINARY; }

// catchesTerminate: whether the process has installed its own SIGTERM handler (from SigCgt).
bool catchesTerminate(pid_t pid) {
  std::istringstream status(testproc::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// Fixture verbs: Start the agent with arguments, WaitForLog a text, Stop it with a signal, and
// WaitExit for its status.
class AgentProcess : public testproc::ProcessTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(agentProgram())) << agentProgram();
    ProcessTest::SetUp();
    ASSERT_NE(refusing_.port(), 0);
    apiUri_ = "http://127.0.0.1:" + std::to_string(refusing_.port());
  }

  // Args: a runnable command line for host 1, logging to standard error, monitoring the shared
  // private server (without fetch-config a failed connection would end the process).
  std::vector<std::string> Args() const {
    return {"--host-id=1",
            "--api-token=x",
            "--api-uri=" + apiUri_,
            "--log-type=stderr",
            "--fetch-config=false",
            "--lock-dir=" + (dir_ / "lock").string(),
            "--aggr-uri=" + (dir_ / "aggr.sock").string(),
            "--run-dir=" + (dir_ / "run").string(),
            testdb::WriteCredentialsFile(dir_ / "creds.json", *testdb::PrivateMariaDB::Shared())};
  }

  // Start runs the agent with `args`; its standard error goes to the file `errName`.
  pid_t Start(const std::vector<std::string>& args, const std::string& errName = "err") {
    return Spawn(agentProgram(), args, errName);
  }

  std::string Log(const std::string& errName = "err") const { return Read(errName); }

  ::testing::AssertionResult WaitForLog(const std::string& text) const {
    if (testproc::Eventually([&] { return Log().find(text) != std::string::npos; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << text << "\" in:\n" << Log();
  }

  std::string apiUri_;
};

TEST_F(AgentProcess, StopsCleanlyOnTerminate) {
  const pid_t pid = Start(Args());
  ASSERT_TRUE(WaitForLog("bm-mysql-metrics version 1.9.124 on host 1 starting (binding ), sending to [" +
                         (dir_ / "aggr.sock").string() + "] and " + apiUri_));
  ASSERT_TRUE(WaitForLog("Query Metrics method: on-host"));
  ASSERT_TRUE(testproc::Eventually([&] { return catchesTerminate(pid); }));
  for (int signo : {SIGUSR1, SIGUSR2, SIGALRM}) ASSERT_EQ(kill(pid, signo), 0);  // signals it has no use for
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << Log();

  const auto signalled = Clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid, 6s), 0) << Log();
  EXPECT_LT(Clock::now() - signalled, 6s);
  const std::string log = Log();
  const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_NE(last.find("bm-mysql-metrics version 1.9.124 exiting on terminated [event:"), std::string::npos) << log;
  EXPECT_NE(last.find("] [extra:clean]\n"), std::string::npos) << log;
}

TEST_F(AgentProcess, SecondInstanceWithTheSameHostExits5) {
  const pid_t holder = Start(Args());
  ASSERT_TRUE(WaitForLog("Query Metrics method:"));
  const std::string kRunning = "another instance appears to be running (pid " + std::to_string(holder) + " holds " +
                               (dir_ / "lock" / "bm-mysql-metrics_1").string() + ")\n";
  // A log file captures standard error before the lock is tried; the user still sees why the
  // second instance stopped, once, on the standard error it was started with.
  for (const std::string logType : {"stderr", "file"}) {
    std::vector<std::string> args = Args();
    args.push_back("--log-type=" + logType);
    args.push_back("--log-dir=" + dir_.string());
    const pid_t second = Start(args, "err-" + logType);
    EXPECT_EQ(WaitExit(second, 10s), 5) << logType << "; the first instance:\n" << Log();
    const std::string err = Log("err-" + logType);
    const size_t first = err.find(kRunning);
    EXPECT_NE(first, std::string::npos) << logType << ": " << err;
    EXPECT_EQ(err.find(kRunning, first + 1), std::string::npos) << logType << ": " << err;
  }
  EXPECT_NE(Log("bm-mysql-metrics_1.log").find(kRunning), std::string::npos);
}

// Whoever may write in the log or lock directory cannot lead the agent to write or create a file
// elsewhere: a symlink at either name stops it with a FATAL line that names the path.
TEST_F(AgentProcess, LogAndLockAreNeverOpenedThroughSymlinks) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "keep";
  fs::create_directories(dir_ / "lock");
  fs::create_symlink(dir_ / "created-elsewhere", dir_ / "lock" / "bm-mysql-metrics_1");
  EXPECT_EQ(WaitExit(Start(Args(), "lock.err"), 10s), 1) << Log("lock.err");
  EXPECT_NE(
      Log("lock.err").find("process lock: open " + (dir_ / "lock" / "bm-mysql-metrics_1").string() + " is a symlink"),
      std::string::npos)
      << Log("lock.err");
  EXPECT_FALSE(fs::exists(dir_ / "created-elsewhere"));
  fs::remove(dir_ / "lock" / "bm-mysql-metrics_1");

  std::vector<std::string> args = Args();
  args.push_back("--log-type=file");
  args.push_back("--log-dir=" + (dir_ / "logs").string());  // missing: made
  fs::create_directories(dir_ / "logs");
  fs::create_symlink(target, dir_ / "logs" / "bm-mysql-metrics_1.log");
  EXPECT_EQ(WaitExit(Start(args, "log.err"), 10s), 1) << Log("log.err");
  EXPECT_NE(Log("log.err").find("[FATAL]"), std::string::npos) << Log("log.err");
  EXPECT_NE(Log("log.err").find("refusing a symlink"), std::string::npos) << Log("log.err");
  EXPECT_EQ(Read("target"), "keep");

  args.back() = "--log-dir=" + (dir_ / "new" / "logs").string();
  const pid_t pid = Start(args, "new.err");
  EXPECT_TRUE(testproc::Eventually([&] { return fs::exists(dir_ / "new" / "logs" / "bm-mysql-metrics_1.log"); }))
      << Log("new.err");
  // The log exists before the agent takes its signals: stop it once it does.
  ASSERT_TRUE(testproc::Eventually([&] { return catchesTerminate(pid); }));
  EXPECT_EQ(Stop(pid, SIGTERM, 6s), 0) << Read("new/logs/bm-mysql-metrics_1.log");
}

// Names from outside cannot forge log lines: a fault file whose name holds a line break, a
// forged FATAL line and terminal escapes stays within its own line.
TEST_F(AgentProcess, ANameFromOutsideCannotForgeALogLine) {
  fs::create_directories(dir_ / "logs");
  const std::string forged = "2027-01-01 00:00:00 [FATAL] pid[1] FORGED LINE";
  std::ofstream(dir_ / "logs" / ("x\n" + forged + "\x1b[2J.fault")) << "{";
  std::vector<std::string> args = Args();
  args.push_back("--log-dir=" + (dir_ / "logs").string());
  const pid_t pid = Start(args);
  ASSERT_TRUE(WaitForLog("Couldn't unmarshall JSON for fault file x\\n" + forged + "\\x1b[2J.fault"));
  EXPECT_EQ(Log().find("\n" + forged), std::string::npos) << Log();
  EXPECT_EQ(Log().find('\x1b'), std::string::npos) << Log();
  EXPECT_EQ(Stop(pid, SIGTERM, 6s), 0);
}

// A log that cannot be written (a file-size limit here, a full disk elsewhere) is reported once
// on the standard error the agent started with, and the agent runs on.
TEST_F(AgentProcess, AFailingLogIsReportedOnceAndTheAgentRunsOn) {
  std::vector<std::string> args{"--fsize=3000", "--", agentProgram().string()};
  for (const std::string& arg : Args()) args.push_back(arg);
  args.push_back("--log-type=file");
  args.push_back("--log-dir=" + (dir_ / "logs").string());
  const pid_t pid = Spawn("/usr/bin/prlimit", args, "err");
  const std::string report = "log: cannot write the log (write " + (dir_ / "logs" / "bm-mysql-metrics_1.log").string() +
                             ": File too large); lines are lost until it works again\n";
  ASSERT_TRUE(WaitForLog(report));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << Log();
  EXPECT_EQ(Log().find(report), Log().rfind(report)) << Log();
  EXPECT_EQ(Stop(pid, SIGTERM, 6s), 0) << Log();
}

TEST_F(AgentProcess, MissingIdentityIsFatal) {
  struct Case {
    std::string drop;  // the argument left out
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"--host-id=1", 1, "host-id flag required."},
      {"--api-token=x", 3, "api-token flag required."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = Args();
    std::erase(args, c.drop);
    const pid_t pid = Start(args);
    EXPECT_EQ(WaitExit(pid, 10s), c.status) << c.drop;
    EXPECT_NE(Log().find("[FATAL]"), std::string::npos) << Log();
    EXPECT_NE(Log().find(c.message), std::string::npos) << Log();
  }
}

TEST_F(AgentProcess, WithoutTheServiceAFailedConnectionEndsTheProcess) {
  std::ofstream(dir_ / "refused.json") << R"({"host": "127.0.0.1", "port": ")" << refusing_.port()
                                       << R"(", "user": "u", "pass": "hunter2"})";
  std::vector<std::string> args = Args();
  args.back() = "--credentials-file=" + (dir_ / "refused.json").string();
  const pid_t pid = Start(args);
  EXPECT_EQ(WaitExit(pid, 20s), 2) << Log();
  EXPECT_NE(Log().find("cannot connect to db @ {"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("hunter2"), std::string::npos) << Log();
}

}  // namespace
