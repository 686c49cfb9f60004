// Runs the real agent against peers that misbehave: a service (an in-process fake) whose
// credentials call fails in every way a network peer can fail, and an aggregator that goes away,
// is replaced by a regular file, or accepts and never reads. In each case metrics keep flowing
// wherever they can, memory stays bounded, the log stays quiet and SIGTERM still ends the agent.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ranges>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/private_mariadb.h"
#include "tests/support/loopback_http.h"
#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"
#include "zarn-agents/aws/fake_aws.h"
#include "zarn-core/base/mutex.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "t0ken-never-logged";
constexpr const char* kCredentialsPath = "/v2/hosts/1/credentials";
constexpr const char* kConfigPath = "/v2/hosts/1/agents/bm-mysql-metrics/config";

// Generous bounds: a peer that could make the agent hold its answer whole, or log a line per
// failure, passes them by far.
#ifdef __SANITIZE_ADDRESS__
// AddressSanitizer keeps up to 256 MiB of freed memory in quarantine; an answer read whole would
// still go far above this.
constexpr long kPeakRssLimitKiB = 480 * 1024;
#else
constexpr long kPeakRssLimitKiB = 200 * 1024;
#endif
constexpr size_t kLogLineLimit = 80;
// The agent's own promise for SIGTERM (5.5 s), and a second for the process to end and be reaped
// on a loaded machine.
constexpr auto kStopLimit = 6500ms;

