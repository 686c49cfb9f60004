// The process-list collector: reads the server's process list (one row per client connection)
// on an adaptively throttled schedule and publishes counts and run times per command, state,
// client host, user and query family ("mysql.processlist.", "mysql.totals.processlist."), the
// queries that block others or wait for row locks, the wait events of running queries, and a
// "Long Running Query" event per connection that crosses the threshold. On the server's own
// host it also tells the companion agent which client address belongs to which connection.
//
//   ProcessList pl({.ctx = ctx, .idle = a.idleConnections, .checkin = *state, .options = {...},
//                   .digests = a.digests.get(), .serverInfo = serverInfoOrNull});
//   GetProcessList(pl, oneSec->StopCh());   // set-up, then cycles until the ticker stops
//
// Query texts are other users' statements: only their digests leave the agent, and in the
// automatic obfuscation mode not even those that look like they carry data (DigestQuery).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/idle_connections.h"
#include "bm-mysql-metrics/util/thread_origin.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/metric_agent_data.h"
#include "zarn-agents/common/resolver.h"
#include "zarn-agents/features/features.h"
#include "zarn-agents/queries/digest_queue.h"
#include "zarn-core/base/result.h"
#include "zarn-core/stats/sketch/lastseen32p.h"
#include "zarn-core/stats/sketch/set.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/ts/ts.h"

namespace mysqlagent::collectors {

// What of a query's digest may leave the agent (option processlist-digest-obfuscation).
enum class DigestObfuscation : uint8_t {
  kAuto,      // the digest, unless it looks like it carries data
  kNone,      // always the digest
  kChecksum,  // only the query identifier
};

// DigestedQuery is a query text as the process list reports it.
struct DigestedQuery {
  uint64_t id = 0;      // the query identifier; 0 when the text is no statement
  std::string digest{};   // the digest text to publish; empty when withheld
  std::string suspect{};  // why the digest was withheld in the automatic mode; empty otherwise
  friend bool operator==(const DigestedQuery&, const DigestedQuery&) = default;
};

// DigestQuery digests `text` with `normaliser` and decides what of it may be published under
// `mode`.
DigestedQuery DigestQuery(const digest::Settings& normaliser, std::string_view text, DigestObfuscation mode);

// ConninfoHash is the key of a connection in the conninfo sketches: the CRC-64/XZ of the
// connection id's eight little-endian bytes.
uint64_t ConninfoHash(uint64_t connectionId);

// ConninfoBudget is the number of connection records a cycle may send, `elapsed` after the
// previous cycle: 66 per second, 66 to 132.
int ConninfoBudget(task::Duration elapsed);

// ProcessListOptions are the collector's settings, from the options named beside them.
struct ProcessListOptions {
  std::string method = "auto";  // processlist-query (not "disable")
  DigestObfuscation obfuscation = DigestObfuscation::kAuto;  // processlist-digest-obfuscation
  std::string lockDetector = "v2";                           // enable-plist-lock-detector
  bool waitDetector = true;                                  // enable-plist-waits-detector
  // long-running-event-threshold; 0: no events. A query runs long when its whole seconds exceed
  // the threshold's: under one second, every query of a second or more does.
  std::chrono::nanoseconds longRunning{0};
};

// ProcessListTask is everything the collector uses; the referenced objects outlive it.
struct ProcessListTask {
  const Context& ctx;
  IdleConnections& idle;         // written here, read by the InnoDB status parser
  util::ThreadOrigins& origins;  // written here off-host, read by the sample reader
  checkin::State& checkin;
  ProcessListOptions options{};
  queries::DigestQueue* digests = nullptr;                   // null: digests are not sent
  task::Chan<common::MetricAgentData>* serverInfo = nullptr;  // on-host only; never waited on
  features::Feature* socketDetails = nullptr;                 // "Socket Details"; null: none
  // Client host names to addresses without waiting; empty: a resolver of the collector's own,
  // started when there is a serverInfo queue.
  std::function<std::pair<common::ResolveStatus, std::string>(std::string_view)> resolve = {};
  task::Clock& clock = task::RealClock();
};

// ProcessList is the collector's state across cycles. Thread-compatible: one task runs it.
class ProcessList {
 public:
  // The statements the collector may run, before the query comment prefix; "{}" stands for a
  // list of ids.
  static constexpr std::string_view kPerformanceSchemaSQL =
      "SELECT PROCESSLIST_ID, PROCESSLIST_USER, PROCESSLIST_HOST, PROCESSLIST_DB, PROCESSLIST_COMMAND, "
      "PROCESSLIST_TIME, PROCESSLIST_STATE, PROCESSLIST_INFO, THREAD_ID FROM performance_schema.threads WHERE "
      "PROCESSLIST_ID > 0";
  static constexpr std::string_view kInformationSchemaSQL =
      "SELECT ID, USER, HOST, DB, COMMAND, TIME, STATE, INFO FROM information_schema.processlist";
  static constexpr std::string_view kShowProcesslistSQL = "SHOW FULL PROCESSLIST";
  static constexpr std::string_view kLegacyLocksSQL =
      "SELECT w.blocking_trx_id, t.trx_id, t.trx_mysql_thread_id FROM information_schema.innodb_trx t JOIN "
      "information_schema.innodb_lock_waits w ON w.requesting_trx_id=t.trx_id AND "
      "w.requested_lock_id=t.trx_requested_lock_id WHERE t.trx_state='LOCK WAIT' AND "
      "t.trx_wait_started<=NOW()-INTERVAL 1 SECOND AND t.trx_mysql_thread_id IN({})";
  static constexpr std::string_view kDataLocksSQL =
      "SELECT w.BLOCKING_ENGINE_TRANSACTION_ID, l.ENGINE_TRANSACTION_ID, l.THREAD_ID FROM "
      "performance_schema.data_lock_waits w JOIN performance_schema.data_locks l ON "
      "l.ENGINE_LOCK_ID=w.REQUESTING_ENGINE_LOCK_ID AND l.ENGINE=w.ENGINE WHERE "
      "l.ENGINE_TRANSACTION_ID=w.REQUESTING_ENGINE_TRANSACTION_ID AND "
      "l.OBJECT_INSTANCE_BEGIN=w.REQUESTING_OBJECT_INSTANCE_BEGIN AND l.THREAD_ID=w.REQUESTING_THREAD_ID AND "
      "l.EVENT_ID=w.REQUESTING_EVENT_ID AND w.REQUESTING_THREAD_ID IN({})";
  static constexpr std::string_view kWaitsSQL =
      "SELECT THREAD_ID, EVENT_NAME, TIMER_WAIT FROM performance_schema.events_waits_current WHERE THREAD_ID IN "
      "({}) AND EVENT_NAME LIKE 'wait/%' AND TIMER_WAIT IS NOT NULL";
  static constexpr std::string_view kSocketsSQL = "SELECT THREAD_ID, IP, PORT FROM performance_schema.socket_instances";
  static constexpr std::string_view kTrxOwnersSQL =
      "SELECT trx_id, trx_mysql_thread_id FROM information_schema.innodb_trx WHERE trx_id IN (";

