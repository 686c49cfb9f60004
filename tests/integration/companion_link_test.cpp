// Runs the real agent in on-host mode against the shared private server with the bm-companion
// tool at the other end of its companion link: the server's sql_mode reaches the companion, the
// companion's samples are taken, and a companion that leaves is waited for again.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/integration/private_mariadb.h"
#include "zarn-agents/common/record_stream.h"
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

  // Dial connects to the agent's socket as a companion would; -1 when it cannot.
  int Dial() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    Socket().string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
  }

  // PeakRssKiB is the agent's peak resident memory so far (VmHWM), or -1.
  long PeakRssKiB() const {
    std::istringstream status(testproc::ReadFile("/proc/" + std::to_string(agent_) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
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
  EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));  // a clean exit leaves no socket behind
}

// A companion whose records stay inside the size limit but decode into far more: plans of a
// million zeros each, then a hundred samples with 4 MB texts. The agent refuses what holds too many
// elements, keeps only the part of a text it would send, and its memory stays bounded.
TEST_F(CompanionLinkProcess, RecordsThatDecodeIntoGigabytesCostLittle) {
  StartAgent();
  int fd = -1;
  ASSERT_TRUE(testproc::Eventually([&] { return (fd = Dial()) >= 0; }, 30s)) << Log();
  const long before = PeakRssKiB();
  api::QuerySample zeros{.Query = 1, .Text = "select 1", .Plan = json::array()};
  for (int k = 0; k < 1000000; ++k) zeros.Plan.push_back(0);
  for (int i = 0; i < 20; ++i) {  // each ends its stream: the companion dials again
    if (i > 0) {
      ASSERT_TRUE(testproc::Eventually([&] { return (fd = Dial()) >= 0; })) << Log();
    }
    common::Conn conn(fd);
    common::RecordWriter<api::QuerySample> out(conn);
    (void)out.Write(zeros);
    (void)out.Write(zeros);
  }
  ASSERT_TRUE(testproc::Eventually([&] { return (fd = Dial()) >= 0; })) << Log();
  {
    common::Conn conn(fd);
    common::RecordWriter<api::QuerySample> out(conn);
    const api::QuerySample big{.Query = 2, .Text = "select '" + std::string(4000000, 'x') + "'"};
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(out.Write(big)) << i;
  }
  std::this_thread::sleep_for(3s);  // the last samples are read
  const long peak = PeakRssKiB();
  RecordProperty("peak_rss_kib_before", static_cast<int>(before));
  RecordProperty("peak_rss_kib", static_cast<int>(peak));
  // Unbounded, the plans alone take gigabytes and the texts hundreds of megabytes.
#ifdef __SANITIZE_ADDRESS__
  constexpr long kGrowthLimitKiB = 400 * 1024;  // AddressSanitizer's quarantine keeps up to 256 MiB
#else
  constexpr long kGrowthLimitKiB = 100 * 1024;
#endif
  EXPECT_LT(peak - before, kGrowthLimitKiB) << Log();
  EXPECT_NE(Log().find("cbor: more than 65536 elements"), std::string::npos) << Log();
  // Twenty companions with the same bad stream are one warning and, later, one summary.
  EXPECT_EQ(Log().find("error reading sample: cbor"), Log().rfind("error reading sample: cbor")) << Log();
  EXPECT_EQ(Stop(agent_, SIGTERM), 0) << Log();
}

}  // namespace
