/*
 * Holds the table of the agent's background tasks and starts them one stage at a time. A row joins
 * a name and a stage to a start function and, where needed, a condition and a function for when
 * the condition fails; WalkTasks goes through the rows in table order, and StartTasks calls the
 * start functions. Most start functions put a task into the agent's list, taking ticks from the
 * shared tickers and passing data on through the wiring's channels and flags. Others fill a field
 * of the agent, such as the tag syncer or the digest queue, which later rows use, so the order of
 * rows and stages matters.
 */
#include "bm-mysql-metrics/task_table.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bm-mysql-metrics/collectors/heartbeat.h"
#include "bm-mysql-metrics/collectors/host_checks.h"
#include "bm-mysql-metrics/collectors/innodb_metrics.h"
#include "bm-mysql-metrics/collectors/innodb_status.h"
#include "bm-mysql-metrics/collectors/mutexes.h"
#include "bm-mysql-metrics/collectors/open_tables.h"
#include "bm-mysql-metrics/collectors/processlist.h"
#include "bm-mysql-metrics/collectors/row_metrics.h"
#include "bm-mysql-metrics/collectors/status_task.h"
#include "bm-mysql-metrics/collectors/table_sizes.h"
#include "bm-mysql-metrics/collectors/variables_task.h"
#include "bm-mysql-metrics/detectors/detectors.h"
#include "bm-mysql-metrics/detectors/fault_event_detector.h"
#include "bm-mysql-metrics/explain/handler.h"
#include "bm-mysql-metrics/perfschema/digests.h"
#include "bm-mysql-metrics/perfschema/samples.h"
#include "bm-mysql-metrics/session/driver.h"
#include "bm-mysql-metrics/perfschemahistorylong/history_long.h"
#include "bm-mysql-metrics/session/server_setup.h"
#include "bm-mysql-metrics/slowlog_source.h"
#include "bm-mysql-metrics/startup.h"
#include "robustly/robustly.h"
#include "zarn-agents/aws/tags/monitor.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/aggregator/sender.h"
#include "zarn-agents/common/companion_link.h"
#include "zarn-agents/dbagent/settings.h"
#include "zarn-agents/eventreporter/eventreporter.h"
#include "zarn-agents/features/features.h"
#include "zarn-agents/gcp/monitor.h"
#include "zarn-agents/metricagent/cloudwatch.h"
#include "zarn-agents/metricagent/monitors.h"
#include "zarn-agents/metricagent/send_samples.h"
#include "zarn-agents/prof/runtime.h"
#include "zarn-agents/queries/digest_queue.h"
#include "zarn-agents/sendstuff/send_vars.h"
#include "zarn-agents/signals/dyn_sample_text.h"
#include "zarn-agents/signals/shutdown.h"
#include "zarn-agents/tags/syncer.h"
#include "zarn-api-client/client.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/polytick/polytick.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/select.h"
#include "zarn-core/ts/ts.h"
#include "zarn-core/uptime/uptime.h"
#include "zarn-log/log.h"
#include "zarn-security-gateway/client/client.h"

namespace mysqlagent {
namespace {

using Ticks = task::Chan<task::TimePoint>;

// goCollector starts a robust task that reads `oneSec` under its own subscription `name` inside
// a check-in state of that name, which reads "Exited" on every way out.
void goCollector(Agent& a, std::string_view name, std::function<void(Ticks& ticks, checkin::State& state)> body) {
  // The ticker is loaded once, on the starting thread, and the closure shares its ownership. A
  // restarted body therefore subscribes to the same ticker as the first run, and the ticker lives
  // at least as long as the closure.
  const std::shared_ptr<polytick::Ticker> oneSec = a.wiring.oneSec.load();
  // With kRestart the closure runs again after a fault, so `body` must bear being called more than
  // once. Whatever has to survive a restart is made by the caller before goCollector and captured;
  // whatever is made inside `body` starts fresh. The name is copied into a string because the
  // closure outlives this call.
  a.tasks.push_back(robustly::Go(
      std::string(name), robustly::OnFault::kRestart, [&checkins = a.checkins, oneSec, name = std::string(name), body = std::move(body)] {
        // The subscription belongs to one run: it is made here and released when the run ends, so
        // a restart takes a new one instead of reading a channel left over from the run before. It
        // is declared before the check-in state and so is released after it.
        std::unique_ptr<polytick::Subscriber> sub = oneSec->Subscribe(name);
        std::shared_ptr<checkin::State> state = checkins.StartWithTimeout(name, checkin::Duration::zero());
        checkin::Run(*state, [&] { body(sub->C(), *state); });
      }));
}

// goTicking starts a robust task that reads `oneSec` under its own subscription `name`.
void goTicking(Agent& a, std::string_view name, std::function<void(Ticks& ticks)> body) {
  // Unlike goCollector this opens no check-in state. A body that wants to check in does so itself,
  // as the event and fault senders do with their Marks.
  const std::shared_ptr<polytick::Ticker> oneSec = a.wiring.oneSec.load();
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kRestart,
                                 [oneSec, name = std::string(name), body = std::move(body)] {
                                   std::unique_ptr<polytick::Subscriber> sub = oneSec->Subscribe(name);
                                   body(sub->C());
                                 }));
}

// The tasks of the process, from before the options on.

void startUptime(Agent& a, std::string_view name) {
  // With kExit a fault in the task ends the process instead of running the body again, so such a
  // body can count on running once.
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kExit, [&a] {
    static const task::Notice never;  // the count runs for the life of the process
    a.uptime.Run(task::RealClock(), never);
  }));
}

void startDynSampleText(Agent& a, std::string_view name) {
  // The option is copied when the row is started, so the handler works with the value the agent
  // started with, while the query samples are reached through the agent.
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kExit, [&a, allowed = a.shared.dyn_sample_text] {
    signals::HandleDynSampleText(allowed, a.querySamples);
  }));
}

// The callbacks capture the agent and read its API client, host id and clean-up only when they are
// called. Those members must therefore stay valid until the shutdown, however early the handler is
// started. The clean-up callback drops its integer argument and passes only the progress on.
void startSignals(Agent& a, std::string_view name) {
  signals::ShutdownSettings settings{
      .program_name = std::string(kProgramName),
      .version = std::string(kVersion),
      .send_event =
          [&a](const std::string& text) { return checkin::SendShutdownEvent(a.api->Events, a.shared.host_id, text); },
      .cleanup = [&a](int, signals::Progress& progress) { return a.cleanup.Run(progress); },
  };
  // The settings are captured by copy because the local object ends with this function while the
  // handler goes on using it.
  a.tasks.push_back(
      robustly::Go(std::string(name), robustly::OnFault::kExit, [settings] { signals::HandleAgentSignals(settings); }));
}

// The profiling task uploads a profile each interval for the life of the process, and what ended
// it is logged. An option it cannot read is refused now, as any other bad option value.
void startProfiling(Agent& a, std::string_view name) {
  // Parsing happens on the starting thread, before any task exists. The capture further down
  // dereferences the result without another test, so it relies on Fatalf not returning.
  base::Result<prof::Option> option = prof::ParseOption(a.shared.profiling);
  if (!option) {
    logging::Fatalf("invalid value {} for option profiling: {}", base::Quote(a.shared.profiling),
                    option.error().Message());
  }
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kExit, [&a, option = *option] {
    static const task::Notice never;
    // Only the status of the reply goes back to the profiler; the rest of the answer is dropped.
    // The service files the profile under the host id, the program name and the name of the
    // profile's kind.
    const prof::Upload upload = [&a](prof::Kind kind, const std::string& profile) {
      return a.api->Agents.SendProfile(a.shared.host_id, kProgramName, prof::KindName(kind), profile).status;
    };
    prof::RuntimeProfiler profiler;
    base::Status result = prof::Profile(option, profiler, upload, task::RealClock(), never);
    // An end without an error is logged as the text "<nil>", so the log has a line in both cases.
    logging::Println(result ? "<nil>" : result.error().Message());
  }));
}

