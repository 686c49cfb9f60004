// Costs of the per-sample telemetry paths: scrubbing a dynamic name part and flattening a
// sample of typical size into observations.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "zarn-core/telemetry/telemetry.h"

namespace {

void BM_ScrubMetricNameComponent(benchmark::State& state) {
  const std::string table = "Orders_Archive-2023.Q4";
  for (auto _ : state) benchmark::DoNotOptimize(telemetry::ScrubMetricNameComponent(table));
}
BENCHMARK(BM_ScrubMetricNameComponent);

void BM_GetObservations(benchmark::State& state) {
  telemetry::Sample sample{.Host = 12345, .Timestamp = 1700000000};
  for (int i = 0; i < state.range(0); ++i) {
    sample.Add(fmt::format("mysql.status.counter_number_{}", i), telemetry::kCumulative, i);
  }
  for (auto _ : state) benchmark::DoNotOptimize(sample.GetObservations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetObservations)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
