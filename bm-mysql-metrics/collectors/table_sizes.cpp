/*
 * Measures table sizes batch by batch and turns them into per-table and per-schema gauges.
 * GetSizeMetrics hands its task to a Pass, whose Run gets the names from GetTableList, cuts them
 * with MakeBatches and then spends one tick per batch in measure, which builds the statement with
 * TableBatch::SQL and adds the rows to two sums. After the last batch publishPass sends the
 * largest entries and empties the sums, and rebuild reads the names afresh for the next pass. The
 * tick channel paces all of this, and closing it ends the collector. Names from the server pass
 * through SqlString, and catalog reads of names and sizes through CatalogLimit.
 */
#include "bm-mysql-metrics/collectors/table_sizes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "bm-mysql-metrics/collectors/open_tables.h"
#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "ewma/ewma.h"
#include "robustly/robustly.h"
#include "zarn-agents/action/action.h"
#include "zarn-agents/metricagent/top.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/task/select.h"
#include "zarn-core/task/task.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {
namespace {

// Kept in lower case like the blacklist items that ExcludedSchemas appends to them.
constexpr std::array kSystemSchemas = {
    "common_schema",  "information_schema", "lost+found", "mysql", "performance_schema", "percona",
    "percona_schema", "processlist",        "sakila",     "sys",   "brindlemoss"};
constexpr size_t kMaxTables = 50'000;
constexpr std::string_view kSizeAction = "Delay reading table size";
constexpr std::string_view kAbortedEvent = "Size Metrics Aborted";
// The order is a contract: measure reads these four as cells 2 to 5 of a row, and the tablespace
// statements pad with zeros to give the same six-column shape.
constexpr std::string_view kColumns = "data_length, index_length, data_free, table_rows";

// plain: a character that reads as itself inside '...' whatever the sql_mode and the connection's
// character set.
bool plain(char c) { return c >= 0x20 && c <= 0x7e && c != '\'' && c != '\\'; }

// sizeValue reads one size cell; what is negative or beyond 2^63 reads as 0.
std::optional<double> sizeValue(const std::string& text) {
  // Text that is not a number stays nullopt, so that measure can tell a broken cell from a size
  // that was merely out of range and became 0.
  std::optional<double> v = ParseNumber(text);
  if (v && (*v < 0 || *v > 9223372036854775808.0)) return 0;
  return v;
}

// Sums are per name: data, index, free, rows.
using Sums = metricagent::TopVectors;

// A name seen for the first time starts as an empty vector, which the resize fills with four zeros
// before adding. Repeated names accumulate: 100 rows and then 50 rows under one key give 150.
void add(Sums& sums, const std::string& key, const std::array<double, 4>& v) {
  std::vector<double>& sum = sums[key];
  sum.resize(4, 0);
  for (size_t i = 0; i < 4; ++i) sum[i] += v[i];
}

// Expects four values per entry, in the order add stores them. The family ends in a dot, so
// "host.tables." and "users" give "host.tables.users.data_length". The total is data plus index;
// free space stays out of it.
void publish(telemetry::Sample& sample, std::string_view family, const Sums& top) {
  for (const auto& [name, v] : top) {
    const std::string base = fmt::format("{}{}", family, name);
    sample.Add(base + ".data_length", telemetry::kGauge, v[0]);
    sample.Add(base + ".index_length", telemetry::kGauge, v[1]);
    sample.Add(base + ".total_length", telemetry::kGauge, v[0] + v[1]);
    sample.Add(base + ".data_free", telemetry::kGauge, v[2]);
    sample.Add(base + ".row_count", telemetry::kGauge, v[3]);
  }
}

}  // namespace

// One character that is not plain turns the whole text into hexadecimal; the two forms are not
// mixed within a literal. The loop takes bytes as unsigned, since a byte such as 0xC3 would be
// negative in a signed char and would not format as "C3".
std::string SqlString(std::string_view text) {
  if (std::ranges::all_of(text, plain)) return fmt::format("'{}'", text);
  std::string out = "_utf8mb4 X'";
  for (unsigned char c : text) out += fmt::format("{:02X}", c);
  out += "'";
  return out;
}

