/*
 * Runs SendToAggregator on its own task against a Unix socket the test listens on, and
 * SelectEndpoint against endpoints that fail or answer. Time is a FakeClock, so statistics
 * intervals and retry waits pass only when a test advances it. Log lines are captured in a
 * mutex-guarded Lines that a test can read while the sender still writes. Each sender test first
 * accepts and hangs up the probe connection, and later closes the samples channel before joining,
 * since the sender returns only after that.
 */
#include "zarn-agents/common/aggregator/sender.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_listener.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/task.h"
#include "zarn-log/log.h"

namespace common::aggregator {
namespace {

using namespace std::chrono_literals;

// Lines collects what a line writer writes.
struct Lines {
  base::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);

  // Returns a copy made under the lock, so callers can walk it while another task appends.
  std::vector<std::string> Get() {
    base::MutexLock lock(mu);
    return lines;
  }
  // WaitFor waits (briefly, in real time) until some line contains `text`.
  bool WaitFor(std::string_view text) {
    // Up to 5000 looks with 1 ms sleeps, so it gives up after roughly five seconds or more. It
    // only returns false then; the caller has to assert on it.
    for (int i = 0; i < 5000; ++i) {
      for (const auto& l : Get()) {
        if (l.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

// The line writer owns this output, while the test needs the lines too, hence the shared pointer.
class CaptureOutput final : public logging::Output {
 public:
  explicit CaptureOutput(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
  base::Status Write(std::string_view line) override {
    base::MutexLock lock(lines_->mu);
    lines_->lines.emplace_back(line);
    return {};
  }

 private:
  std::shared_ptr<Lines> lines_;
};

using testsupport::TempDir;
using testsupport::UnixListener;

TEST(SendToAggregator, StreamsPacketsWritesStatisticsAndSignalsExit) {
  TempDir dir;
  const std::string path = (dir.Path() / "ipc.gob").string();
  UnixListener aggr(path);
  ASSERT_TRUE(aggr.Listen());

  task::Chan<telemetry::Sample> samples(400);
  task::Notice exited;
  task::FakeClock clock;
  checkin::Registry checkins;
  auto lines = std::make_shared<Lines>();
  logging::LineWriter raw;
  raw.SetOutput(std::make_unique<CaptureOutput>(lines));
  // The body captures the test's locals by reference, so the task has to be joined before they go
  // out of scope.
  auto sender = task::Go("aggrSender", [&] {
    SendToAggregator({.uris = {path},
                      .binary = true,
                      .programName = "bm-mysql-metrics",
                      .samples = samples,
                      .exited = exited,
                      .clock = clock,
                      .raw = raw,
                      .checkins = checkins});
  });

  // SelectEndpoint probes on a connection of its own. It has to be taken off first, or the Accept
  // below would return it instead of the one that carries the packet.
  aggr.Hangup(aggr.Accept());  // the endpoint probe
  telemetry::Sample sample{.Host = 5, .Timestamp = 100};
  for (const char* name : {"a", "b", "c"}) sample.Add(name, 'g', 1);
  samples.Send(sample);
  samples.Send(telemetry::Sample{.Host = 5, .Timestamp = 100});  // empty: nothing is sent
  int conn = aggr.Accept();
  // 16 + 3 x 11 + (10 + 42 for agents.bm_mysql_metrics.metrics_sent.count)
  const std::string packet = UnixListener::ReadExactly(conn, 101);
  ASSERT_EQ(packet.size(), 101u);
  // Bytes 0x0065 equal the packet's size, 101, and 0x0004 its observations: a, b, c and the
  // self-metric. The explicit length 4 is needed because the literal starts with a NUL.
  EXPECT_EQ(packet.substr(0, 4), std::string("\x00\x65\x00\x04", 4));

  // The sender must be back in its timed wait before the clock moves, so that the interval runs
  // out during that wait.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(kStatisticsInterval);
  const std::string stats = "sendGobsToAggregatorStream(" + path +
                            "): cntMetrics=4  cntBytes=101  cntWrites=1  cntWriteErrors=0 "
                            "(last error: <nil>)";
  EXPECT_TRUE(lines->WaitFor(stats));

  samples.Close();
  sender.Join();
  EXPECT_TRUE(exited.Closed());
  ASSERT_FALSE(lines->Get().empty());
  // All zero, because the periodic line above reset the counters and nothing was sent after it.
  EXPECT_NE(lines->Get().back().find("sendGobsToAggregatorStream(" + path +
                                     ") (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  "
                                     "cntWriteErrors=0 (last error: <nil>)\n"),
            std::string::npos);
  EXPECT_EQ(lines->Get().back().find("INFO"), std::string::npos);  // no level, no pid
}

TEST(SendToAggregator, FailedWritesAreCountedAndLoggedOnce) {
  TempDir dir;
  const std::string path = (dir.Path() / "ipc.gob").string();
  UnixListener aggr(path);
  ASSERT_TRUE(aggr.Listen());

  testsupport::CapturedLog log(logging::kInfo);
  task::Chan<telemetry::Sample> samples(400);
  task::Notice exited;
  task::FakeClock clock;
  checkin::Registry checkins;
  auto lines = std::make_shared<Lines>();
  logging::LineWriter raw;
  raw.SetOutput(std::make_unique<CaptureOutput>(lines));
  auto sender = task::Go("aggrSender", [&] {
    // With no program name there is no self-metric, so each sample is a single observation and
    // makes one write.
    SendToAggregator({.uris = {path},
                      .binary = true,
                      .programName = "",
                      .samples = samples,
                      .exited = exited,
                      .clock = clock,
                      .raw = raw,
                      .checkins = checkins});
  });
  aggr.Hangup(aggr.Accept());  // the endpoint probe
  aggr.Close();
  // Done before any sample is queued, so none of the three writes can still find the socket.
  std::filesystem::remove(path);  // the aggregator is gone: every write fails at once

  telemetry::Sample sample{.Host = 5, .Timestamp = 100};
  sample.Add("a", 'g', 1);
  for (int i = 0; i < 3; ++i) samples.Send(sample);
  samples.Close();
  sender.Join();

  // The clock never advances here, so the exiting line is the only statistics line and holds all
  // three failures. For the same reason no new interval begins that would allow a second warning.
  EXPECT_TRUE(lines->WaitFor("cntWrites=3  cntWriteErrors=3 (last error: UnixClient.Write: cannot connect)"));
  const std::vector<std::string> logged = log.Lines();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "[WARN] aggregator: UnixClient.Write: cannot connect"), 1)
      << ::testing::PrintToString(logged);
}

// SelectEndpoint's lines go to the process-wide logger; the fixture captures them.
class SelectEndpointTest : public ::testing::Test {
 protected:
  // SetOutput hands back the output it replaces. It is kept so that TearDown can restore it, as
  // the logger is shared by the whole process.
  void SetUp() override { previous_ = logging::Raw().SetOutput(std::make_unique<CaptureOutput>(lines_)); }
  void TearDown() override { logging::Raw().SetOutput(std::move(previous_)); }

  // Select runs SelectEndpoint while moving the fake clock past every retry wait.
  base::Result<std::string> Select(const std::vector<std::string>& uris) {
    std::atomic<bool> done = false;
    base::Result<std::string> result;
    auto selector = task::Go("select", [&] {
      result = SelectEndpoint(uris, clock_);
      done = true;
    });
    while (!done) {
      // The 20 ms limit lets the loop look at `done` again when the selector finishes without
      // sleeping. The step equals the retry pause, so the fake time that has passed tells how many
      // waits there were.
      if (clock_.WaitForSleepers(1, 20ms)) clock_.Advance(300ms);
    }
    selector.Join();
    return result;
  }

  task::FakeClock clock_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::unique_ptr<logging::Output> previous_;
};

TEST_F(SelectEndpointTest, FallsBackToUdpAfterTheSharedBudget) {
  TempDir dir;
  const std::string missing = (dir.Path() / "ipc.gob").string();
  auto chosen = Select({missing, "127.0.0.1:8034"});
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, "127.0.0.1:8034");
  // The try at 3900 ms is still within the 4 s, so one more wait follows and the try at 4200 ms is
  // the last. The UDP address then succeeds at once and adds no time.
  EXPECT_EQ(clock_.Now() - task::FakeClock::kDefaultStart, 4200ms);  // 15 tries, 300 ms apart
  auto got = lines_->Get();
  // Retries are not logged one by one: there is one line for the URI given up and one for the
  // winner.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ends_with("Ignoring aggregator URI " + missing + ": UnixClient.Write: cannot connect\n"))
      << got[0];
  EXPECT_TRUE(got[1].ends_with("Using aggregator URI 127.0.0.1:8034\n")) << got[1];
}

TEST_F(SelectEndpointTest, LaterUrisGetOneTryOnceTheBudgetIsSpent) {
  TempDir dir;
  auto chosen = Select({(dir.Path() / "a.gob").string(), (dir.Path() / "b.gob").string(), "no-port"});
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().Message(), "No valid aggregator URIs");
  // The first path uses up the whole budget. The other two URIs fail on their single try without
  // sleeping, so the clock stands where it did after the first.
  EXPECT_EQ(clock_.Now() - task::FakeClock::kDefaultStart, 4200ms);
  auto got = lines_->Get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[2].ends_with("Ignoring aggregator URI no-port: address no-port: missing port in address\n"))
      << got[2];
}

}  // namespace
}  // namespace common::aggregator
