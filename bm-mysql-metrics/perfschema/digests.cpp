/*
 * Turns MySQL's cumulative statement counters into rates and sends them as one telemetry sample
 * per reading. GetQueryMetrics builds a Reader, which first probes the digest table and then, on
 * each tick, reads the rows seen since its threshold, derives a rate per digest and schema, and
 * sums the rates by query id, verb and schema. Prepared statements can be added to the same sums
 * before the sample is built. The Reader also watches how much traffic falls into the table's
 * overflow row and may truncate the table, which forces its digest maps to start over.
 * PerfSchemaDigestsEnabled separately checks, and can switch on, the consumer that fills the
 * table.
 */
#include "bm-mysql-metrics/perfschema/digests.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "bm-mysql-metrics/collectors/row_metrics.h"
#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "bm-mysql-metrics/perfschema/digest_lock.h"
#include "bm-mysql-metrics/perfschema/server_digest.h"
#include "bm-mysql-metrics/perfschema/summary.h"
#include "bm-mysql-metrics/perfschema/verbs.h"
#include "ewma/ewma.h"
#include "platform/mysql/error.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/memory.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"
#include "zarn-core/task/select.h"
#include "zarn-core/ts/ts.h"
#include "zarn-log/log.h"

namespace mysqlagent::perfschema {
namespace {

using std::chrono::seconds;

constexpr std::string_view kConsumerSQL =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'statements_digest'";
// Only the success of this statement matters: an empty table passes the check as well as a full
// one.
constexpr std::string_view kTableSQL =
    "SELECT 'YES' FROM performance_schema.events_statements_summary_by_digest LIMIT 1";
constexpr std::string_view kForceSQL =
    "UPDATE performance_schema.setup_consumers SET enabled='YES' WHERE name='statements_digest'";
// Begins with a comma because the schema expression goes in front of it. The timers are in
// picoseconds, so dividing by 1000000 gives microseconds. The columns from COUNT_STAR on must keep
// the order ParseSummary reads, the same order as in kPrepSQL.
constexpr std::string_view kRowsColumns =
    ", DIGEST, LAST_SEEN, COUNT_STAR, SUM_TIMER_WAIT/1000000, SUM_LOCK_TIME/1000000, SUM_ERRORS, SUM_WARNINGS, "
    "SUM_ROWS_AFFECTED, SUM_ROWS_SENT, SUM_ROWS_EXAMINED, SUM_CREATED_TMP_DISK_TABLES, SUM_CREATED_TMP_TABLES, "
    "SUM_SELECT_FULL_JOIN, SUM_SELECT_FULL_RANGE_JOIN, SUM_SELECT_RANGE, SUM_SELECT_RANGE_CHECK, SUM_SELECT_SCAN, "
    "SUM_SORT_MERGE_PASSES, SUM_SORT_RANGE, SUM_SORT_ROWS, SUM_SORT_SCAN, SUM_NO_INDEX_USED, SUM_NO_GOOD_INDEX_USED "
    "FROM performance_schema.events_statements_summary_by_digest WHERE LAST_SEEN >= '{}' AND COUNT_STAR > 0";
constexpr std::string_view kSchemaColumn = "IFNULL(SCHEMA_NAME,'')";
// Stands in for the schema on servers without that column, so the later columns keep their
// positions.
constexpr std::string_view kNoSchemaColumn = "''";
constexpr std::string_view kTruncateSQL = "TRUNCATE performance_schema.events_statements_summary_by_digest";
// STATEMENT_NAME is NULL for statements prepared through the client protocol; those named by a SQL
// PREPARE are left out.
constexpr std::string_view kPrepSQL =
    "SELECT OBJECT_INSTANCE_BEGIN, SQL_TEXT, COUNT_EXECUTE, SUM_TIMER_EXECUTE/1000000, SUM_LOCK_TIME/1000000, "
    "SUM_ERRORS, SUM_WARNINGS, SUM_ROWS_AFFECTED, SUM_ROWS_SENT, SUM_ROWS_EXAMINED, SUM_CREATED_TMP_DISK_TABLES, "
    "SUM_CREATED_TMP_TABLES, SUM_SELECT_FULL_JOIN, SUM_SELECT_FULL_RANGE_JOIN, SUM_SELECT_RANGE, "
    "SUM_SELECT_RANGE_CHECK, SUM_SELECT_SCAN, SUM_SORT_MERGE_PASSES, SUM_SORT_RANGE, SUM_SORT_ROWS, SUM_SORT_SCAN, "
    "SUM_NO_INDEX_USED, SUM_NO_GOOD_INDEX_USED FROM performance_schema.prepared_statements_instances WHERE "
    "STATEMENT_NAME IS NULL AND COUNT_EXECUTE > 0 AND SUM_TIMER_EXECUTE > 0 AND SQL_TEXT IS NOT NULL AND "
    "LENGTH(SQL_TEXT) > 0";
constexpr std::string_view kRowsAction = "Query events_statements_summary_by_digest";

// The first since threshold: a time before any server of interest kept digests.
constexpr int64_t kFirstSince = 1346367600;
// The usual smoothing factor 2 / (N + 1), with N = 100 readings.
constexpr double kAverageDecay = 2.0 / 101.0;
constexpr double kSlowReadNs = 800'000'000;
// There is no wait after the last attempt, so ten attempts mean nine waits: 4.5 minutes plus the
// time of the reads.
constexpr int kProbeAttempts = 10;
constexpr auto kProbeBackoff = seconds(30);
constexpr int kRegressionLogs = 5;
// The interval constants count calls of watchOthers, that is, ticks that summarised at least one
// row, not elapsed seconds.
constexpr int kOthersMinIntervals = 60;
constexpr int kOthersRetryIntervals = 60;
constexpr int kOthersRepeatIntervals = 86400;
constexpr int kOthersHalving = 1024;
constexpr double kOthersMinQueries = 1000;
constexpr std::string_view kAgentMetrics = "agents.bm_mysql_metrics";

// The column and row layouts of the statements above.
constexpr size_t kRowFirstValue = 3;   // schema, digest, last seen, then the summary
constexpr size_t kPrepFirstValue = 2;  // instance, text, then the summary

}  // namespace

// Reads the first 19 characters and ignores fractions of a second. The text is taken as if it were
// UTC; FormatLastSeen does the same in reverse, so a threshold goes back to the server in the
// server's own clock, whatever its time zone.
std::optional<int64_t> ParseLastSeen(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (text.size() < 19 || std::sscanf(std::string(text.substr(0, 19)).c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d,
                                      &h, &mi, &s) != 6) {
    return std::nullopt;
  }
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                        std::chrono::day(unsigned(d))};
  // Rejects dates that do not exist, such as 0000-00-00 or 2023-02-30, which the scan above
  // accepts.
  if (!day.ok()) return std::nullopt;
  // For example, 1970-01-02 00:00:01 is day 1, giving 86400 + 1 = 86401.
  return std::chrono::sys_days(day).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s;
}

