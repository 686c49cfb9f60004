/*
 * Takes the process from its command line to the running agent. Main creates the one Agent and
 * hands it to run, which goes through a fixed order: options, API client, log, process lock,
 * check-ins, features, database connection, inspection of the server. Between the steps StartTasks
 * is called with the stage reached, so that tasks start once what they need exists. The steps pass
 * their results on through Agent and its Wiring. FaultAlert and SendFaults stand apart: a small
 * state machine, driven by ticks and faults, that raises and ends the alert flag.
 */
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
#include "bm-mysql-metrics/session/driver.h"
#include "bm-mysql-metrics/session/server_setup.h"
#include "bm-mysql-metrics/task_table.h"
#include "bm-mysql-metrics/util/significant_change.h"
#include "robustly/robustly.h"
#include "zarn-agents/action/action.h"
#include "zarn-agents/aws/parameter_store.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/fatal.h"
#include "zarn-agents/dbagent/sample_metrics.h"
#include "zarn-agents/features/features.h"
#include "zarn-agents/metricagent/connect_loop.h"
#include "zarn-agents/options/processing.h"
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
#include "zarn-core/ts/ts.h"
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

// fileName: the program name, "_" and the host ID, the stem of the log and lock files.
std::string fileName(const options::Values& v) { return fmt::format("{}_{}", kProgramName, v.host_id); }

void openLog(const options::Values& v) {
  // A log type that passes this check but is neither "file" nor "syslog" opens nothing here:
  // `opened` stays a success and just the level is set.
  if (auto valid = options::CheckLogType(v.log_type); !valid) ExitWith(valid.error());
  base::Status opened;
  if (v.log_type == "file") {
    // A missing log directory is made, as the run and lock directories are.
    std::error_code made;
    // This form reports a failure through `made` and does not throw; a directory that is already
    // there is no error.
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
  // Device and inode together identify a file. If either fstat fails the answer is false, and
  // lockProcess then writes to the console as well, so the message is not lost.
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
    // The holder may not be known; the message then goes out without a pid.
    if (std::optional<pid_t> holder =
            locking::LockHolder((fs::path(a.shared.lock_dir) / fileName(a.shared)).string())) {
      running +=
          fmt::format(" (pid {} holds {})", *holder, (fs::path(a.shared.lock_dir) / fileName(a.shared)).string());
    }
    running += '\n';
    std::fputs(running.c_str(), stderr);
    std::fflush(stderr);
    // With standard error captured by the log, the two descriptors lead to different files and the
    // message goes to both. Without the capture they are the same file, and a second write would
    // show the message twice.
    if (console >= 0 && !sameFile(console, STDERR_FILENO)) {
      (void)!::write(console, running.data(), running.size());
    }
    robustly::Exit(5);
  }
  // The lock is kept in the agent, which is never freed, and so lasts as long as the process.
  a.lock.emplace(std::move(*lock));
}

// connectApi creates the process's API client, sets up the network and, with fetch-config,
// applies the settings stored at the service.
void connectApi(Agent& a) {
  // A reference, not a copy: values that ApplyApiConfig changes at the end of this function are
  // seen by whoever reads a.shared afterwards.
  const options::Values& v = a.shared;
  api::SetBaseURI(v.api_uri);
  a.client = api::NewClient(v.api_token);
  a.client->SetLog(std::make_shared<api::AgentLogger>());
  // Done before GetConfig, the first request made here, so that it already goes through the
  // configured proxy and certificate settings.
  if (auto net = xnet::NetSetup(v.proxy_uri, v.override_os_certs, v.skip_certs); !net) {
    common::Fatalln(kExitBadProxy, "bad proxy:", net.error().Message());
  }
  a.api.emplace(*a.client);
  a.actions = action::Actions(a.api->Events, v.host_id);
  if (!v.fetch_config) return;
  api::Answer<api::StringMap> stored = a.api->Agents.GetConfig(v.host_id, kProgramName);
  if (!stored.status) {
    common::Fatalln(kExitNoApiConfig, "failed to get config from the API:", stored.status.error().Message());
  }
  // The client was built above from the api_uri, api_token and proxy options as they stood after
  // parsing; stored values for these arrive too late for it.
  ApplyApiConfig(a.cfg, std::move(stored.value));
}

