/*
 * Connects the server's slow log to the agent's tasks. After the server's variables are checked, a
 * line queue is created in Wiring and two tasks are started on it: a reader that fills it, from
 * the log file or from the RDS download, and the monitor that makes metrics and samples of the
 * lines. For RDS a second channel, syncer, carries the monitor's request to start over back to the
 * reader. The channels have to exist before the tasks, which use them by reference.
 */
#include "bm-mysql-metrics/slowlog_source.h"

#include <chrono>

#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "bm-mysql-metrics/slowlog/follow.h"
#include "bm-mysql-metrics/slowlog/monitor.h"
#include "bm-mysql-metrics/slowlog/server.h"
#include "bm-mysql-metrics/startup.h"
#include "robustly/robustly.h"
#include "zarn-agents/aws/aws.h"
#include "zarn-agents/aws/host/host.h"
#include "zarn-agents/aws/slowlog/fetch.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/fatal.h"
#include "zarn-agents/dbagent/settings.h"
#include "zarn-agents/options/processing.h"
#include "zarn-agents/signals/signals.h"
#include "zarn-core/ts/ts.h"
#include "zarn-log/log.h"

namespace mysqlagent {
namespace {

// The monitor's check-in reads "Timeout" when no second has closed for this long.
constexpr std::chrono::seconds kMonitorTimeout{180};

void reportProblem(Agent& a, const slowlog::LogProblem& problem) {
  api::Event event = collectors::CollectorEvent(ts::Now(), a.shared.host_id, "Slow Log Unavailable",
                                                problem.critical ? "crit" : "warn", problem.text);
  // Copied before the event is moved away on the next line. The check-in carries it as its text,
  // which ties the check-in to the event.
  const std::string uuid = event.UUID;
  a.wiring.events.Send(std::move(event));
  std::shared_ptr<checkin::State> state = a.checkins.StartWithTimeout("getQueryMetricsSL", checkin::Duration::zero());
  if (problem.critical) {
    state->Error(uuid);
  } else {
    state->Warn(uuid);
  }
  // The check-in is there to carry this one result, so it is ended at once.
  state->Exit();
  // Both features get the same state and text, but Query Metrics is marked with the severity
  // kError and Query Samples with kDefault. The lookup with at throws for a name that is not
  // registered, so the features have to be registered first.
  a.features.at("Query Metrics")->SetStateExtra(problem.state, features::ServiceStateSeverity::kError, problem.text);
  a.features.at("Query Samples")->SetStateExtra(problem.state, features::ServiceStateSeverity::kDefault, problem.text);
}

// slowLogVariablesEnabled checks the server's slow-log set-up and reports a problem (event,
// check-in, features); false when the log cannot serve.
bool slowLogVariablesEnabled(Agent& a) {
  const slowlog::LogCheck check = slowlog::CheckSlowLogVariables(*a.db, a.derived.query_comment_prefix);
  // A problem does not rule out a usable log: with long_query_time above 0 it is reported here and
  // the source still starts.
  if (check.problem) reportProblem(a, *check.problem);
  return check.usable;
}

// Starts the task that consumes the lines. It dereferences w.lines without a check and looks at
// w.syncer and w.queryTags when it runs, so all three have to be settled before this call.
void startMonitoringSlowLog(Agent& a) {
  Wiring& w = a.wiring;
  // The task gets its own copy of the shared pointer, which keeps the ticker alive for as long as
  // the task holds it. The ticker has to be stored by now.
  const std::shared_ptr<polytick::Ticker> oneSec = w.oneSec.load();
  a.tasks.push_back(robustly::Go("sampleMetricsSL", robustly::OnFault::kRestart, [&a, &w, oneSec] {
    // The subscription and the check-in are made inside the task's body, so a run restarted after
    // a fault gets new ones.
    std::unique_ptr<polytick::Subscriber> sub = oneSec->Subscribe("sampleMetricsSL");
    std::shared_ptr<checkin::State> state = a.checkins.StartWithTimeout("sampleMetricsSL", kMonitorTimeout);
    a.features.at("Query Metrics")->MirrorCheckin(*state);
    checkin::Run(*state, [&] {
      // resetReader is null for a local file, since syncer is created for RDS alone; a late log
      // then leads to no reset request. queryTags is null unless Inspect created the tags.
      base::Status run = slowlog::SampleMetricsSL({.lines = *w.lines,
                                                   .resetReader = w.syncer ? &*w.syncer : nullptr,
                                                   .samples = w.samples,
                                                   .normaliser = a.normaliser,
                                                   .querySamples = &w.querySamples,
                                                   .queryTags = w.queryTags ? &*w.queryTags : nullptr,
                                                   .digests = a.digests.get(),
                                                   .events = &a.api->Events,
                                                   .metrics = dbagent::MetricsSettingsFrom(a.shared, kProgramName),
                                                   .stats = dbagent::StatsSettingsFrom(a.shared),
                                                   .ticks = sub->C(),
                                                   .checkin = *state,
                                                   .alive = a.alive});
      if (!run) state->Error(run.error().Message());
    });
  }));
}

// startRdsSource follows the RDS instance's slow log through the log download. When the
// fetcher ends, so does the agent.
void startRdsSource(Agent& a) {
  // Works from the credentials of the main connection, so that connection has to have been made.
  base::Result<aws::host::AWSHostInfo> info = aws::host::GetRDSHostInfo(a.creds);
  if (!info)
    common::Fatalln(options::kExitFatal, "Off-Host; Slow-log: RDS Host not available:", info.error().Message());
  // The lookup can succeed and still leave the instance or the region empty. Both are checked
  // before the session is made, which needs the region.
  if (info->Instance.empty()) common::Fatalln(options::kExitFatal, "Off-Host; Slow-log: DB instance not identified.");
  if (info->Region.empty()) common::Fatalln(options::kExitFatal, "Off-Host; Slow-log: AWS region not specified");
  base::Result<aws::Session> session = aws::NewSession(info->Region);
  if (!session) common::Fatalln(options::kExitFatal, "Off-Host; Slow-log:", session.error().Message());
  Wiring& w = a.wiring;
  // Created before the fetch task and the monitor: the first dereferences it, and the second would
  // take an empty one to mean that there is no reader to reset.
  w.syncer.emplace(1);
  // The session and the instance name go into the closure by value because the locals end with
  // this function, while the task runs on. Wiring is taken by reference and lives in the agent.
  a.tasks.push_back(robustly::Go(
      "FetchSlowLogFromRDS", robustly::OnFault::kExit, [&w, session = std::move(*session), instance = info->Instance] {
        aws::slowlog::FetchSlowLogFromRDS({.session = &session, .instance = instance}, *w.lines, *w.syncer);
        // Reached when the fetch has returned. Both channels are closed before the process
        // interrupts itself, so the monitor sees the end of its lines.
        w.lines->Close();
        w.syncer->Close();
        logging::Print("Slow-log reading error, exiting");
        signals::SelfInterrupt();
      }));
}

}  // namespace

void StartSlowLogSource(Agent& a) {
  Wiring& w = a.wiring;
  const std::string& prefix = a.derived.query_comment_prefix;
  // Returns with nothing created: there is no queue and no task, and the problem has been reported
  // by the check itself.
  if (!slowLogVariablesEnabled(a)) return;
  // Has to come before the reader and the monitor are started, as both dereference the queue.
  w.lines.emplace(slowlog::kLineQueueSize);
  // The RDS source needs no file path, so the server is not asked for one.
  if (a.mysql.slow_log_source.Is("aws")) {
    startRdsSource(a);
    startMonitoringSlowLog(a);
    return;
  }
  base::Result<std::string> path = slowlog::GetSlowLogSourceFile(*a.db, prefix);
  if (!path) common::Fatalln(options::kExitFatal, path.error().Message());
  logging::Printf("Slow-log: following {}", base::Quote(*path));
  a.tasks.push_back(robustly::Go("slowLogReader", robustly::OnFault::kExit, [&w, path = *path] {
    base::Status read = slowlog::FollowFile({.path = path, .lines = *w.lines});
    // A reader that fails ends the whole process, which keeps the monitor from waiting on a queue
    // that nobody fills.
    if (!read) common::Fatalln(options::kExitFatal, read.error().Message());
  }));
  startMonitoringSlowLog(a);
}

}  // namespace mysqlagent
