// slowlog_follow: the agent's slow-log path on a live log. A writer thread appends the entries of
// a captured slow log to a fresh file at a fixed rate, every 10 ms; the agent's follower and
// monitor (parser, sequencer, statistics engine, sampler) read it as they do in production. At
// the end it prints the CPU the reading took (the process's, less the writer's) as a share of
// one core. The process keeps to one processor, as the agent does.
//
//   slowlog_follow LOG RATE SECONDS      e.g. slowlog_follow slow.log 50000 20
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bm-mysql-metrics/slowlog/follow.h"
#include "bm-mysql-metrics/slowlog/monitor.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/task.h"

namespace {

using namespace std::chrono;
namespace sl = mysqlagent::slowlog;

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// entries splits a log into its entries, each with its lines and newlines.
std::vector<std::string> entries(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string entry;
  bool headerSeen = false;
  for (std::string line; std::getline(in, line);) {
    const bool header = line.starts_with("# Time: ") || line.starts_with("# User@Host:");
    if (header && !headerSeen && !entry.empty() && entry.find("# Query_time:") != std::string::npos) {
      out.push_back(std::move(entry));
      entry.clear();
    }
    headerSeen = header;
    entry += line;
    entry += '\n';
  }
  if (!entry.empty()) out.push_back(std::move(entry));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // On one processor, as the agent runs.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  if (argc != 4) {
    std::fprintf(stderr, "usage: slowlog_follow LOG RATE SECONDS\n");
    return 2;
  }
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  const std::vector<std::string> source = entries(text.str());
  const long rate = std::stol(argv[2]);
  const long secondsToRun = std::stol(argv[3]);
  if (source.empty() || rate <= 0 || secondsToRun <= 0) return 2;

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("slowlog_follow." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string live = (dir / "slow.log").string();
  std::ofstream(live).close();

  task::Chan<std::string> lines(sl::kLineQueueSize);
  task::Chan<telemetry::Sample> samples(400);
  task::Chan<api::QuerySample> querySamples(256);
  task::Chan<task::TimePoint> ticks(1);
  task::Notice stop;
  std::atomic<uint64_t> samplesSeen = 0;
  task::Task drainSamples = task::Go("samples", [&] {
    while (samples.Recv()) ++samplesSeen;
  });
  task::Task drainQuerySamples = task::Go("querySamples", [&] {
    while (querySamples.Recv()) {
    }
  });
  checkin::Registry checkins;
  std::shared_ptr<checkin::State> state = checkins.StartWithTimeout("sampleMetricsSL", checkin::Duration::zero());
  metricagent::Checkpoint alive;
  task::Task monitor = task::Go("sampleMetricsSL", [&] {
    (void)sl::SampleMetricsSL({.lines = lines,
                               .samples = samples,
                               .normaliser = digest::ProcessSettings(),
                               .querySamples = &querySamples,
                               .metrics = {},
                               .stats = {},
                               .ticks = ticks,
                               .checkin = *state,
                               .alive = alive});
  });
  task::Task follower = task::Go("follow", [&] {
    (void)sl::FollowFile({.path = live, .lines = lines, .stop = &stop, .fromStart = true});
    lines.Close();
  });

  struct rusage before{};
  getrusage(RUSAGE_SELF, &before);
  double writerCpu = 0;
  uint64_t written = 0;
  task::Task writer = task::Go("writer", [&] {
    std::ofstream out(live, std::ios::app | std::ios::binary);
    const auto start = steady_clock::now();
    const long perTick = std::max(1L, rate / 100);
    size_t next = 0;
    for (long tick = 0; tick < secondsToRun * 100; ++tick) {
      std::string chunk;
      for (long i = 0; i < perTick; ++i, ++written) chunk += source[next++ % source.size()];
      out << chunk;
      out.flush();
      std::this_thread::sleep_until(start + milliseconds(10 * (tick + 1)));
    }
    writerCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  });
  writer.Join();
  std::this_thread::sleep_for(seconds(1));  // the reader catches up
  struct rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  const double cpu = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime) -
                     writerCpu;
  stop.Close();
  follower.Join();
  ticks.Close();
  monitor.Join();
  samples.Close();
  querySamples.Close();
  drainSamples.Join();
  drainQuerySamples.Join();
  std::filesystem::remove_all(dir);
  std::printf("live log: %lu entries at %ld/s for %lds; reading took %.3f CPU s = %.1f%% of one core; %lu samples\n",
              (unsigned long)written, rate, secondsToRun, cpu, 100 * cpu / double(secondsToRun + 1),
              (unsigned long)samplesSeen.load());
  return 0;
}
