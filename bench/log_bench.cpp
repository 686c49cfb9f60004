// Cost of log lines: a suppressed one must cost only the level test.
#include <string>

#include <benchmark/benchmark.h>

#include "zarn-log/log.h"

namespace {

class DiscardOutput final : public logging::Output {
 public:
  // Reports success without writing, so the timing covers making the line but no I/O.
  base::Status Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
};

void BM_SuppressedDebugf(benchmark::State& state) {
  // Info level is what suppresses the Debugf call below.
  logging::SetLevel(logging::kInfo);
  std::string host = "db-1.example";
  int64_t id = 42;
  double millis = 12.5;
  for (auto _ : state) {
    // Keeps the compiler from treating id as a known constant.
    benchmark::DoNotOptimize(id);
    logging::Debugf("query {} took {} ms on {}", id, millis, host);
  }
}
BENCHMARK(BM_SuppressedDebugf);

void BM_WrittenPrintf(benchmark::State& state) {
  logging::SetLevel(logging::kInfo);
  // SetOutput hands back the output it replaces; it is kept so that it can be put back after the
  // loop, leaving later log lines unaffected.
  auto saved = logging::Raw().SetOutput(std::make_unique<DiscardOutput>());
  std::string host = "db-1.example";
  int64_t id = 42;
  double millis = 12.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(id);
    logging::Printf("query {} took {} ms on {}", id, millis, host);
  }
  logging::Raw().SetOutput(std::move(saved));
}
BENCHMARK(BM_WrittenPrintf);

}  // namespace

BENCHMARK_MAIN();
