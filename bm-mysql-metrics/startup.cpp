#include "bm-mysql-metrics/startup.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bm-mysql-metrics/features.h"
#include "bm-mysql-metrics/options.h"
#include "bm-mysql-metrics/shutdown.h"
#include "bm-mysql-metrics/significant_change.h"
#include "bm-mysql-metrics/wiring.h"
#include "robustly/robustly.h"
#include "zarn-agents/common/aggregator/sender.h"
#include "zarn-agents/common/fatal.h"
#include "zarn-agents/metricagent/monitors.h"
#include "zarn-agents/options/processing.h"
#include "zarn-agents/signals/dyn_sample_text.h"
#include "zarn-agents/signals/shutdown.h"
#include "zarn-agents/signals/signals.h"
#include "zarn-agents/sys/locking/locking.h"
#include "zarn-agents/sys/ps/ps.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/polytick/polytick.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/select.h"
#include "zarn-core/task/task.h"
#include "zarn-core/uptime/uptime.h"
#include "zarn-log/log.h"

namespace mysqlagent {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Everything the start-up creates that lives until the process ends. Never destroyed: tasks
// keep using it while the process exits.
struct Agent {
  config::Config cfg;
  Options mysql;
  options::Values shared;
  options::Derived derived;
  int method = kOnHost;
  Wiring wiring;
  ExitCleanup cleanup{wiring};
  std::optional<locking::LockFile> lock;  // held for the life of the process
  std::vector<task::Task> tasks;          // every long-running task
};

// exitWith logs a start-up failure at FATAL and exits with the status it carries, 1 without one.
[[noreturn]] void exitWith(const base::Error& error) {
  common::Fatalln(error.Code() != 0 ? static_cast<int>(error.Code()) : options::kExitFatal,
                  error.Message());
}

// fileName: the program name, "_" and the host ID, the stem of the log and lock files.
std::string fileName(const options::Values& v) { return fmt::format("{}_{}", kProgramName, v.host_id); }

void openLog(const options::Values& v) {
  if (auto valid = options::CheckLogType(v.log_type); !valid) exitWith(valid.error());
  base::Status opened;
  if (v.log_type == "file") {
    opened = logging::UseLogfile((fs::path(v.log_dir) / (fileName(v) + ".log")).string(),
                                 {.max_size = options::LogRotationBytes(v.log_max_size),
                                  .max_backups = v.log_max_backups,
                                  .capture_stderr = true,
                                  .capture_stdout = true});
  } else if (v.log_type == "syslog") {
    opened = logging::UseSyslog(fileName(v));
  }
  if (!opened) logging::Fatalln(opened.error().Message());
  logging::SetLevel(v.log_level);
}

void lockProcess(Agent& a) {
  if (ps::IsSupervisorChild()) return;  // the supervisor keeps one instance itself
  base::Result<locking::LockFile> lock = locking::LockProcess(a.shared.lock_dir, fileName(a.shared));
  if (!lock) {
    // Anything but a lock held elsewhere deserves its own cause in the log.
    if (lock.error().Code() != EWOULDBLOCK) logging::Warnln("process lock:", lock.error().Message());
    std::fputs("another instance appears to be running\n", stderr);
    robustly::Exit(5);
  }
  a.lock.emplace(std::move(*lock));
}

// Stands in for the "Query Samples" feature until the feature registry exists: the run-time
// switch works, and the feature updates plug in here.
class UnregisteredSampleTextFeature final : public signals::SampleTextFeature {
 public:
  void ReportOkAsInitializing(bool) override {}
  void SetInitializing() override {}
  void SetAttribute(std::string_view, std::string_view) override {}
};

void startSignalHandlers(Agent& a) {
  static UnregisteredSampleTextFeature sampleTextFeature;
  a.tasks.push_back(task::Go("dynSampleText", [allowed = a.shared.dyn_sample_text] {
    signals::HandleDynSampleText(allowed, sampleTextFeature);
  }));
  signals::ShutdownSettings settings{
      .program_name = std::string(kProgramName),
      .version = std::string(kVersion),
      // The check-in service's shutdown event plugs in here.
      .send_event = [](const std::string&) -> base::Status { return base::Err("no check-in service"); },
      .cleanup = [&a](int, signals::Progress& progress) { return a.cleanup.Run(progress); },
  };
  a.tasks.push_back(task::Go("signals", [settings] { signals::HandleAgentSignals(settings); }));
}

void deriveOptions(Agent& a) {
  base::Result<options::Derived> derived = options::Derive(a.shared);
  if (!derived) exitWith(derived.error());
  a.derived = std::move(*derived);
  for (const options::Note& note : a.derived.notes) {
    logging::Writeln(note.level == options::Note::Level::kWarn ? logging::kWarn : logging::kInfo, note.text);
  }
  const options::RobustGuardSettings& guard = a.derived.guard;
  robustly::SetDefaults({.rate_limit = guard.rate_limit,
                         .timeout = guard.timeout,
                         .print_stack = guard.print_stack,
                         .retry_delay = guard.retry_delay});
}

void chooseQueryMetricsMethod(Agent& a) {
  base::Result<int> method = QueryMetricsMethod(a.mysql);
  if (!method) exitWith(method.error());
  a.method = *method;
  logging::Printf("Query Metrics method: {}", MethodText(a.method));
  if (auto digest = ConfigureDigestRewrites(a.mysql, a.shared); !digest) exitWith(digest.error());
  ApplySamplingToExplains(a.mysql, a.shared);
}

void registerFeatures(const Agent& a) {
  // The feature registry takes these rows here, and the feature sender ("FeatureSendLoop")
  // starts after the first two.
  for (const FeatureRow& f : Features(a.mysql, a.shared, a.derived, a.method)) {
    logging::Debugf("feature {}: {}", f.name, StateText(f.initial));
  }
}

// Group A: the tasks that need no database, in their order.
void startGroupA(Agent& a) {
  Wiring& w = a.wiring;
  const std::shared_ptr<polytick::Ticker> oneSec = w.oneSec.load();
  const std::shared_ptr<polytick::Ticker> halfSec = w.halfSec.load();
  const uint64_t hostId = a.shared.host_id;

  // The check-in sender ("SendLoop") starts here once check-ins exist.

  a.tasks.push_back(robustly::GoRobust("GetMissedMultiticks", [&w, oneSec, halfSec, hostId] {
    // Dry: it keeps oneSec from finishing until the monitor has seen it stop.
    std::unique_ptr<polytick::Subscriber> dry = oneSec->DrySubscribe("GetMissedMultiticks");
    const metricagent::TickerDrops<polytick::Ticker> one(*oneSec), half(*halfSec);
    metricagent::GetMissedMultiticks(w.samples, hostId, kProgramName, {&one, &half});
  }));

  // The API traffic monitor ("GetApiTraffic") starts here once the API client exists.

  w.sendToAggrExited.Arm();
  a.tasks.push_back(robustly::GoRobust("sendToAggr", [&a, &w] {
    common::aggregator::SendToAggregator({.uris = a.shared.aggr_uri.items,
                                          .binary = a.shared.aggr_bin_proto,
                                          .programName = std::string(kProgramName),
                                          .samples = w.samples,
                                          .exited = w.sendToAggrExited.Done(),
                                          .clock = task::RealClock(),
                                          .raw = logging::Raw()});
  }));

  // The event reporter ("sendEvents") starts here once it exists.

  a.tasks.push_back(robustly::GoRobust("sendFaults", [&w, oneSec, duration = a.shared.fault_duration] {
    std::unique_ptr<polytick::Subscriber> sub = oneSec->Subscribe("sendFaults");
    FaultAlert alert(duration, w.faultHighAlert);
    SendFaults(sub->C(), w.faultsReceived, alert);
  }));

  // The fault tracker, the EXPLAIN connection, the companion link, the EXPLAIN handler and the
  // sample sender start here once they exist (the sample handling arms handleSamplesExited).
}

[[noreturn]] void blockForever() {
  task::Notice never;
  never.Wait();
  std::abort();  // unreachable: nothing closes `never`
}

[[noreturn]] void run(Agent& a, int argc, char** argv) {
  Wiring& w = a.wiring;
  a.tasks.push_back(task::Go("uptime", [] {
    static const task::Notice never;  // the count runs for the life of the process
    uptime::Process().Run(task::RealClock(), never);
  }));
  // The query-statistics engine's agent component of metric names ("bm_mysql_metrics") is set
  // here once that engine exists.
  w.halfSec.store(polytick::New(seconds(1), milliseconds(500)));

  ConfigureRegistry(a.cfg);
  a.cfg.SetProcess(config::Process::FromMain(argc, argv));
  DeclareAll(a.cfg, a.mysql, a.shared);

  base::Result<config::ParseOutcome> parsed = a.cfg.Parse();
  if (!parsed) logging::Fatalln(parsed.error().Message());
  if (*parsed == config::ParseOutcome::kExit) robustly::Exit(0);
  if (HandleInfoRequests(a.cfg, a.shared, std::cout)) robustly::Exit(0);
  logging::SetLevel(a.shared.log_level);
  if (auto identity = options::CheckIdentity(a.shared); !identity) exitWith(identity.error());

  if (auto pinned = PinToOneProcessor(); !pinned) {
    logging::Warnln("can't limit the agent to one processor:", pinned.error().Message());
  }
  // The API client (api-token, api-uri), the network set-up ("bad proxy:", status 4), the
  // configuration fetched from the API (fetch-config, status 7) and the read-only client of
  // dry-run plug in around here.
  options::ClampSampleLengths(a.shared);
  openLog(a.shared);
  lockProcess(a);
  if (auto mode = options::CheckTagsSyncMode(a.shared.tags_sync_mode); !mode) exitWith(mode.error());

  logging::Printf("{} version {} on host {} starting (binding {}), sending to {} and {}", kProgramName,
                  kVersion, a.shared.host_id, a.shared.binding, base::FormatList(a.shared.aggr_uri.items),
                  a.shared.api_uri);
  startSignalHandlers(a);
  // The configuration report, the profiling task, the check-in registry and the start-up
  // event plug in here with the API client.
  deriveOptions(a);

  w.oneSec.store(polytick::New(seconds(1), seconds(1)));
  // The tag syncer ("TagSyncer") starts here once host tags can be synchronised.
  if (!a.shared.host_tags.items.empty()) {
    logging::Println("Host tagged as:", base::FormatList(a.shared.host_tags.items));
    // The "HostTags" tag source sends the tags here once tag sources exist.
  }
  chooseQueryMetricsMethod(a);
  registerFeatures(a);
  SubscribeToSignificantChanges("SelfInterrupt", [] { signals::SelfInterrupt(); });
  // The MySQL client's TCP dialler (60 s connect, 80 s I/O) and the fault tracker's settings
  // are installed here once the network layer and the tracker exist.
  startGroupA(a);

  // The connection loop runs here with cancelConnectToDB; without it no attempt is made, and
  // the server checks, the query source and group B follow it once they exist.
  w.exitedConnectToDB.Close();
  blockForever();
}

}  // namespace

