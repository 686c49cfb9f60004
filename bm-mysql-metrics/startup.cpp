#include "bm-mysql-metrics/startup.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bm-mysql-metrics/agent.h"
#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/heartbeat.h"
#include "bm-mysql-metrics/collectors/host_checks.h"
#include "bm-mysql-metrics/collectors/sources.h"
#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "bm-mysql-metrics/collectors/variables_task.h"
#include "bm-mysql-metrics/features.h"
#include "bm-mysql-metrics/options.h"
#include "bm-mysql-metrics/perfschemahistorylong/history_long.h"
#include "bm-mysql-metrics/session/driver.h"
#include "bm-mysql-metrics/session/server_setup.h"
#include "bm-mysql-metrics/slowlog_source.h"
#include "bm-mysql-metrics/task_table.h"
#include "bm-mysql-metrics/util/significant_change.h"
#include "robustly/robustly.h"
#include "zarn-agents/action/action.h"
#include "zarn-agents/aws/parameter_store.h"
#include "zarn-agents/aws/tags/monitor.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/fatal.h"
#include "zarn-agents/dbagent/sample_metrics.h"
#include "zarn-agents/features/features.h"
#include "zarn-agents/gcp/monitor.h"
#include "zarn-agents/metricagent/cloudwatch.h"
#include "zarn-agents/metricagent/connect_loop.h"
#include "zarn-agents/options/processing.h"
#include "zarn-agents/queries/digest_queue.h"
#include "zarn-agents/prof/runtime.h"
#include "zarn-agents/signals/dyn_sample_text.h"
#include "zarn-agents/signals/shutdown.h"
#include "zarn-agents/signals/signals.h"
#include "zarn-agents/sys/locking/locking.h"
#include "zarn-agents/sys/ps/ps.h"
#include "zarn-api-client/client.h"
#include "zarn-api-client/services.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/memory.h"
#include "zarn-core/polytick/polytick.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/select.h"
#include "zarn-core/task/task.h"
#include "zarn-core/ts/ts.h"
#include "zarn-core/uptime/uptime.h"
#include "zarn-log/log.h"
#include "zarn-xnet/http.h"
#include "zarn-xnet/proxy/proxy.h"

