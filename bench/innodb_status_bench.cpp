// InnoDB engine-status parsing throughput over the texts captured from MariaDB 10.11
// (tests/servers/mariadb-10.11/engine-status-*.txt): one benchmark per text, each parse as a
// later reading would make it, with a deadlock section already seen. Reports bytes/s.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bm-mysql-metrics/collectors/innodb_status_parser.h"

namespace {

using mysqlagent::collectors::DeadlockMemory;
using mysqlagent::collectors::IdleConnections;
using mysqlagent::collectors::InnodbStatus;

// A file that can't be opened gives an empty string, which the benchmark takes as a missing
// fixture. Binary mode keeps the captured bytes unchanged.
std::string fixture(const std::string& name) {
  std::ifstream in(fmt::format("{}/engine-status-{}.txt", BM_INNODB_STATUS_TESTDATA, name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_ParseInnodbStatus(benchmark::State& state, const std::string& name) {
  const std::string text = fixture(name);
  if (text.empty()) {
    state.SkipWithError("fixture missing");
    // SkipWithError only marks the run as failed; the return is what keeps the parser off the
    // empty text.
    return;
  }
  IdleConnections idle;
  // Gives IDs 0 to 63 the values 0, 1, 2 in rotation, so ID 62 gets 2 and ID 63 gets 0.
  for (uint64_t id = 0; id < 64; ++id) idle.Set(id, id % 3);
  // Declared outside the loop so that the untimed first parse and every timed one share it.
  DeadlockMemory memory;
  InnodbStatus out;
  (void)ParseInnodbStatus(digest::ProcessSettings(), text, true, memory, &idle, out);
  for (auto _ : state) {
    if (!ParseInnodbStatus(digest::ProcessSettings(), text, false, memory, &idle, out))
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(out);
  }
  // Each iteration parses the whole text: 1,000 iterations over 5,000 bytes count as 5,000,000.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK_CAPTURE(BM_ParseInnodbStatus, idle, std::string("idle"));
BENCHMARK_CAPTURE(BM_ParseInnodbStatus, load, std::string("load"));
BENCHMARK_CAPTURE(BM_ParseInnodbStatus, deadlock, std::string("deadlock"));
// The case name must be an identifier, hence the underscore; the string keeps the file name's
// hyphen.
BENCHMARK_CAPTURE(BM_ParseInnodbStatus, foreign_key, std::string("foreign-key"));
BENCHMARK_CAPTURE(BM_ParseInnodbStatus, long_transactions, std::string("long-transactions"));

}  // namespace

BENCHMARK_MAIN();