// An item that repeats a system schema is appended again, which changes nothing in the NOT IN list
// built from the result.
std::vector<std::string> ExcludedSchemas(std::string_view blacklist) {
  std::vector<std::string> out(kSystemSchemas.begin(), kSystemSchemas.end());
  for (std::string_view field : base::Split(blacklist, ',')) {
    std::string item = base::ToLower(base::TrimSpace(field));
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

std::string CatalogLimit(std::string_view sql, std::chrono::milliseconds limit) {
  // At least 1 ms, because both servers take a time limit of 0 as no limit at all.
  const long long ms = std::max<long long>(limit.count(), 1);
  constexpr std::string_view kSelect = "SELECT ";
  // The leading SELECT is cut off and written again before the hint, because MySQL accepts
  // optimizer hints only directly after that keyword. A limit of 2500 ms becomes 2.500 for
  // MariaDB, which counts in seconds, and 2500 for MySQL, which counts in milliseconds.
  const std::string_view rest = sql.starts_with(kSelect) ? sql.substr(kSelect.size()) : sql;
  // MariaDB reads the first comment as part of the statement and the second as a comment;
  // MySQL the other way round. A table whose lock is not had within a second reads as NULL
  // sizes with a warning.
  return fmt::format(
      "/*M!100301 SET STATEMENT lock_wait_timeout=1, max_statement_time={:.3f} FOR*/ "
      "SELECT /*+ SET_VAR(lock_wait_timeout=1) MAX_EXECUTION_TIME({}) */ {}",
      static_cast<double>(ms) / 1000, ms, rest);
}

std::string TableBatch::SQL() const {
  // A count of 1 is not enough to ask for one name: a schema with a single table can be an open
  // batch with both bounds empty, and that one has to use the range form.
  const bool single = count == 1 && !(first.empty() && last.empty());
  // The lone name can sit in either bound. MakeBatches puts it in `last` when the batch size is 1,
  // but in `first` when it is the remainder: 101 tables in batches of 50 leave a batch of one that
  // starts at table 101 and has no upper bound.
  const std::string& name = last.empty() ? first : last;
  const bool tablespaces = table != SizeTable::kTables;
  const std::string_view spaces = table == SizeTable::kTablespaces ? "INNODB_TABLESPACES" : "INNODB_SYS_TABLESPACES";
  // SUM without GROUP BY returns a row even when nothing matches, with NULL as the sum; measure
  // skips such a row as a size that is not available.
  if (single && tablespaces) {
    return fmt::format("SELECT {}, {}, SUM(ALLOCATED_SIZE), 0, 0, 0 FROM information_schema.{} WHERE NAME={}",
                       SqlString(schema), SqlString(name), spaces, SqlString(schema + "/" + name));
  }
  if (single) {
    return fmt::format(
        "SELECT table_schema, table_name, {} FROM information_schema.TABLES WHERE table_name={} AND "
        "table_schema={} AND table_type='BASE TABLE'",
        kColumns, SqlString(name), SqlString(schema));
  }
  std::string sql;
  if (tablespaces) {
    // SUBSTR counts from 1, so the table name starts after the schema name and the slash: for
    // "app" this is 3 + 2 = 5, and "app/users" from position 5 reads "users".
    const size_t from = schema.size() + 2;
    sql = fmt::format(
        "SELECT {}, SUBSTR(NAME,{}) AS tblname, SUM(ALLOCATED_SIZE), 0, 0, 0 FROM "
        "information_schema.{} WHERE NAME LIKE {}",
        SqlString(schema), from, spaces, SqlString(schema + "/%"));
    if (!first.empty()) sql += fmt::format(" AND SUBSTR(NAME,{})>={}", from, SqlString(first));
    if (!last.empty()) sql += fmt::format(" AND SUBSTR(NAME,{})<={}", from, SqlString(last));
    // Grouping adds up the tablespaces that share a name. ORDER BY NULL spares the sort that MySQL
    // before 8.0 does for GROUP BY, as the order of the rows does not matter to measure.
    return sql + " GROUP BY tblname ORDER BY NULL";
  }
  sql = fmt::format(
      "SELECT table_schema, table_name, {} FROM information_schema.TABLES WHERE table_schema={} AND "
      "table_type='BASE TABLE'",
      kColumns, SqlString(schema));
  // Both bounds are inclusive. An open bound adds no condition, so a table created beyond that end
  // after the list was read is still measured.
  if (!first.empty()) sql += " AND table_name>=" + SqlString(first);
  if (!last.empty()) sql += " AND table_name<=" + SqlString(last);
  return sql;
}

std::string TableBatch::Describe() const {
  return fmt::format("{}[{}..{}:{}]", schema, base::Quote(first), base::Quote(last), count);
}

// Relies on the tables being sorted, since the bounds are taken by position. A schema without
// tables would yield an open batch of count 0 for sizes above 1, which GetTableList prevents by
// dropping such schemas.
std::vector<TableBatch> MakeBatches(const TableList& list, int size, SizeTable table) {
  std::vector<TableBatch> out;
  if (size < 0) return out;
  const size_t c = std::max(size, 1);
  for (const TableList::Schema& s : list.schemas) {
    const size_t n = s.tables.size();
    // Tested before the open batch, so that with a size of 1 even a schema with one table is read
    // by its name.
    if (c == 1) {
      for (const std::string& t : s.tables) out.push_back({s.name, "", t, 1, table});
    } else if (c >= n) {
      out.push_back({s.name, "", "", static_cast<int>(n), table});
    } else {
      // With 120 tables and c = 50 there are two full batches, positions 0 to 49 and 50 to 99, and
      // a remainder of 20 from position 100. The first has no lower bound and the remainder no
      // upper one.
      for (size_t k = 0; k < n / c; ++k) {
        out.push_back({s.name, k == 0 ? "" : s.tables[k * c], s.tables[k * c + c - 1], static_cast<int>(c), table});
      }
      if (n % c > 0) out.push_back({s.name, s.tables[n / c * c], "", static_cast<int>(n % c), table});
    }
  }
  return out;
}

int PassBatchSize(int maxSize, size_t tables, std::chrono::seconds interval) {
  if (maxSize <= 1) return 1;
  // The division yields tables per second, rounded down, and so fits a ticker of about one tick
  // per second: 90,000 tables over 3,600 seconds give 25 per batch. An interval below one second
  // counts as one.
  const long long seconds = std::max<long long>(interval.count(), 1);
  const long long perSecond = std::max<long long>(static_cast<long long>(tables) / seconds, 1);
  return static_cast<int>(std::min<long long>(maxSize, perSecond));
}

// The variable is checked first because the count below already reads information_schema.TABLES,
// which is the access that is costly while the variable is on.
base::Status SizeMetricsAvailable(const Context& ctx, bool explicitly) {
  auto stats = CollectorQuery(ctx, "SELECT @@innodb_stats_on_metadata", "");
  if (!stats) return base::Err(base::Error("can't access innodb_stats_on_metadata: " + stats.error().Message()));
  const std::string value =
      stats->rows.empty() || stats->rows[0].empty() ? "" : base::ToLower(stats->rows[0][0].value_or(""));
  // The server may show the switch as a word or as a number, so both spellings count.
  if (value == "on" || value == "1") {
    return base::Err(base::Error("innodb_stats_on_metadata is ON, and that makes I_S.TABLES access very expensive"));
  }
  if (explicitly) return {};
  auto count = CollectorQuery(ctx, "SELECT COUNT(*) FROM information_schema.TABLES", "");
  if (!count) return base::Err(base::Error("can't access I_S.TABLES: " + count.error().Message()));
  const double n = count->rows.empty() ? 0 : ParseNumber(count->rows[0][0].value_or("0")).value_or(0);
  if (n > kMaxTables) return base::Err(base::Error(fmt::format("too many tables {} > {}", n, kMaxTables)));
  return {};
}

// The schema names are read at once without using a tick; after that, two schemas take two ticks.
// An error in any statement discards what was read so far, so a caller gets a whole list or none.
base::Result<TableList> GetTableList(const Context& ctx, const std::vector<std::string>& excluded,
                                     task::Chan<task::TimePoint>& ticks, std::chrono::milliseconds limit) {
  std::string list;
  for (const std::string& name : excluded) {
    if (!list.empty()) list += ',';
    list += SqlString(name);
  }
  const std::string schemata =
      fmt::format("SELECT schema_name\n\tFROM information_schema.SCHEMATA\n\tWHERE schema_name\n\tNOT IN ({})", list);
  ASSIGN_OR_RETURN(mysql::Rows rows, CollectorQuery(ctx, CatalogLimit(schemata, limit), ""));
  TableList out;
  for (const mysql::Row& row : rows.rows) {
    if (!row.empty() && row[0] && !row[0]->empty()) out.schemas.push_back({*row[0], {}});
  }
  if (out.schemas.empty()) return base::Err(base::Error("no schemas found, cannot generate table size metrics"));
  for (TableList::Schema& s : out.schemas) {
    // Waiting here spreads the catalog reads over time. A closed channel gives an error and not a
    // shortened list, which would pass for the full set of tables.
    if (!ticks.Recv()) return base::Err(base::Error("aborting getTableList due to closed ticker"));
    const std::string sql = "SELECT table_name FROM information_schema.TABLES WHERE table_schema=" + SqlString(s.name);
    ASSIGN_OR_RETURN(mysql::Rows tables, CollectorQuery(ctx, CatalogLimit(sql, limit), ""));
    for (const mysql::Row& row : tables.rows) {
      if (!row.empty() && row[0]) s.tables.push_back(*row[0]);
    }
    // MakeBatches cuts ranges by position, so the names must be in order by then.
    std::ranges::sort(s.tables);
    out.tables += s.tables.size();
  }
  // Without this an empty schema would cost a batch and a tick. The list may end up with no
  // schemas and still be a success, so callers check for tables themselves.
  std::erase_if(out.schemas, [](const TableList::Schema& s) { return s.tables.empty(); });
  return out;
}

namespace {

// Pass is the collector's state between ticks.
class Pass {
 public:
  explicit Pass(const SizeTask& task) : t_(task), o_(task.options), average_(ewma::New(30)) {}

  void Run();

 private:
  // quietEnd ends the collector: quietly in automatic mode, as an error otherwise.
  void quietEnd(std::string_view why) {
    if (o_.automatic) {
      t_.checkin.Ok();
    } else {
      t_.checkin.Error(why);
    }
  }
  // measure runs one batch at tick; false when the collector must end.
  bool measure(const TableBatch& batch, task::TimePoint tick, bool& complete);
  // read runs the batch's statement, the tablespaces under the name this server has for them.
  base::Result<mysql::Rows> read(TableBatch batch);
  // The table the option makes batches read; read() gives the tablespaces the server's name.
  SizeTable table() const { return o_.tablespaces ? SizeTable::kSysTablespaces : SizeTable::kTables; }
  void publishPass(task::TimePoint tick, bool complete, const TableList& list);
  // rebuild reads the table list again in a task of its own while every tick re-sends the last
  // sample; nullopt when the ticker closed.
  std::optional<base::Result<TableList>> rebuild();
  // Sends nothing until a first pass has been published. The copy leaves last_ untouched for later
  // ticks, and only its timestamp changes.
  void resend(task::TimePoint tick) {
    if (!last_) return;
    telemetry::Sample again = *last_;
    again.Timestamp = TickSecond(tick);
    t_.ctx.samples.Send(std::move(again));
  }
  // The run-time limit of catalog statements: beyond the second of lock wait, so that a locked
  // table reads as NULL sizes instead of failing its batch.
  std::chrono::milliseconds limit() const { return std::max(o_.timeAbort, std::chrono::milliseconds(2000)); }

  const SizeTask& t_;
  const SizeOptions& o_;
  // Handed to a new timer for each batch, so the average lives on across batches and passes.
  std::unique_ptr<ewma::MovingAverage> average_;
  // Filled by measure over a whole pass and emptied by publishPass.
  Sums tables_, schemas_;
  std::optional<telemetry::Sample> last_;
  SizeTable spaces_ = SizeTable::kSysTablespaces;  // until the server has none
};

// Takes the batch by value because it rewrites the table it reads from; the caller's batch keeps
// its setting.
base::Result<mysql::Rows> Pass::read(TableBatch batch) {
  if (batch.table != SizeTable::kTables) batch.table = spaces_;
  auto rows = CollectorQuery(t_.ctx, CatalogLimit(batch.SQL(), limit()), "");
  if (!rows && batch.table == SizeTable::kSysTablespaces && rows.error().Is(base::ErrorClass::kNotFound)) {
    logging::Println(
        "getSizeMetrics: information_schema.INNODB_SYS_TABLESPACES is not known to this server, reading "
        "information_schema.INNODB_TABLESPACES instead");
    // Both are set: batch.table for the retry right below, spaces_ so that later batches go
    // straight to the new name. Errors of another class are returned without a retry.
    spaces_ = batch.table = SizeTable::kTablespaces;
    rows = CollectorQuery(t_.ctx, CatalogLimit(batch.SQL(), limit()), "");
  }
  return rows;
}

bool Pass::measure(const TableBatch& batch, task::TimePoint tick, bool& complete) {
  action::TimerOptions options{.MaxExpected = o_.timeAbort, .EvtTypeDone = std::string(kAbortedEvent), .Stale = {}};
  auto timer = action::NewEWMATimer(nullptr, t_.ctx.hostId, std::string(kSizeAction), options, average_.get());
  auto rows = read(batch);
  // Stopped right after the read, so that handling the rows does not count as query time.
  timer->Done();
  // Comes before the result is looked at: a batch that crosses the limit ends the collector even
  // if its rows arrived, and those rows are dropped.
  if (timer->Exceeded()) {
    // The timer's moving average is in nanoseconds.
    const auto lasting = std::chrono::nanoseconds(static_cast<int64_t>(average_->Value()));
    const std::string message =
        fmt::format("Poll time exceeded, lasting {}. Disabling table size metrics", base::FormatDuration(lasting));
    logging::Warn(message);
    t_.ctx.events.Send(CollectorEvent(TickSecond(tick), t_.ctx.hostId, std::string(kAbortedEvent), "warn", message));
    quietEnd(message);
    return false;
  }
  complete = false;
  if (!rows) {
    // A failed statement does not end the collector here. It leaves `complete` false, which Run
    // counts towards the error limit.
    t_.checkin.Error(rows.error().Message());
    logging::Warnf("getSizeMetrics batchQuery {} failed: {}", batch.Describe(), rows.error().Message());
    return true;
  }
  complete = true;
  for (const mysql::Row& row : rows->rows) {
    // A NULL cell means a size the server could not give, for example for a locked table. The row
    // is skipped and the batch still counts as complete.
    if (row.size() < 6 || std::ranges::any_of(row, [](const mysql::Cell& c) { return !c; })) {
      logging::Debugf("getSizeMetrics no size available for tables {}: {}/{}", batch.Describe(),
                      base::Quote(row.empty() ? "" : row[0].value_or("")),
                      base::Quote(row.size() < 2 ? "" : row[1].value_or("")));
      continue;
    }
    std::array<double, 4> v{};
    bool parsed = true;
    for (size_t i = 0; i < 4; ++i) {
      const std::optional<double> x = sizeValue(*row[2 + i]);
      parsed = parsed && x.has_value();
      v[i] = x.value_or(0);
    }
    // The row is dropped as a whole, so no half-read sizes reach the sums, while the other rows of
    // the batch are still added.
    if (!parsed) {
      logging::Warnf("getSizeMetrics query for {} failed: {}", batch.Describe(), "a size is not a number");
      complete = false;
      continue;
    }
    // The key has no schema in it, so tables of the same name in different schemas add up to one
    // entry.
    add(tables_, ObjectNameToMetricComponent(*row[1], o_.digestNumbers), v);
    add(schemas_, ObjectNameToMetricComponent(*row[0], o_.digestNumbers), v);
  }
  return true;
}

void Pass::publishPass(task::TimePoint tick, bool complete, const TableList& list) {
  // With the default maxSchemaTags of 0 no tags are sent, since a list that reaches this point has
  // at least one schema.
  if (t_.tags && list.schemas.size() <= static_cast<size_t>(o_.maxSchemaTags)) {
    api::TagsPayload payload{.Additions = std::vector<api::Tag>{}};
    for (const auto& s : list.schemas) {
      payload.Additions->push_back({.Key = ObjectNameToMetricComponent(s.name, o_.digestNumbers), .Value = ""});
    }
    t_.tags->Send(std::move(payload));
  }
  telemetry::Sample sample{.Host = t_.ctx.hostId, .Timestamp = TickSecond(tick)};
  publish(sample, "host.tables.", metricagent::GetArrayTopFloat(tables_, o_.topTables));
  publish(sample, "host.dbs.", metricagent::GetArrayTopFloat(schemas_, o_.topSchemas));
  // The next pass adds from zero; without this a table of 81920 bytes would show as 163840 after
  // the second pass.
  tables_.clear();
  schemas_.clear();
  // Copied before the sample is moved into the channel, as resend needs it on the following ticks.
  last_ = sample;
  t_.ctx.samples.Send(std::move(sample));
  t_.checkin.CondOk(complete);
}

std::optional<base::Result<TableList>> Pass::rebuild() {
  task::Chan<task::TimePoint> forwarded(1);
  // Room for one result lets the reader finish its send even when nobody receives it, as happens
  // when the ticker closes first and this side waits in Join.
  task::Chan<base::Result<TableList>> done(1);
  task::Task reader = robustly::Go("getTableList", robustly::OnFault::kExit,
                                   [&] { done.Send(GetTableList(t_.ctx, o_.excluded, forwarded, limit())); });
  for (;;) {
    auto r = task::Select(task::OnRecv(t_.ticks), task::OnRecv(done));
    if (r.index == 1) return std::move(r.template Received<1>());
    if (r.closed) {
      // Closing comes before joining: GetTableList may be waiting for a tick, and Join would then
      // not return. The join is needed because the reader uses the channels on this stack.
      forwarded.Close();
      reader.Join();
      return std::nullopt;
    }
    // GetTableList needs ticks to advance. TrySend drops the tick when the reader is still busy
    // with an earlier one, so that a slow statement does not hold up the re-sent sample.
    forwarded.TrySend(r.template Received<0>());
    resend(r.template Received<0>());
  }
}

void Pass::Run() {
  base::Result<TableList> list = GetTableList(t_.ctx, o_.excluded, t_.ticks, limit());
  if (!list) {
    quietEnd(list.error().Message());
    logging::Warnln("getSizeMetrics table list failed:", list.error().Message());
    return;
  }
  // Raised to 1 so that MakeBatches does not get a negative size; no batches then means no tables.
  // The first pass uses this maximum, later ones the size from PassBatchSize.
  const int size = std::max(o_.maxBatch, 1);
  std::vector<TableBatch> batches = MakeBatches(*list, size, table());
  if (batches.empty()) {
    quietEnd("getSizeMetrics table batches failed");
    logging::Warn("getSizeMetrics table batches failed");
    return;
  }
  logging::Println("getSizeMetrics will use", batches.size(), "batches for", list->tables,
                   "tables with maxSubbatchSize", size);
  int failures = 0;
  size_t next = 0;
  while (auto tick = t_.ticks.Recv()) {
    // Counts failures in a row, failed rebuilds included. With a limit of 5, the fifth failure
    // still finishes its tick and the collector ends on the next one.
    if (failures >= o_.errorLimit) {
      quietEnd("getSizeMetrics: too many errors; exiting");
      logging::Warn("getSizeMetrics: too many errors; exiting");
      t_.ctx.events.Send(CollectorEvent(TickSecond(*tick), t_.ctx.hostId, std::string(kAbortedEvent), "warn",
                                        "Too many errors. Disabling database size metrics"));
      return;
    }
    bool complete = false;
    if (!measure(batches[next++], *tick, complete)) return;
    failures = complete ? 0 : failures + 1;
    if (next < batches.size()) {
      resend(*tick);
      // During the first pass a good batch reports nothing, because no sample has been sent yet; a
      // failed one is reported right away.
      if (last_ || !complete) t_.checkin.CondOk(complete);
      continue;
    }
    publishPass(*tick, complete, *list);
    std::optional<base::Result<TableList>> rebuilt = rebuild();
    if (!rebuilt) return;
    // If the new list is missing or empty, the old list and its batches stay in use for the next
    // pass.
    if (*rebuilt && (*rebuilt)->tables > 0) {
      list = std::move(*rebuilt);
      batches = MakeBatches(*list, PassBatchSize(o_.maxBatch, list->tables, o_.interval), table());
    } else {
      const std::string why = *rebuilt ? "no tables" : rebuilt->error().Message();
      logging::Warnln("getSizeMetrics rebatch failed:", why);
      t_.checkin.Error(why);
      ++failures;
    }
    next = 0;
  }
}

}  // namespace

// Pass keeps references into the task, so it lives no longer than this call.
void GetSizeMetrics(const SizeTask& task) { Pass(task).Run(); }

}  // namespace mysqlagent::collectors