// A body far above any answer limit, made once: 512 MiB of zeros as a gzip member of ~0.5 MiB.
const std::string& gzipBomb() {
  static const std::string bomb = [] {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(1 << 20, '\0'), out;
    char buffer[1 << 16];
    for (int i = 0; i < 512; ++i) {
      z.next_in = reinterpret_cast<Bytef*>(zeros.data());
      z.avail_in = static_cast<uInt>(zeros.size());
      const int flush = i == 511 ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        deflate(&z, flush);
        out.append(buffer, sizeof buffer - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
  }();
  return bomb;
}

// The ways the fake service answers the credentials call.
enum class Answer { kNotFound, kError500, kUnauthorized, kRedirect, kGarbage, kGzipBomb, kHugeBody, kCutShort, kHang };

// FakeService answers every call with an empty 200, except the credentials call, which answers
// as told; a service that hangs (`others` kHang) has answered the configuration call and then
// answers nothing more. Hanging answers end when the service stops.
class FakeService {
 public:
  explicit FakeService(Answer credentials, Answer others = Answer::kNotFound) : credentials_(credentials) {
    httplib::Server& server = http_.Server();
    server.set_keep_alive_max_count(1);
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    auto ok = [this, hang = others == Answer::kHang](const httplib::Request&, httplib::Response&) {
      if (hang) this->hang();
    };
    server.Get(kCredentialsPath, [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    server.Get(kConfigPath,
               [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    server.Get(".*", ok);
    server.Post(".*", ok);
    server.Put(".*", ok);
    server.Delete(".*", ok);
    http_.Start();
  }
  ~FakeService() {
    stopping_ = true;
    http_.Stop();
  }

  std::string URI() const { return http_.URL(); }
  int CredentialCalls() const { return calls_; }

 private:
  void answer(httplib::Response& res) {
    ++calls_;
    switch (credentials_) {
      case Answer::kNotFound:
        res.status = 404;
        return;
      case Answer::kError500:
        res.status = 500;
        res.set_content(R"({"error":"internal"})", "application/json");
        return;
      case Answer::kUnauthorized:
        res.status = 401;
        return;
      case Answer::kRedirect:
        res.set_redirect("http://127.0.0.1:1/elsewhere", 302);
        return;
      case Answer::kGarbage:
        res.set_content(std::string("\x00\xff{\"host\": [", 12) + std::string(100000, '\x01'), "application/json");
        return;
      case Answer::kGzipBomb:
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzipBomb(), "application/octet-stream");
        return;
      case Answer::kHugeBody:  // 512 MiB, made as it is sent
        res.set_content_provider(size_t{512} << 20, "application/json",
                                 [this](size_t, size_t length, httplib::DataSink& sink) {
                                   static const std::string chunk(1 << 16, ' ');
                                   return !stopping_ && sink.write(chunk.data(), std::min(length, chunk.size()));
                                 });
        return;
      case Answer::kCutShort:  // announces 1000 bytes, closes after 10
        res.set_content_provider(size_t{1000}, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
          sink.write(R"({"host": "")", 10);
          return false;
        });
        return;
      case Answer::kHang:
        hang();
        return;
    }
  }
  void hang() const {
    for (int i = 0; i < 6000 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
  }

  const Answer credentials_;
  testsupport::LoopbackHttp http_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> calls_{0};
};

// StalledAggregator listens on a Unix socket, accepts every connection and never reads from it.
class StalledAggregator {
 public:
  explicit StalledAggregator(const fs::path& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 16) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        const int conn = accept(fd_, nullptr, nullptr);
        if (conn < 0) return;  // the listener was shut down
        base::MutexLock lock(mu_);
        accepted_.push_back(conn);
      }
    });
  }
  // Closes the listener; the accepted connections stay open, still unread, until destruction.
  void StopListening() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  ~StalledAggregator() {
    StopListening();
    close(fd_);
    for (int conn : accepted_) close(conn);
  }

  bool Listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
  std::thread thread_;
  base::Mutex mu_;
  std::vector<int> accepted_ GUARDED_BY(mu_);
};

// Fixture verbs: StartSink (the aggregator side of bm-sink), StartAgent, Observations,
// WaitForMetrics, Log, PeakRssKiB and StopAgent.
class MisbehavingPeers : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : {agent_, sink_}) {  // a failed test left it running
      if (pid <= 0) continue;
      testproc::Kill(pid);
    }
  }

  fs::path Socket() const { return dir_ / "aggr.sock"; }

  // StartSink runs bm-sink on the aggregator socket, recording observations into `json`.
  void StartSink(const std::string& json) {
    fs::remove(dir_ / "sink.pid");
    json_ = dir_ / json;
    sink_ = testproc::Spawn(
        BM_SINK_PROGRAM,
        {"--unix", Socket().string(), "--json-out", json_.string(), "--pid-file", (dir_ / "sink.pid").string()},
        {.err = dir_ / "sink.err", .append = true});
    ASSERT_GT(sink_, 0);
    ASSERT_TRUE(testproc::Eventually([&] { return fs::exists(dir_ / "sink.pid"); }))
        << testproc::ReadFile(dir_ / "sink.err");
  }
  void StopSink() {
    kill(sink_, SIGTERM);
    waitpid(sink_, nullptr, 0);
    sink_ = -1;
  }

  void StartAgent(const std::string& apiUri) {
    const std::vector<std::string> args{
        "--host-id=1",
        std::string("--api-token=") + kToken,
        "--api-uri=" + apiUri,
        "--log-type=stderr",
        "--lock-dir=" + (dir_ / "lock").string(),
        "--aggr-uri=" + Socket().string(),
        "--run-dir=" + (dir_ / "run").string(),
        "--show-variables=1",
        "--enable-mutex-metrics=true",
        testdb::WriteCredentialsFile(dir_ / "creds.json", *testdb::PrivateMariaDB::Shared())};
    agent_ = testproc::Spawn(BM_AGENT_BINARY, args, {.err = dir_ / "agent.err"}, {"__BM_SUPERVISOR"});
    ASSERT_GT(agent_, 0);
  }

  std::string Log() const { return testproc::ReadFile(dir_ / "agent.err"); }
  size_t LogLines() const { return static_cast<size_t>(std::ranges::count(Log(), '\n')); }

  // Uptimes counts the server uptime observations the sink has recorded so far.
  size_t Uptimes() const {
    std::istringstream lines(testproc::ReadFile(json_));
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find("\"mysql.status.uptime\"") != std::string::npos;
    return n;
  }
  ::testing::AssertionResult WaitForMetrics(std::chrono::milliseconds limit = 20s) const {
    if (testproc::Eventually([&] { return Uptimes() >= 2; }, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no metrics in " << json_ << "; agent log:\n" << Log();
  }

  // PeakRssKiB is the agent's peak resident memory so far (VmHWM), or -1.
  long PeakRssKiB() const {
    std::istringstream status(testproc::ReadFile("/proc/" + std::to_string(agent_) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  // ExpectBoundedAndStop checks memory and log size, then that SIGTERM ends the agent in time.
  void ExpectBoundedAndStop() {
    const long peak = PeakRssKiB();
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kPeakRssLimitKiB);
    EXPECT_LT(LogLines(), kLogLineLimit) << Log();
    EXPECT_EQ(Log().find(kToken), std::string::npos);
    ASSERT_EQ(kill(agent_, SIGTERM), 0);
    int status = 0;
    const bool ended = testproc::Eventually([&] { return waitpid(agent_, &status, WNOHANG) == agent_; }, kStopLimit);
    EXPECT_TRUE(ended) << Log();
    if (ended) agent_ = -1;
  }

  testsupport::TempDir tmp_{"bm-peers"};
  const fs::path dir_ = tmp_.Path();
  fs::path json_;
  pid_t sink_ = -1;
  pid_t agent_ = -1;
};

TEST_F(MisbehavingPeers, AFailingCredentialsCallFallsBackToTheCredentialsFile) {
  const struct {
    const char* name;
    Answer answer;
  } cases[] = {
      {"500", Answer::kError500},       {"401", Answer::kUnauthorized},   {"redirect", Answer::kRedirect},
      {"garbage", Answer::kGarbage},    {"gzip bomb", Answer::kGzipBomb}, {"huge body", Answer::kHugeBody},
      {"cut short", Answer::kCutShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(c.answer);
    StartSink(std::string("observations.") + c.name);
    StartAgent(service.URI());
    EXPECT_TRUE(WaitForMetrics());
    EXPECT_GE(service.CredentialCalls(), 1);
    ExpectBoundedAndStop();
    StopSink();
    if (HasFailure()) return;
  }
}

// A Parameter Store that answers with something that is no parameter list (an empty answer,
// twice) holds the start until it answers properly, says so once, and the options it holds apply.
TEST_F(MisbehavingPeers, ABadParameterStoreAnswerIsWaitedOutAtStart) {
  // The fake's environment for the agent, and this process's back once it is started.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"AWS_ENDPOINT_URL", "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_REGION", "AWS_ACCESS_KEY_ID",
                           "AWS_SECRET_ACCESS_KEY", "HOME"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  aws::FakeAws store;
  store.PointEnvironmentHere();
  store.SetParameter("/bm/agent/log-level", "6");
  store.AnswerNext("GetParametersByPath", 2, "");
  FakeService service(Answer::kNotFound);
  StartSink("observations.json");
  agent_ =
      testproc::Spawn(BM_AGENT_BINARY,
                      {"--host-id=1", std::string("--api-token=") + kToken, "--api-uri=" + service.URI(),
                       "--log-type=stderr", "--lock-dir=" + (dir_ / "lock").string(), "--aggr-uri=" + Socket().string(),
                       "--run-dir=" + (dir_ / "run").string(), "--parameter-store-prefix=/bm/agent",
                       testdb::WriteCredentialsFile(dir_ / "creds.json", *testdb::PrivateMariaDB::Shared())},
                      {.err = dir_ / "agent.err"}, {"__BM_SUPERVISOR"});
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ASSERT_GT(agent_, 0);
  ASSERT_TRUE(WaitForMetrics());
  const std::string log = Log();
  EXPECT_EQ(std::ranges::count_if(std::views::split(log, '\n'),
                                  [](auto line) {
                                    return std::string_view(line).find("the start waits for it, trying again") !=
                                           std::string_view::npos;
                                  }),
            1)
      << log;
  EXPECT_NE(log.find("recovered from: parameter store path /bm/agent/"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG]"), std::string::npos) << "the store's log-level applies";
  EXPECT_EQ(store.Calls("GetParametersByPath"), 3);
  ExpectBoundedAndStop();
}

TEST_F(MisbehavingPeers, AHangingServiceDoesNotHoldUpTheStop) {
  FakeService service(Answer::kHang);
  StartSink("observations");
  StartAgent(service.URI());
  ASSERT_TRUE(testproc::Eventually([&] { return service.CredentialCalls() > 0; }, 20s)) << Log();
  std::this_thread::sleep_for(1s);  // well inside the call
  ExpectBoundedAndStop();
}

// A service that accepts every call and never answers: with the credentials file complete, the
// collectors start as soon as the database answers, not after the service's time limits.
TEST_F(MisbehavingPeers, AHungServiceDoesNotDelayTheMetrics) {
  FakeService service(Answer::kHang, Answer::kHang);
  StartSink("observations");
  const auto start = std::chrono::steady_clock::now();
  StartAgent(service.URI());
  ASSERT_TRUE(WaitForMetrics(60s));
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  RecordProperty("first_metrics_ms", static_cast<int>(delay.count()));
  EXPECT_LT(delay, 10s) << Log();
  ExpectBoundedAndStop();
}

TEST_F(MisbehavingPeers, AStalledAggregatorCostsOnlyItsOwnData) {
  FakeService service(Answer::kNotFound);
  StalledAggregator stalled(Socket());
  ASSERT_TRUE(stalled.Listening());
  StartAgent(service.URI());
  // The agent fills its socket buffers within seconds; then a write reaches its time limit.
  const std::string timedOut = "aggregator: write unix " + Socket().string() + ": i/o timeout";
  ASSERT_TRUE(testproc::Eventually([&] { return Log().find(timedOut) != std::string::npos; }, 30s)) << Log();

  // The stalled connections stay open; new ones reach a reading aggregator.
  stalled.StopListening();
  fs::remove(Socket());
  StartSink("observations");
  EXPECT_TRUE(WaitForMetrics());
  ExpectBoundedAndStop();
}

TEST_F(MisbehavingPeers, AnAggregatorThatGoesAwayOrTurnsIntoAFileIsWaitedFor) {
  FakeService service(Answer::kNotFound);
  StartSink("observations.before");
  StartAgent(service.URI());
  ASSERT_TRUE(WaitForMetrics());

  StopSink();  // gone, then a regular file in its place
  fs::remove(Socket());
  std::this_thread::sleep_for(2s);
  std::ofstream(Socket()) << "not a socket";
  std::this_thread::sleep_for(3s);

  fs::remove(Socket());
  StartSink("observations.after");
  EXPECT_TRUE(WaitForMetrics());
  ExpectBoundedAndStop();
}

}  // namespace
