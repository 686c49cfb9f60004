/*
 * Samples the server's process list in a throttled loop and derives gauges, long-running query
 * events and connection records from it. Setup has to succeed first, since it picks the statement
 * to read and the detectors that can run. A cycle then walks the rows once, filling its own
 * tallies and the maps that survive between cycles, prunes those maps, lets the lock and wait
 * detectors add to the sample, sends it, and finally delivers connection records within a budget.
 * The methods take no lock around this shared state, so one task has to drive the object.
 */
#include "bm-mysql-metrics/collectors/processlist.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "bm-mysql-metrics/collectors/innodb_metrics.h"
#include "bm-mysql-metrics/collectors/table_sizes.h"
#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "bm-mysql-metrics/util/query_method.h"
#include "ewma/ewma.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-agents/sys/taskthrottler/taskthrottler.h"
#include "zarn-core/base/crc64.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAction = "Query process list";
constexpr std::chrono::milliseconds kStatementLimit = 4s;  // a read that waits longer is given up
constexpr size_t kMaxIds = 100;                            // ids per lock or wait statement
constexpr size_t kTrxOwners = 5000;
constexpr size_t kMaxRememberedStates = 1000;  // the server's states are far fewer; a bound all the same
constexpr uint64_t kNeverSendCapacity = 5000;
constexpr uint64_t kLastSentCapacity = 15000;
// Used twice: as the least gap between two records of one connection, and as the run time from
// which a repeated record takes the higher of the two repeat priorities.
constexpr uint32_t kResendSeconds = 15;
constexpr double kMaxWaitPicoseconds = 1e12;
constexpr std::string_view kChannelFull = "metricData channel full";
constexpr std::string_view kSocketAdvice =
    "Socket details unavailable, enable for this session using: UPDATE performance_schema.setup_instruments SET "
    "ENABLED='YES' WHERE NAME LIKE 'wait/io/socket/sql/%'\n"
    "to make it persist server restarts, add the following to your my.cnf's [mysqld] section: "
    "performance_schema_instrument='wait/io/socket/sql/%=counted'";

// Commands of connections that are not client sessions worth a connection record or an idle
// time: replication, the server's own threads, connection life-cycle steps. MySQL 8.0.26 renamed
// "Register Slave" to "Register Replica".
constexpr std::array<std::string_view, 16> kSkippedCommands = {"Binlog Dump",
                                                               "Binlog Dump GTID",
                                                               "Change user",
                                                               "Connect",
                                                               "Connect Out",
                                                               "Daemon",
                                                               "Debug",
                                                               "Delayed insert",
                                                               "Error",
                                                               "Init DB",
                                                               "Quit",
                                                               "Refresh",
                                                               "Register Slave",
                                                               "Register Replica",
                                                               "Reset Connection",
                                                               "Time"};
// Commands during which the connection's query text is its current statement.
constexpr std::array<std::string_view, 6> kQueryCommands = {"Query", "Prepare", "Execute", "Fetch", "Long Data", "Sleep"};

bool contains(std::span<const std::string_view> list, std::string_view s) { return std::ranges::find(list, s) != list.end(); }

// Gives "3,7" for the ids 3 and 7, and an empty string for no ids. An empty list would make IN ()
// in SQL, so callers return or skip the query before that.
std::string idList(const std::vector<uint64_t>& ids) {
  std::string out;
  for (uint64_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

std::string fill(std::string_view sql, std::string_view ids) {
  std::string out(sql);
  const size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, ids);
  return out;
}

// uintCell reads a non-NULL cell as an unsigned number; nullopt for NULL and an error for text
// that is no number.
base::Result<std::optional<uint64_t>> uintCell(const mysql::Cell& cell, std::string_view column) {
  if (!cell) return std::optional<uint64_t>();
  uint64_t v = 0;
  const char* end = cell->data() + cell->size();
  auto [ptr, ec] = std::from_chars(cell->data(), end, v);
  if (ec != std::errc() || ptr != end) return base::Err(fmt::format("processlist {}: not a number", column));
  return std::optional<uint64_t>(v);
}

// splitHostPort splits "host:port" and "[v6]:port"; nullopt when `s` is neither.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view s) {
  // For "[::1]:3306" the closing "]:" is at index 4, which gives "::1" and "3306".
  if (s.starts_with('[')) {
    const size_t close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{s.substr(1, close - 1), s.substr(close + 2)};
  }
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

// canonicalIp is an address in its canonical text, IPv6 in brackets and an IPv4 address mapped
// into IPv6 as IPv4; nullopt when `s` is none.
std::optional<std::string> canonicalIp(std::string_view s) {
  const std::string text(s);
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return std::string(inet_ntop(AF_INET, bytes, out, sizeof out));
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(bytes, bytes + 12, kMapped)) return std::string(inet_ntop(AF_INET, bytes + 12, out, sizeof out));
    return "[" + std::string(inet_ntop(AF_INET6, bytes, out, sizeof out)) + "]";
  }
  return std::nullopt;
}

bool validPort(std::string_view port) {
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  return ec == std::errc() && ptr == port.data() + port.size() && v > 0 && v <= 65535;
}

// ipWithPort is a host that is already an address with a port, in canonical form.
std::optional<std::string> ipWithPort(std::string_view host) {
  auto parts = splitHostPort(host);
  if (!parts || !validPort(parts->second)) return std::nullopt;
  std::optional<std::string> ip = canonicalIp(parts->first);
  if (!ip) return std::nullopt;
  return *ip + ":" + std::string(parts->second);
}

// Reads the gauge and writes back the sum, because different keys can end up with one metric name
// after scrubbing or cutting.
void addTo(telemetry::Sample& sample, const std::string& name, double value) {
  sample.Add(name, telemetry::kGauge, sample.Get(name).Value + value);
}

