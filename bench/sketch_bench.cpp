// Per-event costs of the query engine's fixed-memory blocks: a last-seen sketch lookup with
// update, a fingerprinted sketch update, and one execution through the standard sampling chain.
// Keys come from a fixed pool larger than the sketches, so cells are shared as in production.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "zarn-agents/queryagent/filter/fake_event.h"
#include "zarn-agents/queryagent/filter/sample_chain.h"
#include "zarn-core/stats/sketch/lastseen32.h"
#include "zarn-core/stats/sketch/lastseen32p.h"

namespace {

constexpr uint32_t kStart = 1'700'000'000;

std::vector<uint64_t> keyPool() {
  std::mt19937_64 rng(1);
  std::vector<uint64_t> keys(1 << 14);
  for (auto& k : keys) k = rng();
  return keys;
}

void BM_LastSeen32LookupAndUpdate(benchmark::State& state) {
  auto sketch = *sketch::lastseen32::NewSketch(7500);
  const auto keys = keyPool();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sketch.LookupAndUpdate(keys[i % keys.size()], kStart + uint32_t(i >> 10)));
    i++;
  }
}
BENCHMARK(BM_LastSeen32LookupAndUpdate);

void BM_LastSeen32pUpdate(benchmark::State& state) {
  auto sketch = *sketch::lastseen32p::NewSketch(15000);
  const auto keys = keyPool();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sketch.Update(keys[i % keys.size()], kStart + uint32_t(i >> 10)));
    i++;
  }
}
BENCHMARK(BM_LastSeen32pUpdate);

// The default options' chain; 3000 executions a second over a pool of 500 families, a few of them
// slow or failing.
void BM_DefaultFilterChainCheck(benchmark::State& state) {
  auto chain = *filter::NewSampleChain({});
  std::vector<filter::FakeEvent> events;
  std::mt19937_64 rng(2);
  for (int i = 0; i < 4096; i++) {
    filter::EventFields f;
    f.queryId = 1 + rng() % 500;
    f.duration = std::chrono::microseconds(rng() % 100 == 0 ? 2'000'000 : 1 + rng() % 5000);
    if (rng() % 200 == 0) f.error = "1146";
    f.text = "select * from orders where id = ?";
    events.emplace_back(std::move(f));
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain.Check(kStart + uint32_t(i / 3000), events[i % events.size()]));
    i++;
  }
}
BENCHMARK(BM_DefaultFilterChainCheck);

}  // namespace

BENCHMARK_MAIN();