// The service is told about this start by the start-up event, and by the configuration (with
// fetch-config) followed by the check-in registry's first check-in. The agent needs none of their
// answers, so they are sent from tasks of their own: a slow or silent service must not hold back
// the collection, and the start-up event does not queue behind the other two.
void startStartupEvent(Agent& a, std::string_view name) {
  // Nothing waits for this task: it makes one call and ends, and the result is discarded on
  // purpose.
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kExit, [&a] {
    // A failure is logged by the call; the agent runs without the event.
    (void)checkin::SendStartupEvent(a.api->Events, a.shared.host_id, kProgramName, kVersion);
  }));
}

void startAnnounce(Agent& a, std::string_view name) {
  // The report is built in the capture, so on the starting thread and from the options as they
  // stand at this moment. The task works on its own copy and does not read the configuration while
  // others may be changing it. The copy is built even when fetch_config is off and nothing will be
  // sent.
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kExit, [&a, report = ConfigReport(a.cfg)] {
    const uint64_t hostId = a.shared.host_id;
    if (a.shared.fetch_config) {
      // A failed report only leads to a warning. The first check-in below is sent all the same,
      // and after the report, so that the service has been offered the configuration by the time
      // it hears the check-in.
      if (api::Reply r = a.api->Agents.ReportConfig(hostId, kProgramName, report); !r.status) {
        logging::Warnf("can't report config to API: {}", r.status.error().Message());
      }
    }
    checkin::Send(hostId);
  }));
}

// The tag syncer publishes what the tag sources send; it runs inside the syncer, which the
// sources are added to.
void startTagSyncer(Agent& a, std::string_view name) {
  // No task is added to the agent's list here; the syncer takes over the subscription. This must
  // come before any row that calls AddSource on the syncer, as the cloud tag and size metrics rows
  // do, and after the one-second ticker has been put into the wiring.
  a.tagSyncer = tags::NewSyncer(a.shared.host_id, a.wiring.oneSec.load()->Subscribe(std::string(name)),
                                tags::ModifyWith(a.api->Hosts), a.shared.tags_sync_mode);
}

void startFeatureSender(Agent& a, std::string_view name) {
  // The publishing function is made in the body from the agent's API client, so a restarted loop
  // gets a new one and nothing is carried over from the run that failed.
  goTicking(a, name, [&a](Ticks& ticks) {
    features::SendLoop(std::string(kProgramName), a.shared.host_id, features::PublishWith(a.api->Agents), ticks);
  });
}

// The tasks that need no database.

void startSendLoop(Agent& a, std::string_view name) {
  // The token and the host id are read from the options when the body runs, so a restart reads
  // them again.
  goTicking(a, name, [&a](Ticks& ticks) { checkin::SendLoop(a.shared.api_token, a.shared.host_id, ticks); });
}

void startMissedMultiticks(Agent& a, std::string_view name) {
  Wiring& w = a.wiring;
  const std::shared_ptr<polytick::Ticker> oneSec = w.oneSec.load();
  const std::shared_ptr<polytick::Ticker> halfSec = w.halfSec.load();
  // The closure keeps `name` as a view, not as a string, so the text behind it must outlive the
  // task. The row's name is a string literal in the table below, which lasts for the whole
  // process.
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kRestart,
                                 [&a, &w, oneSec, halfSec, name, hostId = a.shared.host_id] {
                                   // Dry: it keeps oneSec from finishing until the monitor has seen it stop.
                                   std::unique_ptr<polytick::Subscriber> dry = oneSec->DrySubscribe(std::string(name));
                                   // The check-in name has a "sys." prefix that the task and its
                                   // subscription do not have, so a search for the row's name
                                   // alone will not match it exactly.
                                   const checkin::Marks marks(a.checkins, "sys.GetMissedMultiticks");
                                   // The two counters wrap the tickers by reference and are passed
                                   // on by address, so they have to live until the call below
                                   // returns. The dry subscription was declared first and is
                                   // therefore released last, after the counters and the marks are
                                   // gone.
                                   const metricagent::TickerDrops<polytick::Ticker> one(*oneSec), half(*halfSec);
                                   metricagent::GetMissedMultiticks(w.samples, hostId, kProgramName, {&one, &half});
                                 }));
}

void startApiTraffic(Agent& a, std::string_view name) {
  // The host id is copied into the closure, while the wiring is held by reference and must outlive
  // the task. The check-in reads OK only when the collector calls the last callback.
  goCollector(a, name, [&w = a.wiring, hostId = a.shared.host_id](Ticks& ticks, checkin::State& state) {
    metricagent::GetApiTraffic(
        w.samples, hostId, kProgramName, ticks,
        [] {
          // The statistics are a local copy, so the per-family map can be moved out of it without
          // touching the counters the API client keeps.
          api::Stats stats = api::GetStats();
          return metricagent::ApiTraffic{stats.requests, stats.bytes, std::move(stats.bytesByFamily)};
        },
        [&state] { state.Ok(); });
  });
}

void startSendToAggregator(Agent& a, std::string_view name) {
  Wiring& w = a.wiring;
  // Armed before the task is created, so the exit signal is already in place when the body first
  // uses it and a clean-up running early does not miss that there is a task to wait for.
  w.sendToAggrExited.Arm();
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kRestart, [&a, &w] {
    // The body does not close the exit signal itself; it hands Done() to the sender with the other
    // settings. The settings are put together anew on each run, so a restart reads the aggregator
    // options again.
    common::aggregator::SendToAggregator({.uris = a.shared.aggr_uri.items,
                                          .binary = a.shared.aggr_bin_proto,
                                          .programName = std::string(kProgramName),
                                          .samples = w.samples,
                                          .exited = w.sendToAggrExited.Done(),
                                          .clock = task::RealClock(),
                                          .raw = logging::Raw(),
                                          .checkins = a.checkins});
  }));
}

void startSendEvents(Agent& a, std::string_view name) {
  // The registry is filled before the task starts and shared into the closure, so a restarted
  // sender finds the two common event types registered without registering them a second time.
  auto types = std::make_shared<eventreporter::Registry>();
  types->RegisterCommon("Database Connection Error");
  types->RegisterCommon("PERFORMANCE_SCHEMA configuration");
  goTicking(a, name, [&a, types](Ticks& ticks) {
    const checkin::Marks marks(a.checkins, "sendEvents");
    eventreporter::ReportEvents(a.api->Events, a.wiring.events, ticks, a.shared.event_resend_period, nullptr, *types);
  });
}

void startSendFaults(Agent& a, std::string_view name) {
  // This is the last step of the fault path: the status collector's detector writes to
  // faultsToSend, the fault tracker takes that and delivers to faultsReceived, and this task turns
  // what arrives there into the high-alert flag.
  goTicking(a, name, [&a, &w = a.wiring, duration = a.shared.fault_duration](Ticks& ticks) {
    const checkin::Marks marks(a.checkins, "sendFaults");
    // The alert is made in the body, so a restart begins with no last tick and no noted fault. The
    // flag lives in the wiring and the constructor does not touch it, so it keeps its value across
    // the restart until the new alert changes it.
    FaultAlert alert(duration, w.faultHighAlert);
    SendFaults(ticks, w.faultsReceived, alert);
  });
}

void startFaultTracker(Agent& a, std::string_view name) {
  // The tracker is not run through goCollector, so its check-in is set by hand under the row's
  // name before it starts.
  a.checkins.Update(name, checkin::kStarted, "");
  const std::shared_ptr<polytick::Ticker> oneSec = a.wiring.oneSec.load();
  // The tracker gets two subscriptions under names of their own, so its two readers do not take
  // ticks from each other. As with the tag syncer, no handle is added to the agent's task list.
  a.faultTracker->Start(oneSec->Subscribe("faultTracker1"), oneSec->Subscribe("faultTracker2"), a.wiring.faultsToSend,
                        a.wiring.faultsReceived, a.checkins);
}

