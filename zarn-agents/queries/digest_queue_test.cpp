#include "zarn-agents/queries/digest_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/notice.h"

namespace queries {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// FakeApi records every batch it is given and fails the attempts its script says.
class FakeApi final : public ApiClient {
 public:
  explicit FakeApi(std::vector<bool> failures = {}) : failures_(std::move(failures)) {}

  base::Status BulkCreate(const std::vector<api::Query>& queries) override {
    base::MutexLock lock(mu_);
    const size_t attempt = batches_.size();
    batches_.push_back(queries);
    if (attempt < failures_.size() && failures_[attempt]) return base::Err("503 Service Unavailable");
    return {};
  }

  std::vector<std::vector<api::Query>> Batches() const {
    base::MutexLock lock(mu_);
    return batches_;
  }

  std::vector<size_t> Sizes() const {
    std::vector<size_t> sizes;
    for (const auto& batch : Batches()) sizes.push_back(batch.size());
    return sizes;
  }

 private:
  const std::vector<bool> failures_;  // by attempt: true fails it
  mutable base::Mutex mu_;
  std::vector<std::vector<api::Query>> batches_ GUARDED_BY(mu_);
};

// Harness runs a queue over a FakeApi. Offer queues digests; Tick hands the sender ticks;
// WaitBatches waits until it has sent so many, so that later offers reach later ticks; Finish
// closes the ticks and waits until the sender has ended, so the test reads all it did.
class Harness {
 public:
  explicit Harness(std::vector<bool> failures = {}, size_t queueSize = kQueueSize, int64_t slots = 20000,
                   int obfuscation = 0) {
    auto api = std::make_unique<FakeApi>(std::move(failures));
    api_ = api.get();
    auto made = NewDigestQueue(queueSize, slots, obfuscation, std::move(api), ticks_,
                               [this] {
                                 statusAtQuit_ = checkins_.Status(kCheckinName);
                                 quit_.Close();
                               },
                               checkins_);
    if (!made) throw std::runtime_error(made.error().Message());
    queue_ = std::move(*made);
  }
  ~Harness() { ticks_.Close(); }

  DigestQueue& Queue() { return *queue_; }
  const FakeApi& Api() const { return *api_; }
  std::string Status() const { return checkins_.Status(kCheckinName); }
  const std::string& StatusAtQuit() const { return statusAtQuit_; }

  QueueStatus Offer(uint64_t id) { return queue_->QueueQueryDigest(id, 0, "", "select ?", std::nullopt); }

