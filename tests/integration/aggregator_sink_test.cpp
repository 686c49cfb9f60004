// The agent's real aggregator sender writing to the real bm-sink program over a Unix stream
// socket and over UDP, checked on the sink's JSON-lines output: every observation arrives
// intact, a sink that goes away and comes back costs only the samples written meanwhile, and a
// name no record can carry never corrupts the stream.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/aggregator/sender.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/task.h"
#include "zarn-log/line_writer.h"

#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The sink program, built in the same tree as this test program.
fs::path sinkProgram() { return BM_SINK_PROGRAM; }

// An observation as the sink recorded it, comparable regardless of arrival order.
using Seen = std::tuple<uint64_t, uint32_t, std::string, std::string, double>;

// Lines keeps what the sender's raw line writer wrote.
class Lines final : public logging::Output {
 public:
  base::Status Write(std::string_view line) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Get() {
    base::MutexLock lock(mu_);
    return lines_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Fixture verbs: StartSink and StopSink run the program; StartSender runs the sender task on a
// fake clock against one URI; Send a sample; Recorded reads the sink's JSON lines; Statistics
// makes the sender write a statistics line; StopSender closes `samples` and waits for it.
class SenderToSink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(sinkProgram())) << sinkProgram();
    auto lines = std::make_unique<Lines>();
    lines_ = lines.get();
    raw_.SetOutput(std::move(lines));
  }

  void TearDown() override {
    if (sender_) StopSender();
    if (pid_ > 0) {  // a failed test left it running
      testproc::Kill(pid_);
    }
  }

  // StartSink runs bm-sink on the Unix socket and a free UDP port, recording into json.
  void StartSink(const std::string& json = "json") {
    fs::remove(dir_ / "pid");
    json_ = dir_ / json;
    pid_ = testproc::Spawn(
        sinkProgram(),
        {"--unix", socketPath(), "--udp", "0", "--json-out", json_.string(), "--pid-file", (dir_ / "pid").string()},
        {.err = dir_ / "err", .append = true});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(testproc::Eventually([&] { return fs::exists(dir_ / "pid"); })) << testproc::ReadFile(dir_ / "err");
    const std::string err = testproc::ReadFile(dir_ / "err");
    const std::string_view listening = "listening on udp 127.0.0.1:";
    const size_t at = err.rfind(listening);
    ASSERT_NE(at, std::string::npos) << err;
    udpPort_ = std::stoi(err.substr(at + listening.size()));
  }

  // StopSink stops the sink by its PID and returns its standard error so far.
  std::string StopSink() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return testproc::ReadFile(dir_ / "err");
  }

  void StartSender(std::string uri, bool binary) {
    sender_.emplace(task::Go("aggrSender", [this, uri = std::move(uri), binary] {
      common::aggregator::SendToAggregator({.uris = {uri},
                                            .binary = binary,
                                            .programName = "bm-mysql-metrics",
                                            .samples = samples_,
                                            .exited = exited_,
                                            .clock = clock_,
                                            .raw = raw_,
                                            .checkins = checkins_});
    }));
  }

  // StopSender returns the sender's exiting statistics line.
  std::string StopSender() {
    samples_.Close();
    sender_->Join();
    sender_.reset();
    EXPECT_TRUE(exited_.Closed());
    const auto lines = lines_->Get();
    return lines.empty() ? "" : lines.back();
  }

  // Statistics advances the fake clock to the next statistics line and returns it.
  std::string Statistics() {
    const size_t before = lines_->Get().size();
    EXPECT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(common::aggregator::kStatisticsInterval);
    EXPECT_TRUE(testproc::Eventually([&] { return lines_->Get().size() > before; }));
    return lines_->Get().back();
  }

  void Send(telemetry::Sample sample) { samples_.Send(std::move(sample)); }

  // Recorded waits until the sink's JSON output holds at least n observations and returns them.
  std::multiset<Seen> Recorded(size_t n) {
    std::multiset<Seen> seen;
    testproc::Eventually([&] {
      seen.clear();
      std::istringstream in(testproc::ReadFile(json_));
      for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line);
        seen.emplace(j["host"], j["ts"], j["name"], j["type"], j["value"]);
      }
      return seen.size() >= n;
    });
    return seen;
  }

  std::string socketPath() const { return (dir_ / "sock").string(); }
  std::string udpUri() const { return "127.0.0.1:" + std::to_string(udpPort_); }

  testsupport::TempDir tmp_{"bm-aggr-sink"};
  const fs::path dir_ = tmp_.Path();
  fs::path json_;
  pid_t pid_ = -1;
  int udpPort_ = 0;
  // Samples are stamped before the fake clock's second, so the UDP sender sends them at once
  // instead of pacing them over the second.
  static constexpr ts::Ts kTs = 1'699'999'000;
  static constexpr const char* kSelf = "agents.bm_mysql_metrics.metrics_sent.count";

  task::Chan<telemetry::Sample> samples_{400};
  task::Notice exited_;
  task::FakeClock clock_;
  logging::LineWriter raw_;
  checkin::Registry checkins_;
  Lines* lines_ = nullptr;  // owned by raw_
  std::optional<task::Task> sender_;
};

