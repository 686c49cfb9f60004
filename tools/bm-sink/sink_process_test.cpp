// Runs the real bm-sink program on a temporary Unix socket and a loopback UDP port, sends it
// packets and text lines, stops it by PID and checks what it recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"
#include "tools/bm-sink/test_packets.h"

namespace sink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testproc::Eventually;
using testproc::ReadFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Fixture verbs: Start the program, Stream and Send bytes to it, WaitForJson lines, Stop it.
class SinkProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {  // a failed test left it running
      testproc::Kill(pid_);
    }
  }

  void Start() {
    pid_ = testproc::Spawn(BM_SINK_PROGRAM,
                           {"--unix", socket(), "--udp", "0", "--json-out", (dir_ / "json").string(), "--pid-file",
                            (dir_ / "pid").string()},
                           {.err = dir_ / "err"});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "pid"); })) << ReadFile(dir_ / "err");
    EXPECT_EQ(std::stoi(ReadFile(dir_ / "pid")), pid_);
    const std::string err = ReadFile(dir_ / "err");
    const std::string_view listening = "listening on udp 127.0.0.1:";
    const size_t at = err.find(listening);
    ASSERT_NE(at, std::string::npos) << err;
    udpPort_ = static_cast<uint16_t>(std::stoi(err.substr(at + listening.size())));
  }

  // Stream writes each piece separately on one connection, then reads until the sink closes it
  // or the writer shuts down its side; returns whether the sink closed the connection.
  bool Stream(const std::vector<Bytes>& pieces, bool waitForClose) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket().c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    for (const Bytes& piece : pieces) {
      EXPECT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      std::this_thread::sleep_for(5ms);  // let the sink see the pieces as separate reads
    }
    bool closedBySink = false;
    if (waitForClose) {
      timeval timeout{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      char c;
      closedBySink = read(fd, &c, 1) == 0;
    }
    close(fd);
    return closedBySink;
  }

  void Send(const Bytes& datagram) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(udpPort_);
    EXPECT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
              static_cast<ssize_t>(datagram.size()));
    close(fd);
  }

  void Send(std::string_view text) { Send(Bytes(text.begin(), text.end())); }

  std::vector<nlohmann::json> WaitForJson(size_t lines) {
    Eventually([&] { return Lines(ReadFile(dir_ / "json")).size() >= lines; });
    std::vector<nlohmann::json> json;
    for (const std::string& line : Lines(ReadFile(dir_ / "json"))) json.push_back(nlohmann::json::parse(line));
    return json;
  }

  // Stop sends SIGTERM and returns the exit status and the sink's stderr.
  std::pair<int, std::string> Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir_ / "err")};
  }

  std::string socket() const { return (dir_ / "sock").string(); }

  // Eventually polls cond for up to 10 seconds.

  testsupport::TempDir tmp_{"bm-sink-test"};
  const fs::path dir_ = tmp_.Path();
  pid_t pid_ = -1;
  uint16_t udpPort_ = 0;
};

nlohmann::json Json(uint64_t host, uint32_t ts, const std::string& name, char type, double value) {
  return {{"host", host}, {"ts", ts}, {"name", name}, {"type", std::string(1, type)}, {"value", value}};
}

TEST_F(SinkProcess, RecordsEveryObservationAndStopsCleanly) {
  Start();
  const Bytes both = Concat(kPacketA, kPacketB);
  // One stream connection, the first packet split inside its second record.
  Stream({Bytes(both.begin(), both.begin() + 33), Bytes(both.begin() + 33, both.end())}, false);
  WaitForJson(4);
  Send(both);
  WaitForJson(8);
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  Send("42 mysql.status.questions 1234 d\nq 1.5us t\n");
  auto json = WaitForJson(10);
  const auto after = static_cast<uint32_t>(std::time(nullptr));
  // Malformed input on either endpoint is counted; on the stream it ends the connection.
  EXPECT_TRUE(Stream({With(kPacketA, 37, 'x')}, true));
  Send(Bytes{0x00, 0x05, 0x01});
  Send(Bytes{});  // the agent's reachability probe: neither data nor an error

  const auto [exitCode, err] = Stop();
  EXPECT_EQ(exitCode, 0) << err;
  EXPECT_NE(err.find("bm-sink: observations=10 packets=6 errors=2\n"), std::string::npos) << err;
  EXPECT_NE(err.find("unknown type letter 0x78 in record 2"), std::string::npos) << err;
  EXPECT_NE(err.find("truncated header: 3 bytes"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "pid"));
  EXPECT_FALSE(fs::exists(socket()));

  ASSERT_EQ(json.size(), 10u);
  for (int pass = 0; pass < 2; ++pass) {
    const size_t at = pass * 4;
    EXPECT_EQ(json[at + 0], Json(42, 1700000000, "a.b", 'g', 1.5));
    EXPECT_EQ(json[at + 1], Json(42, 1700000000, "q", 't', 1500));
    EXPECT_EQ(json[at + 2], Json(42, 1700000000, "x", 'c', -2));
    EXPECT_EQ(json[at + 3], Json(UINT64_MAX, UINT32_MAX, "z", 'd', 0));
  }
  const uint32_t ts = json[8]["ts"];
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(json[8], Json(42, ts, "mysql.status.questions", 'd', 1234));
  EXPECT_EQ(json[9], Json(0, ts, "q", 't', 1500));
}

TEST_F(SinkProcess, RefusesToReplaceAFileThatIsNoSocket) {
  std::ofstream(socket()) << "precious";
  pid_ = testproc::Spawn(BM_SINK_PROGRAM, {"--unix", socket()}, {.err = dir_ / "err"});
  ASSERT_GT(pid_, 0);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(socket()), "precious");
  EXPECT_NE(ReadFile(dir_ / "err").find("exists and is not a socket"), std::string::npos);
}

}  // namespace
}  // namespace sink