void Main(int argc, char** argv) {
  // Never freed: see Agent.
  Agent& agent = *new Agent();
  common::CatchPanic([&] { run(agent, argc, argv); });
  std::abort();  // unreachable: run never returns
}

base::Status PinToOneProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return base::Err(fmt::format("sched_getaffinity: {}", std::strerror(errno)));
  }
  int cpu = sched_getcpu();
  if (cpu < 0 || !CPU_ISSET(cpu, &allowed)) {
    for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed); ++cpu) {
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Affinity belongs to each thread; threads started later inherit their creator's.
  std::error_code listing;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/task", listing)) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (sched_setaffinity(tid, sizeof one, &one) != 0 && errno != ESRCH) {
      return base::Err(fmt::format("sched_setaffinity: {}", std::strerror(errno)));
    }
  }
  if (listing) return base::Err(fmt::format("/proc/self/task: {}", listing.message()));
  return {};
}

void FaultAlert::OnFault() {
  if (lastTick_) {
    faultTick_ = lastTick_;
  } else {
    faultBeforeFirstTick_ = true;
  }
}

void FaultAlert::OnTick(task::TimePoint tick) {
  lastTick_ = tick;
  if (faultBeforeFirstTick_) {
    faultTick_ = tick;
    faultBeforeFirstTick_ = false;
  }
  if (!faultTick_) return;
  if (tick - *faultTick_ <= duration_) {
    flag_.store(true);
  } else if (flag_.exchange(false)) {
    logging::Println("fault high-alert period ended");
  }
}

void SendFaults(task::Chan<task::TimePoint>& ticks, task::Chan<api::Event>& faults, FaultAlert& alert) {
  // Its check-in ("sendFaults", "OK" on every tick) is updated in this loop once check-ins exist.
  bool faultsOpen = true;
  for (;;) {
    if (!faultsOpen) {  // the tracker is gone; ticks still end the alert
      std::optional<task::TimePoint> tick = ticks.Recv();
      if (!tick) return;
      alert.OnTick(*tick);
      continue;
    }
    auto r = task::Select(task::OnRecv(ticks), task::OnRecv(faults));
    if (r.index == 0) {
      if (r.closed) return;
      alert.OnTick(r.Received<0>());
    } else if (r.closed) {
      faultsOpen = false;
    } else {
      alert.OnFault();
    }
  }
}

}  // namespace mysqlagent
