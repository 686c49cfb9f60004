// Runs the real agent in on-host mode against the shared private server with the bm-companion
// tool at the other end of its companion link: the server's sql_mode reaches the companion, the
// companion's samples are taken, and a companion that leaves is waited for again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/integration/private_mariadb.h"
#include "tests/integration/process_test.h"
#include "tests/support/process_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Fixture verbs: StartAgent in on-host mode, StartCompanion dialling its socket, Received records
// of the companion, Log of the agent, Stop a process and wait for its status.
class CompanionLinkProcess : public testproc::ProcessTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(BM_AGENT_BINARY));
    ASSERT_TRUE(fs::exists(BM_COMPANION_PROGRAM));
    ProcessTest::SetUp();
  }

  void StartAgent() {
    agent_ = Spawn(BM_AGENT_BINARY,
                   {"--host-id=1", "--api-token=x", "--api-uri=http://127.0.0.1:" + std::to_string(refusing_.port()),
                    "--log-type=stderr", "--fetch-config=false", "--show-variables=1",
                    "--lock-dir=" + (dir_ / "lock").string(), "--aggr-uri=" + (dir_ / "aggr.sock").string(),
                    "--run-dir=" + (dir_ / "run").string(),
                    testdb::WriteCredentialsFile(dir_ / "creds.json", *testdb::PrivateMariaDB::Shared())},
                   "agent.err", true);
  }

  pid_t StartCompanion(const std::vector<json>& samples) {
    std::ofstream file(dir_ / "samples.jsonl");
    for (const json& s : samples) file << s.dump() << "\n";
    file.close();
    return Spawn(BM_COMPANION_PROGRAM,
                 {"--dial", Socket().string(), "--samples", (dir_ / "samples.jsonl").string(), "--out",
                  (dir_ / "records.jsonl").string()},
                 "companion.err", true);
  }

  fs::path Socket() const { return dir_ / "run" / "bm-mysql-metrics_1" / "ipc"; }
  std::vector<json> Received() const { return testproc::ReadJsonLines(dir_ / "records.jsonl"); }
  std::string Log() const { return Read("agent.err"); }
  bool Logged(const std::string& text) const {
    return testproc::Eventually([&] { return Log().find(text) != std::string::npos; });
  }

  // Stop signals `pid` and returns its exit status, or -1 when it did not exit in time.
  int Stop(pid_t pid, int signo) { return ProcessTest::Stop(pid, signo, 6s); }

  pid_t agent_ = -1;
};

// The companion starts first and dials until the agent listens; it writes its sample at once,
// well before the agent has read the server's variables and sends sql_mode.
TEST_F(CompanionLinkProcess, SqlModeGoesOutAndSamplesComeIn) {
  const json sample = {{"query", "5"}, {"text", "c2VsZWN0IDE="}, {"connectionId", "42"}};
  const pid_t companion = StartCompanion({sample});
  StartAgent();
  ASSERT_TRUE(testproc::Eventually([&] {
    for (const json& r : Received()) {
      if (r["Type"] == 1 && r["Name"] == "sql_mode" && r["Value"].is_string()) return true;
    }
    return false;
  })) << Log();
  EXPECT_EQ(fs::status(Socket().parent_path()).permissions(), fs::perms(0750));
  EXPECT_EQ(fs::symlink_status(Socket()).permissions(), fs::perms(0700));

  // The reader took the description and the sample, and then met the end of the stream between
  // records: a sample that did not decode would have ended it with another error.
  EXPECT_EQ(Stop(companion, SIGTERM), 0);
  EXPECT_TRUE(Logged("error reading sample: EOF")) << Log();
  EXPECT_EQ(Log().find("error reading sample:"), Log().rfind("error reading sample:")) << Log();

  EXPECT_EQ(Stop(agent_, SIGTERM), 0) << Log();
}

}  // namespace