// The EXPLAIN connection is opened from its own task, so the main connection does not wait.
void startExplainConnection(Agent& a, std::string_view name) {
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kExit, [&a] {
    // A null result means there is no EXPLAIN connection, and then nothing is sent. The channel is
    // closed in either case, so the EXPLAIN handler reading it learns that no connection will
    // follow instead of waiting for one. The send has to come before the close.
    if (std::shared_ptr<mysql::Pool> db = ConnectToDB(a, nullptr)) a.wiring.explainDB.Send(std::move(db));
    a.wiring.explainDB.Close();
  }));
}

// In on-host mode: the link to the companion agent, which gets the server-info records and sends
// query samples back. The shutdown closes it through the companion-link closer.
void startCompanionLink(Agent& a, std::string_view) {
  Wiring& w = a.wiring;
  // From here on the optional has a value, and that is how other code tells that there is a
  // companion: offerToCompanion and the process list test it. This row must therefore have run
  // before theirs, and the optional must not be reset while they hold a pointer or reference into
  // it.
  w.serverInfo.emplace(512);
  // The link gets two functions: one sends the records from serverInfo, the other reads query
  // samples into the wiring's queue. `readErrors` is made once, in the capture, so successive
  // calls of the second function share one error memory and a repeated read error is recognised
  // across them. The options are copied, so the link does not look at them again.
  common::LinkSignals link = common::ConnectToSniffer(
      a.shared.run_dir, kProgramName, a.shared.host_id, a.checkins,
      {common::GetMetricAgentDataSenderFunc(*w.serverInfo),
       [&w, &checkins = a.checkins, disableSampling = a.shared.disable_sampling,
        maxText = static_cast<size_t>(a.shared.max_important_sample_length),
        readErrors = std::make_shared<common::CurrentError>(common::CurrentError{
            .prefix = "error reading sample: ", .interval = common::kRepeatedErrorInterval, .sticky = true})](
           common::Conn& conn, const task::Notice&) {
         common::CollectQuerySamples(conn, {.queue = w.querySamples,
                                            .checkins = checkins,
                                            .maxTextLength = maxText,
                                            .disableSampling = disableSampling,
                                            .readErrors = readErrors.get()});
         return common::kCommRestart;
       }});
  // Both notices are stored as one immutable object behind an atomic pointer, so a reader on
  // another thread sees either no link or the request and the completion together.
  w.companionLink.store(std::make_shared<const CompanionLink>(CompanionLink{link.exitRequest, link.exitCompleted}));
  // ConnectToSniffer has already made the task; only its handle is moved into the agent's list
  // here, after the notices have been copied out of the link.
  a.tasks.push_back(std::move(*link.task));
}

// The EXPLAIN handler reads the query samples and writes the explained ones; once the samples
// end it closes its output, then tells the clean-up it is done.
void startHandleSamples(Agent& a, std::string_view name) {
  Wiring& w = a.wiring;
  // The slot count is raised to at least 1 before it is made unsigned: 0 and -3 both become 1, and
  // 8 stays 8. Without std::max a -3 would turn into 18446744073709551613. The explainer is built
  // on the starting thread, so a bad setting stops the agent before the task exists.
  base::Result<std::unique_ptr<explain::Explainer>> made =
      explain::Explainer::New({.marker = a.derived.query_comment_prefix,
                               .normaliser = a.normaliser,
                               .allowSubquery = a.mysql.allow_explain_subquery.String(),
                               .capable = session::ExplainCapable,
                               .slots = static_cast<uint64_t>(std::max(a.shared.max_sample_slots, 1))});
  if (!made) logging::Fatalln("EXPLAIN:", made.error().Message());
  // Ownership becomes shared so that the closure can hold the explainer. A restarted body goes on
  // with the same one, together with whatever it has built up.
  std::shared_ptr<explain::Explainer> explainer = std::move(*made);
  // Only one task may signal on handleSamplesExited. This row runs when enable_explains is set,
  // and startSendQuerySamples arms the same signal only when it is not, so the two never both
  // claim it.
  w.handleSamplesExited.Arm();
  a.tasks.push_back(
      robustly::Go(std::string(name), robustly::OnFault::kRestart, [&a, &w, explainer, name = std::string(name)] {
        std::shared_ptr<checkin::State> state = a.checkins.StartWithTimeout(name, checkin::Duration::zero());
        const options::Values& o = a.shared;
        checkin::Run(*state, [&] {
          // Samples come in from querySamples and leave through explainedQuerySamples, which
          // startSendQuerySamples reads. The handler gets the channel of the EXPLAIN connection
          // and not a connection, because the connection may still be on its way.
          explain::HandleSamples({.explainDB = w.explainDB,
                                  .samples = w.querySamples,
                                  .out = w.explainedQuerySamples,
                                  .events = w.events,
                                  .explainer = *explainer,
                                  .feature = a.features.at("Explain Query Samples").get(),
                                  .hostId = o.host_id,
                                  .noText = [&o] {
                                    // Asked on each call, so a run-time switch of sample text
                                    // takes effect at once. With disable_sampling_text set, no
                                    // comment pattern and the switch on, the result is false and
                                    // text is kept. A non-empty query_comment_pattern makes it
                                    // true whatever the switch says.
                                    return (o.disable_sampling_text && !signals::RuntimeSampleText()) ||
                                           !o.query_comment_pattern.empty();
                                  }});
        });
        // The output is closed first, so the sample sender can drain it and end, and only then is
        // the clean-up told. An exception leaving the Run call above skips both lines, so that a
        // restarted body still finds an open channel to write to.
        w.explainedQuerySamples.Close();
        w.handleSamplesExited.Done().Close();
      }));
}

// The sample sender posts what the handler explained, or, without EXPLAIN, the query samples
// themselves; in that form it is the sample handling the clean-up waits for.
void startSendQuerySamples(Agent& a, std::string_view name) {
  Wiring& w = a.wiring;
  const options::Values& o = a.shared;
  // Stays null unless sample text goes to the gateway. The sender below gets the plain pointer,
  // null included, so it is this shared pointer that must keep the client alive.
  std::shared_ptr<sg::Client> gateway;
  if (a.derived.sample_text_to_gateway) {
    // The base address is a setting of the gateway module, not of the client object, and it is set
    // before the client is made. With dry_run the client is also told to be read-only.
    sg::SetBaseURI(o.security_gateway);
    gateway = sg::NewClient("");
    gateway->SetReadOnly(o.dry_run);
    gateway->SetLog(std::make_shared<api::AgentLogger>());
  }
  std::shared_ptr<filter::pattern::PatternFilter> patterns;
  // One pattern is enough to build the filter. When both are empty the pointer stays null and the
  // policy carries no filter. A pattern that cannot be used ends the start-up here, not at the
  // first sample.
  if (!o.query_whitelist_pattern.empty() || !o.query_blacklist_pattern.empty()) {
    base::Result<std::unique_ptr<filter::pattern::PatternFilter>> made =
        filter::pattern::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
    if (!made) logging::Fatalln(made.error().Message());
    patterns = std::move(*made);
  }
  // sampleTextOn receives the function itself, not its present answer, so the sender can ask again
  // while it runs. The other fields are copies of the options, taken once when the row is started.
  metricagent::TextPolicy policy{
      .disableSampling = o.disable_sampling,
      .disableSamplingText = o.disable_sampling_text,
      .sampleTextOn = signals::RuntimeSampleText,
      .textAllowList = {a.derived.sample_text_whitelist.begin(), a.derived.sample_text_whitelist.end()},
      .patterns = std::move(patterns),
      .commentPattern = o.query_comment_pattern,
      .maxTextLength = static_cast<size_t>(o.max_important_sample_length)};
  // The sender is built outside the task, so a bad setting is fatal during the start and a
  // restarted body goes on with the same sender.
  base::Result<std::unique_ptr<metricagent::SampleSender>> made =
      metricagent::SampleSender::New({.policy = std::move(policy),
                                      .normaliser = a.normaliser,
                                      .post = metricagent::PostWith(a.api->Queries),
                                      .gateway = gateway.get()});
  if (!made) logging::Fatalln(made.error().Message());
  std::shared_ptr<metricagent::SampleSender> sender = std::move(*made);
  // This one flag decides two things that must agree: which channel the sender reads, and whether
  // this task or the EXPLAIN handler signals handleSamplesExited. It is copied so that both uses
  // see the same value.
  const bool explains = a.mysql.enable_explains;
  if (!explains) w.handleSamplesExited.Arm();
  const std::shared_ptr<polytick::Ticker> oneSec = w.oneSec.load();
  // `gateway` is not used in the body. It is captured only to keep the client alive for the
  // sender, which holds a plain pointer to it.
  a.tasks.push_back(
      robustly::Go(std::string(name), robustly::OnFault::kRestart,
                   [&a, &w, sender, gateway, explains, oneSec, name = std::string(name)] {
                     std::unique_ptr<polytick::Subscriber> sub = oneSec->Subscribe(name);
                     std::shared_ptr<checkin::State> state = a.checkins.StartWithTimeout(name, checkin::Duration::zero());
                     // On-host, this check-in stands for the "Query Samples" feature. In the two
                     // statement-history sources that feature is handed to the readers of the
                     // samples instead.
                     if (a.method == util::kOnHost) a.features.at("Query Samples")->MirrorCheckin(*state);
                     checkin::Run(*state, [&] {
                       // With EXPLAIN the path is querySamples, handler, explainedQuerySamples,
                       // sender. Without it the sender reads querySamples directly. Two readers on
                       // querySamples would split the samples between them, so exactly one of the
                       // two tasks may read it.
                       metricagent::SendQuerySamplesToAPI(*sender, explains ? w.explainedQuerySamples : w.querySamples,
                                                          sub->C(), *state);
                     });
                     if (!explains) w.handleSamplesExited.Done().Close();
                   }));
}