std::string hex(uint64_t id) { return fmt::format("{:016x}", id); }

}  // namespace

// An empty result with id 0 means the text gave no verb or no id. Otherwise the id is set whatever
// the mode, and the mode decides whether the digest text goes with it: not for kChecksum, after
// passing the checks below for kAuto, unchecked for the rest.
DigestedQuery DigestQuery(const digest::Settings& normaliser, std::string_view text, DigestObfuscation mode) {
  digest::Output out = digest::mysql::Digest(normaliser, text);
  if (out.verb.empty()) return {};
  const uint64_t id = digest::QueryId(out.digest);
  if (id == 0) return {};
  if (mode == DigestObfuscation::kChecksum) return {.id = id};
  if (mode == DigestObfuscation::kAuto) {
    // The digest may hold several statements. They are checked one by one, and the first
    // suspicious one withholds the text of the whole digest while the id stays usable for
    // counting.
    std::string_view rest = out.digest;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view stmt = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // find_first_not_of gives npos for a blank statement; the min turns this into removing what
      // is there instead of running past the end.
      stmt.remove_prefix(std::min(stmt.find_first_not_of(' '), stmt.size()));
      const std::string_view verb = digest::GetVerb(stmt);
      const auto count = [&](std::string_view word) {
        size_t n = 0;
        for (size_t at = stmt.find(word); at != std::string_view::npos; at = stmt.find(word, at + word.size())) ++n;
        return n;
      };
      std::string reason;
      if ((verb == "set" || verb == "insert") && count("select") == 0 && count(" where ") > 0) {
        reason = std::string(verb) + "_where";
      } else if (verb == "select" && count(" where ") > 1 && count("select") == 1) {
        // "select a from t where b = ? where c = ?" has two where clauses for one select and is
        // caught here. With a subquery the select count is 2 and the statement passes.
        reason = "select_where_where";
      } else if (stmt.find("://") != std::string_view::npos) {
        reason = "plaintext";
      }
      if (!reason.empty()) return {.id = id, .suspect = std::move(reason)};
    }
  }
  return {.id = id, .digest = std::move(out.digest)};
}

uint64_t ConninfoHash(uint64_t connectionId) {
  char bytes[8];
  // Lowest byte first, whatever the machine's byte order: 258 gives 2, 1 and six zero bytes, so a
  // connection hashes alike on different hosts.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(connectionId >> (8 * i));
  return base::Crc64(std::string_view(bytes, 8));
}

int ConninfoBudget(task::Duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // 66 records per elapsed second, held between 66 and 132: 1.5 seconds give 99, and a gap of 5
  // seconds gives 132, not 330.
  return static_cast<int>(std::clamp(std::trunc(66 * seconds), 66.0, 132.0));
}

// Row is one process-list row; every column may be NULL.
struct ProcessList::Row {
  std::optional<uint64_t> id{};
  // The cell pointers refer to the fetched rows or to a shared NULL cell, so a Row is valid no
  // longer than the rows it was read from.
  const mysql::Cell* user;
  const mysql::Cell* host;
  const mysql::Cell* schema;
  const mysql::Cell* command;
  std::optional<double> time{};
  const mysql::Cell* state;
  const mysql::Cell* info;
  std::optional<uint64_t> thread{};

  static std::string_view text(const mysql::Cell* c) { return c && *c ? std::string_view(**c) : std::string_view(); }
};

// Cycle is what one cycle gathers.
struct ProcessList::Cycle {
  ts::Ts t = 0;
  using StatsByName = std::unordered_map<std::string, Stats, StringHash, std::equal_to<>>;
  StatsByName commands{}, states{}, hosts{}, users{};

  static Stats& at(StatsByName& m, std::string_view key) {
    auto it = m.find(key);
    if (it == m.end()) it = m.emplace(std::string(key), Stats{}).first;
    return it->second;
  }
  std::unordered_map<uint64_t, Stats> queries{};
  std::unordered_map<std::string, double> suspects{};
  std::unordered_map<uint64_t, uint64_t> threadOf{};  // connection id to thread id (0: unknown)
  std::vector<uint64_t> active{};                     // busy connections, in row order
  std::unordered_set<uint64_t> longRunning{};
};

ProcessList::ProcessList(const ProcessListTask& task)
    : t_(task),
      o_(t_.options),
      neverSend_(std::move(sketch::set::NewSketch(kNeverSendCapacity).value())),
      lastSent_(std::move(sketch::lastseen32p::NewSketch(kLastSentCapacity).value())),
      bundles_(3) {
  // Name lookup is needed for connection records, and those go out only when serverInfo is set; a
  // caller's own resolve function takes the resolver's place.
  if (!t_.resolve && t_.serverInfo != nullptr) resolver_.emplace();
}

base::Result<mysql::Rows> ProcessList::query(std::string_view sql, std::string_view action) {
  // The statement limit is applied to text that starts with exactly "SELECT "; the SHOW statements
  // go out without it.
  if (sql.starts_with("SELECT ")) return CollectorQuery(t_.ctx, CatalogLimit(sql, kStatementLimit), action);
  return CollectorQuery(t_.ctx, sql, action);
}

void ProcessList::setupLockDetector() {
  const std::string& choice = o_.lockDetector;
  if (choice == "false") return;
  if (choice != "v2" && choice != "true") logging::Panic("unknown enablePlistLockDetector value " + choice);
  // Probing with id 0 shows whether the server accepts the statement. An empty result is a success
  // here, as there may be no lock waits at this moment.
  auto legacy = query(fill(kLegacyLocksSQL, "0"));
  if (legacy) {
    lockDetector_ = LockDetector::kLegacy;
    return;
  }
  auto dataLocks = query(fill(kDataLocksSQL, "0"));
  if (dataLocks) {
    lockDetector_ = LockDetector::kDataLocks;
    return;
  }
  logging::Warnf("disabling processlist lock detector due to query errors: legacy=[{}] mysql8=[{}]",
                 legacy.error().Message(), dataLocks.error().Message());
}

