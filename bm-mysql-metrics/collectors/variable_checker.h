// Variable checkers: sources of named server values (global status, global variables, replica
// status, Aurora replica status) that keep the latest values in memory and report what changed
// on each read.
//
//   auto r = status.Update(now, &sample, /*force=*/false);
//   if (r && r->updated) for (const auto& [name, change] : r->changes) Detect(name, change);
//   std::string uptime = status.GetVariable("Uptime").value_or("");
//
// Every collector statement starts with the agent's query comment prefix and runs under an
// action timer (CollectorQuery).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bm-mysql-metrics/collectors/context.h"
#include "platform/mysql/querier.h"
#include "zarn-agents/action/action.h"
#include "zarn-api-client/event.h"
#include "zarn-core/base/result.h"
#include "zarn-core/telemetry/telemetry.h"
#include "zarn-core/ts/ts.h"

namespace mysqlagent::collectors {

// VariableChange is one change of one named value.
struct VariableChange {
  std::string Previous;   // empty when the name is new
  std::string Current;    // empty when the name disappeared
  ts::Ts PreviousTs = 0;  // the previous successful update; 0 before the first
  ts::Ts CurrentTs = 0;   // this update

  friend bool operator==(const VariableChange&, const VariableChange&) = default;
};

using Vars = std::unordered_map<std::string, std::string, telemetry::StringHash, std::equal_to<>>;
using ChangeMap = std::unordered_map<std::string, VariableChange, telemetry::StringHash, std::equal_to<>>;

// UpdateResult is what one Update produced: the changes, and whether the source was read.
struct UpdateResult {
  ChangeMap changes;
  bool updated = false;
};

// ChangeDetector turns the changes of one read at t into events, appended to `events`.
// `sample` is the read's sample, null for sources that add no metrics.
using ChangeDetector = std::function<void(ts::Ts t, const ChangeMap& changes, const telemetry::Sample* sample,
                                          std::vector<api::Event>& events)>;

// VariableManager is the state every source embeds. Thread-compatible: the source's mutex
// guards it.
class VariableManager {
 public:
  // A frequency below 1 is taken as 1: a read every second.
  explicit VariableManager(int updateFrequency) : frequency_(updateFrequency < 1 ? 1 : updateFrequency) {}

  // CanUpdate tells whether a read is due at t: not yet tried in t's window of `frequency`
  // seconds, and t is the window's chosen second (the same on every agent).
  bool CanUpdate(ts::Ts t) const;

  // Tried records an attempted read at t.
  void Tried(ts::Ts t) { lastTry_ = t; }

  // Update stores `fresh` as the values at t and returns every difference from the stored ones:
  // changed or new names, and names missing from `fresh` (changed to ""), each with PreviousTs
  // the last update. Names whose stored value equals the new one are not reported.
  ChangeMap Update(ts::Ts t, Vars fresh);

  const Vars& Values() const { return vars_; }
  ts::Ts LastTry() const { return lastTry_; }
  ts::Ts LastUpdate() const { return lastUpdate_; }
  int Frequency() const { return frequency_; }

 private:
  const int frequency_;
  ts::Ts lastTry_ = 0;
  ts::Ts lastUpdate_ = 0;
  Vars vars_;
};

// VariableChecker is the interface through which other tasks read a source. Implementations
// are thread-safe: each serialises its operations with its own mutex.
class VariableChecker {
 public:
  virtual ~VariableChecker() = default;

  // GetVariable is the latest value of `name`, nullopt when unknown.
  virtual std::optional<std::string> GetVariable(std::string_view name) = 0;

  // GetVariables maps each of `names` to its latest value ("" when unknown); no names returns
  // a copy of every value.
  virtual Vars GetVariables(const std::vector<std::string>& names) = 0;

  // Update reads the source when due at t, or always when `force`; a source that produces
  // metrics adds them to `sample` when one is given. A failed read changes no stored value.
  virtual base::Result<UpdateResult> Update(ts::Ts t, telemetry::Sample* sample, bool force) = 0;

  // Wait blocks until the first complete read. Only the variables source supports it; on any
  // other it is a programming error that aborts with "unsupported".
  virtual void Wait();
};

// BlacklistableVariableChecker also keeps values that are too volatile to track for changes.
class BlacklistableVariableChecker : public VariableChecker {
 public:
  // SetBlacklistedVariable stores `value` for `name` when `name` is blacklisted; else nothing.
  virtual void SetBlacklistedVariable(std::string_view name, std::string_view value) = 0;
};

// The limit after which an action timer reports a collector statement.
inline constexpr std::chrono::seconds kQueryLimit{4};

// CollectorQuery runs prefix + sql on `db` under an action timer of `actions` named `action`
// with the 4-second limit; an empty `action` runs it untimed. The second form runs on the
// context's server, prefix and action timers.
base::Result<mysql::Rows> CollectorQuery(mysql::Querier& db, std::string_view prefix, std::string_view sql,
                                         std::string_view action, const action::Actions& actions);
base::Result<mysql::Rows> CollectorQuery(const Context& ctx, std::string_view sql, std::string_view action);

// ParseNumber reads a whole text as a finite decimal floating-point number (an optional sign,
// digits, a fraction, an exponent). "NaN", "Inf", hexadecimal and surrounding blanks are
// refused: a metric must never carry them.
std::optional<double> ParseNumber(std::string_view text);

// CollectorEvent is an event of this host starting at t with a fresh identifier.
api::Event CollectorEvent(ts::Ts t, uint64_t hostId, std::string type, std::string level, std::string message);

// TickSecond is a tick time as whole Unix seconds.
ts::Ts TickSecond(std::chrono::system_clock::time_point t);

}  // namespace mysqlagent::collectors