// offerToCompanion offers a variable to the companion agent without waiting; empty off-host.
std::function<void(std::string_view, std::string_view)> offerToCompanion(Agent& a) {
  // The caller gets an empty function when there is no companion and must test it before calling,
  // since calling an empty std::function throws.
  if (!a.wiring.serverInfo) return {};
  // The closure refers to the channel inside the optional, which must stay filled as long as the
  // function is in use. Name and value are copied into strings because the views may be gone when
  // the link gets round to sending the record.
  return [&serverInfo = *a.wiring.serverInfo](std::string_view name, std::string_view value) {
    serverInfo.TrySend(common::MetricAgentData{
        .Type = common::MetricAgentDataType::kVariable, .Name = std::string(name), .Value = std::string(value)});
  };
}

// The collectors and their companions, once the server is known.

void startStatus(Agent& a, std::string_view name) {
  const Options& o = a.mysql;
  // The references to the options and the sources go into the closure below, so `a.sources` must
  // be set before this row and must not be replaced while the collector runs.
  Sources& src = *a.sources;
  const uint64_t hostId = a.shared.host_id;
  // Made once, outside the robust body: the detectors outlive a restart of the collector, so a
  // fault in it neither re-warms the fault models nor loses a stall or a reached connection
  // limit in progress. The body gets copies, and copies share their state.
  detectors::FaultEventDetector faults =
      detectors::FaultEventDetector::Create(hostId, a.wiring.faultsToSend, !o.disable_pileup_detector).value();
  // These detectors are given the addresses of the replica state and the variables inside the
  // sources. They read what the collectors store there and do not keep a copy, which is one more
  // reason for the sources to outlive the task.
  std::vector<collectors::ChangeDetector> statusDetectors =
      detectors::StatusDetectors({.minUptimeDecrease = o.restart_min_uptime_decrease,
                                  .minUptimeIncrease = o.failover_min_uptime_increase,
                                  .maxConnectionsPercent = o.max_db_conns_threshold},
                                 hostId, &src.replica, src.variables);
  goCollector(a, name, [&a, &o, &src, hostId, faults, statusDetectors](Ticks& ticks, checkin::State& state) {
    // The Aurora detector is made here, in the body, so unlike the other detectors it starts anew
    // after a restart. The `alive` callback sets the same flag that the InnoDB status collector
    // and the long-history source are given.
    collectors::GetStatus({.ctx = *a.context,
                           .status = src.status,
                           .replica = src.replica,
                           .aurora = src.aurora.get(),
                           .ticks = ticks,
                           .checkin = state,
                           .showStatus = o.show_status,
                           .replHeartbeat = &a.wiring.replHeartbeat,
                           .alive = [&a] { a.alive.Set(); },
                           .statusDetectors = statusDetectors,
                           .faultDetector = faults,
                           .auroraDetector = detectors::AuroraEventDetector(hostId)});
  });
}

void startInnodbMetrics(Agent& a, std::string_view name) {
  // This collector follows show_status, the option that also paces the status collector; it has no
  // interval of its own.
  goCollector(a, name, [&a](Ticks& ticks, checkin::State& state) {
    collectors::GetInnodbMetrics(
        {.ctx = *a.context, .ticks = ticks, .checkin = state, .showStatus = a.mysql.show_status});
  });
}

void startVariables(Agent& a, std::string_view name) {
  // Made once, outside the robust body, as the status detectors are: a restarted collector goes
  // on reporting changes against the last reading.
  const detectors::ConfigurationChangeDetector configChanges(a.shared.host_id);
  goCollector(a, name, [&a, configChanges](Ticks& ticks, checkin::State& state) {
    // offerToCompanion is called on each run and looks at the wiring then, so the companion link
    // must have been started before. The values read go three ways: to the shared variables other
    // tasks wait for, to hostVars for sending to the service, and to the companion if there is
    // one.
    collectors::GetVariables(
        {.ctx = *a.context,
         .variables = a.sources->variables,
         .ticks = ticks,
         .hostVars = a.wiring.vars,
         .checkin = state,
         .showVariables = a.mysql.show_variables,
         .significantVariables = a.wiring.significantVariables,
         .configChangeDetector = configChanges,
         .offerToCompanion = offerToCompanion(a),
         .significantChange = [&a](std::string what) { a.significantChanges.ChangeFromOwnTask(std::move(what)); }});
  });
}

void startSendVars(Agent& a, std::string_view name) {
  const std::shared_ptr<polytick::Ticker> oneSec = a.wiring.oneSec.load();
  auto lastValues = std::make_shared<sendstuff::LastValues>();  // kept across restarts
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kRestart, [&a, oneSec, lastValues] {
    // This drains wiring.vars, which the variables collector, the CloudWatch monitor and the host
    // checks are given to fill. It is passed the ticker and not a subscription, so any subscribing
    // is done inside the call, and the closure keeps the ticker alive for it.
    sendstuff::SendVarsToAPI(a.wiring.vars, a.api->Hosts, a.shared.host_id, *oneSec, false, a.checkins,
                             *lastValues);
  }));
}

void startOpenTables(Agent& a, std::string_view name) {
  goCollector(a, name, [&a](Ticks& ticks, checkin::State& state) {
    // The collector gets the status values held in the sources, the same object the status
    // collector works with, next to its own limits and interval.
    collectors::GetOpenTables({.ctx = *a.context,
                               .status = a.sources->status,
                               .ticks = ticks,
                               .checkin = state,
                               .interval = a.mysql.show_open_tables,
                               .maxOpenTables = a.mysql.max_open_tables,
                               .leeway = a.mysql.max_open_tables_leeway,
                               .digestNumbers = a.shared.digest_metrics});
  });
}