bool ProcessList::checkPrivilege() {
  auto status = query("SHOW ENGINE INNODB STATUS");
  // Only a permission error stops the collector; other failures say nothing about the privilege
  // and let setup go on.
  if (status || !status.error().Is(base::ErrorClass::kPermissionDenied)) return true;
  t_.checkin.Warn(t_.ctx.privileges.NeedsPrivilege(kProcessPrivilegeKey, ProcessPrivilegeMessage(), &t_.ctx.events,
                                                   t_.ctx.hostId));
  logging::Warn("getProcessList disabled due to lack of PROCESS privilege");
  return false;
}

// Decides once what the later cycles use: detectors, statement, and whether connection records are
// possible. The detectors are probed first because the choice of method can still switch the lock
// detector off. False means the collector can't run, with the reason already in the check-in.
bool ProcessList::Setup() {
  setupLockDetector();
  if (o_.waitDetector) {
    auto waits = query(fill(kWaitsSQL, "0"));
    waitDetector_ = waits.has_value();
    if (!waits) logging::Warnf("disabling processlist wait detector due to query error: {}", waits.error().Message());
  }

  const std::string& choice = o_.method;
  auto probe = [&](std::string_view sql) {
    auto rows = query(sql);
    return rows && !rows->rows.empty();
  };
  // A method named in the options is taken without a probe; auto tries performance_schema, then
  // information_schema, and falls back to SHOW. A probe that returns no rows counts as a failure.
  if (choice == "performance_schema" || (choice == "auto" && probe(kPerformanceSchemaSQL))) {
    logging::Print("using PERFORMANCE_SCHEMA for processlist");
    method_ = Method::kPerformanceSchema;
    readSQL_ = kPerformanceSchemaSQL;
    if (t_.serverInfo) {
      // Rows are required because thread ids of the process list are later matched against this
      // table. Without them connection records stay off while the statistics still run.
      conninfo_ = probe(std::string(kSocketsSQL) + " LIMIT 1");
      if (!conninfo_) {
        logging::Warn(kSocketAdvice);
        if (t_.socketDetails) {
          t_.socketDetails->SetStateExtra(features::ServiceState::kSetupRequired, features::ServiceStateSeverity::kWarn,
                                          kSocketAdvice);
        }
      }
    }
  } else if (choice == "information_schema" || (choice == "auto" && probe(kInformationSchemaSQL))) {
    logging::Warn("using INFORMATION_SCHEMA for processlist");
    // Without PROCESS the server lists only the account's own threads, so the figures would look
    // valid but cover a fraction of the load.
    if (!checkPrivilege()) return false;
    method_ = Method::kInformationSchema;
    readSQL_ = kInformationSchemaSQL;
    conninfo_ = t_.serverInfo != nullptr;
  } else {
    logging::Warn("using SHOW FULL PROCESSLIST for processlist");
    if (!checkPrivilege()) return false;
    if (lockDetector_ != LockDetector::kOff) {
      logging::Warn("no P_S/I_S, disabling processlist lock detector");
      lockDetector_ = LockDetector::kOff;
    }
    auto rows = query(kShowProcesslistSQL);
    if (!rows) {
      t_.checkin.Error(rows.error().Message());
      logging::Warnln("getProcessList:", rows.error().Message());
      return false;
    }
    logging::Debugln("SHOW FULL PROCESSLIST returns", rows->columns.size(), "columns");
    method_ = Method::kShowProcesslist;
    readSQL_ = kShowProcesslistSQL;
    conninfo_ = t_.serverInfo != nullptr;
  }
  // Aurora's bugs are in the legacy tables: they are left alone unless the server is known not to
  // be Aurora.
  if (lockDetector_ == LockDetector::kLegacy && t_.ctx.aurora != AuroraState::kNotAurora) {
    logging::Warn("disabling processlist lock detector due to known bugs in Aurora");
    lockDetector_ = LockDetector::kOff;
  }
  return true;
}

// Replaces digit runs, so "waiting 12 of 30" becomes "waiting ? of ?" and numbers inside a state
// don't create new metric names. The result views either the argument or `out`, which a later call
// overwrites; the caller copies it before then.
std::string_view ProcessList::normalisedState(std::string_view state, std::string& out) {
  if (statesWithoutDigits_.contains(state)) return state;
  out.clear();
  bool digits = false;
  for (size_t i = 0; i < state.size(); ++i) {
    if (state[i] < '0' || state[i] > '9') {
      out.push_back(state[i]);
      continue;
    }
    digits = true;
    out.push_back('?');
    while (i + 1 < state.size() && state[i + 1] >= '0' && state[i + 1] <= '9') ++i;
  }
  if (!digits && statesWithoutDigits_.size() < kMaxRememberedStates) statesWithoutDigits_.emplace(state);
  return out;
}

