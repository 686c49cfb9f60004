// Server cost of table sizes on 10,000 tables in 50 schemas: one pass of the table-size
// collector (the table list, then its batches) against one scan of the kind a generic exporter
// makes on every scrape (the schemas, then every table's row of information_schema.tables,
// schema by schema). The counter server_cpu_ms is the server's CPU (utime + stime of the
// mariadbd process) per iteration; the collector makes one pass an hour, an exporter one scan per
// scrape. The client's own time does not count, so any build type measures the same.
//
// The server is the tests' many-table server (tests/integration/private_mariadb.h), kept in
// the build tree: only the first run pays for making the tables.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bm-mysql-metrics/collectors/owned_context.h"
#include "bm-mysql-metrics/collectors/table_sizes.h"
#include "platform/mysql/pool.h"
#include "tests/integration/private_mariadb.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/task/task.h"

namespace {

using namespace mysqlagent::collectors;
using std::chrono::seconds;

std::shared_ptr<mysql::Pool> Pool() {
  auto pool = mysql::Pool::Open(testdb::ConfigFor(testdb::PrivateMariaDB::ManyTables()));
  if (!pool) std::abort();
  return *pool;
}

// ServerCpuMs is the server process's CPU time so far.
double ServerCpuMs() {
  std::ifstream in("/proc/" + std::to_string(testdb::PrivateMariaDB::ManyTables().pid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Pass runs the collector over every table once, ticking as fast as it takes ticks.
void Pass(mysql::Pool& db, int batch) {
  OwnedContext owned({.prefix = "", .hostId = 0});
  const Context ctx = owned.On(db);
  checkin::Registry registry;
  auto state = registry.StartWithTimeout("getSizeMetrics", {});
  task::Chan<task::TimePoint> ticks(1);
  task::Task collector = task::Go("getSizeMetrics", [&] {
    GetSizeMetrics({.ctx = ctx,
                    .ticks = ticks,
                    .checkin = *state,
                    .options = {.excluded = ExcludedSchemas(""), .maxBatch = batch}});
  });
  task::TimePoint t{seconds(1'700'000'000)};
  while (!owned.samples.TryRecv()) {
    if (!ticks.TrySend(t)) std::this_thread::yield();
    t += seconds(1);
  }
  ticks.Close();
  collector.Join();
}

// The collector's pass at a batch size: 50 is the first pass's, 2 a later pass's over 10,000
// tables spread over the default hour.
void BM_SizeCollectorPass(benchmark::State& state) {
  std::shared_ptr<mysql::Pool> db = Pool();
  double cpu = 0;
  for (auto _ : state) {
    const double before = ServerCpuMs();
    Pass(*db, static_cast<int>(state.range(0)));
    cpu += ServerCpuMs() - before;
  }
  state.counters["server_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SizeCollectorPass)->Arg(50)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One scrape's worth of a generic exporter's table collector.
void BM_ExporterTablesScan(benchmark::State& state) {
  std::shared_ptr<mysql::Pool> db = Pool();
  double cpu = 0;
  for (auto _ : state) {
    const double before = ServerCpuMs();
    auto schemas = db->Query(
        "SELECT SCHEMA_NAME FROM information_schema.schemata WHERE SCHEMA_NAME NOT IN ('mysql', "
        "'performance_schema', 'information_schema')");
    if (!schemas) std::abort();
    for (const mysql::Row& row : schemas->rows) {
      auto tables = db->Query(
          "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ifnull(ENGINE, 'NONE') AS ENGINE, ifnull(VERSION, '0') AS "
          "VERSION, ifnull(ROW_FORMAT, 'NONE') AS ROW_FORMAT, ifnull(TABLE_ROWS, '0') AS TABLE_ROWS, "
          "ifnull(DATA_LENGTH, '0') AS DATA_LENGTH, ifnull(INDEX_LENGTH, '0') AS INDEX_LENGTH, ifnull(DATA_FREE, '0') "
          "AS DATA_FREE, ifnull(CREATE_OPTIONS, 'NONE') AS CREATE_OPTIONS FROM information_schema.tables WHERE "
          "TABLE_SCHEMA = " +
          SqlString(row[0].value_or("")));
      if (!tables) std::abort();
      benchmark::DoNotOptimize(tables->rows.size());
    }
    cpu += ServerCpuMs() - before;
  }
  state.counters["server_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ExporterTablesScan)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