void startInnodbStatus(Agent& a, std::string_view name) {
  auto deadlocks = std::make_shared<collectors::DeadlockMemory>();  // kept across restarts
  goCollector(a, name, [&a, deadlocks](Ticks& ticks, checkin::State& state) {
    const options::Values& shared = a.shared;
    // fkEventsOff is true as soon as one of its three conditions holds: with sampling and sample
    // text both on, a non-empty query_comment_pattern is still enough. It is worked out when the
    // call is made and then stays the same for the whole run.
    collectors::GetInnodbStatus({.ctx = *a.context,
                                 .ticks = ticks,
                                 .checkin = state,
                                 .alive = a.alive,
                                 .idle = a.idleConnections,
                                 .deadlocks = *deadlocks,
                                 .queueDigest =
                                     [&a](uint64_t id, std::string_view digest) {
                                       // The queue is optional here, and a digest it does not
                                       // accept is dropped without notice; the collector does not
                                       // depend on the answer.
                                       if (a.digests)
                                         (void)a.digests->QueueQueryDigest(id, 0, "", digest, std::nullopt);
                                     },
                                 .interval = a.mysql.show_innodb_status,
                                 .fkEventsOff = shared.disable_sampling || shared.disable_sampling_text ||
                                                !shared.query_comment_pattern.empty()});
  });
}

// The process list paces itself; its dry subscription keeps oneSec from finishing until it has
// left. A plain task: a fault in it ends the process.
void startProcessList(Agent& a, std::string_view name) {
  const std::shared_ptr<polytick::Ticker> oneSec = a.wiring.oneSec.load();
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kExit, [&a, oneSec, name = std::string(name)] {
    std::unique_ptr<polytick::Subscriber> dry = oneSec->DrySubscribe(name);
    std::shared_ptr<checkin::State> state = a.checkins.StartWithTimeout(name, checkin::Duration::zero());
    a.features.at("DB Processlist")->MirrorCheckin(*state);
    const Options& o = a.mysql;
    // Only "none" and "checksum" are matched by name; every other value of the option, "auto"
    // among them, ends up as kAuto.
    const auto obfuscation = o.processlist_digest_obfuscation.Is("none") ? collectors::DigestObfuscation::kNone
                             : o.processlist_digest_obfuscation.Is("checksum")
                                 ? collectors::DigestObfuscation::kChecksum
                                 : collectors::DigestObfuscation::kAuto;
    checkin::Run(*state, [&] {
      // The object is made inside Run, so an error while it is being built still ends the check-in
      // state properly. serverInfo is null when there is no companion, and a pointer into the
      // wiring's optional otherwise.
      collectors::ProcessList pl({.ctx = *a.context,
                                  .idle = a.idleConnections,
                                  .origins = a.threadOrigins,
                                  .checkin = *state,
                                  .options = {.method = o.processlist_query.String(),
                                              .obfuscation = obfuscation,
                                              .lockDetector = o.enable_plist_lock_detector.String(),
                                              .waitDetector = o.enable_plist_waits_detector,
                                              .longRunning = o.long_running_event_threshold},
                                  .digests = a.digests.get(),
                                  .serverInfo = a.wiring.serverInfo ? &*a.wiring.serverInfo : nullptr,
                                  .socketDetails = a.features.at("Socket Details").get()});
      // It takes no ticks, so it has to be told separately when to end: the ticker's stop channel
      // does that. The dry subscription above then keeps the ticker from finishing until this call
      // has returned.
      collectors::GetProcessList(pl, oneSec->StopCh());
    });
  }));
}

bool sizeMetricsRun(Agent& a) {
  const config::StringChoose& choice = a.mysql.enable_table_sizes;
  if (choice.Is("false")) return false;
  // The second argument is true for any explicit choice and false for "auto". When the metrics are
  // not available the row does not run in either case; only the log level differs: "auto" gives an
  // info line, an explicit choice a warning. Because of the check and the log line this condition
  // is not free of side effects, so it should be evaluated once per start.
  base::Status available = collectors::SizeMetricsAvailable(*a.context, !choice.Is("auto"));
  if (!available) {
    logging::Writeln(choice.Is("auto") ? logging::kInfo : logging::kWarn,
                     "size metrics disabled:", available.error().Message());
  }
  return available.has_value();
}

void startSizeMetrics(Agent& a, std::string_view name) {
  // Registered once, outside the body the guard may run again.
  std::shared_ptr<tags::Source> schemaTags =
      a.mysql.max_schema_tags > 0 ? a.tagSyncer->AddSource("getSizeMetrics") : nullptr;
  goCollector(a, name, [&a, schemaTags](Ticks& ticks, checkin::State& state) {
    const Options& o = a.mysql;
    using std::chrono::duration_cast;
    // duration_cast cuts towards zero: an interval of 90.5 seconds becomes 90, and one below a
    // second becomes 0. The option enable_table_sizes decides twice, first in sizeMetricsRun
    // whether the task runs at all and here which way of reading is used.
    collectors::GetSizeMetrics(
        {.ctx = *a.context,
         .ticks = ticks,
         .checkin = state,
         .options = {.excluded = collectors::ExcludedSchemas(o.schema_blacklist),
                     .automatic = o.enable_table_sizes.Is("auto"),
                     .tablespaces = o.enable_table_sizes.Is("innodb_sys_tablespaces"),
                     .maxBatch = o.max_subbatch_size,
                     .interval = duration_cast<std::chrono::seconds>(o.tgt_size_metrics_interval),
                     .timeAbort = duration_cast<std::chrono::milliseconds>(o.time_abort),
                     .errorLimit = o.error_limit,
                     .topTables = a.shared.top_table_limit,
                     .topSchemas = a.shared.top_schema_limit,
                     .maxSchemaTags = o.max_schema_tags,
                     .digestNumbers = a.shared.digest_metrics},
         .tags = schemaTags.get()});
    // Reached only when the collector returns normally. After an exception the source stays open,
    // which a restarted body needs, because it goes on using the same one. The pointer is null
    // when max_schema_tags is 0 or less.
    if (schemaTags) schemaTags->Close();
  });
}

bool mutexMetricsRun(Agent& a) {
  // The tests run from left to right, so the check that needs the database context is made only
  // when the option allows it and performance_schema is available. Inspect has to have set
  // psAvailable before.
  return !a.mysql.enable_mutex_metrics.Is("false") && a.psAvailable && collectors::MutexMetricsAvailable(*a.context);
}

void startMutexMetrics(Agent& a, std::string_view name) {
  goCollector(a, name, [&a](Ticks& ticks, checkin::State& state) {
    collectors::GetMutexMetrics({.ctx = *a.context, .ticks = ticks, .checkin = state});
  });
}

// The tasks that need the server.

// CloudWatch watches an RDS server; the monitor finds out itself whether this one is.
void startCloudWatch(Agent& a, std::string_view) {
  // MonitorCloudWatch returns the finished task, and only its handle is stored here. It is given
  // plain pointers into the wiring and to the check-in registry, so the agent must outlive it.
  a.tasks.push_back(metricagent::MonitorCloudWatch({.option = a.mysql.enable_cloudwatch.String(),
                                                    .creds = a.creds,
                                                    .ticker = a.wiring.oneSec.load(),
                                                    .samples = &a.wiring.samples,
                                                    .vars = &a.wiring.vars,
                                                    .feature = a.features.at("CloudWatch Metrics"),
                                                    .hostId = a.shared.host_id,
                                                    .checkins = &a.checkins}));
}