void deriveOptions(Agent& a) {
  // Runs after connectApi, so settings fetched from the service count in what is derived here.
  base::Result<options::Derived> derived = options::Derive(a.shared, a.normaliser);
  if (!derived) ExitWith(derived.error());
  a.derived = std::move(*derived);
  // Derive returns its remarks as data, and they are written here, where the log is already open.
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

// Has to run before registerFeatures, which picks its rows by a.method. An option that makes no
// valid method or digest rewrite ends the process here, before the database is contacted.
void chooseQueryMetricsMethod(Agent& a) {
  base::Result<int> method = QueryMetricsMethod(a.mysql);
  if (!method) ExitWith(method.error());
  a.method = *method;
  logging::Printf("Query Metrics method: {}", util::MethodText(a.method));
  if (auto digest = ConfigureDigestRewrites(a.mysql, a.shared, a.normaliser); !digest) ExitWith(digest.error());
  ApplySamplingToExplains(a.mysql, a.shared);
}

// registerFeatures registers the features in their order, starting the feature sender once
// the first two exist, and hands "Query Samples" to the run-time sample-text switch.
void registerFeatures(Agent& a) {
  const std::vector<FeatureRow> rows = Features(a.mysql, a.shared, a.derived, a.method);
  for (size_t i = 0; i < rows.size(); ++i) {
    const FeatureRow& row = rows[i];
    std::shared_ptr<features::Feature> feature =
        features::Register(std::string(row.name), std::string(row.description));
    // The override is in place before the first SetState, so it covers the row's initial state
    // too.
    if (row.okAsInitializing) {
      feature->OverrideOkState(features::ServiceState::kInitializing, features::ServiceStateSeverity::kDefault, "");
    }
    feature->SetState(row.initial);
    for (const auto& [key, value] : row.attributes) feature->SetAttribute(key, value);
    if (row.name == "Query Samples") a.querySamples.Install(feature);
    a.features.emplace(row.name, feature);
    // Index 1 is the second row, and the test comes after its insertion, so both features are in
    // a.features when the stage starts. A table of fewer than two rows would not start it.
    if (i == 1) StartTasks(a, Stage::kFeatures);
  }
}

// Parks the calling thread on a notice that is local and so out of everyone's reach. connect uses
// it when it got no connection, run when the start is complete.
[[noreturn]] void blockForever() {
  task::Notice never;
  never.Wait();
  std::abort();  // unreachable: nothing closes `never`
}

// connectionLoop is the process's one loop over the agent's driver, created on first use.
metricagent::ConnectionLoop& connectionLoop(Agent& a) {
  // The first call has to come after connectApi, deriveOptions and registerFeatures: it uses the
  // API, the comment prefix and the "DB Connection" feature, and at throws if that feature is not
  // registered. Later calls return the same loop with the settings of the first.
  if (!a.connectionLoop) {
    a.driver.emplace(session::Driver::Settings{.query_comment_prefix = a.derived.query_comment_prefix,
                                               .custom_dsn_attributes = a.mysql.custom_dsn_attributes});
    a.connectApi.emplace(*a.api);
    a.connectionLoop.emplace(
        *a.driver, *a.connectApi,
        metricagent::ConnectionLoop::Settings{.host_id = a.shared.host_id,
                                              .fetch_config = a.shared.fetch_config,
                                              .binding = a.shared.binding,
                                              .credentials_file = a.shared.credentials_file,
                                              .db_feature = a.features.at("DB Connection"),
                                              .checkins = &a.checkins,
                                              .uptime_seconds = [&a] { return a.uptime.Seconds(); }});
  }
  return *a.connectionLoop;
}

// perfSchemaUnavailable reports a performance-schema query method that cannot run: `why` is the
// server's answer to the performance-schema check.
void perfSchemaUnavailable(Agent& a, const base::Error& why) {
  constexpr std::string_view kText = "PERFORMANCE_SCHEMA Unavailable";
  logging::Warnln("Off-Host; PERFORMANCE_SCHEMA unavailable:", why.Message());
  a.wiring.events.Send(
      collectors::CollectorEvent(ts::Now(), a.shared.host_id, std::string(kText), "warn", why.Message()));
  using features::ServiceState, features::ServiceStateSeverity;
  // Looked up with find, so a feature that this configuration did not register is skipped. Query
  // Metrics is marked as an error, Query Samples just with the default severity.
  if (auto f = a.features.find("Query Metrics"); f != a.features.end())
    f->second->SetStateExtra(ServiceState::kSetupRequired, ServiceStateSeverity::kError, kText);
  if (auto f = a.features.find("Query Samples"); f != a.features.end())
    f->second->SetStateExtra(ServiceState::kSetupRequired, ServiceStateSeverity::kDefault, kText);
}

// connect makes the main connection and learns what the variable sources need to know of the
// server. It returns only once connected.
void connect(Agent& a) {
  a.db = ConnectToDB(a, &a.creds);
  // Closed before the result is looked at, so whoever waits for the connection loop to end is
  // released whether or not there is a connection.
  a.wiring.exitedConnectToDB.Close();
  if (!a.db) blockForever();  // the shutdown is under way

  // The idle limit equals the open limit, so a connection that falls idle is not closed for being
  // one too many and opened again for the next query.
  a.db->SetMaxOpenConns(a.mysql.max_db_conns);
  a.db->SetMaxIdleConns(a.mysql.max_db_conns);
  const std::string& prefix = a.derived.query_comment_prefix;
  // Detect has to come before the Get below, and before Inspect, which copies the result into the
  // collectors' context.
  a.aurora.Detect(*a.db, prefix, a.method == util::kOnHost, a.actions);
  const bool aurora = a.aurora.Get() == collectors::AuroraDetector::State::kAurora;
  const session::ServerSchemas schemas = session::CheckSchemas(*a.db, prefix);
  const collectors::SourceSettings settings{
      .db = a.db, .prefix = prefix, .events = &a.wiring.events, .hostId = a.shared.host_id, .actions = a.actions};
  a.sources.emplace(settings, a.mysql);
  // The replica status is set up just for an Aurora server whose mysql schema this account can
  // read; with either condition missing, a.sources->aurora is not set here.
  if (schemas.mysqlReadable && aurora) a.sources->aurora = std::make_unique<collectors::AuroraReplicaStatus>(settings);
}

[[noreturn]] void run(Agent& a, int argc, char** argv) {
  Wiring& w = a.wiring;
  StartTasks(a, Stage::kProcess);
  w.halfSec.store(polytick::New(seconds(1), milliseconds(500)));

  // The registry has to be complete before Parse: the sources and the process's arguments are set
  // and the options declared with a.mysql and a.shared as their targets, which Parse then fills.
  ConfigureRegistry(a.cfg);
  a.cfg.SetParameterStoreFactory(aws::NewParameterStore);
  a.cfg.SetProcess(config::Process::FromMain(argc, argv));
  DeclareAll(a.cfg, a.mysql, a.shared);

  base::Result<config::ParseOutcome> parsed = a.cfg.Parse();
  if (!parsed) logging::Fatalln(parsed.error().Message());
  if (*parsed == config::ParseOutcome::kExit) robustly::Exit(0);
  // Answered before the identity check, so a request for information does not need a valid
  // identity.
  if (HandleInfoRequests(a.cfg, a.shared, std::cout)) robustly::Exit(0);
  // Set once here for the messages before the log is opened; openLog sets it again, because
  // settings fetched in between may have changed it.
  logging::SetLevel(a.shared.log_level);
  if (auto identity = options::CheckIdentity(a.shared); !identity) ExitWith(identity.error());

  // Failing to pin costs a warning and no more: the agent runs on with the processors it has.
  if (auto pinned = PinToOneProcessor(); !pinned) {
    logging::Warnln("can't limit the agent to one processor:", pinned.error().Message());
  }
  // Comes before the sample lengths, the read-only switch and the log, since with fetch-config the
  // stored settings can change the options these depend on.
  connectApi(a);
  options::ClampSampleLengths(a.shared);
  a.client->SetReadOnly(a.shared.dry_run);
  const int console = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);  // before the log captures it
  openLog(a.shared);
  // Comes after openLog, so a lock error is also found in the log, and before the check-ins and
  // the database, so a second instance stops before it touches either.
  lockProcess(a, console);
  if (console >= 0) ::close(console);
  // Held back until now, when the log is open to take the warnings.
  for (const std::string& variable : a.cfg.UnknownEnvironment()) {
    logging::Warnf("environment variable {} names no option; ignored", variable);
  }
  if (auto mode = options::CheckTagsSyncMode(a.shared.tags_sync_mode); !mode) ExitWith(mode.error());

  logging::Printf("{} version {} on host {} starting (binding {}), sending to {} and {}", kProgramName, kVersion,
                  a.shared.host_id, a.shared.binding, base::FormatList(a.shared.aggr_uri.items), a.shared.api_uri);
  StartTasks(a, Stage::kSignals);
  a.checkins.Setup(std::string(kProgramName), std::string(kVersion), a.cfg.BuildVersion,
                   checkin::PostWith(a.api->Agents));
  StartTasks(a, Stage::kCheckins);
  deriveOptions(a);
  // The table name is checked just when the heartbeat is on; a bad name is no reason to stop an
  // agent that does not use it.
  if (a.mysql.repl_heartbeat) {
    if (auto table = collectors::CheckHeartbeatTable(a.mysql.repl_heartbeat_table); !table) ExitWith(table.error());
  }
  w.replHeartbeat.store(a.mysql.repl_heartbeat);  // before the status collector reads it

  // Has to be stored before the tasks that subscribe to it start; the slow-log monitor, for one,
  // loads it and dereferences it without a check.
  w.oneSec.store(polytick::New(seconds(1), seconds(1)));
  StartTasks(a, Stage::kTicking);
  if (!a.shared.host_tags.items.empty()) {
    logging::Println("Host tagged as:", base::FormatList(a.shared.host_tags.items));
    std::vector<api::Tag> hostTags;
    // A configured tag goes whole into the first field, with the second left empty: it is not
    // split into a name and a value.
    for (const std::string& tag : a.shared.host_tags.items) hostTags.push_back({tag, ""});
    std::shared_ptr<tags::Source> source = a.tagSyncer->AddSource("HostTags");
    source->Send(api::TagsPayload{.Additions = std::move(hostTags)});
    // The host tags come from the options and are sent once, so the source is closed as soon as
    // the payload is handed over.
    source->Close();
  }
  chooseQueryMetricsMethod(a);
  registerFeatures(a);
  // Subscribed before the connection is made, so a significant change found by a later task
  // already has its handler, which makes the process interrupt itself.
  a.significantChanges.Subscribe("SelfInterrupt", [] { signals::SelfInterrupt(); });
  // The MySQL client's TCP dialler (60 s connect, 80 s I/O) is installed here once the network
  // layer exists.
  a.faultTracker.emplace(afd::tracker::Settings{.notifyDir = a.shared.log_dir,
                                                .interlude = a.shared.fault_interlude,
                                                .faultFileName = std::string(kProgramName) + "-%s.fault",
                                                .agentName = std::string(kProgramName)});
  // Started before connect, which can wait without limit for a server: these tasks do their work
  // meanwhile.
  StartTasks(a, Stage::kNoDatabase);
  connect(a);
  StartTasks(a, Stage::kConnected);
  // Creates a.context, which GetDbAnonymousUsers dereferences below, and settles psAvailable and
  // the query tags before the stage for the query source starts.
  Inspect(a, *a.db);
  StartTasks(a, Stage::kQuerySource);
  collectors::GetDbAnonymousUsers(*a.context, w.vars);
  StartTasks(a, Stage::kInspected);
  // The start-up's code is not needed again: what the tasks run from here on faults back in.
  base::ReleaseProgramCode();
  blockForever();
}

}  // namespace

