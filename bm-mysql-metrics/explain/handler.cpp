#include "bm-mysql-metrics/explain/handler.h"

#include <fmt/format.h>

#include "platform/mysql/error.h"
#include "robustly/robustly.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-core/base/excerpt.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/task/task.h"
#include "zarn-core/ts/ts.h"
#include "zarn-core/uuid/uuid.h"
#include "zarn-log/log.h"

namespace mysqlagent::explain {
namespace {

constexpr int kErNoTables = 1109;       // unknown table in a multi-table statement
constexpr int kErNoSuchTable = 1146;    // the table is gone
constexpr int kErViewNoExplain = 1345;  // a view the account may not explain
constexpr int kErTableAccessDenied = 1142;

// Connection is the explaining task's hold on the EXPLAIN connection.
class Connection {
 public:
  explicit Connection(const HandlerSettings& s) : s_(s) {}

  // Get is the connection pool, once it has arrived and while it is usable.
  mysql::Pool* Get() {
    if (pool_ == nullptr && !gone_) {
      if (std::optional<std::shared_ptr<mysql::Pool>> db = s_.explainDB.TryRecv()) {
        receive(std::move(*db));
      } else if (s_.explainDB.Closed()) {
        gone_ = true;
      }
    }
    return pool_.get();
  }

  // Close gives the connection up for the life of the process.
  void Close() {
    if (pool_ != nullptr) pool_->Close();
    pool_.reset();
    gone_ = true;
  }

  // Limit bounds the statements of the pinned connection `conn` in time. The servers name the
  // limit differently (MariaDB in seconds, MySQL in milliseconds): the first form the server
  // takes is kept for the later calls. Set on every use, as the pool may have opened a new
  // connection since.
  void Limit(mysql::Conn& conn) {
    const auto seconds = s_.statementLimit.count();
    const std::string forms[] = {fmt::format("SET SESSION max_statement_time = {}", seconds),
                                 fmt::format("SET SESSION max_execution_time = {}", seconds * 1000)};
    if (limitForm_ >= 0) {
      (void)conn.Exec(s_.explainer.Marker() + forms[limitForm_]);
      return;
    }
    for (int i = 0; i < int(std::size(forms)); ++i) {
      if (conn.Exec(s_.explainer.Marker() + forms[i])) {
        limitForm_ = i;
        return;
      }
    }
    logging::Debugln("EXPLAIN connection: the server takes no statement time limit");
  }

 private:
  void receive(std::shared_ptr<mysql::Pool> db) {
    if (db->config().multi_statements) {
      // A captured "SELECT 1; DROP TABLE t" must never run its second half.
      logging::Warn("Explain DB connection allows several statements per call; EXPLAINs disabled");
      gone_ = true;
      return;
    }
    db->SetMaxOpenConns(1);
    db->SetMaxIdleConns(1);
    pool_ = std::move(db);
    logging::Print("Explain DB connection received, will begin running explains for samples.");
  }

  const HandlerSettings& s_;
  std::shared_ptr<mysql::Pool> pool_;
  bool gone_ = false;
  int limitForm_ = -1;  // the form of the time limit the server takes; -1 until one is found
};

// ConnQuerier runs an EXPLAIN's statements on one pinned connection.
class ConnQuerier final : public mysql::Querier {
 public:
  explicit ConnQuerier(mysql::Conn& conn) : conn_(conn) {}
  base::Result<mysql::Rows> Query(std::string_view sql) override { return conn_.Query(sql); }
  base::Result<mysql::Row> QueryRow(std::string_view sql) override { return conn_.QueryRow(sql); }
  base::Result<uint64_t> Exec(std::string_view sql) override { return conn_.Exec(sql); }