// The cloud tag monitor is the tag source of its name: the EC2 instance's tags on-host, the RDS
// instance's otherwise.
void startCloudTags(Agent& a, std::string_view name) {
  // Subscription and source are made outside the body, which is possible because a kExit task runs
  // its body once. Making them on the starting thread also means the source is known to the syncer
  // before this function returns.
  std::shared_ptr<polytick::Subscriber> sub = a.wiring.oneSec.load()->Subscribe(std::string(name));
  std::shared_ptr<tags::Source> source = a.tagSyncer->AddSource(sub->Name());
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kExit, [&a, sub, source] {
    if (a.method == util::kOnHost) {
      aws::Metadata metadata;
      aws::tags::MonitorEC2Tags(*source, *sub, a.mysql.cloud_tags_interval, metadata);
    } else {
      aws::tags::MonitorRDSTags(*source, *sub, a.mysql.cloud_tags_interval,
                                {.creds = a.creds, .checkins = &a.checkins});
    }
    // Reached once the monitor has returned. The source is closed first, so it can send no more
    // tags, and the subscription is given back last.
    source->Close();
    sub->Unsubscribe();
  }));
}

// The description is the service's business only: it is brought up to date in the background.
void startHostDescription(Agent& a, std::string_view name) {
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kExit, [&a] {
    // One call and the task is over. It uses the agent's main connection, so `a.db` must be set
    // before this row is started.
    session::UpdateHostDescription(a.api->Hosts, *a.db, a.derived.query_comment_prefix, a.shared.host_id,
                                   a.shared.binding);
  }));
}

// The digest queue's sender ticks with `oneSec` inside the queue.
void startDigestQueue(Agent& a, std::string_view name) {
  // The agent owns the subscription, while the queue gets only its channel and, through the
  // unsubscribe callback, a plain pointer to it. `digestTicks` must therefore stay in place for as
  // long as the queue exists.
  a.digestTicks = a.wiring.oneSec.load()->Subscribe(std::string(name));
  base::Result<std::unique_ptr<queries::DigestQueue>> digests =
      queries::NewDigestQueue(queries::kQueueSize, a.shared.max_query_slots, a.shared.query_obfuscation,
                              std::make_unique<queries::ServiceApi>(a.api->Queries), a.digestTicks->C(),
                              [sub = a.digestTicks.get()] { sub->Unsubscribe(); }, a.checkins);
  // A queue that cannot be made ends the agent with the status carried by the error, so rows
  // started later can expect `a.digests` to be set.
  if (!digests) ExitWith(digests.error());
  a.digests = std::move(*digests);
}

// historySource is what both statement-history query sources get from the agent.
perfschema::HistorySource historySource(Agent& a) {
  Wiring& w = a.wiring;
  // `tags` is null when no query tags are collected, and otherwise points into the wiring's
  // optional, which the tag processing task reads from. Both `a.db` and the one-second ticker must
  // be in place before this is called.
  return {.db = *a.db,
          .prefix = a.derived.query_comment_prefix,
          .normaliser = a.normaliser,
          .options = a.shared,
          .forceSamples = a.mysql.force_offhost_samples,
          .altSamples = a.mysql.enable_ps_alt_samples,
          .oneSec = w.oneSec.load(),
          .samples = w.samples,
          .querySamples = w.querySamples,
          .events = w.events,
          .checkins = a.checkins,
          .tags = w.queryTags ? &*w.queryTags : nullptr};
}

// The long-history query source and its engine tasks.
void startHistoryLong(Agent& a, std::string_view) {
  // The lookup gives null for a feature that is not registered. features.at, which other rows use,
  // throws in that case, so it is kept for features that must exist.
  auto feature = [&a](std::string_view name) {
    auto it = a.features.find(name);
    return it == a.features.end() ? nullptr : it->second.get();
  };
  // The source may consist of several tasks. Their handles are moved one by one to the end of the
  // agent's list, so they are treated like the tasks of the other rows.
  std::ranges::move(
      perfschemahistorylong::StartMonitoringPerfSchemaHistoryLong({.source = historySource(a),
                                                                   .programName = kProgramName,
                                                                   .alive = a.alive,
                                                                   .apiEvents = &a.api->Events,
                                                                   .digests = a.digests.get(),
                                                                   .querySamplesFeature = feature("Query Samples"),
                                                                   .queryMetricsFeature = feature("Query Metrics")}),
      std::back_inserter(a.tasks));
}

std::string credential(const Agent& a, std::string_view key) {
  // A missing key and an empty value look the same to the caller, and gcpRuns relies on this: both
  // mean that there is no Cloud SQL server to watch.
  auto it = a.creds.find(key);
  return it == a.creds.end() ? std::string() : it->second;
}

// GCP monitoring watches a Cloud SQL server, known by a "gcpResourceID" in the credentials that
// connected, until `oneSec` stops.
bool gcpRuns(Agent& a) {
  // Example: off-host with the option left at "auto" and no gcpResourceID, the result is false,
  // and the row's skipped function then marks "GCP Metrics" as unsupported. The credentials must
  // be those of the connection already made, so this cannot be asked before connecting.
  return a.method != util::kOnHost && !a.mysql.enable_gcp.Is("false") && !credential(a, "gcpResourceID").empty();
}

void startGcpMonitoring(Agent& a, std::string_view name) {
  std::shared_ptr<features::Feature> feature = a.features.at("GCP Metrics");
  const gcp::ResourceDescriptor resource{credential(a, "gcpProjectID"), gcp::MonitoredResourceType::kCloudSqlDatabase,
                                         credential(a, "gcpResourceID")};
  const std::shared_ptr<polytick::Ticker> oneSec = a.wiring.oneSec.load();
  // One notice works in both directions. The helper task closes it when the ticker stops, which
  // ends the monitor; the monitor's task closes it when it is finished, which releases the helper.
  // Both may close it in the same run, so this relies on Close being allowed a second time.
  auto done = std::make_shared<task::Notice>();
  a.tasks.push_back(robustly::Go(std::string(name) + "Cancel", robustly::OnFault::kExit, [oneSec, done] {
    task::Select(task::OnNotice(oneSec->StopCh()), task::OnNotice(*done));
    done->Close();
  }));
  // Subscribed before the task is created, so the ticker cannot finish in the gap between the two.
  // The subscription is dry because the monitor is stopped by the notice and reads no ticks.
  std::shared_ptr<polytick::Subscriber> sub = oneSec->DrySubscribe(std::string(name));
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kExit, [&a, feature, done, sub, resource] {
    std::shared_ptr<checkin::State> state = a.checkins.StartWithTimeout(sub->Name(), std::chrono::seconds(360));
    feature->MirrorCheckin(*state);
    // Declared outside Run so that the outcome can still be read after the check-in state has
    // ended.
    base::Status result;
    checkin::Run(*state, [&] {
      result = gcp::Monitor(*done, {.credentialsFile = a.mysql.gcp_acct_credentials_file,
                                    .hostId = a.shared.host_id,
                                    .samples = &a.wiring.samples,
                                    .checkin = state.get(),
                                    .resource = resource});
    });
    // Ending without an error, for instance because the notice was closed, is the normal way out
    // and leaves the feature's state alone. Only an error marks the feature as failed.
    if (result) {
      logging::Println("StackDriver exited");
    } else {
      logging::Warnln("StackDriver failed:", result.error().Message());
      feature->SetState(features::ServiceState::kFailed);
    }
    // Closing the notice lets the helper task end when the monitor stopped by itself; without it
    // the helper would wait until the ticker stops. The dry subscription is given back afterwards.
    done->Close();
    sub->Unsubscribe();
  }));
}

void startProcessTags(Agent& a, std::string_view name) {
  goCollector(a, name, [&a](Ticks& ticks, checkin::State&) {
    dbagent::ResultLogger logger;  // outlives `tags`, which reports to it
    base::Result<std::unique_ptr<dbagent::ProcessTags>> tags =
        dbagent::ProcessTags::New(dbagent::TagSettingsFrom(a.shared, kProgramName), a.normaliser,
                                  dbagent::SendWith(a.api->Queries), logger, task::RealClock().Now());
    // Settings that cannot be used are reported once. The body then returns normally instead of
    // raising a fault, so it is not run again only to fail in the same way.
    if (!tags) {
      logging::Warnln("query tags:", tags.error().Message());
      return;
    }
    // The optional is dereferenced without a test because the row's condition lets the task start
    // only when it has a value. The query sources are given the same object to put the tags in.
    dbagent::RunProcessTags(**tags, *a.wiring.queryTags, ticks, a.wiring.samples);
  });
}

