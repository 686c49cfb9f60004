// LiveView is a compact, human picture of what the sink receives: once a second one line with
// the observations of the last second and the chosen metrics (counters as per-second rates,
// gauges as their last value), and every event posted to the service as it arrives.
//
//   sink::LiveView live(stdout, {"mysql.status.questions", "mysql.status.threads_connected"});
//   live.Observe(observation);        // aggregator side
//   live.Posted("POST", "/v2/events", body);  // service side
//   live.Tick(time(nullptr));         // once a second
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bm-sink/decoder.h"
#include "tools/bm-sink/watcher.h"
#include "zarn-core/base/mutex.h"

namespace sink {

class LiveView : public Watcher {
 public:
  // out is not owned. A metric name is shown without its "mysql.status." prefix.
  LiveView(std::FILE* out, std::vector<std::string> metrics);

  // Observe counts an observation and keeps it when it is one of the chosen metrics.
  void Observe(const Observation& o) override;

  // Posted prints an event ("POST /v2/events") at once as "event <level> <type>: <message>",
  // and counts the query samples ("POST /v2/queries/samples") and new digests ("PUT
  // /v2/queries") for the second's line. Other requests and bodies that are not JSON are ignored.
  void Posted(std::string_view method, std::string_view path, std::string_view body) override;

  // Tick prints the line of the second that ended at `now` (Unix seconds); the samples and
  // digests received in it are shown when there were any.
  void Tick(int64_t now);

 private:
  struct Shown {
    char type = 0;
    double value = 0;  // the latest value
    double rate = 0;   // counters: per second, between the two latest timestamps
    uint32_t ts = 0;   // of `value`
    bool hasRate = false;
  };

  std::FILE* const out_;
  const std::vector<std::string> metrics_;

  base::Mutex mu_;
  uint64_t observations_ GUARDED_BY(mu_) = 0;  // since the last Tick
  uint64_t samples_ GUARDED_BY(mu_) = 0;       // since the last Tick
  uint64_t digests_ GUARDED_BY(mu_) = 0;       // since the last Tick
  std::map<std::string, Shown, std::less<>> shown_ GUARDED_BY(mu_);
};

}  // namespace sink
