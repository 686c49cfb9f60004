// Cost of getting observations to the aggregator: the binary encoder alone, the writer (encode
// and write) alone, and a whole sample prepared, encoded and written to a Unix stream socket
// drained by a reader thread. Each reports observations per second and the heap allocations
// it made per packet, counted by the replaced global operator new below.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <span>
#include <thread>

#include <benchmark/benchmark.h>

#include "zarn-agents/common/aggregator/sender.h"
#include "zarn-agents/common/aggregator/writers.h"
#include "zarn-core/aggrwire/client.h"
#include "zarn-core/aggrwire/encoding.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// Every allocation of the program is counted; the benchmarks read the difference around their
// timed loops.
// GCC takes the free() in these replacements for a mismatch with the inlined operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

telemetry::Sample makeSample(int specimens) {
  telemetry::Sample s{.Host = 42, .Timestamp = 1'700'000'000};
  for (int i = 0; i < specimens; ++i) {
    s.Add("mysql.status.innodb_metric_" + std::to_string(i), 'd', 1000.0 + i);
  }
  return s;
}

// Allocations counts the allocations made from its construction on, less those excluded.
class Allocations {
 public:
  Allocations() : start_(allocations.load()) {}

  // Exclude leaves out the allocations that f makes.
  template <class F>
  void Exclude(F&& f) {
    const uint64_t before = allocations.load();
    f();
    excluded_ += allocations.load() - before;
  }

  // Report sets the counters allocs_per_packet and allocs_per_observation, and the packet rate.
  void Report(benchmark::State& state, uint64_t packets, uint64_t observations) const {
    const auto made = static_cast<double>(allocations.load() - start_ - excluded_);
    state.counters["allocs_per_packet"] = packets ? made / static_cast<double>(packets) : 0;
    state.counters["allocs_per_observation"] = observations ? made / static_cast<double>(observations) : 0;
    state.counters["packets"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  }

 private:
  uint64_t start_;
  uint64_t excluded_ = 0;
};

void BM_EncodeBinary(benchmark::State& state) {
  const auto observations = makeSample(1000).GetObservations();
  std::array<uint8_t, aggrwire::kStreamPacketCapacity> buf;
  uint64_t packets = 0;
  Allocations allocs;
  for (auto _ : state) {
    std::span<const telemetry::Observation> rest(observations);
    while (!rest.empty()) {
      auto packet = aggrwire::encodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(buf.data());
      rest = rest.subspan(packet.observations);
      ++packets;
    }
  }
  allocs.Report(state, packets, state.iterations() * observations.size());
  state.SetItemsProcessed(state.iterations() * observations.size());
}
BENCHMARK(BM_EncodeBinary);

// UnixSink is a listening Unix socket in a temporary directory whose one connection a thread
// reads and discards until the writer closes it.
class UnixSink {
 public:
  UnixSink() {
    char dir[] = "/tmp/aggr_bench.XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/ipc.gob";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path_.c_str());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::listen(listener_, 1);
    reader_ = std::thread([this] {
      int conn = ::accept(listener_, nullptr, nullptr);
      static char drained[65536];
      while (::read(conn, drained, sizeof(drained)) > 0) {
      }
      ::close(conn);
    });
  }

  // REQUIRES: the writer's client is closed, which ends the reader.
  ~UnixSink() {
    reader_.join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  std::thread reader_;
};

// The writer alone: prepared observations encoded into packets and written to the socket.
void BM_EncodeWriteUnix(benchmark::State& state) {
  UnixSink sink;
  aggrwire::UnixClient client(sink.path());
  common::aggregator::BinaryWriter writer(client, aggrwire::kStreamPacketCapacity);
  auto observations = makeSample(static_cast<int>(state.range(0))).GetObservations();
  writer.Write(observations);  // connects outside the measurement
  writer.counters() = {};
  Allocations allocs;
  for (auto _ : state) writer.Write(observations);
  allocs.Report(state, writer.counters().cntWrites, writer.counters().cntMetrics);
  state.SetItemsProcessed(static_cast<int64_t>(writer.counters().cntMetrics));
  state.counters["write_errors"] = static_cast<double>(writer.counters().cntWriteErrors);
  client.Close();
}
BENCHMARK(BM_EncodeWriteUnix)->Arg(100)->Arg(1000);

// The sender's whole path for one sample it received: the self-metric added, the sample
// flattened, encoded and written. Copying the sample stands for the collector that made it and
// is left out of time and allocation counts.
void BM_PrepareEncodeWriteUnix(benchmark::State& state) {
  UnixSink sink;
  aggrwire::UnixClient client(sink.path());
  common::aggregator::BinaryWriter writer(client, aggrwire::kStreamPacketCapacity);
  const auto sample = makeSample(static_cast<int>(state.range(0)));
  const std::string self = common::aggregator::SelfMetricName("bm-mysql-metrics");
  Allocations allocs;
  for (auto _ : state) {
    state.PauseTiming();
    telemetry::Sample received;
    allocs.Exclude([&] { received = sample; });
    state.ResumeTiming();
    auto observations = common::aggregator::PrepareSample(std::move(received), self);
    writer.Write(observations);
  }
  allocs.Report(state, writer.counters().cntWrites, writer.counters().cntMetrics);
  state.SetItemsProcessed(static_cast<int64_t>(writer.counters().cntMetrics));
  state.counters["write_errors"] = static_cast<double>(writer.counters().cntWriteErrors);
  client.Close();
}
BENCHMARK(BM_PrepareEncodeWriteUnix)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
