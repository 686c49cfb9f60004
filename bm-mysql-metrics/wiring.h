// The process-wide objects that join the agent's tasks: the queues between them, the two
// tickers, the notices the exit clean-up waits for, and the little shared state outside the
// queues. The start-up creates one Wiring before anything else and never destroys it, since
// tasks may still use it while the process exits.
//
//   Wiring& w = *new Wiring();
//   w.halfSec.store(polytick::New(std::chrono::seconds(1), std::chrono::milliseconds(500)));
//   w.sendToAggrExited.Arm();                // right before the aggregator sender starts
//   robustly::Go("sendToAggr", robustly::OnFault::kRestart, [&] { ...; w.sendToAggrExited.Done().Close(); });
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mysql/pool.h"
#include "zarn-agents/common/metric_agent_data.h"
#include "zarn-agents/dbagent/query_event.h"
#include "zarn-api-client/event.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-core/polytick/polytick.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/telemetry/telemetry.h"

namespace mysqlagent {

// ExitNotice tells the exit clean-up that a task has finished its last work. It starts holding
// a token: until the start-up takes the token (Arm), right before it starts the task, Wait
// returns at once, so a shutdown that comes before the task exists does not wait for it.
// Thread-safe.
class ExitNotice {
 public:
  ExitNotice() { token_.TrySend(true); }
  ExitNotice(const ExitNotice&) = delete;
  ExitNotice& operator=(const ExitNotice&) = delete;

  // Arm takes the token. When the clean-up has taken it first the process is ending, and Arm
  // blocks for good rather than start a task the clean-up will not wait for.
  void Arm() { token_.Recv(); }

  // Done is closed by the task once it has finished.
  task::Notice& Done() { return done_; }

  // Wait returns at once while the token is held, else once Done is closed.
  void Wait() {
    if (!token_.TryRecv()) done_.Wait();
  }

 private:
  task::Chan<bool> token_{1};
  task::Notice done_;
};

// CompanionLink is what a started companion link hands back: closing exitRequest asks it to
// shut, and it closes exitCompleted once it has.
struct CompanionLink {
  std::shared_ptr<task::Notice> exitRequest;
  std::shared_ptr<task::Notice> exitCompleted;
};

struct Wiring {
  // Queues between tasks; a send blocks while the queue is full.
  task::Chan<telemetry::Sample> samples{400};
  task::Chan<api::Event> events{40};
  task::Chan<std::map<std::string, std::string>> vars{10};
  task::Chan<api::Event> faultsToSend{5};
  task::Chan<api::Event> faultsReceived{5};
  // The EXPLAIN connection, when enable-explains: one handle, then closed.
  task::Chan<std::shared_ptr<mysql::Pool>> explainDB{1};
  // Query tags from the off-host query sources to the tag processor; only with enable-query-tags
  // and such a source. Created before the sources start.
  std::optional<task::Chan<dbagent::QueryTag>> queryTags;
  // Variables and connection records for the companion agent; only in on-host mode. Its
  // producers never wait.
  std::optional<task::Chan<common::MetricAgentData>> serverInfo;
  // Query samples from the query sources and the companion link to the sample handling.
  task::Chan<api::QuerySample> querySamples{256};
  // Query samples from the EXPLAIN handler to the sample sender, when enable-explains.
  task::Chan<api::QuerySample> explainedQuerySamples{256};
  // The slow log's lines from its source to the monitor (an element is one line, or several
  // joined by "\n"), and the monitor's requests that the source start over at the log's current
  // end; only with the slow-log method, syncer only for a source that can start over.
  std::optional<task::Chan<std::string>> lines;
  std::optional<task::Chan<bool>> syncer;

  // halfSec exists from the start, oneSec from the end of option processing; either may be
  // empty when the clean-up runs.
  std::atomic<std::shared_ptr<polytick::Ticker>> oneSec;
  std::atomic<std::shared_ptr<polytick::Ticker>> halfSec;

  // Waited for by the exit clean-up only.
  ExitNotice sendToAggrExited;     // the aggregator sender has flushed and exited
  ExitNotice handleSamplesExited;  // the query-sample handling has ended
  task::Notice exitedConnectToDB;  // the main connection attempt has ended, either way
  task::Notice cancelConnectToDB;  // closed by the clean-up to abort connection attempts
  task::Notice connectionSevered;  // the companion link has been shut
  // The running companion link; empty unless it was started.
  std::atomic<std::shared_ptr<const CompanionLink>> companionLink;

  // The repl-heartbeat switch: the option's value once parsed, cleared when the heartbeat table
  // cannot be used or its reader ends; the status collector reads it on every tick.
  std::atomic<bool> replHeartbeat = false;
  // True while the agent is inside a fault's extra-data period.
  std::atomic<bool> faultHighAlert = false;
  // Server variables whose change restarts the agent (see SignificantChange). Extended by the
  // start-up before the variables collector starts; read-only afterwards.
  std::vector<std::string> significantVariables{"performance_schema"};
};

}  // namespace mysqlagent
