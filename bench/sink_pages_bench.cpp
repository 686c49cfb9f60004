// Costs of the sink's Prometheus exposition and live page for one agent: taking a second of
// observations (650, as the demo's agent sends) and answering a scrape of /metrics or a read
// of /live.json with ten minutes of history.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "tools/bm-sink/live_page.h"
#include "tools/bm-sink/prometheus.h"

namespace {

constexpr int kPerSecond = 650;

// second gives one second of one agent's observations: the plotted metrics, per-query times and
// the other status counters.
std::vector<sink::Observation> second(uint32_t ts) {
  std::vector<sink::Observation> s;
  const double v = ts;
  s.push_back({1, ts, "mysql.status.questions", 'd', v * 50});
  s.push_back({1, ts, "mysql.status.threads_running", 'g', 2});
  s.push_back({1, ts, "mysql.status.innodb_buffer_pool_pages_dirty", 'g', 40});
  for (int i = 0; i < 13; ++i) s.push_back({1, ts, fmt::format("host.totals.queries.latency.band_{}.count", i), 'c', 3});
  for (int i = 0; i < 50; ++i) s.push_back({1, ts, fmt::format("host.queries.q.{:016x}.time_us", i), 'c', 800});
  while (s.size() < kPerSecond) s.push_back({1, ts, fmt::format("mysql.status.counter_{}", s.size()), 'd', v});
  return s;
}

void BM_StoreObserveSecond(benchmark::State& state) {
  sink::MetricStore store;
  uint32_t ts = 1700000000;
  for (auto _ : state) {
    for (const sink::Observation& o : second(++ts)) store.Observe(o);
  }
  state.SetItemsProcessed(state.iterations() * kPerSecond);
}
BENCHMARK(BM_StoreObserveSecond);

void BM_StoreExposition(benchmark::State& state) {
  sink::MetricStore store;
  for (const sink::Observation& o : second(1700000000)) store.Observe(o);
  size_t bytes = 0;
  for (auto _ : state) bytes = store.Exposition(1700000000).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StoreExposition);

void BM_PageObserveSecond(benchmark::State& state) {
  sink::LivePage page;
  uint32_t ts = 1700000000;
  for (auto _ : state) {
    for (const sink::Observation& o : second(++ts)) page.Observe(o);
  }
  state.SetItemsProcessed(state.iterations() * kPerSecond);
}
BENCHMARK(BM_PageObserveSecond);

void BM_PageJsonTenMinutes(benchmark::State& state) {
  sink::LivePage page;
  for (uint32_t ts = 1700000000; ts < 1700000600; ++ts) {
    for (const sink::Observation& o : second(ts)) page.Observe(o);
  }
  size_t bytes = 0;
  for (auto _ : state) bytes = page.Json(1700000599).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PageJsonTenMinutes);

}  // namespace

BENCHMARK_MAIN();