// Off-host from the digest table: the reader, once the table can be read, with the "Query
// Metrics" feature mirroring its check-in; beside it, whether or not digests can be read, the
// sample reader of the statement history.
void startQueryMetricsPS(Agent& a, std::string_view name) {
  features::Feature& feature = *a.features.at("Query Metrics");
  // The feature is passed in so that the check can reflect its result there. A negative answer
  // skips only the digest reader; the sample reader below is started in both cases.
  if (perfschema::PerfSchemaDigestsEnabled(*a.context, a.mysql.force_offhost_digests, &feature)) {
    logging::Println("using PERFORMANCE_SCHEMA for query metrics; psSleepTime=",
                     base::FormatDuration(a.mysql.ps_sleep_time));
    goCollector(a, name, [&a, &feature](Ticks& ticks, checkin::State& state) {
      feature.MirrorCheckin(state);
      // The query ids are fetched once per run of the collector. digestLock and queryVerbs are
      // shared with the sample reader below, which asks the verbs whether a query id is known, so
      // both tasks must be given the same objects.
      perfschema::GetQueryMetrics({.ctx = *a.context,
                                   .digestLock = a.digestLock,
                                   .ids = a.queryIds.Get(),
                                   .verbs = a.queryVerbs,
                                   .ticks = ticks,
                                   .checkin = state,
                                   .digests = a.digests.get(),
                                   .tags = a.wiring.queryTags ? &*a.wiring.queryTags : nullptr,
                                   .sleepTime = a.mysql.ps_sleep_time,
                                   .truncate = a.mysql.ps_truncate_events_summary,
                                   .othersTolerance = a.mysql.ps_others_tolerance,
                                   .trackPrepStmt = a.mysql.track_offhost_prep_stmt});
    });
  }
  // The id provider is passed as a function and is looked up when the reader needs it, not now.
  // The result is empty when no sample reader is started, and then there is no handle to keep.
  std::optional<task::Task> samples =
      perfschema::StartSamples({.source = historySource(a),
                                .digestLock = a.digestLock,
                                .origins = a.threadOrigins,
                                .actions = a.actions,
                                .feature = a.features.at("Query Samples").get(),
                                .provider = [&a]() -> perfschema::QueryIDProvider& { return a.queryIds.Get(); },
                                .tracked = [&a](uint64_t id) { return a.queryVerbs.Known(id); }});
  if (samples) a.tasks.push_back(std::move(*samples));
}

// Asked for explicitly: say why nothing comes.
void mutexMetricsSkipped(Agent& a) {
  // The skipped function is called for every reason the condition can fail, "false" included, so
  // the option is tested again: with "auto" or "false" nothing is logged, and only "true" leads to
  // the warning and the event.
  if (!a.mysql.enable_mutex_metrics.Is("true")) return;
  logging::Warn("Mutex Metrics Unavailable");
  a.wiring.events.Send(collectors::CollectorEvent(ts::Now(), a.shared.host_id, "Mutex Metrics Unavailable", "warn",
                                                  "Try enabling 'wait/synch/mutex/innodb/%' in P_S.setup_instruments"));
}

// The replication checks validate the heartbeat table once, then run the reader on `halfSec`
// and, unless the server is read-only, the writer on `oneSec`, each a robust task of its own
// that the checks' task outlives.
void startReplicationChecks(Agent& a, std::string_view name) {
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kRestart, [&a, name = std::string(name)] {
    // The task waits here for the first reading of the variables, which the variables collector
    // supplies. Waiting in the task and not in the start function keeps the start-up going, as
    // that collector may not have read anything yet.
    a.sources->variables.Wait();
    // Read once per run, after the wait: a server that changes to or from read-only later keeps
    // the choice made here until the task runs again.
    const bool readOnly = collectors::ServerIsReadOnly(a.sources->variables);
    std::shared_ptr<checkin::State> state = a.checkins.StartWithTimeout(name, checkin::Duration::zero());
    const std::string_view table = a.mysql.repl_heartbeat_table;
    base::Result<uint32_t> serverId =
        collectors::ValidateHeartbeat(*a.context, a.sources->variables, table, a.wiring.replHeartbeat);
    // Without a usable heartbeat table neither reader nor writer is started. The reason is left in
    // the check-in as a warning, and the normal return means that there is no restart.
    if (!serverId) {
      state->Warn(serverId.error().Message());
      return;
    }
    // Makes reader and writer from the same parts. `task` is the name of the task and its
    // check-in, while `subscription` is the name under which the ticker knows it. `table` is a
    // view into the agent's options, so that option must not change while the tasks run.
    auto go = [&a, table, serverId = *serverId](std::string task, std::shared_ptr<polytick::Ticker> ticker,
                                                std::string subscription,
                                                void (*body)(const collectors::HeartbeatTask&)) {
      return robustly::Go(task, robustly::OnFault::kRestart, [&a, table, serverId, task, ticker, subscription, body] {
        std::unique_ptr<polytick::Subscriber> sub = ticker->Subscribe(subscription);
        std::shared_ptr<checkin::State> state = a.checkins.StartWithTimeout(task, checkin::Duration::zero());
        checkin::Run(*state, [&] {
          body({.ctx = *a.context,
                .table = table,
                .serverId = serverId,
                .ticks = sub->C(),
                .checkin = *state,
                .ttl = a.mysql.repl_heartbeat_ttl,
                .variables = &a.sources->variables});
        });
      });
    };
    std::optional<task::Task> writer;
    // A read-only server would refuse the writes, so the writer is left out there and the reader
    // measures what arrives from elsewhere by replication.
    if (!readOnly)
      writer = go("pingReplDelay", a.wiring.oneSec.load(), "runReplicationChecksOne", collectors::PingReplDelay);
    task::Task reader =
        go("getReplDelay", a.wiring.halfSec.load(), "runReplicationChecksHalf", collectors::GetReplDelay);
    logging::Print("replication heartbeat routines started");
    // Only the reader is waited for explicitly, because the flag below concerns the reader: once
    // nobody measures the delay by heartbeat any more, the flag must be cleared, whether or not
    // the writer is still at work.
    reader.Join();
    a.wiring.replHeartbeat.store(false);  // the status collector reports the delay again
  }));
}

bool rowMetricsRun(Agent& a) {
  // As with the mutex metrics, the server is asked only when the option is not "false". An "auto"
  // that finds nothing is skipped silently by rowMetricsSkipped.
  return !a.mysql.enable_row_metrics.Is("false") && collectors::RowMetricsAvailable(*a.context);
}

void startRowMetrics(Agent& a, std::string_view name) {
  goCollector(a, name, [&a](Ticks& ticks, checkin::State& state) {
    collectors::GetRowMetrics({.ctx = *a.context, .ticks = ticks, .checkin = state});
  });
}

// Asked for explicitly: say why nothing comes.
void rowMetricsSkipped(Agent& a) {
  if (!a.mysql.enable_row_metrics.Is("true")) return;
  // The same text goes to the log and into the event, so the two cannot drift apart.
  constexpr std::string_view kWhy = "Table row metrics requested but unavailable, enable by setting userstat=1";
  logging::Warn(kWhy);
  a.wiring.events.Send(
      collectors::CollectorEvent(ts::Now(), a.shared.host_id, "Row Metrics Unavailable", "info", std::string(kWhy)));
}

