/*
 * Two blocking loops that turn an agent's own counters into telemetry samples and send them into a
 * channel. One wakes every second to report dropped ticks until all its tickers have stopped; the
 * other reports API traffic once per received tick until the tick channel yields nothing more.
 * Both also end when a send is refused. The previous readings are local variables, so each call
 * starts comparing from zero.
 */
#include "zarn-agents/metricagent/monitors.h"

#include <fmt/format.h>

namespace metricagent {
namespace {

ts::Ts toTs(task::TimePoint t) {
  return static_cast<ts::Ts>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

void GetMissedMultiticks(task::Chan<telemetry::Sample>& samples, uint64_t host_id, std::string_view program_name,
                         const std::vector<const DropCounts*>& tickers, task::Clock& clock) {
  const std::string program = telemetry::ScrubMetricNameComponent(program_name);
  const std::string total_name = fmt::format("agents.{}.dropped_ticks", program);
  std::vector<uint64_t> previous(tickers.size(), 0);
  std::vector<bool> stopped(tickers.size(), false);
  size_t running = tickers.size();
  if (running == 0) return;

  // Paced on the steady time, so that a step of the system clock neither stalls nor rushes it.
  for (task::SteadyTime next = clock.SteadyNow() + std::chrono::seconds(1);; next += std::chrono::seconds(1)) {
    // Deadlines advance by exactly one second from the first, so the time spent building and
    // sending a sample does not add up as drift.
    clock.SleepUntil(next);
    telemetry::Sample sample{.Host = host_id, .Timestamp = toTs(clock.Now())};
    uint64_t total = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      // Read before the stopped check so that a stopped ticker keeps its share: 3 drops of a
      // stopped one and 2 of a running one still total 5.
      const uint64_t dropped = tickers[i]->Dropped();
      total += dropped;
      if (stopped[i]) continue;
      if (tickers[i]->Stopped()) {
        stopped[i] = true;
        if (--running == 0) return;
      }
      // A ticker seen stopped for the first time still gets here, so its latest drops are detailed
      // once more.
      if (dropped == previous[i]) continue;
      previous[i] = dropped;
      for (const auto& [subscriber, count] : tickers[i]->DroppedDetails()) {
        if (subscriber == "ticker" || count == 0) continue;
        std::string name = telemetry::ScrubMetricNameComponent(subscriber);
        // An empty name would leave two dots in a row in the metric name.
        if (name.empty()) continue;
        sample.Add(fmt::format("agents.{}.{}.dropped_ticks", program, name), telemetry::kGauge,
                   static_cast<double>(count));
      }
    }
    sample.Add(total_name, telemetry::kCount, static_cast<double>(total));
    if (!samples.Send(std::move(sample))) return;
  }
}

void GetApiTraffic(task::Chan<telemetry::Sample>& samples, uint64_t host_id, std::string_view program_name,
                   task::Chan<task::TimePoint>& ticks, const std::function<ApiTraffic()>& read_traffic,
                   const std::function<void()>& mark_ok) {
  const std::string prefix = fmt::format("agents.{}.api.", telemetry::ScrubMetricNameComponent(program_name));
  uint64_t previous_requests = 0;
  uint64_t previous_bytes = 0;
  while (std::optional<task::TimePoint> tick = ticks.Recv()) {
    ApiTraffic traffic = read_traffic();
    telemetry::Sample sample{.Host = host_id, .Timestamp = toTs(*tick)};
    sample.Add(prefix + "total.req_count", telemetry::kCumulative, static_cast<double>(traffic.requests));
    sample.Add(prefix + "total.bytes_sent", telemetry::kCumulative, static_cast<double>(traffic.bytes_sent));
    // The counters are unsigned, so the guard prevents a wrapped difference if one goes back.
    // Readings of 100, 150, 30 and 45 add 100, 50, nothing and 15.
    if (traffic.bytes_sent > previous_bytes) {
      sample.Add("agents.all.api.total.bytes_sent", telemetry::kCount,
                 static_cast<double>(traffic.bytes_sent - previous_bytes));
    }
    if (traffic.requests > previous_requests) {
      sample.Add("agents.all.api.total.req_count", telemetry::kCount,
                 static_cast<double>(traffic.requests - previous_requests));
    }
    previous_bytes = traffic.bytes_sent;
    previous_requests = traffic.requests;
    for (const auto& [category, bytes] : traffic.bytes_sent_by_category) {
      sample.Add(prefix + telemetry::ScrubMetricNameComponent(category) + ".bytes_sent", telemetry::kCumulative,
                 static_cast<double>(bytes));
    }
    if (!samples.Send(std::move(sample))) return;
    // Reached only after the sample was accepted, so a refused send is not marked as a success.
    mark_ok();
  }
}

}  // namespace metricagent