  enum class Method : uint8_t { kPerformanceSchema, kInformationSchema, kShowProcesslist };
  enum class LockDetector : uint8_t { kOff, kLegacy, kDataLocks };

  // REQUIRES: what `task` refers to outlives the collector.
  explicit ProcessList(const ProcessListTask& task);

  // Setup decides the method and the detectors. False when the collector must not run (no
  // PROCESS privilege, or SHOW FULL PROCESSLIST fails); the check-in says why.
  bool Setup();

  // GenerateProcessListStats runs one cycle at tick time `t`: one read of the process list, its
  // statistics on `samples`, lock and wait statistics, long-running events and up to `budget`
  // connection records. The error of the read, or "metricData channel full".
  base::Status GenerateProcessListStats(ts::Ts t, int budget);

  Method method() const { return method_; }
  LockDetector lockDetector() const { return lockDetector_; }
  bool waitDetector() const { return waitDetector_; }
  // ChannelFull: the last cycle found the companion queue full.
  bool ChannelFull() const { return channelFull_; }
  const ProcessListTask& task() const { return t_; }

 private:
  struct Row;
  // StringHash lets the maps below be searched with a string_view.
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Stats {
    double count = 0;
    double seconds = 0;
    void Add(double s) {
      count += 1;
      seconds += s;
    }
  };
  // Candidate is a connection record in the making.
  struct Candidate {
    uint64_t id = 0;
    uint64_t hash = 0;    // ConninfoHash(id)
    uint64_t thread = 0;  // 0: unknown
    uint64_t queryId = 0;
    std::string host;  // empty: to be found by thread
    bool ip = false;   // host is an address and port
    std::string user;
    std::string schema;
    uint32_t seconds = 0;
  };
  struct Cycle;

  // query runs prefix + sql, a SELECT bounded by the statement time limit.
  base::Result<mysql::Rows> query(std::string_view sql, std::string_view action = "");
  bool checkPrivilege();
  void setupLockDetector();
  // normalisedState is `state` with each run of digits as "?", in `scratch` when it differs.
  std::string_view normalisedState(std::string_view state, std::string& scratch);
  void addCandidate(Cycle& c, const Row& row, uint64_t queryId, uint32_t runSeconds, int budget);
  void lockStatistics(Cycle& c, telemetry::Sample& sample);
  void waitStatistics(Cycle& c, telemetry::Sample& sample);
  void longRunning(const Row& row, uint64_t queryId, double seconds, std::unordered_set<uint64_t>& running);
  // deliverConninfo sends `list` at `now` (its tick time).
  base::Status deliverConninfo(ts::Ts now, std::vector<Candidate> list);
  void rememberOwner(const std::string& trx, uint64_t connection);

  const ProcessListTask t_;  // a copy: callers pass a temporary
  const ProcessListOptions& o_;

  // Decided by Setup; the detectors may be switched off later, never on again.
  Method method_ = Method::kShowProcesslist;
  std::string readSQL_;
  LockDetector lockDetector_ = LockDetector::kOff;
  bool waitDetector_ = false;
  bool conninfo_ = false;  // connection records can be made

  // Across cycles.
  std::unordered_set<std::string, StringHash, std::equal_to<>> statesWithoutDigits_;
  std::unordered_map<uint64_t, uint64_t> queryOfConnection_;
  std::unordered_set<uint64_t> reportedLongRunning_;
  // InnoDB transaction id to connection, the 5000 most recently pushed.
  std::unordered_map<std::string, std::pair<uint64_t, std::list<std::string>::iterator>> trxOwner_;
  std::list<std::string> trxOrder_;  // oldest first
  sketch::set::Sketch neverSend_;
  sketch::lastseen32p::Sketch lastSent_;
  std::vector<std::vector<Candidate>> bundles_;
  int infoLogCycles_ = 2;  // cycles left whose conninfo summary is logged at INFO
  bool channelFull_ = false;
  std::optional<common::Resolver> resolver_;  // when the task gives no resolve function
};

// GetProcessList sets the collector up and runs its cycles, throttled to about 5% of the time
// at one per second to one per minute, until `stop` closes or set-up ends it. A cycle's error
// marks the check-in and is logged once per kind; a full companion queue also holds back
// connection records for a minute.
void GetProcessList(ProcessList& pl, const task::Notice& stop);

}  // namespace mysqlagent::collectors