  // OfferRange offers the IDs first..first+n-1, all new.
  void OfferRange(uint64_t first, size_t n) {
    for (uint64_t id = first; id < first + n; ++id) ASSERT_EQ(Offer(id), QueueStatus::kQueued) << id;
  }

  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ticks_.Send(task::FakeClock::kDefaultStart));
  }

  void WaitBatches(size_t n) {
    while (api_->Batches().size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // WaitEnded waits until the sender has reported its exit, the last thing it does.
  void WaitEnded() {
    quit_.Wait();
    while (!Status().starts_with(checkin::kExited)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Finish() {
    ticks_.Close();
    WaitEnded();
  }

 private:
  checkin::Registry checkins_;
  task::Chan<task::TimePoint> ticks_{1};
  task::Notice quit_;
  std::string statusAtQuit_;
  FakeApi* api_ = nullptr;
  std::unique_ptr<DigestQueue> queue_;  // last: its sender ends before the rest goes
};

TEST(DigestQueue, RemembersTakenIdsLeastRecentlyUsedFirst) {
  Harness h({}, kQueueSize, /*slots=*/3);
  struct Step {
    uint64_t id;
    std::string digest;
    QueueStatus want;
  };
  const std::vector<Step> steps = {
      {0, "select ?", QueueStatus::kKnown},  // no ID
      {1, "", QueueStatus::kKnown},          // no digest
      {1, "select ?", QueueStatus::kQueued},
      {1, "select ?", QueueStatus::kKnown},
      {2, "select ?", QueueStatus::kQueued},
      {3, "select ?", QueueStatus::kQueued},
      {1, "select ?", QueueStatus::kKnown},   // 1 is now the most recent: 2 is the oldest
      {4, "select ?", QueueStatus::kQueued},  // evicts 2
      {1, "select ?", QueueStatus::kKnown},
      {2, "select ?", QueueStatus::kQueued},  // forgotten, so new again; evicts 3
      {3, "select ?", QueueStatus::kQueued},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(h.Queue().QueueQueryDigest(steps[i].id, 0, "", steps[i].digest, std::nullopt), steps[i].want) << i;
  }
}

TEST(DigestQueue, AFullQueueRefusesWithoutRemembering) {
  Harness h({}, /*queueSize=*/2);
  h.OfferRange(1, 2);
  EXPECT_EQ(h.Offer(3), QueueStatus::kQueueFull);
  EXPECT_EQ(h.Offer(3), QueueStatus::kQueueFull);  // not remembered: tried again
  EXPECT_EQ(h.Offer(1), QueueStatus::kKnown);      // known IDs need no room
  EXPECT_EQ(h.Queue().Refused(), 2u);
  h.Tick();  // the sender empties the queue...
  h.Finish();
  EXPECT_EQ(h.Offer(3), QueueStatus::kQueued);  // ...and the ID is taken now
  EXPECT_EQ(h.Queue().Refused(), 2u);
}

TEST(DigestQueue, BatchesFollowHowTheServiceCopes) {
  testsupport::CapturedLog quiet(logging::kInfo);  // the failures' warnings
  struct Case {
    const char* name;
    std::vector<size_t> arrivals;  // rounds: so many new IDs are queued, then come the ticks
    int ticks;                     // per round
    std::vector<bool> failures;    // by attempt
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"no backlog left after three batches: no growth", {200}, 4, {}, {64, 64, 64, 8}},
      {"three full batches with a backlog left: doubles", {300}, 4, {}, {64, 64, 64, 108}},
      {"doubles again while the backlog lasts", {1000}, 8, {}, {64, 64, 64, 128, 128, 128, 256, 168}},
      {"a short batch restarts the streak", {200, 300}, 4, {}, {64, 64, 64, 8, 64, 64, 64, 108}},
      {"each failure halves the batch, down to 1", {100}, 8, {true, true, true, true, true, true, true, true},
       {64, 32, 16, 8, 4, 2, 1, 1}},
      {"a failure restarts the streak", {400}, 5, {false, false, true}, {64, 64, 64, 32, 32}},
      {"half the queue or less stays pending after a failure", {1000}, 2, {true}, {64, 32}},
      {"more than half the queue is dropped after a failure", {1001}, 3, {true}, {64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.failures);
    uint64_t offered = 0;
    size_t ticks = 0;
    for (size_t arrival : c.arrivals) {
      h.OfferRange(offered + 1, arrival);
      offered += arrival;
      h.Tick(c.ticks);
      ticks += c.ticks;
      h.WaitBatches(std::min(c.sizes.size(), ticks));  // every tick sends until the backlog is gone
    }
    h.Finish();
    EXPECT_EQ(h.Api().Sizes(), c.sizes);
    // Batches leave in order: each starts where the last successful one ended.
    uint64_t next = 1;
    const auto batches = h.Api().Batches();
    for (size_t i = 0; i < batches.size(); ++i) {
      EXPECT_EQ(batches[i].front().Id, next) << "batch " << i;
      if (i >= c.failures.size() || !c.failures[i]) next += batches[i].size();
    }
  }
}

TEST(DigestQueue, ADroppedBacklogIsForgotten) {
  testsupport::CapturedLog quiet(logging::kInfo);  // the failures' warnings
  Harness h({true});
  h.OfferRange(1, 1001);
  h.Tick();
  h.Finish();
  EXPECT_EQ(h.Offer(1), QueueStatus::kQueued);
  EXPECT_EQ(h.Offer(1001), QueueStatus::kQueued);
}

TEST(DigestQueue, ReportsEachBatchToCheckinAndTheLog) {
  testsupport::CapturedLog log(logging::kDebug);
  Harness h({false, true});
  h.OfferRange(0x1234abcd, 10);
  h.Tick();
  h.WaitBatches(1);
  h.OfferRange(1, 3);
  h.Tick();
  h.Finish();
  EXPECT_THAT(log.Lines(),
              ElementsAre("[DEBUG] -> QueryAPI: [000000001234abcd 000000001234abce 000000001234abcf "
                          "000000001234abd0 000000001234abd1 000000001234abd2 ...(4 more)]",
                          "[DEBUG] Sent 10 Digests to the API without error",
                          "[DEBUG] -> QueryAPI: [0000000000000001 0000000000000002 0000000000000003]",
                          "[WARN] error sending 3 digests to the API: 503 Service Unavailable"));
  EXPECT_EQ(h.StatusAtQuit(), "Error");  // the quit function runs first...
  EXPECT_EQ(h.Status(), "Exited");       // ...then the exit, stored after an error as such
}

TEST(DigestQueue, ObfuscationSendsOnlyTheIds) {
  Harness h({}, kQueueSize, 20000, /*obfuscation=*/2);
  h.OfferRange(1, 3);
  h.Tick();
  h.Finish();
  ASSERT_EQ(h.Api().Batches().size(), 1u);
  EXPECT_THAT(h.Api().Batches()[0], Each(Field(&api::Query::Digest, IsEmpty())));
  EXPECT_EQ(h.Status(), "ExitedOK");
}

TEST(DigestQueue, CloseSendsEverythingPendingInOneBatch) {
  testsupport::CapturedLog quiet(logging::kInfo);  // the failures' warnings
  Harness h({true});  // the first batch fails and stays pending
  h.OfferRange(1, 100);
  h.Tick();
  h.WaitBatches(1);
  h.OfferRange(101, 10);
  h.Queue().Close();
  EXPECT_EQ(h.Offer(111), QueueStatus::kQueueFull);
  h.Tick();
  h.WaitEnded();  // at the tick after the close
  EXPECT_EQ(h.Api().Sizes(), (std::vector<size_t>{64, 110}));
}

TEST(DigestQueue, ConcurrentOffersQueueEachIdOnce) {
  Harness h({}, /*queueSize=*/4000);
  constexpr int kThreads = 4;
  constexpr uint64_t kIds = 1000;
  std::atomic<int> queued{0};
  {
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&] {
        for (uint64_t id = 1; id <= kIds; ++id) queued += h.Offer(id) == QueueStatus::kQueued;
      });
    }
  }
  EXPECT_EQ(queued, static_cast<int>(kIds));
}

TEST(NewDigestQueue, RefusesSizesThatCannotHoldAnything) {
  task::Chan<task::TimePoint> ticks(1);
  checkin::Registry checkins;
  for (int64_t slots : {int64_t{0}, int64_t{1} << 32, int64_t{0xffffffff}}) {
    auto made = NewDigestQueue(kQueueSize, slots, 0, std::make_unique<FakeApi>(), ticks, nullptr, checkins);
    ASSERT_FALSE(made) << slots;
    EXPECT_THAT(made.error().Message(), ::testing::HasSubstr("max-query-slots")) << slots;
  }
  EXPECT_FALSE(NewDigestQueue(0, 20000, 0, std::make_unique<FakeApi>(), ticks, nullptr, checkins));
}

}  // namespace
}  // namespace queries