void Main(int argc, char** argv) {
  // Never freed: see Agent.
  Agent& agent = *new Agent();
  // run does not return, so the agent it gets by reference is in use for the rest of the process's
  // life.
  common::CatchPanic([&] { run(agent, argc, argv); });
  std::abort();  // unreachable: run never returns
}

void Inspect(Agent& a, mysql::Querier& db) {
  Wiring& w = a.wiring;
  const std::string& prefix = a.derived.query_comment_prefix;
  base::Status ps = session::CheckPerformanceSchema(db, prefix);
  a.psAvailable = ps.has_value();
  // With the on-host method a missing performance schema is worth a line in the log. It becomes an
  // event and a feature state further down, and just when enable_perf_schema asks for it.
  if (!ps && a.method == util::kOnHost)
    logging::Println("On-Host; PERFORMANCE_SCHEMA unavailable:", ps.error().Message());
  // Appended after the check above, because the list depends on the method and on whether the
  // performance schema is available.
  std::ranges::copy(collectors::RestartVariables(a.method, a.psAvailable), std::back_inserter(w.significantVariables));
  // Tags are set up just when statements come from the performance schema or the slow log; with
  // neither of them configured the option has no effect here.
  const bool offHostSource = a.mysql.enable_perf_schema || !a.mysql.slow_log_source.Is("disabled");
  if (a.shared.enable_query_tags && offHostSource) {
    w.queryTags.emplace(4096);
    logging::Println("Query Tags enabled");
  }
  if (a.mysql.enable_perf_schema && !ps) perfSchemaUnavailable(a, ps.error());
  // Takes a.objects and the Aurora state as they are now, so deriveOptions and connect have to
  // have run: the first creates the objects, the second detects Aurora.
  a.context.emplace(collectors::Context{.db = db,
                                        .prefix = prefix,
                                        .hostId = a.shared.host_id,
                                        .method = a.method,
                                        .samples = w.samples,
                                        .events = w.events,
                                        .highAlert = w.faultHighAlert,
                                        .objects = *a.objects,
                                        .privileges = a.privileges,
                                        .normaliser = a.normaliser,
                                        .aurora = a.aurora.Get(),
                                        .actions = a.actions});
}

