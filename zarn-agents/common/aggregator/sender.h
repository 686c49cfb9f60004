// The aggregator sender: the one task that ships every metric sample to the local aggregator.
//
// It picks the first usable endpoint of the URI list, then, until `samples` closes, adds the
// self-metric to each sample, flattens it and writes it in binary packets (a Unix stream, or
// UDP datagrams paced within each second) or in text lines (UDP only). Every 10 minutes, and
// once more when it exits, it writes a statistics line through the raw line writer.
//
//   commonaggrwire::SendToAggregator({.uris = uris, .binary = true,
//       .programName = "bm-mysql-metrics", .samples = samples, .exited = sendToAggrExited,
//       .clock = task::RealClock(), .raw = logging::Raw(), .checkins = checkins});
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/telemetry/telemetry.h"
#include "zarn-log/line_writer.h"

namespace common::aggregator {

inline constexpr std::chrono::minutes kStatisticsInterval{10};

// SenderInputs are everything the sender task works with; all of them outlive the task.
struct SenderInputs {
  std::vector<std::string> uris;  // aggr-uri, {RUNDIR} already expanded
  bool binary = true;             // aggr-bin-proto
  std::string programName;        // names the self-metric; empty adds none
  task::Chan<telemetry::Sample>& samples;
  task::Notice& exited;  // sendToAggrExited: closed once the sender has flushed
  task::Clock& clock;
  logging::LineWriter& raw;  // statistics and client-creation lines go here
  checkin::Registry& checkins;  // where kCheckinName reports
};

// The sender's check-in, "Started" while it runs and "Exited" once it has returned.
inline constexpr std::string_view kCheckinName = "aggregator.SendToAggregator";

// SendToAggregator selects the endpoint and runs the matching sender until `samples` closes,
// then writes the exiting statistics line and closes `exited`. No usable endpoint, or a client
// that cannot be created for the chosen one, ends the process with status 1.
void SendToAggregator(const SenderInputs& in);

// SelectEndpoint probes the URIs in order, retrying a failing one every 300 ms until 4 seconds
// have passed since the first probe (a budget shared by all URIs, so once it is spent each
// later URI gets a single try). Logs "Using aggregator URI %s" for the winner and "Ignoring
// aggregator URI %s: %v" for each one given up. Fails with "No valid aggregator URIs".
base::Result<std::string> SelectEndpoint(const std::vector<std::string>& uris, task::Clock& clock);

// SelfMetricName is "agents.<program name as one name component>.metrics_sent.count".
std::string SelfMetricName(std::string_view programName);

// PrepareSample turns a sample into the observations to send: none for an empty sample;
// otherwise, when selfMetric is not empty, first adds the count of its specimens under that
// name (type 'c').
std::vector<telemetry::Observation> PrepareSample(telemetry::Sample sample, const std::string& selfMetric);

}  // namespace common::aggregator
