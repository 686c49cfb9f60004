// Costs of offering a digest to the digest queue, for an ID it already knows and for a new one,
// and of the LRU set behind it, at the agent's default of 20000 remembered IDs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/proto/utils/lru.h"
#include "zarn-agents/queries/digest_queue.h"
#include "zarn-core/task/chan.h"

namespace {

constexpr uint32_t kSlots = 20000;

// Sends nothing anywhere: the benches never tick.
class NoApi final : public queries::ApiClient {
 public:
  base::Status BulkCreate(const std::vector<api::Query>&) override { return {}; }
};

// Bench holds a queue whose record queue has room for `queueSize` offers, and its idle sender.
struct Bench {
  explicit Bench(size_t queueSize)
      : queue(*queries::NewDigestQueue(queueSize, kSlots, 0, std::make_unique<NoApi>(), ticks, nullptr, checkins)) {}
  ~Bench() { ticks.Close(); }

  checkin::Registry checkins;
  task::Chan<task::TimePoint> ticks{1};
  std::unique_ptr<queries::DigestQueue> queue;
};

const std::string kDigest = "SELECT `c` FROM `sbtest1` WHERE `id` = ?";

void BM_QueueQueryDigestKnown(benchmark::State& state) {
  Bench b(kSlots);
  for (uint64_t id = 1; id <= kSlots; ++id) (void)b.queue->QueueQueryDigest(id, 0, "", kDigest, std::nullopt);
  uint64_t id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.queue->QueueQueryDigest(id % kSlots + 1, 0, "", kDigest, std::nullopt));
    ++id;
  }
}
BENCHMARK(BM_QueueQueryDigestKnown);

// A new ID is copied into a record, queued and remembered, evicting the oldest ID. The record
// queue is replaced, untimed, before it fills.
void BM_QueueQueryDigestNew(benchmark::State& state) {
  constexpr size_t kRoom = 1 << 16;
  auto b = std::make_unique<Bench>(kRoom);
  uint64_t id = 1;
  size_t queued = 0;
  for (auto _ : state) {
    if (queued == kRoom) {
      state.PauseTiming();
      b = std::make_unique<Bench>(kRoom);
      queued = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(b->queue->QueueQueryDigest(id++, 0, "", kDigest, std::nullopt));
    ++queued;
  }
}
BENCHMARK(BM_QueueQueryDigestNew);

// Pushing new keys into a full set: each push evicts the oldest key.
void BM_U64LruPushNew(benchmark::State& state) {
  utils::U64Lru lru(kSlots);
  uint64_t key = 1;
  for (auto _ : state) benchmark::DoNotOptimize(lru.Push(key++));
}
BENCHMARK(BM_U64LruPushNew);

// Pushing known keys into a full set: each push moves one to the back.
void BM_U64LruPushKnown(benchmark::State& state) {
  utils::U64Lru lru(kSlots);
  for (uint64_t key = 1; key <= kSlots; ++key) lru.Push(key);
  uint64_t key = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lru.Push(key++ % kSlots + 1));
}
BENCHMARK(BM_U64LruPushKnown);

}  // namespace

BENCHMARK_MAIN();