void ExitWith(const base::Error& error) {
  // A code of 0 means that the error has no exit status of its own. Exiting with it would look
  // like success, so kExitFatal is used in its place.
  common::Fatalln(error.Code() != 0 ? static_cast<int>(error.Code()) : options::kExitFatal, error.Message());
}

std::shared_ptr<mysql::Pool> ConnectToDB(Agent& a, metricagent::Credentials* creds) {
  metricagent::Connection c = connectionLoop(a).ConnectToDB({}, a.wiring.cancelConnectToDB);
  // No database means that the loop ended without a connection. The caller gets null, and *creds
  // is left untouched.
  if (!c.db.has_value()) return nullptr;
  if (creds != nullptr) *creds = std::move(c.creds);
  // The loop hands the connection over as a std::any. The cast throws if the type it holds is not
  // exactly this shared pointer, so the driver and this line have to change together.
  return std::any_cast<std::shared_ptr<mysql::Pool>>(c.db);
}

base::Status PinToOneProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return base::Err(fmt::format("sched_getaffinity: {}", std::strerror(errno)));
  }
  // Starts from the processor this thread is running on. The call returns -1 on failure.
  int cpu = sched_getcpu();
  if (cpu < 0 || !CPU_ISSET(cpu, &allowed)) {
    // Falls back to the lowest allowed processor: with 2 and 3 allowed and no answer above, the
    // loop stops at 2.
    for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed); ++cpu) {
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Affinity belongs to each thread; threads started later inherit their creator's.
  std::error_code listing;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/task", listing)) {
    // Entries of this directory are named after thread IDs, one for each thread of the process.
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    // ESRCH means that the thread ended between the listing and this call, which leaves nothing to
    // pin.
    if (sched_setaffinity(tid, sizeof one, &one) != 0 && errno != ESRCH) {
      return base::Err(fmt::format("sched_setaffinity: {}", std::strerror(errno)));
    }
  }
  // If the directory cannot be opened, the iterator equals the end at once and the loop is
  // skipped; the error is picked up here.
  if (listing) return base::Err(fmt::format("/proc/self/task: {}", listing.message()));
  return {};
}

