// Cost of getting observations to the aggregator: the binary encoder alone, and a whole sample
// prepared, encoded and written to a Unix stream socket drained by a reader thread.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <span>
#include <thread>

#include <benchmark/benchmark.h>

#include "zarn-agents/common/aggregator/sender.h"
#include "zarn-agents/common/aggregator/writers.h"
#include "zarn-core/aggregator/client.h"
#include "zarn-core/aggregator/encoding.h"

namespace {

telemetry::Sample makeSample(int specimens) {
  telemetry::Sample s{.Host = 42, .Timestamp = 1'700'000'000};
  for (int i = 0; i < specimens; ++i) {
    s.Add("mysql.status.innodb_metric_" + std::to_string(i), 'd', 1000.0 + i);
  }
  return s;
}

void BM_EncodeBinary(benchmark::State& state) {
  const auto observations = makeSample(1000).GetObservations();
  std::array<uint8_t, aggregator::kStreamPacketCapacity> buf;
  for (auto _ : state) {
    std::span<const telemetry::Observation> rest(observations);
    while (!rest.empty()) {
      auto packet = aggregator::encodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(buf.data());
      rest = rest.subspan(packet.observations);
    }
  }
  state.SetItemsProcessed(state.iterations() * observations.size());
}
BENCHMARK(BM_EncodeBinary);

void BM_PrepareEncodeWriteUnix(benchmark::State& state) {
  char dir[] = "/tmp/aggr_bench.XXXXXX";
  const std::string path = std::string(::mkdtemp(dir)) + "/ipc.gob";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  ::listen(listener, 1);
  std::thread reader([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    char sink[65536];
    while (::read(conn, sink, sizeof(sink)) > 0) {
    }
    ::close(conn);
  });

  aggregator::UnixClient client(path);
  common::aggregator::BinaryWriter writer(client, aggregator::kStreamPacketCapacity);
  const auto sample = makeSample(static_cast<int>(state.range(0)));
  const std::string self = common::aggregator::SelfMetricName("bm-mysql-metrics");
  for (auto _ : state) {
    auto observations = common::aggregator::PrepareSample(sample, self);
    writer.Write(observations);
  }
  state.SetItemsProcessed(state.iterations() * (sample.GetNumMetrics() + 1));
  state.counters["write_errors"] = static_cast<double>(writer.counters().cntWriteErrors);
  client.Close();
  reader.join();
  ::close(listener);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PrepareEncodeWriteUnix)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
