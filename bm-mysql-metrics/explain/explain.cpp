/*
 * Decides which sampled statements may be put behind EXPLAIN, then runs EXPLAIN for them and turns
 * the result into a JSON plan document. CanExplain answers from two sets of query IDs and falls
 * back to decide, which judges the normalised digest, not the raw text. ExplainQuery opens a
 * transaction, selects the schema, lets explain do the work and rolls back. Failed schemas and
 * statements go into a one-hour blacklist, and prefix finds the EXPLAIN form by probing the
 * server. ExplainQuery does not ask CanExplain, so the caller must do so first.
 */
#include "bm-mysql-metrics/explain/explain.h"

#include <chrono>
#include <utility>

#include "bm-mysql-metrics/explain/plan.h"
#include "platform/mysql/error.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"
#include "zarn-log/log.h"

namespace mysqlagent::explain {
namespace {

// A failed database or statement is not tried again for this long.
constexpr uint32_t kBlacklistSeconds = 3600;
constexpr uint64_t kBlacklistSlots = 2000;

constexpr int kErParseError = 1064;
constexpr int kErForbiddenOption = 1791;  // an EXPLAIN form the server does not know

uint32_t unixNow() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

bool HoldsExecutableComment(std::string_view text) {
  for (size_t at = text.find("/*"); at != std::string_view::npos; at = text.find("/*", at + 2)) {
    std::string_view rest = text.substr(at + 2);
    if (rest.starts_with('M') || rest.starts_with('m')) rest.remove_prefix(1);
    if (rest.starts_with('!')) return true;
  }
  return false;
}

std::string ServerMessage(const base::Error& err) {
  // "Error 1146 (42S02): Table ..." without the part before "): ".
  const std::string& m = err.Message();
  if (size_t at = m.find("): "); m.starts_with("Error ") && at != std::string::npos) return m.substr(at + 3);
  return m;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

uint64_t DatabaseKey(std::string_view database) {
  // Key 0 makes ExplainQuery skip USE and the schema blacklist, and leaves the statement key equal
  // to the query ID.
  return database == "null_database" ? 0 : digest::QueryId(database);
}

base::Result<std::unique_ptr<Explainer>> Explainer::New(Settings settings) {
  ASSIGN_OR_RETURN(sketch::set::Sketch explainable, sketch::set::NewSketch(settings.slots));
  ASSIGN_OR_RETURN(sketch::set::Sketch notExplainable, sketch::set::NewSketch(settings.slots));
  ASSIGN_OR_RETURN(sketch::lastseen32::Sketch blacklist, sketch::lastseen32::NewSketch(kBlacklistSlots));
  if (!settings.now) settings.now = unixNow;
  return std::unique_ptr<Explainer>(new Explainer(std::move(settings), std::move(explainable),
                                                  std::move(notExplainable), std::move(blacklist)));
}

// Both patterns want a character other than letters, digits and a few name signs on either side of
// the keyword, so "fromage" is not FROM. The subquery pattern needs text before SELECT, so a
// leading SELECT does not match.
Explainer::Explainer(Settings settings, sketch::set::Sketch explainable, sketch::set::Sketch notExplainable,
                     sketch::lastseen32::Sketch blacklist)
    : settings_(std::move(settings)),
      selectFrom_("^select.+[^0-9a-z_?$~`]from[^0-9a-z_?$~`]"),
      subquery_(".+[^0-9a-z_?$~`]select[^0-9a-z_?$~`]"),
      explainable_(std::move(explainable)),
      notExplainable_(std::move(notExplainable)),
      blacklist_(std::move(blacklist)) {}

bool Explainer::CanExplain(std::string_view text, uint64_t id) {
  if (id == 0) return false;
  if (HoldsExecutableComment(text)) {
    notExplainable_.Update(id);
    return false;
  }
  // The explainable set is asked first and wins when an ID is in both, which happens when a text
  // with an executable comment shares its ID with an accepted one.
  if (explainable_.Lookup(id) == sketch::kDefinitelySeen) {
    explainable_.Update(id);
    return true;
  }
  if (notExplainable_.Lookup(id) == sketch::kDefinitelySeen) {
    notExplainable_.Update(id);
    return false;
  }
  if (decide(text, id)) return true;
  notExplainable_.Update(id);
  return false;
}

// decide classifies a statement not seen before; it records the explainable ones itself.
bool Explainer::decide(std::string_view text, uint64_t id) {
  const digest::Output d = digest::mysql::TweakedDigest(settings_.normaliser, text, digest::kNoLengthLimit, 0);
  const std::string& dg = d.digest;
  // A cut digest could hide a later clause, and a semicolon means there may be a second statement.
  // The search for "lock" is a plain substring match, so it catches LOCK IN SHARE MODE and also
  // names with these letters.
  if (d.truncated || dg.find(';') != std::string::npos || dg.find("lock") != std::string::npos) return false;
  const bool capable = settings_.capable();
  const enum DmlState dml = DmlState();
  const bool hasSubquery = re2::RE2::PartialMatch(dg, subquery_);
  if (d.verb == "select") {
    const bool subqueries =
        settings_.allowSubquery == "true" || (settings_.allowSubquery == "auto" && capable);
    if (dg.find("for update") != std::string::npos || !re2::RE2::PartialMatch(dg, selectFrom_) ||
        (!subqueries && hasSubquery)) {
      return false;
    }
    explainable_.Update(id);
    return true;
  }
  bool yes = false;
  if (d.verb == "insert") {
    yes = capable && dml != DmlState::kDisabled && settings_.allowSubquery != "false" && hasSubquery;
  } else if (d.verb == "update" || d.verb == "delete") {
    yes = capable && dml != DmlState::kDisabled && !(settings_.allowSubquery == "false" && hasSubquery);
  }
  // Until DML is confirmed, the yes is given but not stored. A stored ID would be accepted before
  // decide runs, and a later kDisabled could no longer stop it.
  if (yes && dml == DmlState::kConfirmed) explainable_.Update(id);
  return yes;
}

bool Explainer::blacklisted(uint64_t key) const {
  const uint32_t last = blacklist_.Lookup(key);
  // A last time of 0 means no entry. With an entry made at 1000, the key is held back up to 4599
  // and free from 4600.
  return last != 0 && settings_.now() - last < kBlacklistSeconds;
}

void Explainer::blacklist(uint64_t key) { blacklist_.Update(key, settings_.now()); }

base::Result<std::string> Explainer::prefix(mysql::Querier& conn, bool noText) {
  if (prefix_) return *prefix_;
  std::optional<std::string> fallback;
  for (std::string_view candidate : {"EXPLAIN format=json ", "EXPLAIN partitions ", "EXPLAIN extended ", "EXPLAIN "}) {
    if (noText && candidate == "EXPLAIN format=json ") continue;
    // SELECT 1 tests the form alone, without a table. A syntax or unknown-option error moves on to
    // the next form; another error ends the search, and if no fallback exists nothing is
    // remembered and the next call probes again.
    base::Result<mysql::Rows> probe = conn.Query(settings_.marker + std::string(candidate) + "SELECT 1");
    if (!probe) {
      const int n = mysql::Number(probe.error());
      if (n == kErParseError || n == kErForbiddenOption) continue;
      if (!fallback) return base::Err(probe.error());
      break;
    }
    base::Result<mysql::Rows> warnings = conn.Query(settings_.marker + "SHOW WARNINGS");
    // A form that is quiet for SELECT 1 is taken at once, since later warnings then belong to the
    // statement. Otherwise the first form that worked is kept as fallback and warningsMeaningless_
    // stays true.
    if (warnings && warnings->rows.empty()) {
      prefix_ = candidate;
      warningsMeaningless_ = false;
      return *prefix_;
    }
    if (!fallback) fallback = candidate;
  }
  if (!fallback) return base::Err("Cannot determine EXPLAIN level");
  prefix_ = fallback;
  return *prefix_;
}

Explained Explainer::ExplainQuery(mysql::Querier& conn, uint64_t id, std::string_view text,
                                  std::string_view database, bool noText) {
  if (database.empty() || database == "unknown_database" || HoldsExecutableComment(text)) return {};
  const uint64_t dbKey = DatabaseKey(database);
  const uint64_t statementKey = id ^ dbKey;
  if ((dbKey != 0 && blacklisted(dbKey)) || blacklisted(statementKey))
    return {.status = base::Err(base::Error(std::string(kBlacklisted)).WithClass(base::ErrorClass::kInvalid))};

  const std::string& m = settings_.marker;
  if (base::Result<uint64_t> begun = conn.Exec(m + "START TRANSACTION"); !begun) return {.status = base::Err(begun.error())};
  Explained out;
  if (dbKey != 0) {
    const std::string_view name = base::Trim(database, "`");
    if (base::Result<uint64_t> used = conn.Exec(m + "USE " + QuoteIdentifier(name)); !used) {
      if (used.error().Is(base::ErrorClass::kNotFound)) blacklist(dbKey);  // an unknown schema
      out.status = base::Err(used.error());
    }
  }
  // After a failed USE the explain step is skipped, or the statement would run against the
  // connection's previous schema; ROLLBACK is still sent.
  if (out.status) out = explain(conn, text, noText, statementKey);
  (void)conn.Exec(m + "ROLLBACK");
  return out;
}

Explained Explainer::explain(mysql::Querier& conn, std::string_view text, bool noText, uint64_t statementKey) {
  base::Result<std::string> chosen = prefix(conn, noText);
  if (!chosen) return {.status = base::Err(chosen.error())};
  const std::string& m = settings_.marker;
  base::Result<mysql::Rows> rows = conn.Query(m + *chosen + std::string(text));
  if (!rows) {
    // An error that did not come from the server, such as a lost connection, says nothing about
    // the statement, so it is not blacklisted.
    if (!mysql::IsServerError(rows.error())) return {.status = base::Err(rows.error())};
    const int n = mysql::Number(rows.error());
    blacklist(statementKey);
    return {.explainError = api::ExplainError{.Code = n, .CodeStr = std::to_string(n), .Message = ServerMessage(rows.error())},
            .status = base::Err(rows.error())};
  }
  bool blank = false;
  nlohmann::json doc;
  if (rows->columns.size() == 1 && rows->ColumnIndex("EXPLAIN") == 0) {
    std::string plan;
    for (const mysql::Row& row : rows->rows) {
      if (!row.empty() && row[0] && !row[0]->empty()) {
        plan = *row[0];
        break;
      }
    }
    doc = JsonPlan(plan, &blank);
  } else {
    doc = ClassicPlan(*rows, &blank);
  }
  if (doc.is_null()) {
    blacklist(statementKey);
    return {.status = base::Err("EOF")};
  }
  const bool blankReason = doc.contains("ExplainBlankReason");
  if (blankReason) blacklist(statementKey);
  nlohmann::json warnings = nlohmann::json::array();
  // SHOW WARNINGS reports on the latest statement of the connection, so nothing may be sent
  // between the EXPLAIN and this query.
  if (!blank && !blankReason && !warningsMeaningless_) {
    if (base::Result<mysql::Rows> shown = conn.Query(m + "SHOW WARNINGS")) {
      for (const mysql::Row& row : shown->rows) {
        if (Cell(*shown, row, "Level").value_or("") != "Warning") continue;
        warnings.push_back({{"level", "Warning"},
                            {"code", Number(Cell(*shown, row, "Code")).value_or(0)},
                            {"message", noText ? std::string("(message)") : Cell(*shown, row, "Message").value_or("")}});
      }
    } else {
      logging::Warnln("error reading EXPLAIN warnings:", shown.error().Message());
    }
  }
  doc["ExplainWarnings"] = std::move(warnings);
  // With the default handler dump throws on invalid UTF-8, which plan texts may hold; replace
  // substitutes the bad bytes.
  return {.plan = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace mysqlagent::explain
