// The agent as the start-up builds it: the options, the service, the wiring between tasks and,
// once connected, the collectors' context and sources. The start-up (startup.cpp) and the task
// table (task_table.cpp) share it; nothing below the program's top reaches it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/idle_connections.h"
#include "bm-mysql-metrics/collectors/privileges.h"
#include "bm-mysql-metrics/collectors/sources.h"
#include "bm-mysql-metrics/options.h"
#include "bm-mysql-metrics/perfschema/id_provider.h"
#include "bm-mysql-metrics/perfschema/verbs.h"
#include "bm-mysql-metrics/session/driver.h"
#include "bm-mysql-metrics/shutdown.h"
#include "bm-mysql-metrics/util/objects.h"
#include "bm-mysql-metrics/util/significant_change.h"
#include "bm-mysql-metrics/util/thread_origin.h"
#include "bm-mysql-metrics/wiring.h"
#include "platform/mysql/pool.h"
#include "zarn-agents/action/action.h"
#include "zarn-agents/afd/tracker/tracker.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/features/features.h"
#include "zarn-agents/features/sample_text.h"
#include "zarn-agents/metricagent/connect_loop.h"
#include "zarn-agents/metricagent/db_status.h"
#include "zarn-agents/options/processing.h"
#include "zarn-agents/queries/digest_queue.h"
#include "zarn-agents/signals/dyn_sample_text.h"
#include "zarn-agents/sys/locking/locking.h"
#include "zarn-agents/tags/syncer.h"
#include "zarn-api-client/client.h"
#include "zarn-api-client/services.h"
#include "zarn-config/config.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/task.h"
#include "zarn-core/uptime/uptime.h"

namespace mysqlagent {

// QuerySamplesFeature is the "Query Samples" feature as the run-time sample-text switch sees it.
// The switch's signals are taken from early in the start-up, before the feature is registered;
// a change that comes that early waits until Install rather than be lost. Thread-safe.
class QuerySamplesFeature final : public signals::SampleTextFeature {
 public:
  // Install hands over the registered feature. Called once.
  void Install(std::shared_ptr<features::Feature> feature) {
    feature_.emplace(std::move(feature));
    installed_.Close();
  }

  void ReportOkAsInitializing(bool on) override { installed().ReportOkAsInitializing(on); }
  void SetInitializing() override { installed().SetInitializing(); }
  void SetAttribute(std::string_view key, std::string_view value) override { installed().SetAttribute(key, value); }

 private:
  features::SampleText& installed() {
    installed_.Wait();
    return *feature_;
  }

  std::optional<features::SampleText> feature_;  // set once, before installed_ closes
  task::Notice installed_;
};

// Sources are the server's variable sources the collectors share; the Aurora one exists only
// on Aurora with the `mysql` schema readable.
struct Sources {
  explicit Sources(const collectors::SourceSettings& s, const Options& o)
      : variables(s, o.show_variables, o.enable_perf_schema),
        replica(s, o.show_slave, &variables),
        status(s, &replica) {}
  collectors::MySQLVariables variables;
  collectors::SlaveStatus replica;  // reads the server version from `variables`
  collectors::MySQLStatus status;
  std::unique_ptr<collectors::AuroraReplicaStatus> aurora;
};

// Everything the start-up creates that lives until the process ends. Never destroyed: tasks
// keep using it while the process exits.
struct Agent {
  checkin::Registry& checkins = checkin::Default();  // the process's, handed to every task
  config::Config cfg;
  Options mysql;
  options::Values shared;
  options::Derived derived;
  digest::Settings normaliser;  // the digest settings, filled from the options
  int method = util::kOnHost;
  std::shared_ptr<api::Client> client;  // the process's one API client
  std::optional<api::Services> api;     // over `client`
  action::Actions actions;              // the action timers, reporting through `api`
  QuerySamplesFeature querySamples;
  std::map<std::string, std::shared_ptr<features::Feature>, std::less<>> features;  // by name
  Wiring wiring;
  ExitCleanup cleanup{wiring};
  std::optional<locking::LockFile> lock;  // held for the life of the process
  std::vector<task::Task> tasks;          // every long-running task
  uptime::Counter uptime;                 // the process's uptime, counted by the "uptime" task
  util::SignificantChanges significantChanges;         // a change restarts the agent
  std::optional<afd::tracker::Tracker> faultTracker;  // configured before the tasks start
  std::shared_ptr<tags::Syncer> tagSyncer;       // from the ticker oneSec on

  // The database side, from the connection on.
  std::optional<session::Driver> driver;
  std::optional<metricagent::ServicesConnectApi> connectApi;  // over `api`
  std::optional<metricagent::ConnectionLoop> connectionLoop;
  std::shared_ptr<mysql::Pool> db;
  metricagent::Checkpoint alive;             // when the server last answered
  metricagent::Credentials creds;            // what connected
  std::optional<util::ObjectCache> objects;  // from the derived options on
  collectors::PrivilegeRegistry privileges;
  collectors::IdleConnections idleConnections;  // written by the process list, read by the InnoDB status
  util::ThreadOrigins threadOrigins{
      [this] { return uptime.Seconds(); }};  // written by the process list, read by the sample reader
  collectors::AuroraDetector aurora;
  std::optional<Sources> sources;
  std::unique_ptr<polytick::Subscriber> digestTicks;  // the digest queue's
  std::unique_ptr<queries::DigestQueue> digests;
  bool psAvailable = false;
  perfschema::DigestLock digestLock;  // the one lock of every reader of the digest table
  // The query ID provider the performance-schema readers share, made by the first that asks.
  perfschema::SharedProvider queryIds{[this]() -> std::unique_ptr<perfschema::QueryIDProvider> {
    return perfschema::NewQueryIDProvider({.db = *db,
                                           .prefix = derived.query_comment_prefix,
                                           .digestLock = digestLock,
                                           .normaliser = normaliser,
                                           .actions = actions,
                                           .notify = perfschema::DigestQueueNotify(digests.get()),
                                           .uptime = [this] { return uptime.Seconds(); }});
  }};
  // The verbs of the query IDs the digest reader knows; the sample reader samples only those.
  perfschema::VerbMap queryVerbs;
  std::optional<collectors::Context> context;  // the collectors', once the server is known
};

// ConnectToDB runs the process's connection loop; null when the loop was cancelled by the
// shutdown. It fills `creds` with what connected unless null.
std::shared_ptr<mysql::Pool> ConnectToDB(Agent& a, metricagent::Credentials* creds);

}  // namespace mysqlagent
