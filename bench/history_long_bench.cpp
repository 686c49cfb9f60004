// Agent CPU of the long-history method per second: the rows of a full
// events_statements_history_long (10,000, its default size) read, digested by the agent's
// normaliser and handed to the engine as query events, over 1,000 statement shapes with varying
// literals. Each iteration is the reader's first pass (digests only) and a second pass (events
// too); a fake server answers at once, so only the agent's work is measured.
#include <benchmark/benchmark.h>

#include <string>

#include "bm-mysql-metrics/perfschemahistorylong/history_long.h"
#include "tests/support/fake_querier.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-log/log.h"

namespace {

using mysqlagent::perfschemahistorylong::GetQueryMetrics;

mysql::Rows historyLong(int n) {
  mysql::Rows rows{.columns = std::vector<std::string>(13, "c")};
  for (int i = 1; i <= n; ++i) {
    const std::string text = "SELECT c, pad FROM sbtest" + std::to_string(i % 1000) + " WHERE id = " +
                             std::to_string(i * 7919) + " AND k IN (" + std::to_string(i) + ", " +
                             std::to_string(i + 1) + ")";
    rows.rows.push_back({std::to_string(i * 1000), std::to_string(i * 1000 + 500), "500", "100", text, "shop", "0",
                         "0", "0", "1", "10", "0", "0"});
  }
  return rows;
}

void BM_HistoryLongSecond(benchmark::State& state) {
  logging::SetLevel(logging::kWarn);
  const int n = static_cast<int>(state.range(0));
  testsupport::FakeQuerier db;
  db.Answer("TIMER_END BETWEEN", historyLong(n));
  db.Answer("TRUNCATE", mysql::Rows{});
  checkin::Registry checkins;
  std::shared_ptr<checkin::State> checkin = checkins.StartWithTimeout("getQueryMetricsHL", checkin::Duration::zero());
  task::Chan<dbagent::EventPtr> events(n + 1);
  task::Chan<telemetry::Sample> samples(4);
  for (auto _ : state) {
    task::Chan<task::TimePoint> ticks(2);
    (void)ticks.TrySend(task::TimePoint(std::chrono::seconds(1'700'000'000)));
    (void)ticks.TrySend(task::TimePoint(std::chrono::seconds(1'700'000'001)));
    ticks.Close();
    GetQueryMetrics({.db = db,
                     .prefix = "",
                     .normaliser = digest::ProcessSettings(),
                     .samples = samples,
                     .metricsEvents = events,
                     .ticks = ticks,
                     .checkin = *checkin});
    state.PauseTiming();
    while (events.TryRecv()) {
    }
    while (samples.TryRecv()) {
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2 * n);
}
BENCHMARK(BM_HistoryLongSecond)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