// Runs one cycle. An unreadable list or number ends it before a sample is sent. The steps after
// the row walk depend on their order: pruning uses the connections just seen, the detectors use
// the pruned maps and write into the sample, and records go last so that their failure doesn't
// cost the statistics.
base::Status ProcessList::GenerateProcessListStats(ts::Ts t, int budget) {
  // Cleared first so that the caller doesn't mistake a failing query for a full channel left over
  // from an earlier cycle.
  channelFull_ = false;
  ASSIGN_OR_RETURN(mysql::Rows rows, query(readSQL_, kAction));
  Cycle c{.t = t};
  const bool detectors = lockDetector_ != LockDetector::kOff || waitDetector_;
  const bool offHostThreads = method_ == Method::kPerformanceSchema && t_.ctx.method != util::kOnHost;
  static const mysql::Cell kNullCell;
  std::string stateScratch;
  for (const mysql::Row& cells : rows.rows) {
    auto cell = [&](size_t i) -> const mysql::Cell* { return i < cells.size() ? &cells[i] : &kNullCell; };
    Row row{.user = cell(1), .host = cell(2), .schema = cell(3), .command = cell(4), .state = cell(6), .info = cell(7)};
    ASSIGN_OR_RETURN(row.id, uintCell(*cell(0), "id"));
    if (const mysql::Cell& time = *cell(5)) {
      std::optional<double> v = ParseNumber(*time);
      if (!v) return base::Err(base::Error("processlist time: not a number"));
      row.time = *v;
    }
    if (method_ == Method::kPerformanceSchema) {
      // The ninth column is a thread id under this method only; in MariaDB's SHOW FULL
      // PROCESSLIST, for example, it is Progress.
      ASSIGN_OR_RETURN(row.thread, uintCell(*cell(8), "thread id"));
    }

    // a. Command and state; a connection being cleaned up is asleep.
    std::string_view command = *row.command ? std::string_view(**row.command) : std::string_view("null");
    std::string_view state;
    std::string_view info = Row::text(row.info);
    const std::string_view rawState = Row::text(row.state);
    if (!*row.state || rawState.empty() || rawState == "cleaned up") {
      state = "null";
      command = "Sleep";
      info = {};
    } else {
      state = normalisedState(rawState, stateScratch);
    }
    // b. A negative time is unknown.
    const bool timeKnown = row.time && *row.time >= 0;
    const double seconds = timeKnown ? *row.time : 0;
    // c.
    Cycle::at(c.commands, command).Add(seconds);
    Cycle::at(c.states, state).Add(seconds);
    // d.
    uint64_t queryId = 0;
    if (*row.info && !info.empty()) {
      DigestedQuery q = DigestQuery(t_.ctx.normaliser, info, o_.obfuscation);
      queryId = q.id;
      if (q.id != 0) {
        c.queries[q.id].Add(seconds);
        if (!q.digest.empty()) {
          if (t_.digests) t_.digests->QueueQueryDigest(q.id, 0, "", q.digest, std::nullopt);
        } else if (!q.suspect.empty()) {
          c.suspects[q.suspect] += 1;
        }
      }
    }
    // e, f.
    const std::string_view host = Row::text(row.host);
    if (!host.empty()) {
      auto parts = splitHostPort(host);
      Cycle::at(c.hosts, parts ? parts->first : host).Add(seconds);
    }
    const std::string_view user = Row::text(row.user);
    if (!user.empty()) c.users[telemetry::ScrubMetricNameComponent(user).substr(0, 32)].Add(seconds);
    // g.
    if (offHostThreads && row.thread.value_or(0) > 0 && (!user.empty() || !host.empty())) {
      t_.origins.Set(std::to_string(*row.thread), std::string(user), std::string(host));
    }
    // h. Only client sessions go on.
    if (row.id.value_or(0) < 1 || user.empty() || !timeKnown || !*row.command ||
        contains(kSkippedCommands, **row.command)) {
      // The row has already been counted above. Leaving it out of threadOf also makes the pruning
      // step forget what was kept for this connection.
      continue;
    }
    const uint64_t id = *row.id;
    // i.
    if (!contains(kQueryCommands, command)) queryId = 0;
    // j, k.
    const bool sleeping = command == "Sleep";
    t_.idle.Set(id, sleeping ? static_cast<uint64_t>(seconds) : 0);
    // Doubles as the list of client sessions alive in this cycle, which the pruning below relies
    // on, so it is filled even when the thread is unknown.
    c.threadOf[id] = row.thread.value_or(0);
    if (detectors) {
      // A cycle without a recognised query leaves the earlier id in place, so a connection that
      // blocks others while asleep can still be linked to its last statement.
      if (queryId != 0) queryOfConnection_[id] = queryId;
      if (seconds != 0 && !sleeping) c.active.push_back(id);
    }
    // l.
    if (o_.longRunning.count() > 0 && queryId != 0 && !sleeping &&
        seconds > static_cast<double>(std::chrono::floor<std::chrono::seconds>(o_.longRunning).count())) {
      // The limit is cut to whole seconds and has to be exceeded: 60.9 seconds becomes 60, and 61
      // is the first whole second reported.
      longRunning(row, queryId, seconds, c.longRunning);
    }
    // m.
    if (conninfo_ && budget > 0) addCandidate(c, row, queryId, static_cast<uint32_t>(seconds), budget);
  }

  // 3. Forget the connections that are gone.
  std::erase_if(queryOfConnection_, [&](const auto& e) { return !c.threadOf.contains(e.first); });
  std::unordered_set<uint64_t> live;
  live.reserve(c.threadOf.size());
  for (const auto& [id, thread] : c.threadOf) live.insert(id);
  t_.idle.Retain(live);
  // Once a connection drops out of the long-running set it is forgotten, so its next long
  // statement raises a new event.
  std::erase_if(reportedLongRunning_, [&](uint64_t id) { return !c.longRunning.contains(id); });

  // 4.
  telemetry::Sample sample{.Host = t_.ctx.hostId, .Timestamp = t};
  if (!c.active.empty()) {
    if (lockDetector_ != LockDetector::kOff) lockStatistics(c, sample);
    if (waitDetector_) waitStatistics(c, sample);
  }
  auto counters = [&](std::string_view kind, const Cycle::StatsByName& stats, auto name) {
    Stats total;
    for (const auto& [key, s] : stats) {
      total.count += s.count;
      total.seconds += s.seconds;
      const std::string component = name(key);
      // Already in the total, so a name that scrubs to nothing is missing from the details but not
      // from the sum.
      if (component.empty()) continue;
      const std::string base = fmt::format("mysql.processlist.{}.{}", kind, component);
      addTo(sample, base + ".count", s.count);
      addTo(sample, base + ".time_us", s.seconds * 1e6);
    }
    sample.Add(fmt::format("mysql.totals.processlist.{}.count", kind), telemetry::kGauge, total.count);
    sample.Add(fmt::format("mysql.totals.processlist.{}.time_us", kind), telemetry::kGauge, total.seconds * 1e6);
  };
  const auto scrub = [](const std::string& k) { return telemetry::ScrubMetricNameComponent(k); };
  counters("command", c.commands, scrub);
  counters("state", c.states, scrub);
  counters("callers", c.hosts, [](const std::string& k) { return telemetry::ScrubMetricNameComponent(k).substr(0, 16); });
  counters("users", c.users, [](const std::string& k) { return k; });
  Stats queriesTotal;
  for (const auto& [id, s] : c.queries) {
    const std::string base = "mysql.processlist.query." + hex(id);
    sample.Add(base + ".count", telemetry::kGauge, s.count);
    sample.Add(base + ".time_us", telemetry::kGauge, s.seconds * 1e6);
    queriesTotal.count += s.count;
    queriesTotal.seconds += s.seconds;
  }
  sample.Add("mysql.totals.processlist.query.count", telemetry::kGauge, queriesTotal.count);
  sample.Add("mysql.totals.processlist.query.time_us", telemetry::kGauge, queriesTotal.seconds * 1e6);
  if (!c.suspects.empty()) {
    double sum = 0;
    for (const auto& [reason, n] : c.suspects) {
      sample.Add("mysql.totals.processlist.suspectdigest." + reason + ".count", telemetry::kGauge, n);
      sum += n;
    }
    sample.Add("mysql.totals.processlist.suspectdigest.count", telemetry::kGauge, sum);
  }
  t_.ctx.samples.Send(std::move(sample));

  // 5.
  std::vector<Candidate> list;
  for (std::vector<Candidate>& bundle : bundles_) {
    for (Candidate& r : bundle) {
      // Takes connections with no earlier record first, then repeats for long-running statements,
      // then the other repeats, until the budget is used. With a budget of 66 and bundles of 50,
      // 10 and 20, the last one gives 6.
      if (list.size() < static_cast<size_t>(budget)) list.push_back(std::move(r));
    }
    bundle.clear();
  }
  return deliverConninfo(t, std::move(list));
}