namespace mysqlagent {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kExitBadProxy = 4;
constexpr int kExitNoApiConfig = 7;

// The placeholder shown for a sensitive value, as the registry shows it.
constexpr std::string_view kSensitiveText = "<sensitive>";

// exitWith logs a start-up failure at FATAL and exits with the status it carries, 1 without one.
[[noreturn]] void exitWith(const base::Error& error) {
  common::Fatalln(error.Code() != 0 ? static_cast<int>(error.Code()) : options::kExitFatal, error.Message());
}

// fileName: the program name, "_" and the host ID, the stem of the log and lock files.
std::string fileName(const options::Values& v) { return fmt::format("{}_{}", kProgramName, v.host_id); }

void openLog(const options::Values& v) {
  if (auto valid = options::CheckLogType(v.log_type); !valid) exitWith(valid.error());
  base::Status opened;
  if (v.log_type == "file") {
    // A missing log directory is made, as the run and lock directories are.
    std::error_code made;
    fs::create_directories(v.log_dir, made);
    if (made) logging::Fatalln(fmt::format("error creating log directory ({}): {}", v.log_dir, made.message()));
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

// sameFile tells whether two descriptors lead to the same file.
bool sameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// lockProcess takes the process lock or exits with status 5. `console` is a copy of the standard
// error the process started with (or -1): by now the log file may have captured standard error,
// and the user who started a second instance has to see why it stopped.
void lockProcess(Agent& a, int console) {
  if (ps::IsSupervisorChild()) return;  // the supervisor keeps one instance itself
  base::Result<locking::LockFile> lock = locking::LockProcess(a.shared.lock_dir, fileName(a.shared));
  if (!lock) {
    // Anything but a lock held elsewhere is no sign of another instance: it is said as it is.
    if (lock.error().Code() != EWOULDBLOCK) logging::Fatalln("process lock:", lock.error().Message());
    std::string running = "another instance appears to be running";
    if (std::optional<pid_t> holder =
            locking::LockHolder((fs::path(a.shared.lock_dir) / fileName(a.shared)).string())) {
      running +=
          fmt::format(" (pid {} holds {})", *holder, (fs::path(a.shared.lock_dir) / fileName(a.shared)).string());
    }
    running += '\n';
    std::fputs(running.c_str(), stderr);
    std::fflush(stderr);
    if (console >= 0 && !sameFile(console, STDERR_FILENO)) {
      (void)!::write(console, running.data(), running.size());
    }
    robustly::Exit(5);
  }
  a.lock.emplace(std::move(*lock));
}

// connectApi creates the process's API client, sets up the network and, with fetch-config,
// applies the settings stored at the service.
void connectApi(Agent& a) {
  const options::Values& v = a.shared;
  api::SetBaseURI(v.api_uri);
  a.client = api::NewClient(v.api_token);
  a.client->SetLog(std::make_shared<api::AgentLogger>());
  if (auto net = xnet::NetSetup(v.proxy_uri, v.override_os_certs, v.skip_certs); !net) {
    common::Fatalln(kExitBadProxy, "bad proxy:", net.error().Message());
  }
  a.api.emplace(*a.client);
  action::Configure(&a.api->Events, v.host_id);
  if (!v.fetch_config) return;
  api::Answer<api::StringMap> stored = a.api->Agents.GetConfig(v.host_id, kProgramName);
  if (!stored.status) {
    common::Fatalln(kExitNoApiConfig, "failed to get config from the API:", stored.status.error().Message());
  }
  ApplyApiConfig(a.cfg, std::move(stored.value));
}

void startSignalHandlers(Agent& a) {
  a.tasks.push_back(robustly::GoPlain("dynSampleText", [&a, allowed = a.shared.dyn_sample_text] {
    signals::HandleDynSampleText(allowed, a.querySamples);
  }));
  signals::ShutdownSettings settings{
      .program_name = std::string(kProgramName),
      .version = std::string(kVersion),
      .send_event =
          [&a](const std::string& text) { return checkin::SendShutdownEvent(a.api->Events, a.shared.host_id, text); },
      .cleanup = [&a](int, signals::Progress& progress) { return a.cleanup.Run(progress); },
  };
  a.tasks.push_back(robustly::GoPlain("signals", [settings] { signals::HandleAgentSignals(settings); }));
}

// startProfiling starts the profiling task when the profiling option asks for one: it uploads a
// profile each interval for the life of the process, and what ended it is logged. An option it
// cannot read is refused now, as any other bad option value.
void startProfiling(Agent& a) {
  if (a.shared.profiling.empty()) return;
  base::Result<prof::Option> option = prof::ParseOption(a.shared.profiling);
  if (!option) {
    logging::Fatalf("invalid value {} for option profiling: {}", base::Quote(a.shared.profiling),
                    option.error().Message());
  }
  a.tasks.push_back(robustly::GoPlain("profiling", [&a, option = *option] {
    static const task::Notice never;
    const prof::Upload upload = [&a](prof::Kind kind, const std::string& profile) {
      return a.api->Agents.SendProfile(a.shared.host_id, kProgramName, prof::KindName(kind), profile).status;
    };
    prof::RuntimeProfiler profiler;
    base::Status result = prof::Profile(option, profiler, upload, task::RealClock(), never);
    logging::Println(result ? "<nil>" : result.error().Message());
  }));
}

// announce tells the service about this start: the start-up event, and the configuration (with
// fetch-config) followed by the check-in registry's first check-in. The agent needs none of their
// answers, so they are sent from tasks of their own: a slow or silent service must not hold back
// the collection, and the start-up event does not queue behind the other two.
void announce(Agent& a) {
  startProfiling(a);
  checkin::Setup(std::string(kProgramName), std::string(kVersion), a.cfg.BuildVersion,
                 checkin::PostWith(a.api->Agents));
  a.tasks.push_back(robustly::GoPlain("startupEvent", [&a] {
    // A failure is logged by the call; the agent runs without the event.
    (void)checkin::SendStartupEvent(a.api->Events, a.shared.host_id, kProgramName, kVersion);
  }));
  a.tasks.push_back(robustly::GoPlain("announce", [&a, report = ConfigReport(a.cfg)] {
    const uint64_t hostId = a.shared.host_id;
    if (a.shared.fetch_config) {
      if (api::Reply r = a.api->Agents.ReportConfig(hostId, kProgramName, report); !r.status) {
        logging::Warnf("can't report config to API: {}", r.status.error().Message());
      }
    }
    checkin::Send(hostId);
  }));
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
  a.objects.emplace(a.derived.query_comment_prefix);
  dbagent::SetTagging(!a.shared.disable_tagging);
}

void chooseQueryMetricsMethod(Agent& a) {
  base::Result<int> method = QueryMetricsMethod(a.mysql);
  if (!method) exitWith(method.error());
  a.method = *method;
  logging::Printf("Query Metrics method: {}", util::MethodText(a.method));
  if (auto digest = ConfigureDigestRewrites(a.mysql, a.shared); !digest) exitWith(digest.error());
  ApplySamplingToExplains(a.mysql, a.shared);
}

void startFeatureSender(Agent& a) {
  const std::shared_ptr<polytick::Ticker> oneSec = a.wiring.oneSec.load();
  a.tasks.push_back(robustly::GoRobust("FeatureSendLoop", [&a, oneSec] {
    std::unique_ptr<polytick::Subscriber> sub = oneSec->Subscribe("FeatureSendLoop");
    features::SendLoop(std::string(kProgramName), a.shared.host_id, features::PublishWith(a.api->Agents), sub->C());
  }));
}

// registerFeatures registers the features in their order, starting the feature sender once
// the first two exist, and hands "Query Samples" to the run-time sample-text switch.
void registerFeatures(Agent& a) {
  const std::vector<FeatureRow> rows = Features(a.mysql, a.shared, a.derived, a.method);
  for (size_t i = 0; i < rows.size(); ++i) {
    const FeatureRow& row = rows[i];
    std::shared_ptr<features::Feature> feature =
        features::Register(std::string(row.name), std::string(row.description));
    if (row.okAsInitializing) {
      feature->OverrideOkState(features::ServiceState::kInitializing, features::ServiceStateSeverity::kDefault, "");
    }
    feature->SetState(row.initial);
    for (const auto& [key, value] : row.attributes) feature->SetAttribute(key, value);
    if (row.name == "Query Samples") a.querySamples.Install(feature);
    a.features.emplace(row.name, feature);
    if (i == 1) startFeatureSender(a);
  }
}

// startGcpMonitoring starts the "StackDriver" task for a Cloud SQL server (off-host, enable-gcp
// not "false", a "gcpResourceID" in the credentials that connected) until `oneSec` stops; any
// other server gets the "GCP Metrics" feature Unsupported.
void startGcpMonitoring(Agent& a) {
  std::shared_ptr<features::Feature> feature = a.features.at("GCP Metrics");
  const auto credential = [&a](std::string_view key) {
    auto it = a.creds.find(key);
    return it == a.creds.end() ? std::string() : it->second;
  };
  const std::string resourceId = credential("gcpResourceID");
  if (a.method == util::kOnHost || a.mysql.enable_gcp.Is("false") || resourceId.empty()) {
    feature->SetState(features::ServiceState::kUnsupported);
    return;
  }
  const gcp::ResourceDescriptor resource{credential("gcpProjectID"), gcp::MonitoredResourceType::kCloudSqlDatabase,
                                         resourceId};
  const std::shared_ptr<polytick::Ticker> oneSec = a.wiring.oneSec.load();
  auto done = std::make_shared<task::Notice>();
  a.tasks.push_back(robustly::GoPlain("StackDriverCancel", [oneSec, done] {
    task::Select(task::OnNotice(oneSec->StopCh()), task::OnNotice(*done));
    done->Close();
  }));
  std::shared_ptr<polytick::Subscriber> sub = oneSec->DrySubscribe("StackDriver");
  a.tasks.push_back(robustly::GoPlain("StackDriver", [&a, feature, done, sub, resource] {
    std::shared_ptr<checkin::State> state = checkin::StartWithTimeout(sub->Name(), seconds(360));
    feature->MirrorCheckin(*state);
    base::Status result;
    checkin::Run(*state, [&] {
      result = gcp::Monitor(*done, {.credentialsFile = a.mysql.gcp_acct_credentials_file,
                                    .hostId = a.shared.host_id,
                                    .samples = &a.wiring.samples,
                                    .checkin = state.get(),
                                    .resource = resource});
    });
    if (result) {
      logging::Println("StackDriver exited");
    } else {
      logging::Warnln("StackDriver failed:", result.error().Message());
      feature->SetState(features::ServiceState::kFailed);
    }
    done->Close();
    sub->Unsubscribe();
  }));
}

// startCloudWatch starts the CloudWatch metrics of an RDS server (off-host, enable-cloudwatch not
// "false"); the feature shows why otherwise from its registration on.
void startCloudWatch(Agent& a) {
  if (a.method == util::kOnHost || a.mysql.enable_cloudwatch.Is("false")) return;
  a.tasks.push_back(metricagent::MonitorCloudWatch({.option = a.mysql.enable_cloudwatch.String(),
                                                    .creds = a.creds,
                                                    .ticker = a.wiring.oneSec.load(),
                                                    .samples = &a.wiring.samples,
                                                    .vars = &a.wiring.vars,
                                                    .feature = a.features.at("CloudWatch Metrics"),
                                                    .hostId = a.shared.host_id}));
}

// startCloudTags runs the cloud tag monitor with enable-cloud-tags, as the tag source
// "CloudTags": the EC2 instance's tags on-host, the RDS instance's otherwise.
void startCloudTags(Agent& a) {
  if (!a.mysql.enable_cloud_tags) return;
  std::shared_ptr<polytick::Subscriber> sub = a.wiring.oneSec.load()->Subscribe("CloudTags");
  std::shared_ptr<tags::Source> source = a.tagSyncer->AddSource(sub->Name());
  a.tasks.push_back(robustly::GoPlain("CloudTags", [&a, sub, source] {
    if (a.method == util::kOnHost) {
      aws::tags::MonitorEC2Tags(*source, *sub, a.mysql.cloud_tags_interval);
    } else {
      aws::tags::MonitorRDSTags(*source, *sub, a.mysql.cloud_tags_interval, {.creds = a.creds});
    }
    source->Close();
    sub->Unsubscribe();
  }));
}

[[noreturn]] void blockForever() {
  task::Notice never;
  never.Wait();
  std::abort();  // unreachable: nothing closes `never`
}

// connectionLoop is the process's one loop over the agent's driver, created on first use.
metricagent::ConnectionLoop& connectionLoop(Agent& a) {
  if (!a.connectionLoop) {
    a.driver.emplace(session::Driver::Settings{.query_comment_prefix = a.derived.query_comment_prefix,
                                               .custom_dsn_attributes = a.mysql.custom_dsn_attributes});
    a.connectApi.emplace(*a.api);
    a.connectionLoop.emplace(*a.driver, *a.connectApi,
                             metricagent::ConnectionLoop::Settings{.host_id = a.shared.host_id,
                                                                   .fetch_config = a.shared.fetch_config,
                                                                   .binding = a.shared.binding,
                                                                   .credentials_file = a.shared.credentials_file,
                                                                   .db_feature = a.features.at("DB Connection")});
  }
  return *a.connectionLoop;
}

// startDigestQueue creates the process's digest queue, whose sender ticks with `oneSec`.
void startDigestQueue(Agent& a) {
  a.digestTicks = a.wiring.oneSec.load()->Subscribe("DigestQueue");
  base::Result<std::unique_ptr<queries::DigestQueue>> digests = queries::NewDigestQueue(
      queries::kQueueSize, a.shared.max_query_slots, a.shared.query_obfuscation,
      std::make_unique<queries::ServiceApi>(a.api->Queries), a.digestTicks->C(),
      [sub = a.digestTicks.get()] { sub->Unsubscribe(); });
  if (!digests) exitWith(digests.error());
  a.digests = std::move(*digests);
}

// perfSchemaUnavailable reports a performance-schema query method that cannot run: `why` is the
// server's answer to the performance-schema check.
void perfSchemaUnavailable(Agent& a, const base::Error& why) {
  constexpr std::string_view kText = "PERFORMANCE_SCHEMA Unavailable";
  logging::Warnln("Off-Host; PERFORMANCE_SCHEMA unavailable:", why.Message());
  a.wiring.events.Send(collectors::CollectorEvent(ts::Now(), a.shared.host_id, std::string(kText), "warn", why.Message()));
  using features::ServiceState, features::ServiceStateSeverity;
  if (auto f = a.features.find("Query Metrics"); f != a.features.end())
    f->second->SetStateExtra(ServiceState::kSetupRequired, ServiceStateSeverity::kError, kText);
  if (auto f = a.features.find("Query Samples"); f != a.features.end())
    f->second->SetStateExtra(ServiceState::kSetupRequired, ServiceStateSeverity::kDefault, kText);
}

// startHistoryLong starts the long-history query source and its engine tasks.
void startHistoryLong(Agent& a) {
  Wiring& w = a.wiring;
  auto feature = [&a](std::string_view name) {
    auto it = a.features.find(name);
    return it == a.features.end() ? nullptr : it->second.get();
  };
  std::ranges::move(perfschemahistorylong::StartMonitoringPerfSchemaHistoryLong(
                        {.db = *a.db,
                         .prefix = a.derived.query_comment_prefix,
                         .options = a.shared,
                         .programName = kProgramName,
                         .forceSamples = a.mysql.force_offhost_samples,
                         .altSamples = a.mysql.enable_ps_alt_samples,
                         .oneSec = w.oneSec.load(),
                         .samples = w.samples,
                         .querySamples = w.querySamples,
                         .events = w.events,
                         .tags = w.queryTags ? &*w.queryTags : nullptr,
                         .apiEvents = &a.api->Events,
                         .digests = a.digests.get(),
                         .querySamplesFeature = feature("Query Samples"),
                         .queryMetricsFeature = feature("Query Metrics")}),
                    std::back_inserter(a.tasks));
}

// connectAndInspect makes the main connection and learns what the collectors need to know of
// the server. It returns only once connected.
void connectAndInspect(Agent& a) {
  Wiring& w = a.wiring;
  a.db = ConnectToDB(a, &a.creds);
  w.exitedConnectToDB.Close();
  if (!a.db) blockForever();  // the shutdown is under way

  a.db->SetMaxOpenConns(a.mysql.max_db_conns);
  a.db->SetMaxIdleConns(a.mysql.max_db_conns);
  const std::string& prefix = a.derived.query_comment_prefix;
  a.aurora.Detect(*a.db, prefix, a.method == util::kOnHost);
  const bool aurora = a.aurora.Get() == collectors::AuroraDetector::State::kAurora;
  const session::ServerSchemas schemas = session::CheckSchemas(*a.db, prefix);
  startCloudWatch(a);
  startCloudTags(a);
  // The description is the service's business only: it is brought up to date in the background.
  a.tasks.push_back(robustly::GoPlain("updateHostDescription", [&a] {
    session::UpdateHostDescription(a.api->Hosts, *a.db, a.derived.query_comment_prefix, a.shared.host_id,
                                   a.shared.binding);
  }));

  const collectors::SourceSettings settings{
      .db = a.db, .prefix = prefix, .events = &w.events, .hostId = a.shared.host_id};
  a.sources.emplace(settings, a.mysql);
  if (schemas.mysqlReadable && aurora) a.sources->aurora = std::make_unique<collectors::AuroraReplicaStatus>(settings);
  startDigestQueue(a);

  base::Status ps = session::CheckPerformanceSchema(*a.db, prefix);
  a.psAvailable = ps.has_value();
  if (!ps && a.method == util::kOnHost)
    logging::Println("On-Host; PERFORMANCE_SCHEMA unavailable:", ps.error().Message());
  std::ranges::copy(collectors::RestartVariables(a.method, a.psAvailable), std::back_inserter(w.significantVariables));
  const bool offHostSource = a.mysql.enable_perf_schema || !a.mysql.slow_log_source.Is("disabled");
  if (a.shared.enable_query_tags && offHostSource) {
    w.queryTags.emplace(4096);
    logging::Println("Query Tags enabled");
  }
  // The query source starts here once it exists.
  if (a.mysql.enable_perf_schema && !ps) {
    perfSchemaUnavailable(a, ps.error());
  } else if (a.method == util::kHistoryLong) {
    startHistoryLong(a);
  } else if (a.method == util::kSlowLog) {
    StartSlowLogSource(a);
  }
  a.context.emplace(collectors::Context{.db = *a.db,
                                        .prefix = prefix,
                                        .hostId = a.shared.host_id,
                                        .method = a.method,
                                        .samples = w.samples,
                                        .events = w.events,
                                        .highAlert = w.faultHighAlert,
                                        .objects = *a.objects,
                                        .privileges = a.privileges,
                                        .aurora = a.aurora.Get()});
  collectors::GetDbAnonymousUsers(*a.context, w.vars);
  startGcpMonitoring(a);
}

[[noreturn]] void run(Agent& a, int argc, char** argv) {
  Wiring& w = a.wiring;
  a.tasks.push_back(robustly::GoPlain("uptime", [] {
    static const task::Notice never;  // the count runs for the life of the process
    uptime::Process().Run(task::RealClock(), never);
  }));
  w.halfSec.store(polytick::New(seconds(1), milliseconds(500)));

  ConfigureRegistry(a.cfg);
  a.cfg.SetParameterStoreFactory(aws::NewParameterStore);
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
  connectApi(a);
  options::ClampSampleLengths(a.shared);
  a.client->SetReadOnly(a.shared.dry_run);
  const int console = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);  // before the log captures it
  openLog(a.shared);
  lockProcess(a, console);
  if (console >= 0) ::close(console);
  for (const std::string& variable : a.cfg.UnknownEnvironment()) {
    logging::Warnf("environment variable {} names no option; ignored", variable);
  }
  if (auto mode = options::CheckTagsSyncMode(a.shared.tags_sync_mode); !mode) exitWith(mode.error());

  logging::Printf("{} version {} on host {} starting (binding {}), sending to {} and {}", kProgramName, kVersion,
                  a.shared.host_id, a.shared.binding, base::FormatList(a.shared.aggr_uri.items), a.shared.api_uri);
  startSignalHandlers(a);
  announce(a);
  deriveOptions(a);
  if (a.mysql.repl_heartbeat) {
    if (auto table = collectors::CheckHeartbeatTable(a.mysql.repl_heartbeat_table); !table) exitWith(table.error());
  }
  w.replHeartbeat.store(a.mysql.repl_heartbeat);  // before the status collector reads it

  w.oneSec.store(polytick::New(seconds(1), seconds(1)));
  a.tagSyncer = tags::NewSyncer(a.shared.host_id, w.oneSec.load()->Subscribe("TagSyncer"),
                                tags::ModifyWith(a.api->Hosts), a.shared.tags_sync_mode);
  if (!a.shared.host_tags.items.empty()) {
    logging::Println("Host tagged as:", base::FormatList(a.shared.host_tags.items));
    std::vector<api::Tag> hostTags;
    for (const std::string& tag : a.shared.host_tags.items) hostTags.push_back({tag, ""});
    std::shared_ptr<tags::Source> source = a.tagSyncer->AddSource("HostTags");
    source->Send(api::TagsPayload{.Additions = std::move(hostTags)});
    source->Close();
  }
  chooseQueryMetricsMethod(a);
  registerFeatures(a);
  util::SubscribeToSignificantChanges("SelfInterrupt", [] { signals::SelfInterrupt(); });
  // The MySQL client's TCP dialler (60 s connect, 80 s I/O) is installed here once the network
  // layer exists.
  a.faultTracker.emplace(tracker::Settings{.notifyDir = a.shared.log_dir,
                                           .interlude = a.shared.fault_interlude,
                                           .faultFileName = std::string(kProgramName) + "-%s.fault",
                                           .agentName = std::string(kProgramName)});
  StartTasks(a, Stage::kNoDatabase);
  connectAndInspect(a);
  StartTasks(a, Stage::kConnected);
  // The start-up's code is not needed again: what the tasks run from here on faults back in.
  base::ReleaseProgramCode();
  blockForever();
}

}  // namespace

void Main(int argc, char** argv) {
  // Never freed: see Agent.
  Agent& agent = *new Agent();
  common::CatchPanic([&] { run(agent, argc, argv); });
  std::abort();  // unreachable: run never returns
}

std::shared_ptr<mysql::Pool> ConnectToDB(Agent& a, metricagent::Credentials* creds) {
  metricagent::Connection c = connectionLoop(a).ConnectToDB({}, a.wiring.cancelConnectToDB);
  if (!c.db.has_value()) return nullptr;
  if (creds != nullptr) *creds = std::move(c.creds);
  return std::any_cast<std::shared_ptr<mysql::Pool>>(c.db);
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

void ApplyApiConfig(config::Config& cfg, std::map<std::string, std::string> settings) {
  settings.erase("dyn-sample-text");
  cfg.SetMultipleWithSource(config::kSourceAPI, settings);
}

api::ConfigData ConfigReport(const config::Config& cfg) {
  std::map<std::string, api::ConfigElem> elems;
  for (auto& [name, option] : cfg.CurrentConfig()) {
    std::string value = name == "proxy-uri" ? xnet::proxy::MaskPassword(std::move(option.Value), kSensitiveText)
                                            : std::move(option.Value);
    elems.emplace(
        name,
        api::ConfigElem{.Value = std::move(value), .Source = std::move(option.Source), .Sensitive = option.Sensitive});
  }
  return api::ConfigData{.Elems = std::move(elems)};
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
  auto onTick = [&alert](task::TimePoint tick) {
    alert.OnTick(tick);
    checkin::Update("sendFaults", checkin::kOK, "");
  };
  bool faultsOpen = true;
  for (;;) {
    if (!faultsOpen) {  // the tracker is gone; ticks still end the alert
      std::optional<task::TimePoint> tick = ticks.Recv();
      if (!tick) return;
      onTick(*tick);
      continue;
    }
    auto r = task::Select(task::OnRecv(ticks), task::OnRecv(faults));
    if (r.index == 0) {
      if (r.closed) return;
      onTick(r.Received<0>());
    } else if (r.closed) {
      faultsOpen = false;
    } else {
      alert.OnFault();
    }
  }
}

}  // namespace mysqlagent
