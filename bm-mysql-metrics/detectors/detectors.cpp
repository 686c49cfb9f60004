/*
 * Turns the differences between two readings into events appended to the caller's vector. A
 * detector looks up the names it watches among the changes and compares the old and new values
 * carried there, so it needs no history of its own. What must last between calls, primed_ and
 * reached_, sits behind shared pointers and is common to all copies of a detector. RestartDetector
 * goes further than reporting: after adding its event it calls endAgent_, which by default starts
 * a delayed exit of the process.
 */
#include "bm-mysql-metrics/detectors/detectors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "robustly/robustly.h"
#include "zarn-agents/common/fatal.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/task.h"
#include "zarn-log/log.h"

namespace mysqlagent::detectors {

using collectors::CollectorEvent;
using collectors::VariableChange;

namespace {

// parseInt reads a whole text as a decimal integer with an optional sign.
std::optional<int64_t> parseInt(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is removed by hand, and "+-5" is refused
  // rather than read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing text, an empty text and a number beyond 64 bits all give nullopt. Callers rely on the
  // empty case: a name new in this reading has an empty previous value.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// parseUint reads a whole text as an unsigned decimal integer, no sign.
std::optional<uint64_t> parseUint(std::string_view text) {
  uint64_t v = 0;
  // A plus needs no test of its own: from_chars stops at it, so "+5" is refused here although
  // parseInt accepts it.
  if (text.empty() || text.front() == '-') return std::nullopt;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Null means that the name did not change in this reading, not that its value is unknown. The
// pointer leads into `changes` and holds only as long as that map is left unaltered.
const VariableChange* find(const ChangeMap& changes, std::string_view name) {
  auto it = changes.find(name);
  return it == changes.end() ? nullptr : &it->second;
}

}  // namespace

void ConfigurationChangeDetector::operator()(ts::Ts t, const ChangeMap& changes, const telemetry::Sample*,
                                             std::vector<api::Event>& events) {
  if (!*primed_) {
    *primed_ = true;
    return;
  }
  // By name, so that several changes of one reading are reported in a stable order.
  std::vector<const ChangeMap::value_type*> sorted;
  sorted.reserve(changes.size());
  // Pointers to the map's entries are sorted, which spares copying the strings; they stay valid
  // because the map is not touched before the loop below ends.
  for (const auto& entry : changes) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* entry : sorted) {
    const auto& [name, change] = *entry;
    events.push_back(CollectorEvent(t, hostId_, "Database Configuration Change", "info",
                                    fmt::format("MySQL Configuration Change: {} changed from '{}' to '{}'", name,
                                                change.Previous, change.Current)));
  }
}

void EndAgentAfterRestart() {
  static std::once_flag started;
  // Later detections find the flag used and return at once, so one exit task runs however often
  // this is called. The wait happens in that task, not here, which lets the calling detector
  // return and its event be sent on meanwhile.
  std::call_once(started, [] {
    // Abandoned: the task ends the process.
    robustly::Go("restartExit", robustly::OnFault::kExit, [] {
      task::RealClock().SleepFor(std::chrono::seconds(5));
      common::Fatalf(31, "database server restart/failover detected; exiting");
    }).Abandon();
  });
}

void RestartDetector::operator()(ts::Ts t, const ChangeMap& changes, const telemetry::Sample*,
                                 std::vector<api::Event>& events) {
  const VariableChange* uptime = find(changes, "Uptime");
  if (!uptime) return;
  std::optional<int64_t> previous = parseInt(uptime->Previous);
  std::optional<int64_t> current = parseInt(uptime->Current);
  // This also ends the first reading, whose previous value is empty, and a reading from which
  // Uptime vanished.
  if (!previous || !current) return;
  // A zero time means there is no earlier reading to measure from. Refusing a clock that went
  // backwards keeps the elapsed seconds below from being negative.
  if (uptime->PreviousTs == 0 || uptime->CurrentTs == 0 || uptime->CurrentTs < uptime->PreviousTs) return;

  // 128 bits: no sum of a parsed uptime and 32-bit seconds can overflow.
  const __int128 e = *previous;
  const __int128 f = *current;
  const __int128 l = uptime->CurrentTs - uptime->PreviousTs;
  std::string type;
  std::string message;
  // With an old uptime of 10000, 15 seconds between readings and a minimum of 60, the new uptime
  // must be 9925 or less. The bound can be negative for a server that was up only briefly, and
  // then no ordinary uptime meets it.
  if (minDecrease_ > 0 && f <= e - l - minDecrease_) {
    // Continuing with 15 elapsed seconds, a new uptime of 5 is below 615 and counts as a restart,
    // while 5000 suggests another server that was already running. With minIncrease_ at 0 every
    // such fall is called a restart.
    if (f < l + 600 || minIncrease_ == 0) {
      type = "Database Server Restart";
      message = fmt::format("MySQL server restarted: uptime decreased from {} to {}", *previous, *current);
    } else {
      type = "Database Server Failover";
      message = fmt::format("MySQL server failover: uptime decreased from {} to {}", *previous, *current);
    }
  } else if (minIncrease_ > 0 && f >= e + l + minIncrease_) {
    type = "Database Server Failover";
    message = fmt::format("MySQL server failover: uptime increased from {} to {}", *previous, *current);
  } else {
    return;
  }
  // Logged before the next statement moves `message` away.
  logging::Printf("{} with deltaNows={} for now={} and ts(uptime)={}", message, uptime->CurrentTs - uptime->PreviousTs,
                  t, uptime->CurrentTs);
  api::Event event = CollectorEvent(t, hostId_, std::move(type), "warn", std::move(message));
  event.Metric = "mysql.status.uptime";
  events.push_back(std::move(event));
  // Called last, so the event is already in the vector when the shutdown begins. The function is
  // called without a test, so an empty one must not be passed to the constructor.
  endAgent_();
}

namespace {

// The counters of the statements that stop and start replication: MySQL's (STOP REPLICA counts
// as Com_replica_stop from 8.0.22 on, and only so in 8.4), then MariaDB's for the default
// connection and for every connection of a multi-source replica.
constexpr std::array kStopCounters = {"Com_slave_stop", "Com_replica_stop", "Com_stop_slave", "Com_stop_all_slaves"};
constexpr std::array kStartCounters = {"Com_slave_start", "Com_replica_start", "Com_start_slave",
                                       "Com_start_all_slaves"};

// Being among the changes is enough evidence, since a counter is listed there only when its value
// differs from the previous reading; the amount is not looked at.
bool anyChanged(const ChangeMap& changes, std::span<const char* const> counters) {
  return std::ranges::any_of(counters, [&](const char* name) { return changes.contains(name); });
}

}  // namespace

void ReplicationStoppedDetector::operator()(ts::Ts t, const ChangeMap& changes, const telemetry::Sample*,
                                            std::vector<api::Event>& events) {
  std::string described;
  // This text serves the debug log alone; of these names, only Slave_running can lead to an event.
  for (std::string_view name :
       {"Slave_running", "Com_slave_start", "Com_slave_stop", "Slave_IO_Running", "Slave_SQL_Running"}) {
    const VariableChange* c = find(changes, name);
    if (!c || c->Previous == c->Current) continue;
    if (!described.empty()) described += " | ";
    described += fmt::format("{}: {}({}) -> {}({})", name, base::Quote(c->Previous), c->PreviousTs,
                             base::Quote(c->Current), c->CurrentTs);
  }
  if (!described.empty()) logging::Debugln("ReplicationStoppedDetector", described);

  const VariableChange* running = find(changes, "Slave_running");
  // The forced replica read below costs a query, so it waits until Slave_running is known to have
  // changed.
  if (!running) return;

  nlohmann::json replicaVars = nullptr;
  if (replica_) {
    // A failed read leaves the last known values, which still tell what the replica was doing.
    (void)replica_->Update(t, nullptr, /*force=*/true);
    replicaVars = nlohmann::json::object();
    // An empty list of names asks for every value. The result is a copy that lives as long as the
    // loop, so its strings can be moved out.
    for (auto& [name, value] : replica_->GetVariables({})) replicaVars[name] = std::move(value);
  }
  // Replica errors may quote statements in any encoding: bad UTF-8 becomes U+FFFD.
  const std::string meta = nlohmann::json{{"slaveStatus", std::move(replicaVars)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::string type;
  std::string message;
  // On the first reading the previous value is empty, so a replica found already stopped matches
  // neither branch and makes no event.
  if (running->Previous == "ON" && running->Current == "OFF") {
    type = "MySQL Replication Stopped";
    // The counters come from the same reading as the state change, so a STOP counted in an earlier
    // reading is not credited here.
    message = anyChanged(changes, kStopCounters) ? "MySQL slave has stopped because STOP SLAVE was executed"
                                                 : "MySQL slave has stopped without STOP SLAVE command";
  } else if (running->Previous == "OFF" && running->Current == "ON") {
    type = "MySQL Replication Started";
    message = anyChanged(changes, kStartCounters) ? "MySQL slave has started because START SLAVE was executed"
                                                  : "MySQL slave has started without START SLAVE command";
  } else {
    // The first reading brings a change from nothing, which is not worth a log line.
    if (running->PreviousTs != 0) {
      logging::Printf("Slave_running changed from {}({}) to {}({}); no event triggered; slaveStatusVars: {}",
                      base::Quote(running->Previous), running->PreviousTs, base::Quote(running->Current),
                      running->CurrentTs, meta);
    }
    return;
  }
  logging::Printf("Slave_running changed from {}({}) to {}({}) resulting in a {}; slaveStatusVars: {}",
                  base::Quote(running->Previous), running->PreviousTs, base::Quote(running->Current),
                  running->CurrentTs, base::Quote(message), meta);
  api::Event event = CollectorEvent(t, hostId_, std::move(type), "warn", std::move(message));
  event.Metric = "mysql.status.slave_running";
  event.Meta = meta;
  events.push_back(std::move(event));
}

void MaxConnectionsDetector::operator()(ts::Ts t, const ChangeMap& changes, const telemetry::Sample*,
                                        std::vector<api::Event>& events) {
  const VariableChange* connected = find(changes, "Threads_connected");
  if (!connected) return;
  // Looked up again whenever the count changes, so a limit altered at run time applies once
  // `variables` has read it. An unknown limit becomes an empty text, fails to parse and ends the
  // check.
  std::optional<uint64_t> max = parseUint(variables_->GetVariable("max_connections").value_or(""));
  if (!max) return;
  std::optional<uint64_t> previous = parseUint(connected->Previous);
  std::optional<uint64_t> current = parseUint(connected->Current);
  // The first reading has no previous count and stops here, whatever the current one is.
  if (!previous || !current) return;
  // In floating point, as the percentage is applied; exact for any realistic count.
  const double threshold = std::trunc(static_cast<double>(*max) * percent_ / 100);
  const auto prev = static_cast<double>(*previous);
  const auto cur = static_cast<double>(*current);

  std::string type;
  std::string message;
  if (*current < *max) {
    // Only a count strictly below the threshold rearms the "reached" report: with 143, a count of
    // 142 clears the flag, while 143 itself changes nothing.
    if (cur < threshold) {
      *reached_ = false;
      return;
    }
    // A rise from 140 to 144 passes, but 144 to 145 does not, as the threshold was already
    // crossed. The flag covers a count that hit the limit, sank to 143 and rose to 144: that is
    // still the same episode.
    if (cur <= threshold || prev > threshold || *reached_) return;
    type = "Approaching Max MySQL Connections";
    message = fmt::format("Threads connected ({}) exceeds {}% of max connections ({})", *current, percent_, *max);
  } else {
    // Counts of 151, 145 and 151 against a limit of 151 give one report, because 145 is not below
    // the threshold. A jump from 100 straight to 151 takes this branch alone, without an
    // "approaching" event first.
    if (*reached_) return;
    *reached_ = true;
    type = "Max MySQL Connections Reached";
    message = fmt::format("Threads connected ({}) reached MySQL max connections limit ({})", *current, *max);
  }
  api::Event event = CollectorEvent(t, hostId_, std::move(type), "warn", std::move(message));
  event.Metric = "mysql.status.threads_connected";
  events.push_back(std::move(event));
}

void AuroraEventDetector::operator()(ts::Ts t, const ChangeMap& changes, const telemetry::Sample*,
                                     std::vector<api::Event>& events) {
  for (std::string_view name : {"current_primary", "num_replicas"}) {
    const VariableChange* c = find(changes, name);
    // An empty previous value means the name has just appeared, as on the first reading. One that
    // vanishes is still reported, as a change to "".
    if (!c || c->Previous.empty()) continue;
    std::string message =
        name == "num_replicas"
            ? fmt::format("Aurora replica count changed from \"{}\" to \"{}\"", c->Previous, c->Current)
            : fmt::format("Aurora primary changed from \"{}\" to \"{}\"", c->Previous, c->Current);
    events.push_back(CollectorEvent(t, hostId_, "Aurora Replication", "info", std::move(message)));
  }
}

std::vector<ChangeDetector> StatusDetectors(const StatusDetectorSettings& settings, uint64_t hostId,
                                            VariableChecker* replica, VariableChecker& variables,
                                            std::function<void()> endAgent) {
  // The braced list copies its elements into the vector, which is harmless because copies of
  // MaxConnectionsDetector share one flag. A second call of this function makes a new flag, and so
  // could report a limit already reported.
  return {
      RestartDetector(hostId, settings.minUptimeDecrease, settings.minUptimeIncrease, std::move(endAgent)),
      ReplicationStoppedDetector(hostId, replica),
      MaxConnectionsDetector(hostId, variables, settings.maxConnectionsPercent),
  };
}

}  // namespace mysqlagent::detectors