// Raises one event per connection for an unbroken stretch of long-running cycles: inserting into
// `running` keeps the earlier report alive, and a failed insert into the reported set means it was
// already announced. A second long statement that follows directly on the same connection raises
// no new event.
void ProcessList::longRunning(const Row& row, uint64_t queryId, double seconds, std::unordered_set<uint64_t>& running) {
  running.insert(*row.id);
  if (!reportedLongRunning_.insert(*row.id).second) return;
  std::string message = fmt::format("Query {} ", hex(queryId));
  if (const std::string_view user = Row::text(row.user); !user.empty()) message += fmt::format("from user '{}' ", user);
  if (const std::string_view schema = Row::text(row.schema); !schema.empty()) {
    message += fmt::format("on database '{}' ", schema);
  }
  message += fmt::format("has been running for {:.0f} seconds.", seconds);
  api::Event event = CollectorEvent(TickSecond(t_.clock.Now()), t_.ctx.hostId, "Long Running Query", "info", message);
  event.Duration = seconds;
  event.Digest = queryId;
  event.Metric = fmt::format("host.queries.q.{}.time_us", hex(queryId));
  t_.ctx.events.Send(std::move(event));
}

// Settles the client address as far as the row allows, drops connections that need no record now,
// and files the rest in one of three bundles by priority. Nothing is sent or marked here;
// deliverConninfo does both.
void ProcessList::addCandidate(Cycle& c, const Row& row, uint64_t queryId, uint32_t runSeconds, int budget) {
  Candidate r;
  r.id = *row.id;
  r.thread = row.thread.value_or(0);
  r.queryId = queryId;
  r.seconds = runSeconds;
  const std::string_view host = Row::text(row.host);
  if (std::optional<std::string> ip = ipWithPort(host)) {
    r.host = std::move(*ip);
    r.ip = true;
  } else if (r.thread > 0) {
    // found by thread at delivery
  } else if (host.empty()) {
    return;
  } else if (method_ != Method::kPerformanceSchema && host.find(':') == std::string_view::npos) {
    r.host = "localhost";
  } else {
    auto parts = splitHostPort(host);
    if (!parts || parts->first.empty() || parts->second.empty()) return;
    r.host = std::string(host);
  }

  r.hash = ConninfoHash(r.id);
  // Only the definite answer drops the connection, whereas for the last-sent times below any
  // answer but kNeverSeen counts as sent.
  if (neverSend_.Lookup(r.hash) == sketch::kDefinitelySeen) return;
  const sketch::lastseen32p::Seen seen = lastSent_.Lookup(r.hash);
  const size_t cap = static_cast<size_t>(budget);
  size_t bundle = 0;
  if (seen.status != sketch::kNeverSeen) {
    const std::string_view command = Row::text(row.command);
    // With a budget of 66, 66 new connections leave no room for repeats, and 40 new ones with 26
    // long-running repeats leave none for short ones, so such rows are dropped before their names
    // are copied. A connection sent at second 100 can come again from 115.
    if (c.t < seen.time + kResendSeconds || command == "Sleep" || bundles_[0].size() >= cap ||
        (runSeconds < kResendSeconds && bundles_[0].size() + bundles_[1].size() >= cap)) {
      return;
    }
    bundle = runSeconds >= kResendSeconds ? 1 : 2;
  }
  const std::string_view schema = Row::text(row.schema);
  r.user = std::string(Row::text(row.user));
  r.schema = schema.empty() ? "null_database" : std::string(schema);

  // Longest first; a full bundle gives up its shortest record.
  std::vector<Candidate>& b = bundles_[bundle];
  // The bundle is sorted by falling seconds and a new record goes behind its equals: 20 put into
  // 30, 20, 5 lands before the 5.
  auto at = std::ranges::upper_bound(b, r.seconds, std::greater<>(), &Candidate::seconds);
  if (b.size() < cap) {
    b.insert(at, std::move(r));
  } else if (at != b.end()) {
    // Grows the bundle by one, after which it is cut back to the cap. A record that would land at
    // the end of a full bundle doesn't get here and is dropped.
    b.insert(at, std::move(r));
    b.pop_back();
  }
}