std::string FormatLastSeen(int64_t t) {
  // Rounds the day down for negative times too, so the seconds left over stay within 0 to 86399.
  // For t = -1 the day is (-1 - 86399) / 86400 = -1 and the rest is 86399, which prints as
  // 1969-12-31 23:59:59.
  const std::chrono::sys_days days{std::chrono::days(t >= 0 ? t / 86400 : (t - 86399) / 86400)};
  const int64_t secs = t - days.time_since_epoch().count() * 86400;
  const std::chrono::year_month_day day(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(day.year()), unsigned(day.month()),
                     unsigned(day.day()), secs / 3600, secs / 60 % 60, secs % 60);
}

namespace {

// The inner format fills in the threshold and the outer one puts the schema expression in front. A
// threshold of 0 becomes LAST_SEEN >= '1970-01-01 00:00:00'.
std::string rowsSQL(bool withSchema, int64_t since) {
  return fmt::format("SELECT {}{}", withSchema ? kSchemaColumn : kNoSchemaColumn,
                     fmt::format(kRowsColumns, FormatLastSeen(since)));
}

// unavailable reports why digests cannot be read.
void unavailable(const collectors::Context& ctx, features::Feature* feature, const std::string& text) {
  logging::Warnln(text);
  ctx.events.Send(collectors::CollectorEvent(ts::Now(), ctx.hostId, "Query Metrics Unavailable", "warn", text));
  // The feature may be null; the log line and the event go out either way.
  if (feature != nullptr) {
    feature->SetStateExtra(features::ServiceState::kSetupRequired, features::ServiceStateSeverity::kError, text);
  }
}

// digestsReadable is one look at the consumer and the table: the reason they cannot be read,
// or nothing. `off` tells whether the reason is a consumer switched off.
std::optional<std::string> digestsReadable(const collectors::Context& ctx, bool& off) {
  // Cleared first, since the caller passes the same flag again for its second look.
  off = false;
  auto enabled = collectors::CollectorQuery(ctx.db, "", kConsumerSQL, "", ctx.actions);
  if (!enabled) return "Error reading statements_digest status: " + enabled.error().Message();
  // A missing consumer row leaves `off` false, so the caller does not try to force a consumer the
  // server does not list.
  if (enabled->rows.empty() || enabled->rows.front().empty()) return "statements_digest consumer not available";
  if (enabled->rows.front().front().value_or("") != "YES") {
    off = true;
    return "statements_digest consumer not enabled";
  }
  if (auto table = collectors::CollectorQuery(ctx.db, "", kTableSQL, "", ctx.actions); !table) {
    return "mysql_upgrade needed? Error reading P_S.events_statements_summary_by_digest: " + table.error().Message();
  }
  return std::nullopt;
}

// A failure here is only logged. The caller looks at the consumer again afterwards, and that
// second look decides the outcome.
void forceConsumer(const collectors::Context& ctx) {
  base::Result<uint64_t> changed = ctx.db.Exec(kForceSQL);
  if (!changed) {
    logging::Warnln("error trying to enable digest consumer:", changed.error().Message());
  } else if (*changed > 0) {
    logging::Println("enabled digest consumer");
  } else {
    logging::Println("digest consumer already enabled");
  }
}

// The truncation state of the overflow watch; notified is final.
enum class Truncation { kInitial, kTruncated, kNotified };

// GiveBackAfterLargeRead hands the heap pages a large read freed back to the system when it ends:
// glibc keeps freed pages amid the heap otherwise, and a full read of the digest table holds
// about 1 KiB per row, all freed at once (5 MiB at 5,000 digests, kept for good).
struct GiveBackAfterLargeRead {
  // Set only after a successful read; a failed one leaves 0 and the destructor does nothing. The
  // guard must be declared before the rows it covers, because locals are destroyed in reverse
  // order and the pages are free only once the rows are gone.
  size_t rows = 0;
  ~GiveBackAfterLargeRead() {
    if (rows >= base::kManyFreed) base::ReleaseFreedHeap();
  }
};

// Reader holds the state of one run of the task.
class Reader {
 public:
  explicit Reader(const DigestTask& t) : t_(t) { resetMaps(); }

