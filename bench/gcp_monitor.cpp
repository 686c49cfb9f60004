// The GCP monitor's cost with many metrics: it runs against the loopback fake of Google's
// services (in a child process, so that the fake's work is not counted) on a fake clock moved
// one second at a time, and prints the monitor's CPU time per simulated minute, its peak RSS
// and its thread count, and the RSS as the minutes go by.
//
//   gcp_monitor [METRICS [MINUTES [MODE]]]   defaults: 300 metrics, 20 minutes, MODE "points"
//
// MODE "points": every metric has a point each minute; "none": the service answers no points
// (the minutes never come); "slow": each answer takes 3 seconds (real time).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "zarn-agents/gcp/fake_google.h"
#include "zarn-agents/gcp/monitor.h"
#include "zarn-core/task/task.h"

namespace {

using json = nlohmann::json;
using std::chrono::seconds;

constexpr int64_t kStart = 1'700'000'040;  // a whole minute

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string status(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return line.substr(line.find_first_not_of(" \t", std::strlen(field)));
  }
  return "?";
}

// serveFake runs the fake in this (child) process until killed; its URL goes to `out`.
[[noreturn]] void serveFake(int metrics, const std::string& mode, int out) {
  task::FakeClock clock{task::TimePoint(seconds(kStart))};
  gcp::FakeGoogle google(clock);
  for (int i = 0; i < metrics; ++i) {
    google.AddDescriptor({fmt::format("cloudsql.googleapis.com/database/bench/m{}", i), "1", "INT64",
                          i % 3 == 0 ? "CUMULATIVE" : (i % 3 == 1 ? "DELTA" : "GAUGE")});
  }
  google.SetSeries([mode](const std::string& type, int64_t start, int64_t end) {
    if (mode == "slow") std::this_thread::sleep_for(seconds(3));
    if (mode == "none") return json::array();
    json points = json::array();
    for (int64_t m = (start + 59) / 60 * 60; m + 60 <= end; m += 60) {
      points.push_back({{"interval", {{"startTime", gcp::FormatTimestamp(m)}, {"endTime", gcp::FormatTimestamp(m + 60)}}},
                        {"value", {{"int64Value", std::to_string(1000 + (m - kStart) + type.size())}}}});
    }
    return json::array({{{"points", points}}});
  });
  const std::string url = google.Url() + "\n";
  (void)!write(out, url.data(), url.size());
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const int metrics = argc > 1 ? std::atoi(argv[1]) : 300;
  const int minutes = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string mode = argc > 3 ? argv[3] : "points";
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) serveFake(metrics, mode, pipeFds[1]);
  char buffer[256] = {};
  const ssize_t n = read(pipeFds[0], buffer, sizeof buffer - 1);
  if (n <= 0) return 1;
  const std::string url(buffer, static_cast<size_t>(n - 1));
  gcp::Endpoints endpoints{.monitoring = url, .token = url + "/token", .metadata = url};

  (void)xnet::NetSetup("", false, false);
  task::FakeClock clock{task::TimePoint(seconds(kStart + 1))};
  checkin::Registry registry;
  std::shared_ptr<checkin::State> state = registry.StartWithTimeout("StackDriver", seconds(0));
  task::Chan<telemetry::Sample> samples(400);
  std::atomic<long> received = 0, specimens = 0;
  task::Task drain = task::Go("drain", [&] {
    while (auto s = samples.Recv()) {
      ++received;
      specimens += static_cast<long>(s->GetNumMetrics());
    }
  });
  task::Notice done;
  gcp::MonitorSettings settings{.hostId = 1,
                                .samples = &samples,
                                .checkin = state.get(),
                                .resource = {"bench", gcp::MonitoredResourceType::kCloudSqlDatabase, "db"},
                                .endpoints = endpoints,
                                .clock = &clock};
  // Metadata is not used: the token comes through the metadata route of the fake, which
  // answers it without a key.
  const double cpu0 = cpuSeconds();
  task::Task monitor = task::Go("StackDriver", [&] {
    if (auto s = gcp::Monitor(done, settings); !s) std::fprintf(stderr, "monitor: %s\n", s.error().Message().c_str());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // descriptors listed, pollers started
  const double cpuSetUp = cpuSeconds() - cpu0;
  std::printf("metrics %d, mode %s: set-up %.3f s CPU, threads %s, RSS %s\n", metrics, mode.c_str(), cpuSetUp,
              status("Threads:").c_str(), status("VmRSS:").c_str());
  const double cpu1 = cpuSeconds();
  for (int m = 1; m <= minutes; ++m) {
    for (int s = 0; s < 60; ++s) {
      clock.Advance(seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(mode == "slow" ? 60 : 15));
    }
    if (m % 5 == 0 || m == 1) {
      std::printf("minute %2d: RSS %s, samples %ld, specimens %ld\n", m, status("VmRSS:").c_str(), received.load(),
                  specimens.load());
    }
  }
  const double cpuRun = cpuSeconds() - cpu1;
  std::printf("steady: %.4f s CPU per simulated minute (%.3f%% of one CPU), peak RSS %s, threads %s\n",
              cpuRun / minutes, 100 * cpuRun / minutes / 60, status("VmHWM:").c_str(), status("Threads:").c_str());
  std::fflush(stdout);
  done.Close();
  monitor.Join();
  samples.Close();
  drain.Join();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
