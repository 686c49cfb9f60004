/*
 * Decides which statement history table the sample reader can use and reports why when there is
 * none. PerfSchemaSamplesEnabled runs historyLong, which checks the consumers and the long table;
 * if forcing switched consumers on, it runs once more without forcing. When the long history is
 * unusable for a reason the short one may not share, alternative tries that one. Both write into
 * one Outcome, from which the feature state, the log line and the event are made at the end.
 */
#include "bm-mysql-metrics/perfschema/samples_enabled.h"

#include <optional>

#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "platform/mysql/error.h"
#include "zarn-core/ts/ts.h"
#include "zarn-log/log.h"

namespace mysqlagent::perfschema {
namespace {

using features::ServiceState;

constexpr std::string_view kHistoryLongConsumer =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_history_long'";
// Reading a row tests two things at once: that the table can be read, and that it is being filled.
constexpr std::string_view kHistoryLongReadable =
    "SELECT 'YES' FROM performance_schema.events_statements_history_long LIMIT 1";
constexpr std::string_view kCurrentConsumer =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_current'";
constexpr std::string_view kHistoryConsumer =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_history'";
// The short history's consumer is not in this list, so forcing never switches it on.
constexpr std::string_view kForceConsumers =
    "UPDATE performance_schema.setup_consumers SET enabled='YES' "
    "WHERE name IN ('events_statements_current','events_statements_history_long')";
constexpr std::string_view kSelectFailed = "error trying to SELECT from performance_schema.setup_consumers: ";

// readValue is the first column of the statement's first row ("" for NULL).
base::Result<std::string> readValue(const SamplesCheck& c, std::string_view sql) {
  base::Result<mysql::Row> row = c.db.QueryRow(std::string(c.prefix) + std::string(sql));
  if (!row) return base::Err(row.error());
  // A NULL becomes "", which callers treat as not enabled because they compare with "YES". A
  // statement without rows is an error instead, told apart by IsNoRows.
  if (row->empty() || !(*row)[0]) return std::string();
  return *(*row)[0];
}

// forceConsumers switches the consumers on; true when it changed something.
bool forceConsumers(const SamplesCheck& c) {
  base::Result<uint64_t> affected = c.db.Exec(std::string(c.prefix) + std::string(kForceConsumers));
  if (!affected) {
    logging::Warnln("error trying to enable sample consumers:", affected.error().Message());
    return false;
  }
  // True tells the caller to check again. A failed update or one that changed no row gives false,
  // and the caller goes on to report the problem.
  if (*affected > 0) {
    logging::Println("enabled sample consumers");
    return true;
  }
  logging::Println("sample consumers already enabled");
  return false;
}

std::string enabledDetail(std::string_view value) { return "ENABLED='" + std::string(value) + "'"; }

// Outcome is one pass of the check: the table, or why there is none.
struct Outcome {
  std::string table{};
  std::string text{};    // T: the reason, "" for none
  std::string detail{};  // D
  // The default for paths that set no state of their own, such as a consumer that is switched off.
  ServiceState state = ServiceState::kSetupRequired;
  bool alternative = false;  // the short history may stand in
  bool retry = false;        // forcing changed the consumers: check again without forcing
  bool silent = false;       // already warned: nothing more to say
};

// Checks the long consumer, then the long table, then the current consumer, and stops at the first
// problem. alternative is set for problems of the long history itself; a problem with the current
// consumer leaves it false, since the short history needs that consumer too.
Outcome historyLong(const SamplesCheck& c) {
  Outcome o;
  base::Result<std::string> consumer = readValue(c, kHistoryLongConsumer);
  if (!consumer) {
    // The server does not list this consumer at all, so no setting can help: the state is
    // unsupported and the warning above is the whole report.
    if (mysql::IsNoRows(consumer.error())) {
      logging::Warn("events_statements_history_long consumer not available");
      o.state = ServiceState::kUnsupported;
      o.silent = true;
      return o;
    }
    o.text = std::string(kSelectFailed) + consumer.error().Message();
    return o;
  }
  if (*consumer != "YES") {
    if (c.force && forceConsumers(c)) return {.retry = true};
    o.text = "events_statements_history_long consumer not enabled";
    o.detail = enabledDetail(*consumer);
    o.alternative = true;
    return o;
  }
  base::Result<std::string> readable = readValue(c, kHistoryLongReadable);
  if (!readable) {
    // The consumer is on yet the table is empty, so forcing is tried here too, in case the current
    // consumer is the one switched off.
    if (mysql::IsNoRows(readable.error())) {
      if (c.force && forceConsumers(c)) return {.retry = true};
      o.text = "P_S.events_statements_history_long has 0 rows. Consumer disabled?";
    } else {
      o.text = "mysql_upgrade needed? Error reading P_S.events_statements_history_long: " + readable.error().Message();
    }
    o.alternative = true;
    return o;
  }
  base::Result<std::string> current = readValue(c, kCurrentConsumer);
  if (!current) {
    if (mysql::IsNoRows(current.error())) {
      o.text = std::string(kSelectFailed) + current.error().Message();
      o.state = ServiceState::kTemporaryFailure;
    } else {
      o.text = "events_statements_current consumer not available: " + current.error().Message();
      o.state = ServiceState::kUnsupported;
    }
    return o;
  }
  if (*current != "YES") {
    if (c.force && forceConsumers(c)) return {.retry = true};
    o.text = "events_statements_current consumer not enabled";
    o.detail = enabledDetail(*current);
    return o;
  }
  o.table = std::string(kHistoryLongTable);
  return o;
}

// alternative tries the short history in place of the long one, adding to `o`'s reasons.
void alternative(const SamplesCheck& c, Outcome& o) {
  // Read again because historyLong may have stopped before reaching it. If it is not on, o is left
  // as it was and the long history's reason is the one reported.
  base::Result<std::string> current = readValue(c, kCurrentConsumer);
  if (!current || *current != "YES") return;
  base::Result<std::string> history = readValue(c, kHistoryConsumer);
  if (!history) {
    if (mysql::IsNoRows(history.error())) {
      logging::Warn("events_statements_history consumer not available");
      o.state = ServiceState::kUnsupported;
      o.silent = true;
      return;
    }
    o.text += "; " + std::string(kSelectFailed) + history.error().Message();
    o.state = ServiceState::kSetupRequired;
    return;
  }
  if (*history == "YES") {
    // o.text still holds the long history's reason, but the caller looks at the table first and
    // does not report it.
    o.table = std::string(kHistoryTable);
    return;
  }
  o.text += "; events_statements_history consumer not enabled";
  // With both consumers off the detail becomes "ENABLED='NO'; ENABLED='NO'", in the order of the
  // reasons in text. It is empty before this when the long table was empty or unreadable.
  if (!o.detail.empty()) o.detail += "; ";
  o.detail += enabledDetail(*history);
  o.state = ServiceState::kSetupRequired;
}

}  // namespace

std::string PerfSchemaSamplesEnabled(const SamplesCheck& check) {
  // A copy, so that force can be cleared for the second pass.
  SamplesCheck c = check;
  Outcome o;
  for (;;) {
    // A quiet check goes on even when sampling is disabled.
    if (c.disableSampling && !c.dynSampleText && !c.quiet) return "";
    o = historyLong(c);
    if (!o.retry) break;
    // historyLong asks for a retry just when force is set, so clearing it limits the loop to two
    // passes.
    c.force = false;
  }
  if (o.table.empty() && !o.silent && c.altSamples && !o.text.empty() && o.alternative) alternative(c, o);

  if (!o.table.empty()) {
    if (c.feature != nullptr) c.feature->SetState(ServiceState::kOk);
    return o.table;
  }
  // Set for the silent outcomes as well, so the feature shows the state even when nothing more is
  // logged.
  if (c.feature != nullptr) c.feature->SetStateExtra(o.state, features::ServiceStateSeverity::kDefault, o.text);
  if (o.silent || o.text.empty()) return "";
  const logging::LogLevel level = c.quiet ? logging::kInfo : logging::kWarn;
  if (o.detail.empty()) {
    logging::Writeln(level, o.text);
  } else {
    logging::Writeln(level, o.text, o.detail);
  }
  // A quiet check logs at info level and sends no event. The event carries the reason without the
  // ENABLED detail.
  if (!c.quiet && c.events != nullptr) {
    c.events->Send(collectors::CollectorEvent(ts::Now(), c.hostId, "Query Samples Unavailable", "warn", o.text));
  }
  return "";
}

}  // namespace mysqlagent::perfschema