// On the server's own machine: who the server runs as, its open-files limit and its file modes.
void startHostSecurityChecks(Agent& a, std::string_view name) {
  auto pid = std::make_shared<collectors::ServerPid>();  // determined once, kept across restarts
  a.tasks.push_back(robustly::Go(std::string(name), robustly::OnFault::kRestart, [&a, pid] {
    // The checks run once, one after the other, and the task then ends. After a fault all of them
    // run again, but the shared pid object spares the search for the server process if that had
    // already succeeded. The results go to wiring.vars and from there to the service.
    collectors::GetDbUserGroupRoot(*a.context, *pid, a.wiring.vars);
    collectors::GetDbFdLimit(*a.context, *pid, a.wiring.vars);
    collectors::GetDbFsPrivileges(a.sources->variables, a.wiring.vars);
  }));
}

// A row without `runs` is started in its stage unconditionally, and one without `skipped` is
// passed over silently. The name goes to the start function, which mostly uses it for task,
// subscription and check-in, so it should be unique and must outlive the tasks. Within a stage the
// rows start from top to bottom. A new row must stand after those whose results it uses: for
// example, the tag syncer comes before the tag sources, and the digest queue before the readers
// that take a pointer to it.
constexpr TaskRow kTasks[] = {
    {.name = "uptime", .stage = Stage::kProcess, .start = startUptime},

    {.name = "dynSampleText", .stage = Stage::kSignals, .start = startDynSampleText},
    {.name = "signals", .stage = Stage::kSignals, .start = startSignals},
    {.name = "profiling",
     .stage = Stage::kSignals,
     .runs = [](Agent& a) { return !a.shared.profiling.empty(); },
     .start = startProfiling},

    {.name = "startupEvent", .stage = Stage::kCheckins, .start = startStartupEvent},
    {.name = "announce", .stage = Stage::kCheckins, .start = startAnnounce},

    {.name = "TagSyncer", .stage = Stage::kTicking, .start = startTagSyncer},

    {.name = "FeatureSendLoop", .stage = Stage::kFeatures, .start = startFeatureSender},

    {.name = "SendLoop", .stage = Stage::kNoDatabase, .start = startSendLoop},
    {.name = "GetMissedMultiticks", .stage = Stage::kNoDatabase, .start = startMissedMultiticks},
    {.name = "GetApiTraffic", .stage = Stage::kNoDatabase, .start = startApiTraffic},
    {.name = "sendToAggr", .stage = Stage::kNoDatabase, .start = startSendToAggregator},
    {.name = "sendEvents", .stage = Stage::kNoDatabase, .start = startSendEvents},
    {.name = "sendFaults", .stage = Stage::kNoDatabase, .start = startSendFaults},
    {.name = "faultTracker.Start", .stage = Stage::kNoDatabase, .start = startFaultTracker},
    {.name = "explainConnectToDB",
     .stage = Stage::kNoDatabase,
     .runs = [](Agent& a) { return a.mysql.enable_explains; },
     .start = startExplainConnection},
    {.name = "connectToSniffer",
     .stage = Stage::kNoDatabase,
     .runs = [](Agent& a) { return a.method == util::kOnHost; },
     .start = startCompanionLink},
    {.name = "handleSamples",
     .stage = Stage::kNoDatabase,
     .runs = [](Agent& a) { return a.mysql.enable_explains; },
     .start = startHandleSamples},
    {.name = "sendQuerySamplesToAPI", .stage = Stage::kNoDatabase, .start = startSendQuerySamples},

    {.name = "MonitorCloudWatch",
     .stage = Stage::kConnected,
     .runs = [](Agent& a) { return a.method != util::kOnHost && !a.mysql.enable_cloudwatch.Is("false"); },
     .start = startCloudWatch},
    {.name = "CloudTags",
     .stage = Stage::kConnected,
     .runs = [](Agent& a) { return a.mysql.enable_cloud_tags; },
     .start = startCloudTags},
    {.name = "updateHostDescription", .stage = Stage::kConnected, .start = startHostDescription},
    {.name = "DigestQueue", .stage = Stage::kConnected, .start = startDigestQueue},

    {.name = "getQueryMetricsHL",
     .stage = Stage::kQuerySource,
     .runs = [](Agent& a) { return a.method == util::kHistoryLong && a.psAvailable; },
     .start = startHistoryLong},
    {.name = "sampleMetricsSL",
     .stage = Stage::kQuerySource,
     .runs = [](Agent& a) { return a.method == util::kSlowLog; },
     .start = [](Agent& a, std::string_view) { StartSlowLogSource(a); }},

    {.name = "StackDriver",
     .stage = Stage::kInspected,
     .runs = gcpRuns,
     .start = startGcpMonitoring,
     .skipped = [](Agent& a) { a.features.at("GCP Metrics")->SetState(features::ServiceState::kUnsupported); }},
    {.name = "ProcessTags",
     .stage = Stage::kInspected,
     .runs = [](Agent& a) { return a.wiring.queryTags.has_value(); },
     .start = startProcessTags},
    {.name = perfschema::kDigestTaskName,
     .stage = Stage::kInspected,
     .runs = [](Agent& a) { return a.mysql.enable_perf_schema && a.method == util::kDigestSummary && a.psAvailable; },
     .start = startQueryMetricsPS},
    {.name = "getStatus", .stage = Stage::kInspected, .start = startStatus},
    {.name = "getInnodbMetrics", .stage = Stage::kInspected, .start = startInnodbMetrics},
    {.name = "getVariables", .stage = Stage::kInspected, .start = startVariables},
    {.name = "SendVarsToAPI", .stage = Stage::kInspected, .start = startSendVars},
    {.name = "getOpenTables", .stage = Stage::kInspected, .start = startOpenTables},
    {.name = "getInnodbStatus",
     .stage = Stage::kInspected,
     .runs = [](Agent& a) { return a.mysql.show_innodb_status > 0; },
     .start = startInnodbStatus},
    {.name = "getProcessList",
     .stage = Stage::kInspected,
     .runs = [](Agent& a) { return !a.mysql.processlist_query.Is("disable"); },
     .start = startProcessList},
    {.name = "getSizeMetrics", .stage = Stage::kInspected, .runs = sizeMetricsRun, .start = startSizeMetrics},
    {.name = "getMutexMetrics",
     .stage = Stage::kInspected,
     .runs = mutexMetricsRun,
     .start = startMutexMetrics,
     .skipped = mutexMetricsSkipped},
    {.name = "runReplicationChecks",
     .stage = Stage::kInspected,
     .runs = [](Agent& a) { return a.mysql.repl_heartbeat; },
     .start = startReplicationChecks,
     .skipped = [](Agent&) { logging::Print("replication delay checks are disabled"); }},
    {.name = "getRowMetrics",
     .stage = Stage::kInspected,
     .runs = rowMetricsRun,
     .start = startRowMetrics,
     .skipped = rowMetricsSkipped},
    {.name = "hostSecurityChecks",
     .stage = Stage::kInspected,
     .runs = [](Agent& a) { return a.method == util::kOnHost; },
     .start = startHostSecurityChecks},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole process.
std::span<const TaskRow> TaskTable() { return kTasks; }

// The caller decides what starting means: StartTasks calls the row's own function, while another
// callback could just note the rows that would run. The conditions and skipped functions are
// carried out in either case, along with their log lines, events and checks against the server.
void WalkTasks(Agent& a, Stage stage, const std::function<void(const TaskRow&)>& start) {
  for (const TaskRow& row : TaskTable()) {
    if (row.stage != stage) continue;
    // Example for Stage::kSignals with an empty profiling option: the first two rows have no
    // condition and are started, while "profiling" fails its condition and, having no skipped
    // function, leaves no trace.
    if (row.runs == nullptr || row.runs(a)) {
      start(row);
    } else if (row.skipped != nullptr) {
      row.skipped(a);
    }
  }
}

void StartTasks(Agent& a, Stage stage) {
  // A row's condition is evaluated right before its start, after the earlier rows of the stage
  // have been started, so it may depend on what they left in the agent. The start functions run
  // one after another on the calling thread, and a slow one delays the rows below it.
  WalkTasks(a, stage, [&a](const TaskRow& row) { row.start(a, row.name); });
}

}  // namespace mysqlagent