// Fills in missing addresses, sends the records and notes the outcome per connection. A sent one
// is held back for a while, one that can't yield a remote address goes on the never-send list, and
// one still being resolved is left unmarked so that it can return next cycle. An error means that
// the socket query failed or the queue was full; only the latter sets channelFull_.
base::Status ProcessList::deliverConninfo(ts::Ts now, std::vector<Candidate> list) {
  if (!conninfo_) return {};
  if (!list.empty() && t_.socketDetails) t_.socketDetails->SetState(features::ServiceState::kOk);
  std::vector<uint64_t> threads;
  for (const Candidate& r : list) {
    if (r.host.empty() && r.thread > 0) threads.push_back(r.thread);
  }
  std::unordered_map<uint64_t, std::string> sockets;
  if (!threads.empty()) {
    // A failure here loses the whole list for this cycle, but since nothing was marked the
    // connections can come up again.
    ASSIGN_OR_RETURN(mysql::Rows rows, query(std::string(kSocketsSQL) + " WHERE THREAD_ID IN (" + idList(threads) + ")"));
    for (const mysql::Row& row : rows.rows) {
      auto text = [&row](size_t i) { return i < row.size() && row[i] ? std::string_view(*row[i]) : std::string_view(); };
      const std::string_view thread = text(0), address = text(1), port = text(2);
      uint64_t threadId = 0;
      const bool threadOk = std::from_chars(thread.data(), thread.data() + thread.size(), threadId).ec == std::errc() &&
                            threadId >= 1;
      std::optional<std::string> ip = canonicalIp(address);
      if (port == "0" && address.empty() && threadOk) {
        sockets[threadId] = "localhost";
      } else if (threadOk && validPort(port) && address.size() > 2 && ip) {
        sockets[threadId] = *ip + ":" + std::string(port);
      } else {
        logging::Printf("Invalid thrId({},{:.6f}), ip({},{}) or port({},{}): [{} {} {}]", threadOk,
                        static_cast<double>(threadId), address.size() > 2 && ip.has_value(), address,
                        validPort(port), port, thread, address, port);
      }
    }
  }

  struct {
    int sent = 0, completed = 0, unix = 0, resolved = 0, resolving = 0, unresolved = 0, discarded = 0;
  } n;
  base::Status result;
  for (Candidate& r : list) {
    if (auto it = r.thread > 0 ? sockets.find(r.thread) : sockets.end(); it != sockets.end()) {
      r.host = it->second;
      r.ip = r.host != "localhost";
      ++n.completed;
    }
    if (r.host.empty()) {
      logging::Debugf("Invalid/missing host for id={} user=[{}] db=[{}]", r.id, r.user, r.schema);
      // Marked as if sent, so a connection whose thread has no usable socket row is tried again
      // after the resend gap and not in the very next cycle.
      lastSent_.Update(r.hash, now);
      ++n.discarded;
      continue;
    }
    if (!r.ip && r.host != "localhost") {
      auto parts = splitHostPort(r.host);
      if (!parts || parts->first.empty() || parts->second.empty()) {
        neverSend_.Update(r.hash);
        ++n.unresolved;
        continue;
      }
      auto [status, address] = t_.resolve ? t_.resolve(parts->first) : resolver_->ResolveStr(parts->first);
      if (status == common::ResolveStatus::kPending) {
        ++n.resolving;
        continue;
      }
      std::optional<std::string> ip = canonicalIp(address);
      if (status == common::ResolveStatus::kFailed || !ip) {
        neverSend_.Update(r.hash);
        ++n.unresolved;
        continue;
      }
      r.host = *ip + ":" + std::string(parts->second);
      ++n.resolved;
    }
    if (r.host == "localhost") {
      neverSend_.Update(r.hash);
      ++n.unix;
      continue;
    }
    common::Conninfo info{.connectionId = std::to_string(r.id),
                          .client = r.host,
                          .user = r.user,
                          .schema = r.schema,
                          .queryId = r.queryId,
                          .runSeconds = r.seconds};
    // The first refusal ends the loop. The records after it remain unmarked, so their connections
    // stay eligible for a later cycle.
    if (!t_.serverInfo->TrySend(common::ConninfoRecord(info))) {
      result = base::Err(base::Error(std::string(kChannelFull)).WithClass(base::ErrorClass::kUnavailable));
      break;
    }
    // Marked after the queue has taken the record; the other order would hold back a connection
    // whose record was not delivered.
    lastSent_.Update(r.hash, now);
    ++n.sent;
    logging::Debugf("MetricAgentConninfo sent: id={} host={} user=[{}] db=[{}] query={} time={}", r.id, r.host, r.user,
                    r.schema, hex(r.queryId), r.seconds);
  }
  const logging::LogLevel level = infoLogCycles_ > 0 ? logging::kInfo : logging::kDebug;
  logging::Writef(level,
                  "MetricAgentConninfo: {} total, {} sent, {} completed, {} unix, {} resolved, {} resolving, {} "
                  "unresolved, {} discarded. Error: {}",
                  list.size(), n.sent, n.completed, n.unix, n.resolved, n.resolving, n.unresolved, n.discarded,
                  result ? std::string("<nil>") : result.error().Message());
  // A failure sets 2, so the summaries of the next two cycles are logged at info level before the
  // level falls back to debug. The level used above was chosen before this update.
  infoLogCycles_ = result ? std::max(infoLogCycles_ - 1, 0) : 2;
  channelFull_ = !result;
  return result;
}

