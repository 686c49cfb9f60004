// Monitor: the cloud provider's own metrics of the watched server, read from Cloud Monitoring
// once a minute per metric and sent, six minutes late, as sixty one-second samples per minute.
//
//   gcp::MonitorSettings settings{.hostId = hostId, .samples = &samples, .checkin = state.get(),
//                                 .resource = {projectId, gcp::MonitoredResourceType::kCloudSqlDatabase, id}};
//   base::Status s = gcp::Monitor(stopping, settings);   // runs until `stopping` closes
//
// Tasks: one poller per metric, paced by minute tickers at a random second between 8 and 54;
// one sender at second 59 of each minute; and a watcher that stops the sender once every poller
// has ended. A poller that meets a point or an answer it cannot use ends; the others go on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/gcp/auth.h"
#include "zarn-agents/gcp/metrics.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/telemetry/telemetry.h"

namespace gcp {

// At most this many points are taken from one query; more ends the metric's poller.
inline constexpr size_t kMaxPointsPerQuery = 1000;
// Every listing of descriptors, and each poller's query, ends within this limit.
inline constexpr std::chrono::seconds kQueryLimit{10};

struct MonitorSettings {
  // The credentials file (a service account's key or a user's credentials); empty: the default
  // credentials (DefaultCredentialsFile, else the metadata server's).
  std::string credentialsFile{};
  uint64_t hostId = 0;
  task::Chan<telemetry::Sample>* samples = nullptr;
  // Set ok whenever a minute is sent.
  checkin::State* checkin = nullptr;
  ResourceDescriptor resource;
  Endpoints endpoints = Endpoints::FromEnvironment();
  task::Clock* clock = &task::RealClock();
  // The second of the minute a new poller queries at; by default a random one from 8 to 54.
  std::function<int()> pollSecond{};
};

// Monitor runs until `done` closes or every poller has ended. Set-up failures are returned:
// "StackDriver NewMetricClient failed: ...", "StackDriver unknown ProjectID (...)",
// "getMetricList failed: ...". REQUIRES: samples and checkin set; they outlive the call.
base::Status Monitor(const task::Notice& done, const MonitorSettings& settings);

}  // namespace gcp