 private:
  mysql::Conn& conn_;
};

bool actualDatabase(std::string_view db) { return !db.empty() && db != "unknown_database" && db != "null_database"; }

// explainOne explains one sample and applies the outcome to it and to the agent's state.
// `unavailable` reports the failures that are not the server's answer (no connection, a lost
// one): once, then summarised while they last.
void explainOne(const HandlerSettings& s, Connection& connection, mysql::Pool& pool, common::CurrentError& unavailable,
                api::QuerySample& sample) {
  Explainer& explainer = s.explainer;
  Explained e;
  if (base::Result<mysql::Conn> conn = pool.GetConn()) {
    connection.Limit(*conn);
    ConnQuerier querier(*conn);
    e = explainer.ExplainQuery(querier, sample.Query, sample.Text, sample.Database, s.noText());
  } else {
    e.status = base::Err(conn.error());
  }
  if (e.status && e.plan.empty()) return;  // nothing to explain
  if (e.status) {
    unavailable.Update(base::Status());
    sample.Plan = nlohmann::json::parse(e.plan);
    if (s.feature != nullptr) s.feature->SetState(features::ServiceState::kOk);
    const DmlState dml = explainer.DmlState();
    if (explainer.Capable() && dml != DmlState::kDisabled && dml != DmlState::kConfirmed &&
        !explainer.Explainable(sample.Query)) {
      explainer.SetDmlState(DmlState::kConfirmed);
    }
    return;
  }
  const base::Error& err = e.status.error();
  if (err.Is(base::ErrorClass::kInvalid)) {  // blacklisted
    logging::Debugf("Rejected by blacklist {} / {}", sample.Database, sample.Query);
    return;
  }
  // The server's message may quote the statement: the log gets a short printable excerpt.
  const std::string line =
      fmt::format("Can't EXPLAIN query {} / {:016x}: {}", sample.Database, sample.Query, base::Excerpt(err.Message()));
  if (!mysql::IsServerError(err)) {
    unavailable.Update(common::SimpleCodedError{base::Error(line), err.Message()});
    return;
  }
  const int n = mysql::Number(err);
  if (actualDatabase(sample.Database) && n != mysql::kErAccessDeniedForDb && n != kErNoTables && n != kErNoSuchTable &&
      n != kErViewNoExplain) {
    logging::Print(line);
    sample.ExplainError = e.explainError;
  } else {
    logging::Debug(line);
  }
  if (n == mysql::kErAccessDeniedForDb) {
    connection.Close();
    const std::string message =
        fmt::format("Cannot EXPLAIN Query Samples, EXPLAINS will be disabled. ERROR: {} - {}", n, ServerMessage(err));
    if (s.feature != nullptr) {
      s.feature->SetStateExtra(features::ServiceState::kSetupRequired, features::ServiceStateSeverity::kWarn, message);
    }
    s.events.Send(api::Event{.Start = ts::Now(),
                             .UUID = uuid::Rand(),
                             .Host = s.hostId,
                             .Type = "MySQL EXPLAIN error",
                             .Level = "warn",
                             .Message = message});
  } else if (n == kErTableAccessDenied && !explainer.Explainable(sample.Query) && explainer.Capable() &&
             explainer.DmlState() != DmlState::kConfirmed) {
    if (explainer.DmlState() != DmlState::kDisabled) {
      logging::Printf(
          "EXPLAIN for DELETE/INSERT/UPDATE was disabled due to lack of privileges; check failed for {:016x}",
          sample.Query);
    }
    explainer.SetDmlState(DmlState::kDisabled);
    sample.ExplainError.reset();
  }
}

// explainSamples explains what the handler gives it while it has a connection, and forwards
// every sample. Without a connection (none yet, or given up for good) samples pass unexplained.
void explainSamples(const HandlerSettings& s, task::Chan<api::QuerySample>& in) {
  Connection connection(s);
  common::CurrentError unavailable{.interval = common::kRepeatedErrorInterval};
  while (std::optional<api::QuerySample> sample = in.Recv()) {
    if (mysql::Pool* pool = connection.Get()) explainOne(s, connection, *pool, unavailable, *sample);
    s.out.Send(std::move(*sample));
  }
}

}  // namespace

bool Eligible(Explainer& explainer, const api::QuerySample& sample) {
  const std::string& db = sample.Database;
  return !db.empty() && db != "unknown_database" && db.find_first_of("`; ") == std::string::npos &&
         sample.CanExplain() && explainer.CanExplain(sample.Text, sample.Query);
}

void HandleSamples(const HandlerSettings& s) {
  task::Chan<api::QuerySample> toExplain(5);
  task::Task explaining =
      robustly::Go("explainSamples", robustly::OnFault::kExit, [&] { explainSamples(s, toExplain); });
  while (std::optional<api::QuerySample> sample = s.samples.Recv()) {
    std::string& db = sample->Database;
    db = std::string(base::Trim(db, "`"));
    if (Eligible(s.explainer, *sample)) {
      if (toExplain.TrySend(std::move(*sample))) continue;
    }
    s.out.Send(std::move(*sample));
  }
  toExplain.Close();
  explaining.Join();
}

}  // namespace mysqlagent::explain