telemetry::Sample sample(uint64_t host, std::vector<std::tuple<std::string, char, double>> values) {
  telemetry::Sample s{.Host = host, .Timestamp = 1'699'999'000};
  for (const auto& [name, type, value] : values) s.Add(name, type, value);
  return s;
}

struct Transport {
  const char* name;
  bool unix;
  bool binary;
};

class EachTransport : public SenderToSink, public ::testing::WithParamInterface<Transport> {};

INSTANTIATE_TEST_SUITE_P(SenderToSink, EachTransport,
                         ::testing::Values(Transport{"UnixBinary", true, true}, Transport{"UdpBinary", false, true},
                                           Transport{"UdpText", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EachTransport, EveryObservationArrivesIntact) {
  StartSink();
  StartSender(GetParam().unix ? socketPath() : udpUri(), GetParam().binary);
  const std::string longest(255, 'n');  // the longest name a record can carry
  Send(sample(42, {{"mysql.status.questions", 'd', 1234},
                   {"mysql.status.threads_running", 'g', 0.1},
                   {"host.queries.0123456789abcdef.query_time", 't', 1500},
                   {"mysql.status.aborted_clients", 'c', -2},
                   {longest, 'g', 1e21}}));
  Send(telemetry::Sample{.Host = 42, .Timestamp = kTs});  // empty: nothing at all is sent

  auto seen = Recorded(6);
  EXPECT_EQ(checkins_.Status(common::aggregator::kCheckinName), checkin::kStarted);
  const std::string exiting = StopSender();
  EXPECT_EQ(checkins_.Status(common::aggregator::kCheckinName), checkin::kExitedOK);
  const std::string err = StopSink();
  ASSERT_FALSE(seen.empty());
  // Text lines carry no timestamp: the sink stamps them on arrival.
  const uint32_t ts = GetParam().binary ? kTs : std::get<1>(*seen.begin());
  EXPECT_EQ(seen, (std::multiset<Seen>{
                      {42, ts, "mysql.status.questions", "d", 1234},
                      {42, ts, "mysql.status.threads_running", "g", 0.1},
                      {42, ts, "host.queries.0123456789abcdef.query_time", "t", 1500},
                      {42, ts, "mysql.status.aborted_clients", "c", -2},
                      {42, ts, longest, "g", 1e21},
                      {42, ts, kSelf, "c", 5},
                  }));
  EXPECT_NE(err.find("observations=6 packets="), std::string::npos) << err;
  EXPECT_NE(err.find(" errors=0\n"), std::string::npos) << err;
  EXPECT_NE(exiting.find("(exiting): cntMetrics=6  "), std::string::npos) << exiting;
  EXPECT_NE(exiting.find("cntWriteErrors=0 (last error: <nil>)"), std::string::npos) << exiting;
}

// Text lines have no name length field: only the binary encoding can be corrupted by a name.
class EachBinaryTransport : public EachTransport {};

INSTANTIATE_TEST_SUITE_P(SenderToSink, EachBinaryTransport,
                         ::testing::Values(Transport{"UnixBinary", true, true}, Transport{"UdpBinary", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EachBinaryTransport, ANameNoRecordCanCarryIsDroppedAlone) {
  StartSink();
  StartSender(GetParam().unix ? socketPath() : udpUri(), true);
  // 256 and 300 bytes: a one-byte length field would wrap to 0 and 44 and misframe the rest.
  Send(sample(
      7, {{"before", 'g', 1}, {std::string(256, 'x'), 'g', 2}, {std::string(300, 'y'), 'g', 3}, {"after", 'g', 4}}));
  Send(sample(8, {{"next.sample", 'd', 5}}));

  auto seen = Recorded(5);
  StopSender();
  const std::string err = StopSink();
  // The self-metric counts the specimens handed to the sender, the dropped ones included.
  EXPECT_EQ(seen, (std::multiset<Seen>{
                      {7, kTs, "before", "g", 1},
                      {7, kTs, "after", "g", 4},
                      {7, kTs, kSelf, "c", 4},
                      {8, kTs, "next.sample", "d", 5},
                      {8, kTs, kSelf, "c", 1},
                  }));
  EXPECT_NE(err.find("observations=5 packets="), std::string::npos) << err;
  EXPECT_NE(err.find(" errors=0\n"), std::string::npos) << err;
}

TEST_F(SenderToSink, UnixSinkRestartedMidStreamLosesOnlyTheSamplesSentWhileDown) {
  StartSink("json.first");
  StartSender(socketPath(), true);
  Send(sample(1, {{"a", 'g', 1}}));
  EXPECT_EQ(Recorded(2).size(), 2u);
  StopSink();

  // Written while no sink listens: the first on the dead connection, the next finds no socket.
  Send(sample(2, {{"b", 'g', 2}}));
  Send(sample(3, {{"c", 'g', 3}}));
  uint64_t errors = 0;
  std::string stats;
  for (int round = 0; round < 5 && errors < 2; ++round) {
    stats = Statistics();
    const size_t at = stats.find("cntWriteErrors=");
    ASSERT_NE(at, std::string::npos) << stats;
    errors += std::stoull(stats.substr(at + 15));
  }
  EXPECT_EQ(errors, 2u) << stats;
  EXPECT_NE(stats.find("(last error: UnixClient.Write: cannot connect)"), std::string::npos) << stats;

  StartSink("json.second");
  Send(sample(4, {{"d", 'g', 4}}));
  EXPECT_EQ(Recorded(2), (std::multiset<Seen>{{4, kTs, "d", "g", 4}, {4, kTs, kSelf, "c", 1}}));
  const std::string exiting = StopSender();
  EXPECT_NE(exiting.find("(exiting): cntMetrics=2  cntBytes=79  cntWrites=1  cntWriteErrors=0"), std::string::npos)
      << exiting;
  const std::string err = StopSink();
  EXPECT_TRUE(err.ends_with("bm-sink: observations=2 packets=1 errors=0\n")) << err;
}

}  // namespace
