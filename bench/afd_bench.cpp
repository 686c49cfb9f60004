// The fault detectors' per-second cost: one observation through the forecasting grids (25
// models per series by default, 40 for the "disk" variant) and the pile-up counter, as the
// status collector gives it once a second. The "core_percent" counter is the share of one core,
// in percent, that one update a second takes; it must stay under 1. Google Benchmark prints an
// inverted rate with an "s" and an SI prefix: "88u" + "s" reads 0.000088 percent.
#include <cmath>

#include <benchmark/benchmark.h>

#include "zarn-agents/afd/fault_detector.h"

namespace {

void BM_FaultDetectorSecond(benchmark::State& state, const std::vector<std::string>& names) {
  afd::FaultDetector faults;
  if (!faults.Register(names)) state.SkipWithError("register");
  ts::Ts t = 1'700'000'000;
  for (auto _ : state) {
    const double wave = std::sin(t * 0.001);
    benchmark::DoNotOptimize(faults.AddObservation(t, 1000 + 300 * wave, 20 + 5 * wave));
    ++t;
  }
  // CPU seconds per update, at one update a second, in percent of a core.
  state.counters["core_percent"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 100,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_FaultDetectorSecond, stall_and_pile_up, std::vector<std::string>{"stall", "pile-up"});
BENCHMARK_CAPTURE(BM_FaultDetectorSecond, stall_disk, std::vector<std::string>{"stall:disk"});

}  // namespace

BENCHMARK_MAIN();
