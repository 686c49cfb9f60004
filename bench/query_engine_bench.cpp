// Throughput of the query statistics engine: every event through SampleMetrics and SampleStats
// (with the digest queue and the query-tag queue), one second closed every million events, over
// 1,000 and 100,000 query families. The counters report the heap allocations per event in the
// timed loop, with and without the second closes.
//
// With --memory the program instead feeds 10 million events over a million distinct digests,
// users and client hosts at the default capacities (a second every 100,000 events, a minute every
// 60 seconds) and prints the peak RSS after every million events: the engine is bounded when the
// figure stops growing once every kind of record is full, which the first million events do.
// `--memory N` sets max-query-slots (the records per kind) to N, to show that the plateau
// follows the capacity option. Then a quiet minute ends in the minute's pruning, which drops every
// record, and the RSS before and after it shows what the expiry gives back.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/dbagent/sample_metrics.h"
#include "zarn-agents/dbagent/sample_stats.h"
#include "zarn-agents/dbagent/synthetic_source.h"
#include "zarn-agents/queries/digest_queue.h"
#include "zarn-log/log.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// Counting every allocation: the replacements pair with each other, which GCC cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using std::chrono::steady_clock;

constexpr uint32_t kStart = 1'700'000'000;

class NoApi final : public queries::ApiClient {
 public:
  base::Status BulkCreate(const std::vector<api::Query>&) override { return {}; }
};

// Engine is the two consumers as a query source feeds them, with the queues they offer to.
struct Engine {
  explicit Engine(size_t maxRecords = 20000)
      : digests(*queries::NewDigestQueue(queries::kQueueSize, 20000, 0, std::make_unique<NoApi>(), ticks, nullptr,
                                         checkins)),
        metrics(*dbagent::SampleMetrics::New({.hostId = 1, .maxRecords = maxRecords}, {.tags = &tags}, kStart)),
        stats(*dbagent::SampleStats::New({.hostId = 1}, digests.get(), &samples)) {}
  ~Engine() { ticks.Close(); }

  void Add(const dbagent::QueryEvent& e, steady_clock::time_point arrival, uint32_t now) {
    metrics.Add(e, arrival);
    stats.Add(e, now);
  }

  // CloseSecond closes second `t` and empties the queues, as their readers would.
  void CloseSecond(uint32_t t) {
    benchmark::DoNotOptimize(metrics.CloseSecond(t));
    while (tags.TryRecv()) {
    }
    while (samples.TryRecv()) {
    }
    ticks.TrySend(task::TimePoint(std::chrono::seconds(t)));
  }

  checkin::Registry checkins;
  task::Chan<task::TimePoint> ticks{1};
  task::Chan<dbagent::QueryTag> tags{4096};
  task::Chan<api::QuerySample> samples{256};
  std::unique_ptr<queries::DigestQueue> digests;
  dbagent::SampleMetrics metrics;
  dbagent::SampleStats stats;
};

std::vector<dbagent::FakeQueryEvent> makeEvents(uint64_t families, size_t n) {
  dbagent::SyntheticSource source({.families = families});
  std::vector<dbagent::FakeQueryEvent> events;
  events.reserve(n);
  for (uint64_t i = 0; i < n; ++i) events.emplace_back(source.Event(i));
  return events;
}

void BM_Engine(benchmark::State& state) {
  const auto families = static_cast<uint64_t>(state.range(0));
  constexpr uint64_t kPerSecond = 1'000'000;
  const std::vector<dbagent::FakeQueryEvent> events = makeEvents(families, 2 * families + 65536);
  Engine engine;
  steady_clock::time_point arrival = steady_clock::now();
  uint32_t second = kStart;
  uint64_t i = 0;
  const auto next = [&] {
    arrival += std::chrono::microseconds(1);
    engine.Add(events[i % events.size()], arrival, second);
    if (++i % kPerSecond == 0) engine.CloseSecond(++second);
  };
  for (uint64_t warm = 0; warm < 2 * kPerSecond; ++warm) next();  // every family and text seen

  const uint64_t before = allocations.load();
  for (auto _ : state) next();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["allocs_per_event"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());

  // The events alone, between two closes.
  const uint64_t quiet = allocations.load();
  for (uint64_t n = 0; n < kPerSecond / 2; ++n) {
    arrival += std::chrono::microseconds(1);
    engine.Add(events[n % events.size()], arrival, second);
  }
  state.counters["allocs_between_closes"] = static_cast<double>(allocations.load() - quiet);
}
BENCHMARK(BM_Engine)->Arg(1000)->Arg(100000)->MinTime(3);

// statusKiB reads one KiB figure of /proc/self/status, e.g. "VmHWM:" (peak RSS) or "VmRSS:".
long statusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// memoryRun feeds the distinct stream and prints the peak RSS as it goes.
int memoryRun(size_t maxRecords) {
  constexpr uint64_t kEvents = 10'000'000;
  constexpr uint64_t kDistinct = 1'000'000;
  dbagent::SyntheticSource source(
      {.families = kDistinct, .databases = kDistinct, .users = kDistinct, .hosts = kDistinct, .tags = true});
  const long before = statusKiB("VmHWM:");
  Engine engine(maxRecords);
  std::printf("max-query-slots %zu: peak RSS before the engine %ld KiB; after each million events:", maxRecords,
              before);
  steady_clock::time_point arrival = steady_clock::now();
  uint32_t second = kStart;
  for (uint64_t i = 0; i < kEvents; ++i) {
    arrival += std::chrono::microseconds(1);
    const dbagent::FakeQueryEvent e(source.Event(i));
    engine.Add(e, arrival, second);
    if ((i + 1) % 100'000 == 0) {
      engine.CloseSecond(++second);
      if ((second - kStart) % 60 == 0) engine.metrics.Prune();
    }
    if ((i + 1) % 1'000'000 == 0) std::printf(" %ld", statusKiB("VmHWM:"));
  }
  std::printf(" KiB (%llu records left out)\n", static_cast<unsigned long long>(engine.metrics.LeftOut()));

  // The stream stops: a quiet minute ends with the minute's pruning, which drops every record.
  const long streaming = statusKiB("VmRSS:");
  for (int s = 0; s < 60; ++s) engine.CloseSecond(++second);
  engine.metrics.Prune();
  std::printf("RSS %ld KiB at the end of the stream, %ld KiB after a quiet minute\n", streaming, statusKiB("VmRSS:"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  logging::SetLevel(logging::kWarn);
  if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) {
    return memoryRun(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : dbagent::MetricsSettings{}.maxRecords);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
