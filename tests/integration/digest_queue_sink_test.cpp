// The digest queue sending through the real API client to the real bm-sink program: new query
// IDs reach the service exactly once, a service answering errors makes the batches shrink and
// the backlog stay bounded, and delivery resumes once it answers again. The ticks come from the
// test, so each one is a single round of the sender.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/captured_log.h"
#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/queries/digest_queue.h"
#include "zarn-api-client/client.h"
#include "zarn-api-client/services.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using queries::QueueStatus;

constexpr const char* kToken = "digest-t0ken";

// Fixture verbs: StartSink runs the program on one port (any free one the first time, the same
// one after StopSink, which ends it by its PID); Offer and Tick drive the queue; Taken is the
// sink's record of the digests it took, by query ID, and Batches the sizes of the digest calls
// it answered, with their status.
class DigestQueueToSink : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(BM_SINK_PROGRAM)) << BM_SINK_PROGRAM; }

  void TearDown() override {
    ticks_.Close();  // the sender ends with its ticks
    queue_.reset();
    StopSink();
  }

  // StartSink starts the sink; with `failing` every digest call is answered 503.
  void StartSink(bool failing) {
    std::ofstream(dir_ / "rules.json") << (failing ? R"([{"method": "PUT", "path": "/v2/queries", "status": 503}])"
                                                   : "[]");
    fs::remove(dir_ / "pid");
    pid_ = testproc::Spawn(BM_SINK_PROGRAM,
                           {"--http", std::to_string(port_), "--token", kToken, "--rules",
                            (dir_ / "rules.json").string(), "--requests-out", (dir_ / "requests").string(),
                            "--queries-out", (dir_ / "queries").string(), "--pid-file", (dir_ / "pid").string()},
                           {.out = dir_ / "out", .err = dir_ / "err", .append = true});
    ASSERT_GT(pid_, 0);
    const int port = testproc::SinkHttpPort(dir_ / "pid", dir_ / "err");
    ASSERT_GT(port, 0) << testproc::ReadFile(dir_ / "err");
    port_ = port;
  }

  // StopSink kills the sink at once: a graceful stop would wait seconds for the client's
  // kept-alive connection. Every line the sink wrote is flushed already.
  void StopSink() {
    if (pid_ <= 0) return;
    testproc::Kill(pid_);
    pid_ = -1;
  }

  void StartQueue() {
    api::SetBaseURI("http://127.0.0.1:" + std::to_string(port_));
    client_ = api::NewClient(kToken);
    service_ = std::make_unique<api::QueriesService>(*client_);
    auto made = queries::NewDigestQueue(queries::kQueueSize, 20000, 0, std::make_unique<queries::ServiceApi>(*service_),
                                        ticks_, nullptr, checkins_);
    ASSERT_TRUE(made) << made.error().Message();
    queue_ = std::move(*made);
  }

  QueueStatus Offer(uint64_t id) {
    return queue_->QueueQueryDigest(id, 0, "", "select ? from t" + std::to_string(id), std::nullopt);
  }

  // Tick runs one round of the sender and waits until the sink has answered its call, if it
  // makes one. Offers made after it reach the next round.
  void Tick() {
    const size_t before = Batches().size();
    ASSERT_TRUE(ticks_.Send(task::FakeClock::kDefaultStart));
    testproc::Eventually([&] { return Batches().size() > before; }, std::chrono::milliseconds(500));
  }

  // Taken maps each query ID the sink took to how many times it took it, checking the digest.
  std::map<uint64_t, int> Taken() {
    std::map<uint64_t, int> taken;
    for (const json& record : testproc::ReadJsonLines(dir_ / "queries")) {
      const uint64_t id = std::stoull(record.at("id").get<std::string>());
      EXPECT_EQ(record.at("digest"), "select ? from t" + std::to_string(id));
      ++taken[id];
    }
    return taken;
  }

  // Batches lists the digest calls the sink answered: (records, status).
  std::vector<std::pair<size_t, int>> Batches() {
    std::vector<std::pair<size_t, int>> batches;
    for (const json& request : testproc::ReadJsonLines(dir_ / "requests")) {
      if (request.at("method") == "PUT" && request.at("path") == "/v2/queries") {
        batches.emplace_back(request.at("body").size(), request.at("status").get<int>());
      }
    }
    return batches;
  }

  testsupport::CapturedLog quiet_{logging::kInfo};  // the outage's warnings
  testsupport::TempDir tmp_{"bm-digests"};
  const fs::path dir_ = tmp_.Path();
  pid_t pid_ = -1;
  int port_ = 0;
  checkin::Registry checkins_;
  std::shared_ptr<api::Client> client_;
  std::unique_ptr<api::QueriesService> service_;
  task::Chan<task::TimePoint> ticks_{1};
  std::unique_ptr<queries::DigestQueue> queue_;  // last: its sender ends before the rest goes
};

TEST_F(DigestQueueToSink, NewIdsReachTheServiceExactlyOnce) {
  StartSink(false);
  StartQueue();
  for (int round = 0; round < 4; ++round) {
    for (uint64_t id = 1; id <= 150; ++id) {
      EXPECT_EQ(Offer(id), round == 0 ? QueueStatus::kQueued : QueueStatus::kKnown) << id;
    }
    Tick();
  }
  const std::map<uint64_t, int> taken = Taken();
  ASSERT_EQ(taken.size(), 150u);
  for (const auto& [id, times] : taken) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(Batches(), (std::vector<std::pair<size_t, int>>{{64, 200}, {64, 200}, {22, 200}}));
}

TEST_F(DigestQueueToSink, AnOutageShrinksTheBatchesAndDeliveryResumesAfterIt) {
  StartSink(true);
  StartQueue();
  // 300 new IDs a round: the backlog passes half the queue in the fourth round and is dropped.
  uint64_t next = 1;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 300; ++i) ASSERT_EQ(Offer(next++), QueueStatus::kQueued);
    Tick();
  }
  EXPECT_EQ(Batches(), (std::vector<std::pair<size_t, int>>{{64, 503}, {32, 503}, {16, 503}, {8, 503}}));
  EXPECT_EQ(queue_->Refused(), 0u);
  // The dropped IDs are forgotten (once the round is over): offered anew, they are queued.
  EXPECT_TRUE(testproc::Eventually([&] { return Offer(1) == QueueStatus::kQueued; }));
  for (uint64_t id = 2; id <= 100; ++id) ASSERT_EQ(Offer(id), QueueStatus::kQueued) << id;

  StopSink();
  StartSink(false);
  for (int round = 0; round < 30 && Taken().size() < 100; ++round) Tick();
  // Each ID once, in batches that start at the size the outage left and grow again.
  const std::map<uint64_t, int> taken = Taken();
  ASSERT_EQ(taken.size(), 100u);
  for (const auto& [id, times] : taken) EXPECT_EQ(times, 1) << id;
  std::vector<size_t> after;
  for (const auto& [size, status] : Batches()) {
    if (status == 200) after.push_back(size);
  }
  EXPECT_EQ(after, (std::vector<size_t>{4, 4, 4, 8, 8, 8, 16, 16, 16, 16}));
}

}  // namespace
