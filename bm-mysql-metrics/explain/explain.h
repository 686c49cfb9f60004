// EXPLAIN of sampled statements: which statements may be explained (CanExplain), and running
// EXPLAIN on a dedicated connection to turn the server's plan into the plan document the service
// reads (ExplainQuery).
//
//   ASSIGN_OR_RETURN(auto explainer, explain::Explainer::New({.marker = prefix, .normaliser = normaliser}));
//   if (explainer->CanExplain(sample.Text, sample.Query)) {
//     explain::Explained e = explainer->ExplainQuery(conn, sample.Query, sample.Text, sample.Database, false);
//   }
//
// The texts come from other users' statements, so what reaches the server is bounded: only
// SELECT, and with a capable server INSERT ... SELECT, UPDATE and DELETE pass CanExplain; a
// statement is sent only behind an EXPLAIN prefix, inside a transaction that is always rolled
// back, on a connection that never runs several statements per call; a text holding a comment
// the server executes is never sent; the schema name goes into USE quoted; nothing of a text is
// put into another statement.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "platform/mysql/querier.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-core/base/result.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/stats/sketch/lastseen32.h"
#include "zarn-core/stats/sketch/set.h"

namespace mysqlagent::explain {

// The error of a database or statement that failed within the hour; its class is kInvalid.
inline constexpr std::string_view kBlacklisted = "blacklisted database or query";

// DmlState: whether EXPLAIN of DELETE, INSERT and UPDATE is known to work here.
enum class DmlState : int {
  kUnknown = 0,
  kDisabled = 2,   // refused for lack of privileges
  kConfirmed = 3,  // worked once
};

struct Settings {
  std::string marker;                 // put before every statement: the agent's query comment prefix
  const digest::Settings& normaliser;  // classifies the statements
  std::string allowSubquery = "auto";  // allow-explain-subquery: "auto", "true" or "false"
  // The server capability flag: EXPLAIN of subqueries and DELETE/INSERT/UPDATE works.
  std::function<bool()> capable = [] { return false; };
  uint64_t slots = 7500;                // max-sample-slots: the size of the two decision sets
  std::function<uint32_t()> now;        // Unix seconds; null: the real clock
};

// Explained is the outcome of one EXPLAIN: the plan document as JSON text, or the server's
// refusal (explainError), or another error. All empty: there was nothing to explain.
struct Explained {
  std::string plan;
  std::optional<api::ExplainError> explainError;
  base::Status status;
};

// Thread contract: CanExplain, DmlState and the sets may be used from any task; ExplainQuery
// belongs to one task (the blacklist and the prefix are its own).
class Explainer {
 public:
  static base::Result<std::unique_ptr<Explainer>> New(Settings settings);

  // CanExplain tells whether the statement of query `id` may be explained, remembering the
  // answer for the query ID. A text with an executable comment is refused whatever was remembered:
  // its query ID, made without comments, is that of the text without the comment.
  bool CanExplain(std::string_view text, uint64_t id);

  // ExplainQuery explains `text` in `database` over `conn`, a connection of its own (it begins
  // and rolls back a transaction and changes its default schema). With `noText` no plan part
  // that can hold a text of the statement is kept. A text with an executable comment is not sent
  // and gives nothing. REQUIRES: one task only.
  Explained ExplainQuery(mysql::Querier& conn, uint64_t id, std::string_view text, std::string_view database,
                         bool noText);

  const std::string& Marker() const { return settings_.marker; }
  bool Capable() const { return settings_.capable(); }
  enum DmlState DmlState() const { return static_cast<enum DmlState>(dml_.load()); }
  void SetDmlState(enum DmlState s) { dml_.store(static_cast<int>(s)); }
  bool Explainable(uint64_t id) const { return explainable_.Lookup(id) == sketch::kDefinitelySeen; }

 private:
  Explainer(Settings settings, sketch::set::Sketch explainable, sketch::set::Sketch notExplainable,
            sketch::lastseen32::Sketch blacklist);

  bool decide(std::string_view text, uint64_t id);
  bool blacklisted(uint64_t key) const;
  void blacklist(uint64_t key);
  // prefix chooses the EXPLAIN prefix on first use.
  base::Result<std::string> prefix(mysql::Querier& conn, bool noText);
  Explained explain(mysql::Querier& conn, std::string_view text, bool noText, uint64_t statementKey);

  // Constant after construction.
  const Settings settings_;
  const re2::RE2 selectFrom_;
  const re2::RE2 subquery_;

  // Safe for concurrent use.
  sketch::set::Sketch explainable_;
  sketch::set::Sketch notExplainable_;
  std::atomic<int> dml_{0};

  // The explaining task's own.
  sketch::lastseen32::Sketch blacklist_;
  std::optional<std::string> prefix_;
  bool warningsMeaningless_ = true;  // until a prefix whose test gives no warnings is found
};

// HoldsExecutableComment tells whether `text` holds a comment that the server runs as part of
// the statement: "/*!...*/" and "/*!50700 ...*/" (MySQL and MariaDB), "/*M!100100 ...*/"
// (MariaDB). The normaliser drops comments, so the statement checks cannot see what such a
// comment adds. Quotes are not looked at: the server's reading of them depends on its SQL mode.
// Optimizer hints ("/*+ ...*/") only steer the plan and are not counted.
bool HoldsExecutableComment(std::string_view text);

// ServerMessage is the server's own text of a MySQL error, without the number and state.
std::string ServerMessage(const base::Error& err);

// QuoteIdentifier encloses a name in backquotes, doubling the backquotes inside.
std::string QuoteIdentifier(std::string_view name);

// DatabaseKey identifies a schema in the blacklist: the query-ID hash of its name, 0 for
// "null_database".
uint64_t DatabaseKey(std::string_view database);

}  // namespace mysqlagent::explain
