// The connection loop: gathers credentials from the credentials file, the service's API and, for
// administrator credentials, a monitoring user it has created, and hands them to a database
// Connector until a connection works or the caller cancels.
//
//   metricagent::ServicesConnectApi api(services);
//   metricagent::ConnectionLoop loop(driver, api, {.host_id = hostId, .fetch_config = true,
//                                                  .binding = binding, .credentials_file = path,
//                                                  .db_feature = dbConnectionFeature});
//   metricagent::Connection c = loop.ConnectToDB({}, cancelConnectToDB);
//   if (!c.db.has_value()) return;   // cancelled: the agent is stopping
//
// The outcome is reported as connection asserts to the service, to the check-in "connectToDB"
// and to the feature "DB Connection". No password reaches a log line.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/features/features.h"
#include "zarn-agents/metricagent/connector.h"
#include "zarn-api-client/services.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/task.h"

namespace metricagent {

// ConnectApi is what the loop asks of the service. Implementations are thread-safe.
class ConnectApi {
 public:
  virtual ~ConnectApi() = default;
  // GetCredentials: this host's stored credentials of the host type; the response head carries
  // the credential type in "X-Bm-Meta-Credential-Type".
  virtual api::Answer<api::StringMap> GetCredentials(uint64_t host, std::string_view type) = 0;
  virtual api::Reply SetCredentials(uint64_t host, std::string_view type, const api::StringMap& values) = 0;
  virtual api::Reply CreateAsserts(const std::vector<api::Assert>& asserts) = 0;
};

// ServicesConnectApi is ConnectApi over the service's operations. REQUIRES: services outlives it.
class ServicesConnectApi final : public ConnectApi {
 public:
  explicit ServicesConnectApi(api::Services& services) : services_(services) {}
  api::Answer<api::StringMap> GetCredentials(uint64_t host, std::string_view type) override {
    return services_.Hosts.GetCredentials(host, type);
  }
  api::Reply SetCredentials(uint64_t host, std::string_view type, const api::StringMap& values) override {
    return services_.Hosts.SetCredentials(host, type, values);
  }
  api::Reply CreateAsserts(const std::vector<api::Assert>& asserts) override {
    return services_.Asserts.Create(asserts);
  }

 private:
  api::Services& services_;
};

// The waits before successive API credential fetches: none before the first, then these, the
// last repeated.
inline constexpr std::chrono::seconds kCredentialsBackoff[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                                               std::chrono::seconds(30), std::chrono::seconds(61)};

// How long after start a failing cycle without credentials, or with credentials from the
// environment, posts no assert: the credentials may still be on their way.
inline constexpr uint64_t kQuietStartSeconds = 300;

// The exit status when the loop gives up (no API to wait for).
inline constexpr int kExitCannotConnect = 2;

// Connection is what ConnectToDB returns: the connector's handle (empty when cancelled) and the
// credentials that worked.
struct Connection {
  std::any db;
  Credentials creds;
};

// ConnectionLoop runs connection loops for one process. Thread-safe: the main and the EXPLAIN
// connections call ConnectToDB at the same time. Destroying it waits for the check-in it sends
// after the first connection.
class ConnectionLoop {
 public:
  struct Settings {
    uint64_t host_id = 0;
    // With fetch-config on, credentials come from the API too and the loop retries for ever;
    // otherwise a failed connection ends the process with kExitCannotConnect.
    bool fetch_config = true;
    std::string binding = {};
    // The credentials file, placeholders expanded; empty when there is none.
    std::string credentials_file = {};
    // "DB Connection"; none when features are not reported.
    std::shared_ptr<features::Feature> db_feature = {};
    checkin::Registry* checkins = nullptr;  // required: where "connectToDB" reports
    task::Clock* clock = &task::RealClock();
    // Required: the process's uptime in seconds.
    std::function<uint64_t()> uptime_seconds = {};
  };

  // REQUIRES: connector and api outlive the loop.
  ConnectionLoop(Connector& connector, ConnectApi& api, Settings settings);

  // ConnectToDB blocks until a connection works, with `defaults` as the credentials when
  // neither the file nor the API has any. A closed `cancel` ends a back-off wait and returns
  // no handle. A failed credentials call never holds back the file's credentials: it is
  // reported and the cycle goes on with the file; the service is asked again next cycle. With
  // complete credentials in the file (see CompleteCredentials) no cycle waits for the service:
  // it is asked in the background and its answer joins the first cycle after it came.
  Connection ConnectToDB(const Credentials& defaults, const task::Notice& cancel);

 private:
  void postAssert(std::string_view severity, bool passed, std::string message) const;

  // Constant after construction.
  Connector& connector_;
  ConnectApi& api_;
  const Settings settings_;

  std::atomic<uint64_t> calls_ = 0;  // ConnectToDB calls so far: the first logs its sources
  // Service calls no connection waits for: the success assert, the check-in after the first
  // connection and credential fetches still in flight when a connection worked.
  task::Group background_;
};

}  // namespace metricagent