  // probe reads the table once, switching to the layout without schema when the server has
  // none. False when the task should end.
  bool probe();
  void tick(ts::Ts now);

 private:
  // The same rates of one tick, grouped three ways. Id 0 in byId is the overflow row.
  struct Summaries {
    std::map<uint64_t, StmtParsedSummary> byId;
    std::map<std::string, StmtParsedSummary> byVerb;
    std::map<std::string, StmtParsedSummary> bySchema;
  };

  // The lock is held for the query alone; the rows are processed after it is released.
  base::Result<mysql::Rows> readRows(int64_t since) {
    base::MutexLock lock(t_.digestLock);
    return collectors::CollectorQuery(t_.ctx, rowsSQL(withSchema_, since), kRowsAction);
  }
  // The three are reset together because addRows sets a verb only when it first meets a digest:
  // with ids_ kept and the verbs gone, known digests would never get their verb back. The prepared
  // statement maps stay, as they follow another table.
  void resetMaps() {
    const size_t freed = ids_.size();
    derivers_ = {};  // clear() would keep the buckets of the peak
    ids_ = {};
    ids_.emplace("", 0);  // the overflow row
    t_.verbs.Reset();
    if (freed >= base::kManyFreed) base::ReleaseFreedHeap();
  }
  // Id 0 is no single query, so it gets no tag. The tag channel is optional.
  void offerTag(uint64_t id, std::string_view schema) {
    if (t_.tags != nullptr && id != 0) {
      t_.tags->TrySend(dbagent::QueryTag{id, "db", telemetry::ScrubMetricNameComponent(schema)});
    }
  }
  // addRows derives the rows read at `now`; the count of rows summarised, or the scan error.
  size_t addRows(const mysql::Rows& rows, ts::Ts now, Summaries& sums, int& regressions, std::string& scanError);
  base::Status addPreparedStatements(ts::Ts now, Summaries& sums);
  // watchOthers runs the overflow watch; true when the table was truncated.
  bool watchOthers(double all, double others, bool& failed);