void ApplyApiConfig(config::Config& cfg, std::map<std::string, std::string> settings) {
  // The service's value for this option is dropped and the one from the other sources stays. The
  // map was passed by value, so the caller's is not changed.
  settings.erase("dyn-sample-text");
  cfg.SetMultipleWithSource(config::kSourceAPI, settings);
}

api::ConfigData ConfigReport(const config::Config& cfg) {
  std::map<std::string, api::ConfigElem> elems;
  for (auto& [name, option] : cfg.CurrentConfig()) {
    // A proxy address can hold a password within an otherwise ordinary value, so that part alone
    // is replaced by the placeholder. Other values go out as CurrentConfig gives them, with their
    // Sensitive flag beside them.
    std::string value = name == "proxy-uri" ? xnet::proxy::MaskPassword(std::move(option.Value), kSensitiveText)
                                            : std::move(option.Value);
    elems.emplace(
        name,
        api::ConfigElem{.Value = std::move(value), .Source = std::move(option.Source), .Sensitive = option.Sensitive});
  }
  return api::ConfigData{.Elems = std::move(elems)};
}

// Measures faults on the clock of the ticks: a fault gets the time of the last tick. Before the
// first tick there is no such time, so the fault is just noted and dated by the tick that follows.
// The flag itself is not touched here; the next OnTick raises it.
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
  // The end is inclusive, and a new fault moves it on. With a duration of 60 s, a fault dated 11 s
  // keeps the flag set on ticks up to 71 s, and the tick at 72 s clears it.
  if (tick - *faultTick_ <= duration_) {
    flag_.store(true);
  } else if (flag_.exchange(false)) {
    // exchange returns true on the one tick that clears the flag, so the end of a period is logged
    // once and not on every later tick.
    logging::Println("fault high-alert period ended");
  }
}

// Runs until the tick channel closes. Ticks and faults are handled in this one loop, so calls to
// OnTick and OnFault made from here do not overlap.
void SendFaults(task::Chan<task::TimePoint>& ticks, task::Chan<api::Event>& faults, FaultAlert& alert) {
  auto onTick = [&alert](task::TimePoint tick) {
    alert.OnTick(tick);
    checkin::Update("sendFaults", checkin::kOK, "");
  };
  bool faultsOpen = true;
  for (;;) {
    // A closed channel is ready at once in every Select, so staying in it would spin; from here on
    // the loop waits for ticks alone.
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
