#include "zarn-agents/metricagent/connect_loop.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "robustly/robustly.h"
#include "zarn-agents/common/fatal.h"
#include "zarn-agents/metricagent/credentials.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-core/task/select.h"
#include "zarn-log/log.h"

namespace metricagent {
namespace {

using common::Get;

constexpr std::string_view kCantConnect = "Can't connect to DB; check credentials";

// backoff is the wait before an attempt that follows `previous` attempts.
task::Duration backoff(int previous) {
  // backoff(1) is 5 s, backoff(4) is 61 s, and backoff(9) is 61 s too, as index 8 is cut to the
  // last one, 3.
  if (previous == 0) return task::Duration::zero();
  constexpr int kLast = std::size(kCredentialsBackoff) - 1;
  return kCredentialsBackoff[std::min(previous - 1, kLast)];
}

// pause waits the back-off before attempt number `previous` + 1; false when cancelled.
bool pause(task::Clock& clock, int previous, const task::Notice& cancel) {
  // Checked first so that a cancel during a fetch or a connection attempt counts even when no wait
  // is due.
  if (cancel.Closed()) return false;
  const task::Duration wait = backoff(previous);
  if (wait == task::Duration::zero()) return true;
  return task::Select(task::OnNotice(cancel), task::Until(clock, clock.Now() + wait)).index == 1;
}

std::string join(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// overlay copies every key of `top` over `base`.
void overlay(Credentials& base, const Credentials& top) {
  for (const auto& [key, value] : top) base.insert_or_assign(key, value);
}

}  // namespace

ConnectionLoop::ConnectionLoop(Connector& connector, ConnectApi& api, Settings settings)
    : connector_(connector), api_(api), settings_(std::move(settings)) {}

void ConnectionLoop::postAssert(std::string_view severity, bool passed, std::string message) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(settings_.clock->Now().time_since_epoch());
  api::Reply reply = api_.CreateAsserts({api::Assert{.CheckTs = static_cast<uint32_t>(now.count()),
                                                     .Passed = passed,
                                                     .Condition = "agent.db.connection",
                                                     .Message = std::move(message),
                                                     .Severity = std::string(severity)}});
  // An unsent assert is not retried, and its loss is logged only when it reported a failure.
  if (!reply.status && !passed) logging::Warnln("error sending connection assert:", reply.status.error().Message());
}

Connection ConnectionLoop::ConnectToDB(const Credentials& defaults, const task::Notice& cancel) {
  const bool firstCall = calls_.fetch_add(1) == 0;
  const Settings& s = settings_;
  const std::string hostType = connector_.HostType();
  std::shared_ptr<checkin::State> state = s.checkins->StartWithTimeout("connectToDB", task::Duration::zero());
  struct Release {
    checkin::State& state;
    ~Release() { state.Exit(); }
  } release{*state};

  std::optional<base::Result<CredsContainer>> file;
  if (!s.credentials_file.empty()) file = ReadCredsFile(s.credentials_file);
  const FileChoice chosen = ChooseFileCredentials(file, s.binding);
  common::CurrentError apiErrors{
      .prefix = "ConnectToDB: ", .interval = std::chrono::minutes(10), .sticky = true, .clock = s.clock};
  int fetches = 0;
  std::string lastLogged;

  // With complete credentials in the file the service is asked beside the cycles: its answer
  // joins the first cycle that finds it ready, and no cycle waits for it.
  const bool fileComplete = CompleteCredentials(chosen.creds);
  std::optional<task::Task> fetching;
  auto fetched = std::make_shared<task::Chan<api::Answer<api::StringMap>>>(1);
  std::optional<api::Answer<api::StringMap>> lastAnswer;
  struct Abandon {  // a fetch still in flight at return is left to finish in the background
    ConnectionLoop& loop;
    std::optional<task::Task>& fetching;
    ~Abandon() {
      if (!fetching) return;
      loop.background_.Go("credsFetch", [t = std::make_shared<task::Task>(std::move(*fetching))] { t->Join(); });
    }
  } abandon{*this, fetching};

  // use adds the service's answer to the cycle's credentials; false when it is worth asking
  // again at once (after the back-off).
  auto use = [&](const api::Answer<api::StringMap>& answer, std::vector<std::string>& sources, Credentials& fileCreds,
                 Credentials& apiCreds) {
    const int status = answer.response ? answer.response->StatusCode() : 0;
    if (answer.status) {
      if (answer.value.empty()) return true;
      const std::string type = answer.response ? answer.response->Header("X-Bm-Meta-Credential-Type") : "";
      apiCreds = Credentials(answer.value.begin(), answer.value.end());
      sources.push_back(fmt::format("[api] {} {}", type, KeyList(apiCreds)));
      apiCreds.insert_or_assign("source", type);
      apiCreds.insert_or_assign("source_db", std::string(Get(apiCreds, "db")));
      const HostPort apiHostPort{std::string(Get(apiCreds, "host")), std::string(Get(apiCreds, "port"))};
      if (file && *file && !apiHostPort.host.empty() && !apiHostPort.port.empty()) {
        if (std::optional<Credentials> match = (*file)->GetCredsForHostPort(apiHostPort)) {
          sources.push_back(
              fmt::format("[file] API {}:{} matches {}", apiHostPort.host, apiHostPort.port, KeyList(*match)));
          overlay(fileCreds, *match);
        }
      }
      return true;
    }
    if (status == 404 && !fileCreds.empty()) {
      sources.push_back("[api] no creds");
      return true;
    }
    const std::string& text = answer.status.error().Message();
    apiErrors.Update(
        base::Status(base::Err(status != 0 ? fmt::format("HTTP {} can't get credentials: {}", status, text) : text)));
    // The file wins key by key in the merge below, so waiting for the service adds nothing
    // when the file has credentials: this cycle goes on with them, later cycles ask again.
    return status == 404 || status == 200 || !fileCreds.empty();
  };

  for (int cycle = 0;; ++cycle) {
    if (cycle > 0) {
      if (cycle == 1 && firstCall) {  // once: later calls fail alike
        logging::Warnf(
            "{}: no database login works for host {}; give one in a JSON file with --credentials-file "
            "(keys host, port, user, pass) or store it with the service for this host (type {}); "
            "still trying",
            kCantConnect, s.host_id, hostType);
      }
      state->Unfinished(kCantConnect);
      if (s.db_feature) {
        s.db_feature->SetStateExtra(features::ServiceState::kSetupRequired, features::ServiceStateSeverity::kError,
                                    kCantConnect);
      }
    }
    std::vector<std::string> sources = chosen.sources;
    Credentials fileCreds = chosen.creds;
    Credentials apiCreds;

    if (s.fetch_config && fileComplete) {
      if (!pause(*s.clock, cycle, cancel)) return {};
      if (std::optional<api::Answer<api::StringMap>> answer = fetched->TryRecv()) {
        fetching->Join();
        fetching.reset();
        lastAnswer = std::move(*answer);
      }
      if (lastAnswer) use(*lastAnswer, sources, fileCreds, apiCreds);
      if (!fetching) {
        ++fetches;
        fetching = robustly::Go("credsFetch", robustly::OnFault::kExit, [this, fetched, hostType] {
          fetched->Send(api_.GetCredentials(settings_.host_id, hostType));
        });
      }
    } else if (s.fetch_config) {
      for (;;) {
        if (!pause(*s.clock, fetches, cancel)) return {};
        api::Answer<api::StringMap> answer = api_.GetCredentials(s.host_id, hostType);
        ++fetches;
        if (use(answer, sources, fileCreds, apiCreds)) break;
      }
    } else if (!pause(*s.clock, cycle, cancel)) {
      // Without the API only a failed monitoring-user set-up comes back here.
      return {};
    }

    Credentials creds = std::move(apiCreds);
    if (!fileCreds.empty()) {
      overlay(creds, fileCreds);
      creds.insert_or_assign("source", "file");
    }
    if (creds.empty()) creds = defaults;

    if (Get(creds, "source") != "environment" && Get(creds, "root") == "true") {
      base::Result<Credentials> monitor = connector_.SetupUser(creds, s.binding);
      if (!monitor) {
        logging::Warnln(monitor.error().Message());
        postAssert("warn", false,
                   "Could not setup monitoring-user using provided root credentials: " + monitor.error().Message());
        continue;
      }
      api::Reply stored = api_.SetCredentials(s.host_id, hostType, api::StringMap(monitor->begin(), monitor->end()));
      const int status = stored.response ? stored.response->StatusCode() : 0;
      if (!stored.status || (status != 200 && status != 204)) {
        logging::Warnf("error setting monitoring user credentials in the API (http status {}): {}", status,
                       stored.status ? std::string("<nil>") : stored.status.error().Message());
        continue;
      }
      creds = std::move(*monitor);
    }

    if (const std::string joined = join(sources); firstCall && joined != lastLogged) {
      logging::Println("credentials sources:", joined);
      logging::Debugf("base credentials: {}", MaskedLiteral(creds));
      lastLogged = joined;
    }

    ConnectAttempt attempt = connector_.TryConnecting(creds, s.binding);
    if (attempt.db.has_value()) {
      state->Ok();
      if (s.db_feature) s.db_feature->SetState(features::ServiceState::kOk);
      // A failure to post the success is of no consequence, and the service must not hold it.
      background_.Go("connectedAssert",
                     [this] { postAssert("warn", true, "Connected to the database successfully."); });
      if (firstCall) {
        background_.Go("connectedCheckin", [this] { settings_.checkins->Send(settings_.host_id); });
      }
      return {std::move(attempt.db), std::move(attempt.creds)};
    }

    if (!s.fetch_config) {
      common::Fatalf(kExitCannotConnect, "cannot connect to db @ {{{}}} + {{{}}} : {}", common::LoggingDSN(creds),
                     s.binding, attempt.first_error.Message());
    }
    const std::string source(Get(creds, "source"));
    if (s.uptime_seconds() > kQuietStartSeconds || !(creds.empty() || source == "environment")) {
      postAssert("crit", false,
                 creds.empty() ? std::string("Did not find any credentials for connecting to the database.")
                               : fmt::format("Could not connect to database using provided {} credentials: {}", source,
                                             attempt.first_error.Message()));
    }
  }
}

}  // namespace metricagent