  // Held by reference, so the task must outlive the Reader.
  const DigestTask& t_;
  bool withSchema_ = true;
  // Lower bound on LAST_SEEN for the next read. Only addRows moves it.
  int64_t since_ = kFirstSince;
  ewma::VariableEWMA queryTime_{kAverageDecay};
  uint64_t intervals_ = 0;  // j
  double sumAll_ = 0, sumOthers_ = 0, othersRatio_ = 0;
  // Time of the last reading that sent a sample; ticks that return early leave it as it was.
  ts::Ts previous_ = 0;  // E
  // Log lines left for counters that went backwards. It is not refilled, so one run logs at most
  // five, while the regressions gauge still counts them.
  int regressionLogs_ = kRegressionLogs;
  Truncation truncation_ = Truncation::kInitial;
  // Ticks still to be skipped after reads became too slow.
  int64_t sleep_ = 0;
  common::CurrentError readErrors_{.prefix = "PS metrics query failed: ", .interval = std::chrono::minutes(5)};

  // By server digest, then by schema, as the table keeps a separate row for each pair.
  std::unordered_map<std::string, std::unordered_map<std::string, StmtSummaryDeriv>> derivers_;
  std::unordered_map<std::string, uint64_t> ids_;
  // Prepared statements by instance.
  std::unordered_map<std::string, uint64_t> prepIds_;
  std::unordered_map<std::string, StmtSummaryDeriv> prepDerivers_;
};

bool Reader::probe() {
  for (int attempt = 1;; ++attempt) {
    GiveBackAfterLargeRead giveBack;  // ends after `rows`
    // Threshold 0 asks for the whole table. Only the row count is used; the rows do not reach the
    // derivers.
    base::Result<mysql::Rows> rows = readRows(0);
    // 1054 is MySQL's unknown column error. The switch lasts for the rest of the run, so later
    // ticks use the short layout at once.
    if (!rows && withSchema_ && mysql::Number(rows.error()) == 1054) {
      withSchema_ = false;
      logging::Println("GetQueryMetrics: using pre-5.6.9 query");
      rows = readRows(0);
    }
    if (rows) {
      giveBack.rows = rows->rows.size();
      return true;
    }
    t_.checkin.Error(rows.error().Message());
    logging::Warnf("GetQueryMetrics error: {}", rows.error().Message());
    if (attempt == kProbeAttempts) return false;
    // Ticks that come meanwhile are dropped; their end ends the task at once.
    const task::SteadyTime retry = t_.clock->SteadyNow() + kProbeBackoff;
    // The deadline is fixed before the loop, so a tick that arrives early does not shorten or
    // restart the wait.
    for (;;) {
      auto r = task::Select(task::OnRecv(t_.ticks), task::Until(*t_.clock, retry));
      if (r.index == 1) break;
      if (r.closed) return false;
    }
  }
}

// For each usable row this finds the query id, picks the deriver of its digest and schema, and
// adds the derived rate to the sums. An unreadable row is skipped and the rest still count; only
// the first such error is kept.
size_t Reader::addRows(const mysql::Rows& rows, ts::Ts now, Summaries& sums, int& regressions,
                       std::string& scanError) {
  size_t summarised = 0;
  int64_t maxLastSeen = 0;
  for (const mysql::Row& row : rows.rows) {
    std::optional<StmtParsedSummary> parsed = ParseSummary(row, kRowFirstValue);
    const std::optional<int64_t> lastSeen = row.size() > 2 && row[2] ? ParseLastSeen(*row[2]) : std::nullopt;
    if (!parsed || !lastSeen) {
      if (scanError.empty()) {
        scanError = fmt::format("unreadable row of digest {}", base::Quote(row.size() > 1 ? row[1].value_or("") : ""));
      }
      continue;
    }
    if ((*parsed)[kCountStar] <= 0) continue;
    std::string schema = row[0].value_or("");
    std::string serverDigest;
    // A NULL digest marks the overflow row, whose schema is NULL as well and arrives as an empty
    // string. serverDigest stays empty, which finds the entry resetMaps put in ids_ and so gives
    // id 0.
    if (!row[1]) {
      if (!schema.empty()) continue;
      schema = "unknown_database";
    } else {
      if (!ValidServerDigest(*row[1])) continue;
      serverDigest = *row[1];
      if (schema.empty()) schema = "null_database";
    }
    uint64_t id = 0;
    StmtSummaryDeriv* deriver = nullptr;
    if (auto known = ids_.find(serverDigest); known != ids_.end()) {
      id = known->second;
      auto& bySchema = derivers_[serverDigest];
      auto [it, fresh] = bySchema.try_emplace(schema);
      // The counters only grow, so a smaller count means the row was started afresh. With 500
      // stored and 20 read, the difference would be negative; the deriver is replaced by a blank
      // one instead.
      if (!fresh && it->second.CountTotal() > (*parsed)[kCountStar]) {
        if (regressionLogs_ > 0) {
          --regressionLogs_;
          logging::Printf("REG: digest={} schema={} lastTs={} maxTs={} bmid={:016x} prev={} new={}", serverDigest,
                          schema, *row[2], FormatLastSeen(since_), id, base::FormatFloat(it->second.CountTotal()),
                          base::FormatFloat((*parsed)[kCountStar]));
        }
        it->second = StmtSummaryDeriv();
        ++regressions;
      } else if (fresh) {
        offerTag(id, schema);
      }
      deriver = &it->second;
    } else {
      const QueryID q = t_.ids.ID(serverDigest);
      // Id 0 is kept for the overflow row. The digest is not stored in ids_, so the next reading
      // that has it asks again.
      if (q.id == 0) continue;
      id = q.id;
      ids_.emplace(serverDigest, id);
      t_.verbs.Set(id, q.verb);
      deriver = &derivers_[serverDigest][schema];
      offerTag(id, schema);
    }
    // A row idle for a while is left out by the LAST_SEEN filter, so its deriver may have last run
    // well before the previous reading.
    deriver->SetPrevTs(previous_);
    const StmtParsedSummary rate = deriver->Derive(*parsed, now);
    sums.byId[id].Add(rate);
    // No verb is set here for id 0, so tick adds the overflow row to the totals itself.
    if (std::optional<std::string> verb = t_.verbs.Get(id); verb && !verb->empty()) sums.byVerb[*verb].Add(rate);
    sums.bySchema[schema].Add(rate);
    maxLastSeen = std::max(maxLastSeen, *lastSeen);
    ++summarised;
  }
  // One second is taken off so that statements finishing later in the newest second are still
  // read: a maximum of 10:00:05 gives a threshold of 10:00:04. After an unreadable row the
  // threshold stays, so the next read covers the same span again.
  if (maxLastSeen != 0 && scanError.empty()) since_ = maxLastSeen - 1;
  return summarised;
}

base::Status Reader::addPreparedStatements(ts::Ts now, Summaries& sums) {
  base::Result<mysql::Rows> rows = [&] {
    base::MutexLock lock(t_.digestLock);
    return collectors::CollectorQuery(t_.ctx, kPrepSQL, "");
  }();
  if (!rows) return base::Err(fmt::format("GetQueryMetrics PS prepstmt query failed: {}", rows.error().Message()));
  std::unordered_set<std::string> seen;
  // Keeps the first unreadable row as the result; the readable rows are still added to the sums.
  base::Status scan;
  for (const mysql::Row& row : rows->rows) {
    std::optional<StmtParsedSummary> parsed = ParseSummary(row, kPrepFirstValue);
    if (!parsed || !row[0]) {
      if (scan) scan = base::Err("GetQueryMetrics PS prepstmt scan failed: unreadable row");
      continue;
    }
    const std::string& instance = *row[0];
    // Still there: it keeps its mapping and its rate, even on a reading skipped below.
    seen.insert(instance);
    uint64_t id = 0;
    std::optional<std::string> verb;
    if (auto known = prepIds_.find(instance); known != prepIds_.end()) {
      id = known->second;
      verb = t_.verbs.Get(id);
      if (!verb) continue;  // the verb map was reset; the digest reader learns the verb again
    } else {
      digest::Output out = digest::mysql::Digest(t_.ctx.normaliser, row[1].value_or(""));
      if (out.digest.empty() || out.verb.empty()) continue;
      id = digest::QueryId(out.digest);
      if (id == 0) continue;
      prepIds_.emplace(instance, id);
      verb = out.verb;
      // A query the verb map already has needs no second entry. A new one also has its digest text
      // queued, where a digest queue is given.
      if (!t_.verbs.Known(id)) {
        t_.verbs.Set(id, out.verb);
        if (t_.digests != nullptr) (void)t_.digests->QueueQueryDigest(id, 0, "", out.digest, std::nullopt);
      }
    }
    const StmtParsedSummary rate = prepDerivers_[instance].Derive(*parsed, now);
    sums.byId[id].Add(rate);
    // There is no sum by schema, as the query reads no schema for prepared statements.
    sums.byVerb[*verb].Add(rate);
  }
  // The key is the statement's address in server memory, which a later statement can reuse.
  // Keeping entries of closed statements would credit the new one to the old query.
  std::erase_if(prepIds_, [&](const auto& e) { return !seen.contains(e.first); });
  std::erase_if(prepDerivers_, [&](const auto& e) { return !seen.contains(e.first); });
  base::ShrinkIfSparse(prepIds_);
  base::ShrinkIfSparse(prepDerivers_);
  return scan;
}

bool Reader::watchOthers(double all, double others, bool& failed) {
  ++intervals_;
  // Halving both sums keeps their ratio but lets old traffic fade, so recent intervals weigh more.
  if (intervals_ % kOthersHalving == 0) {
    sumAll_ /= 2;
    sumOthers_ /= 2;
  }
  sumAll_ += all;
  sumOthers_ += others;
  if (sumAll_ > 0 && sumOthers_ >= 0 && sumAll_ >= sumOthers_) {
    othersRatio_ = sumOthers_ / sumAll_;
  } else {
    sumAll_ = sumOthers_ = othersRatio_ = 0;
  }
  // With 20000 queries of which 3000 are in the overflow row, the ratio is 0.15, which passes a
  // tolerance of 0.1. At 1000 queries or fewer the ratio is not acted on.
  if (sumAll_ <= kOthersMinQueries || othersRatio_ <= t_.othersTolerance) return false;
  // The first action can come at interval 61. After a truncation the check falls on multiples of
  // 60, and once notified only on multiples of 86400.
  const bool due = (intervals_ > kOthersMinIntervals && truncation_ == Truncation::kInitial) ||
                   (intervals_ % kOthersRetryIntervals == 0 && truncation_ == Truncation::kTruncated) ||
                   intervals_ % kOthersRepeatIntervals == 0;
  if (!due) return false;
  const double percent = 100 * othersRatio_;
  if (t_.truncate && truncation_ != Truncation::kNotified) {
    // Taking the lock keeps the truncation from falling between the statements of another reader.
    base::Result<uint64_t> truncated = [&] {
      base::MutexLock lock(t_.digestLock);
      return t_.ctx.db.Exec(std::string(t_.ctx.prefix) + std::string(kTruncateSQL));
    }();
    if (!truncated) {
      // Stops tick from reporting Ok over the error set here.
      failed = true;
      // A failure on the first try gives up truncating for the rest of the run. Once a truncation
      // has worked, a later failure leaves the state alone and is tried again when next due.
      if (truncation_ == Truncation::kInitial) {
        truncation_ = Truncation::kNotified;
        api::Event event = collectors::CollectorEvent(
            ts::Now(), t_.ctx.hostId, "MySQL User Lacks Privileges", "warn",
            fmt::format("Default row catching about {:.0f}% of all queries. Consider increasing value of "
                        "performance_schema_digests_size. TRUNCATE P_S.events_statements_summary_by_digest failed, "
                        "disabling feature: {}",
                        percent, truncated.error().Message()));
        t_.checkin.Error(event.UUID);
        t_.ctx.events.Send(std::move(event));
      } else {
        t_.checkin.Error(truncated.error().Message());
      }
      return false;
    }
    truncation_ = Truncation::kTruncated;
    // The table's counters start again from zero, so totals remembered from before must go.
    // othersRatio_ is kept, so this tick's gauge still shows the ratio that led to the truncation.
    resetMaps();
    sumAll_ = sumOthers_ = 0;
    return true;
  }
  // Reached when truncation is not allowed or was given up earlier; the event then repeats only at
  // the long interval.
  failed = true;
  api::Event event = collectors::CollectorEvent(
      ts::Now(), t_.ctx.hostId, "PERFORMANCE_SCHEMA configuration", "warn",
      fmt::format("Default row catching about {:.0f}% of all queries. Consider increasing value of "
                  "performance_schema_digests_size.",
                  percent));
  // The message has to be read before the event is moved away on the next line.
  t_.checkin.Error(event.Message);
  t_.ctx.events.Send(std::move(event));
  truncation_ = Truncation::kNotified;
  return false;
}

void Reader::tick(ts::Ts now) {
  if (sleep_ > 0) {
    --sleep_;
    return;
  }
  const task::SteadyTime start = t_.clock->SteadyNow();
  GiveBackAfterLargeRead giveBack;  // ends after `rows`
  base::Result<mysql::Rows> rows = readRows(since_);
  if (rows) giveBack.rows = rows->rows.size();
  const task::SteadyTime read = t_.clock->SteadyNow();
  if (!rows) {
    readErrors_.Update(base::Status(base::Err(rows.error())));
    t_.checkin.Error(rows.error().Message());
    // since_ and previous_ are untouched, so the next good read covers the time missed here.
    return;
  }
  readErrors_.Update(base::Status());
  const double queryNs = static_cast<double>(std::chrono::nanoseconds(read - start).count());
  queryTime_.Add(queryNs);
  if (queryTime_.Value() > kSlowReadNs) {
    logging::Warnf("temporarily disabling PERFORMANCE_SCHEMA: runtime = {:.3f}ms", queryTime_.Value() / 1e6);
    t_.checkin.Error("temporarily disabling PERFORMANCE_SCHEMA");
    // Starts the average afresh, so the slow readings before the pause do not count against the
    // reads after it.
    queryTime_.Set(0);
    // One tick is skipped per second of sleepTime, so five minutes skip 300 ticks. The rows just
    // read are dropped.
    sleep_ = std::chrono::duration_cast<seconds>(t_.sleepTime).count();
    return;
  }

  Summaries sums;
  int regressions = 0;
  std::string scanError;
  const size_t summarised = addRows(*rows, now, sums, regressions, scanError);
  bool failed = false;
  if (!scanError.empty()) {
    logging::Warnln("incomplete PS scan:", scanError);
    t_.checkin.Error(scanError);
    failed = true;
  }
  // Nothing is sent and no Ok is reported; the overflow watch does not count this tick either.
  if (summarised == 0) return;
  if (t_.trackPrepStmt) {
    // A failure here does not discard the digest rates; the sample is still sent with what was
    // gathered.
    if (base::Status prep = addPreparedStatements(now, sums); !prep) {
      logging::Warnln(prep.error().Message());
      t_.checkin.Error(prep.error().Message());
      failed = true;
    }
  }

  telemetry::Sample sample{.Host = t_.ctx.hostId, .Timestamp = now};
  for (const auto& [id, s] : sums.byId) {
    if (id != 0) AddMetrics(sample, "host.queries.q." + digest::FormatQueryId(id), s);
  }
  for (const auto& [schema, s] : sums.bySchema) AddMetrics(sample, "host.dbs." + collectors::ScrubObjectName(schema), s);
  StmtParsedSummary totals;
  for (const auto& [verb, s] : sums.byVerb) {
    AddMetrics(sample, "host.verbs." + verb, s);
    totals.Add(s);
  }
  const StmtParsedSummary others = sums.byId.contains(0) ? sums.byId.at(0) : StmtParsedSummary{};
  // The overflow row is missing from the verb sums, so it is added separately to make the totals
  // cover it.
  totals.Add(others);
  AddMetrics(sample, "host.totals.queries", totals);

  // Must run before the gauges, which report the ratio it updates, and before Ok, which its
  // failures hold back.
  const bool truncated = watchOthers(totals[kCountStar], others[kCountStar], failed);
  if (!failed) t_.checkin.Ok();
  // Counted from the end of the digest read, so it includes the prepared statement query and a
  // truncation, if they ran.
  const double procUs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(t_.clock->SteadyNow() - read).count());
  const double queryUs = queryNs / 1000;
  const auto gauge = [&](std::string_view suffix, double value) {
    sample.Add(fmt::format("{}{}", kAgentMetrics, suffix), telemetry::kGauge, value);
  };
  gauge(".rds.row_count", static_cast<double>(rows->rows.size()));
  gauge(".rds.query_time_us", queryUs);
  gauge(".rds.proc_time_us", procUs);
  gauge(".rds.total_time_us", queryUs + procUs);
  gauge(".rds.others_ratio", othersRatio_);
  if (truncated) gauge(".rds.events_truncated", 1);
  if (regressions > 0) gauge(".rds.regressions", regressions);
  gauge(".queries.tracked_count", static_cast<double>(t_.verbs.Len()));
  t_.ctx.samples.Send(std::move(sample));
  // Moved last, because the derivers of this tick still needed the earlier time.
  previous_ = now;
}

}  // namespace

bool PerfSchemaDigestsEnabled(const collectors::Context& ctx, bool force, features::Feature* feature) {
  bool off = false;
  std::optional<std::string> reason = digestsReadable(ctx, off);
  // Forcing is tried only when the consumer exists but is off; read errors and a missing consumer
  // are reported as they are.
  if (reason && off && force) {
    forceConsumer(ctx);
    reason = digestsReadable(ctx, off);
  }
  if (!reason) return true;
  unavailable(ctx, feature, *reason);
  return false;
}

// Blocks until the tick channel closes, or returns early when the probe gives up.
void GetQueryMetrics(const DigestTask& t) {
  Reader reader(t);
  if (!reader.probe()) return;
  while (std::optional<task::TimePoint> tick = t.ticks.Recv()) reader.tick(collectors::TickSecond(*tick));
}

}  // namespace mysqlagent::perfschema