// Keeps the owners of recent transactions, newest at the back of trxOrder_. Map and list hold the
// same keys, and a map entry stores its list position, so a refresh moves the transaction to the
// back without a search.
void ProcessList::rememberOwner(const std::string& trx, uint64_t connection) {
  if (auto it = trxOwner_.find(trx); it != trxOwner_.end()) {
    trxOrder_.erase(it->second.second);
    trxOwner_.erase(it);
  }
  trxOrder_.push_back(trx);
  trxOwner_.emplace(trx, std::pair{connection, std::prev(trxOrder_.end())});
  if (trxOwner_.size() > kTrxOwners) {
    trxOwner_.erase(trxOrder_.front());
    trxOrder_.pop_front();
  }
}

// Counts waiters per blocking query and waits per waiting query. The rows name the blocker by
// transaction and the waiter by connection or thread, so threads are mapped back to connections,
// transactions to their owners, and connections to the queries remembered in the row walk.
void ProcessList::lockStatistics(Cycle& c, telemetry::Sample& sample) {
  const bool byThread = lockDetector_ == LockDetector::kDataLocks;
  std::vector<uint64_t> ids;
  std::unordered_map<uint64_t, uint64_t> connectionOfThread;
  for (uint64_t id : c.active) {
    if (ids.size() == kMaxIds) {
      logging::Println("too many long-running queries, using LD for", ids.size(), "instead of", c.active.size());
      break;
    }
    if (!byThread) {
      ids.push_back(id);
      continue;
    }
    const uint64_t thread = c.threadOf[id];
    if (thread == 0) continue;
    ids.push_back(thread);
    connectionOfThread[thread] = id;
  }
  if (ids.empty()) return;
  auto rows = query(fill(byThread ? kDataLocksSQL : kLegacyLocksSQL, idList(ids)));
  if (!rows) {
    // An error of this class turns the detector off for the rest of the run; after other errors
    // the next cycle tries again.
    if (rows.error().Is(base::ErrorClass::kUnavailable)) {
      logging::Warnln("LD query failed with ErrBadConn, disabling Lock Detector:", rows.error().Message());
      lockDetector_ = LockDetector::kOff;
    } else {
      logging::Warnln("LD query failed:", rows.error().Message());
    }
    return;
  }
  std::unordered_map<uint64_t, double> waits;           // waiting connection: its waits
  std::unordered_map<std::string, double> blockingTrx;  // blocking transaction: waiters
  for (const mysql::Row& row : rows->rows) {
    if (row.size() < 3 || !row[0] || !row[2]) continue;
    auto waiter = uintCell(row[2], "waiting connection");
    if (!waiter || !*waiter) continue;
    uint64_t connection = **waiter;
    if (byThread) {
      auto it = connectionOfThread.find(connection);
      if (it == connectionOfThread.end()) continue;
      connection = it->second;
    }
    waits[connection] += 1;
    // The waiter's own transaction comes with the row. Remembering it saves a lookup when that
    // transaction turns out to block others.
    if (row[1] && !row[1]->empty()) rememberOwner(*row[1], connection);
    blockingTrx[*row[0]] += 1;
  }
  // If A blocks B and B blocks C, this holds A:1 and B:1, and waits holds B:1 and C:1. The erase
  // step below removes B from both, leaving A as blocker and C as waiter.
  std::unordered_map<uint64_t, double> blocking;  // blocking connection: its waiters
  std::vector<std::string> unknown;
  for (const auto& [trx, n] : blockingTrx) {
    if (auto it = trxOwner_.find(trx); it != trxOwner_.end()) {
      blocking[it->second.first] += n;
    } else {
      unknown.push_back(trx);
    }
  }
  if (!unknown.empty()) {
    std::string list;
    for (const std::string& trx : unknown) list += (list.empty() ? "" : ",") + SqlString(trx);
    auto owners = query(std::string(kTrxOwnersSQL) + list + ")");
    if (!owners) {
      logging::Warnln("I_S trxID->connID query failed:", owners.error().Message());
      // Returns before either side is published: with blockers missing, a connection in the middle
      // of a chain would be counted as a plain waiter.
      return;
    }
    for (const mysql::Row& row : owners->rows) {
      if (row.size() < 2 || !row[0]) continue;
      auto connection = uintCell(row[1], "trx_mysql_thread_id");
      if (connection && *connection) rememberOwner(*row[0], **connection);
    }
    for (const std::string& trx : unknown) {
      if (auto it = trxOwner_.find(trx); it != trxOwner_.end()) blocking[it->second.first] += blockingTrx[trx];
    }
  }
  // A connection that blocks while it waits is part of a chain, counted at its ends.
  std::erase_if(blocking, [&](const auto& e) { return waits.erase(e.first) > 0; });

  auto publish = [&](std::string_view kind, const std::unordered_map<uint64_t, double>& byConnection) {
    double total = 0;
    for (const auto& [connection, n] : byConnection) {
      auto q = queryOfConnection_.find(connection);
      if (q == queryOfConnection_.end()) continue;
      addTo(sample, fmt::format("mysql.processlist.query.{}.{}", hex(q->second), kind), n);
      total += n;
    }
    if (total != 0) sample.Add(fmt::format("mysql.totals.processlist.query.{}", kind), telemetry::kGauge, total);
  };
  publish("lock", blocking);
  publish("locked", waits);
}

