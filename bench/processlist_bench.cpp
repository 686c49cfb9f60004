// Agent CPU of one process-list cycle: the read's rows turned into statistics, over 5,000 and
// 10,000 connections (a fake server answers at once, so only the agent's work is measured).
// The clients are 50 application hosts with 20 users; most connections sleep, a fifth run
// statements of 200 shapes with varying literals. The CPU column is the agent's CPU per cycle.
#include <benchmark/benchmark.h>

#include <string>

#include "bm-mysql-metrics/collectors/owned_context.h"
#include "bm-mysql-metrics/collectors/processlist.h"
#include "bm-mysql-metrics/util/query_method.h"
#include "tests/support/fake_querier.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-log/log.h"

namespace {

using namespace mysqlagent::collectors;

mysql::Rows processList(int n) {
  mysql::Rows rows{{"ID", "USER", "HOST", "DB", "COMMAND", "TIME", "STATE", "INFO"}, {}};
  for (int i = 1; i <= n; ++i) {
    const std::string host = "10.0.0." + std::to_string(i % 50) + ":" + std::to_string(30000 + i);
    const std::string user = "app" + std::to_string(i % 20);
    if (i % 5 != 0) {
      rows.rows.push_back({std::to_string(i), user, host, "shop", "Sleep", std::to_string(i % 300), "", std::nullopt});
      continue;
    }
    const int shape = i % 200;
    rows.rows.push_back({std::to_string(i), user, host, "shop", "Query", std::to_string(i % 7), "Sending data",
                         "SELECT o.id, o.total, c.name FROM orders_" + std::to_string(shape) +
                             " o JOIN customers c ON c.id = o.customer WHERE o.id = " + std::to_string(i) +
                             " AND o.state IN ('new', 'paid') ORDER BY o.created DESC LIMIT 20"});
  }
  return rows;
}

void BM_ProcessListCycle(benchmark::State& state) {
  logging::SetLevel(logging::kWarn);
  testsupport::FakeQuerier db;
  db.Answer("information_schema.processlist", processList(static_cast<int>(state.range(0))));
  db.Answer("", base::Err(base::Error("not here")));  // no lock or wait detection
  OwnedContext owned(
      {.prefix = "/*p*/ ", .hostId = 1, .method = mysqlagent::util::kDigestSummary, .samples = 4, .events = 4});
  IdleConnections idle;
  checkin::Registry registry;
  auto checkinState = registry.StartWithTimeout("getProcessList", {});
  const Context ctx = owned.On(db);
  mysqlagent::util::ThreadOrigins origins{[] { return uint64_t{0}; }};
  const ProcessListTask task{.ctx = ctx,
                             .idle = idle,
                             .origins = origins,
                             .checkin = *checkinState,
                             .options = {.method = "information_schema"}};
  ProcessList pl(task);
  if (!pl.Setup()) state.SkipWithError("set-up failed");
  uint32_t t = 1'700'000'000;
  size_t metrics = 0;
  for (auto _ : state) {
    if (!pl.GenerateProcessListStats(t++, 0)) state.SkipWithError("cycle failed");
    metrics = owned.samples.Recv()->GetNumMetrics();
  }
  state.counters["metrics"] = static_cast<double>(metrics);
}
BENCHMARK(BM_ProcessListCycle)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