// Attributes the waits of busy threads to queries, going from thread to connection to remembered
// query id, and sums them per query and wait type.
void ProcessList::waitStatistics(Cycle& c, telemetry::Sample& sample) {
  std::vector<uint64_t> threads;
  std::unordered_map<uint64_t, uint64_t> connectionOfThread;
  for (uint64_t id : c.active) {
    const uint64_t thread = c.threadOf[id];
    if (thread == 0) continue;
    if (threads.size() == kMaxIds) {
      logging::Printf("too many long-running queries, using {} thread ids instead of {}", threads.size(),
                      c.active.size());
      break;
    }
    threads.push_back(thread);
    connectionOfThread[thread] = id;
  }
  if (threads.empty()) return;
  auto rows = query(fill(kWaitsSQL, idList(threads)));
  if (!rows) {
    if (rows.error().Is(base::ErrorClass::kUnavailable)) {
      logging::Warnln("Waits query failed with ErrBadConn, disabling Wait Detector:", rows.error().Message());
      waitDetector_ = false;
    } else {
      logging::Warnln("Waits query failed:", rows.error().Message());
    }
    return;
  }
  std::map<std::pair<uint64_t, uint64_t>, Stats> waits;  // (query, wait type)
  for (const mysql::Row& row : rows->rows) {
    if (row.size() < 3) {
      logging::Warn("Wait Stats query scan failed");
      continue;
    }
    auto thread = uintCell(row[0], "THREAD_ID");
    std::optional<double> picoseconds = row[2] ? ParseNumber(*row[2]) : std::nullopt;
    if (!thread || !*thread || !row[1] || !picoseconds) {
      logging::Warn("Wait Stats query scan failed");
      continue;
    }
    auto connection = connectionOfThread.find(**thread);
    auto q = connection == connectionOfThread.end() ? queryOfConnection_.end()
                                                    : queryOfConnection_.find(connection->second);
    if (q == queryOfConnection_.end()) {
      logging::Warnf("Could not find queryID for thread id {}", **thread);
      continue;
    }
    // Cuts the leading "wait/", five characters. The loop then turns "io/file/sql/FRM" into
    // "io_file_sql_FRM" and "a::b" into "a_b"; a single colon is kept.
    std::string name = row[1]->size() > 5 ? row[1]->substr(5) : std::string();
    std::string type;
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '/') {
        type += '_';
      } else if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
        type += '_';
        ++i;
      } else {
        type += name[i];
      }
    }
    // Stats.seconds holds picoseconds in this map. A row is capped at 1e12, and the division by
    // 1e6 below makes microseconds: a row at the cap gives 1000000, one second.
    waits[{q->second, digest::QueryId(type)}].Add(std::min(*picoseconds, kMaxWaitPicoseconds));
  }
  for (const auto& [key, s] : waits) {
    const std::string base = fmt::format("host.queries.q.{}.waits.{}", hex(key.first), hex(key.second));
    sample.Add(base + ".time_us", telemetry::kGauge, s.seconds / 1e6);
    sample.Add(base + ".count", telemetry::kGauge, s.count);
  }
}

// Runs cycles until `stop`, or returns at once when setup fails. Statistics are collected from the
// first cycle; connection records wait for a quiet minute, after the start and again after the
// channel was full.
void GetProcessList(ProcessList& pl, const task::Notice& stop) {
  const ProcessListTask& t = pl.task();
  if (!pl.Setup()) return;
  task::Clock& clock = t.clock;
  common::CurrentError errors{.prefix = "getProcessList: ", .interval = common::kRepeatedErrorInterval, .sticky = true,
                              .clock = &clock};
  std::optional<taskthrottler::AdaptiveThrottler> throttler;
  bool alertBefore = false;
  task::TimePoint quietUntil = clock.Now() + 60s;
  bool quiet = true;  // the first cycle after a quiet period sends nothing either
  std::optional<task::TimePoint> previous;
  for (;;) {
    const bool alert = t.ctx.highAlert.load();
    // During an alert a new throttler is made in each cycle, and once more right after it, so the
    // pace reached before or during the alert doesn't carry over.
    if (!throttler || alert || alertBefore) throttler.emplace(1s, 60s, 5, ewma::New(40), clock);
    alertBefore = alert;
    const taskthrottler::AdaptiveThrottler::Slot slot = throttler->Throttle(stop);
    if (slot.stopped) return;
    int budget = 0;
    if (slot.start < quietUntil) {
      quiet = true;
    } else if (quiet) {
      // The first slot past the deadline just ends the quiet period. With the deadline 60 seconds
      // after the start and slots at 59, 60 and 61, the budgets are 0, 0 and 66.
      quiet = false;
    } else {
      budget = ConninfoBudget(slot.start - previous.value_or(slot.start));
    }
    // Updated in quiet cycles too, so the first budget covers one cycle's gap and not the whole
    // quiet minute.
    previous = slot.start;
    base::Status result = pl.GenerateProcessListStats(TickSecond(slot.start), budget);
    if (result) {
      t.checkin.Ok();
    } else {
      t.checkin.Error(result.error().Message());
      if (pl.ChannelFull()) quietUntil = clock.Now() + 60s;
    }
    errors.Update(result);
  }
}

}  // namespace mysqlagent::collectors
