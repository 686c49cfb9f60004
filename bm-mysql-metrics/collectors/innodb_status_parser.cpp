#include "bm-mysql-metrics/collectors/innodb_status_parser.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "zarn-core/base/gotext.h"
#include "zarn-core/base/md5.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"
#include "zarn-log/log.h"

namespace mysqlagent::collectors {
namespace {

using Lines = std::span<const std::string_view>;
using Metrics = std::map<std::string, double, std::less<>>;

// A fixed set, independent of the locale. It includes '\r', so trimming also removes the carriage
// return of a CRLF line end.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// Out is where one conversion of a pattern goes: %d into a signed or unsigned integer, %x into
// an unsigned one, %f into a double, %s into a view of the line.
using Out = std::variant<int64_t*, uint64_t*, double*, std::string_view*>;

// Scanned tells how far a line matched a pattern: the conversions read (a negative number
// counts, and stops the match), and whether the whole pattern matched.
struct Scanned {
  int converted = 0;
  bool negative = false;
  bool matched = false;
};

// readNumber reads a decimal integer (optional sign) or, with `fraction`, a decimal number
// with an optional fraction, from the start of `s`. Returns the characters read, 0 for none.
size_t readNumber(std::string_view s, bool fraction) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return 0;
  // The point is taken only when a digit follows it. "12.5 sec" gives 4 characters with `fraction`
  // and 2 without, and "12. " gives 2 either way.
  if (fraction && i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return i;
}

// convert reads one conversion of kind `verb` from the start of `s` (blanks skipped) into
// `out`; false when nothing of that kind is there, it overflows or it is negative (`negative`
// then says so).
bool convert(std::string_view& s, char verb, Out out, bool& negative) {
  // The blanks are gone from `s` even if the conversion then fails.
  s = skipBlanks(s);
  if (verb == 's') {
    size_t n = 0;
    while (n < s.size() && !isBlank(s[n])) ++n;
    if (n == 0) return false;
    if (auto* p = std::get_if<std::string_view*>(&out)) **p = s.substr(0, n);
    s.remove_prefix(n);
    return true;
  }
  if (verb == 'x') {
    // Hex digits only, without a "0x" prefix: "0x1f" would read as 0 and stop at the 'x'. Patterns
    // for prefixed numbers therefore spell the "0x" out.
    size_t n = 0;
    while (n < s.size() && std::isxdigit(static_cast<unsigned char>(s[n]))) ++n;
    uint64_t v = 0;
    if (n == 0 || std::from_chars(s.data(), s.data() + n, v, 16).ec != std::errc()) return false;
    if (auto* p = std::get_if<uint64_t*>(&out)) **p = v;
    s.remove_prefix(n);
    return true;
  }
  const size_t n = readNumber(s, verb == 'f');
  if (n == 0) return false;
  std::string_view number = s.substr(0, n);
  if (number.front() == '-') {
    // Only a value below zero counts as negative. "-5" sets the flag and fails, while "-0" and
    // "-0.0" pass as 0 after their sign is removed.
    negative = number.find_first_not_of("-0.") != std::string_view::npos;
    if (negative) return false;
    number.remove_prefix(1);
  } else if (number.front() == '+') {
    // std::from_chars does not accept a leading plus sign.
    number.remove_prefix(1);
  }
  const char* end = number.data() + number.size();
  // Stays false when the number overflows its target. from_chars then leaves the target unchanged
  // and the characters stay in `s`.
  bool ok = false;
  if (auto* p = std::get_if<int64_t*>(&out)) {
    ok = std::from_chars(number.data(), end, **p).ec == std::errc();
  } else if (auto* p = std::get_if<uint64_t*>(&out)) {
    ok = std::from_chars(number.data(), end, **p).ec == std::errc();
  } else if (auto* p = std::get_if<double*>(&out)) {
    ok = std::from_chars(number.data(), end, **p, std::chars_format::fixed).ec == std::errc();
  }
  if (ok) s.remove_prefix(n);
  return ok;
}

// scan matches `line` against `pattern` from its start: literal text exactly, a blank as a run
// of one or more blanks (or the end of the line), %d %x %f %s as conversions into `outs` in
// order. Text after the pattern's end is ignored.
Scanned scan(std::string_view line, std::string_view pattern, std::initializer_list<Out> outs) {
  Scanned r;
  const Out* next = outs.begin();
  size_t p = 0;
  while (p < pattern.size()) {
    const char c = pattern[p];
    if (c == '%' && p + 1 < pattern.size()) {
      // A pattern with more conversions than outputs stops here as a mismatch.
      if (next == outs.end() || !convert(line, pattern[p + 1], *next++, r.negative)) {
        // Counting a negative number lets callers tell "a number was there but is not usable" from
        // "no number at all", as parseRowOperations and logPosition do.
        if (r.negative) ++r.converted;
        return r;
      }
      ++r.converted;
      p += 2;
    } else if (c == ' ') {
      // At the end of the line a blank in the pattern matches nothing and the scan goes on. "Log
      // sequence number 5000" thus passes the blank before the second %d and stops at that
      // conversion with converted = 1.
      if (!line.empty()) {
        if (!isBlank(line.front())) return r;
        line = skipBlanks(line);
      }
      ++p;
    } else {
      if (line.empty() || line.front() != c) return r;
      line.remove_prefix(1);
      ++p;
    }
  }
  r.matched = true;
  return r;
}

// A mismatch can still have written the earlier outputs, so callers must not rely on them after
// false.
bool matches(std::string_view line, std::string_view pattern, std::initializer_list<Out> outs) {
  return scan(line, pattern, outs).matched;
}

// Outcome of a section parser. A fault is a section that ends before a line its parser needs.
struct SectionResult {
  bool ok = true;
  std::string fault{};  // non-empty: the section lacked a line
};

// A line was there but did not have the expected form. Process reports this as
// kInnodbStatusUnparsable, and a section from missingLine as kInnodbStatusEnded.
SectionResult failed() { return {.ok = false}; }
SectionResult missingLine(size_t index, size_t count) {
  return {.ok = false, .fault = fmt::format("line {} of a section of {} lines is missing", index + 1, count)};
}

// The line that names a client connection: MySQL's wording and MariaDB's.
bool threadIdLine(std::string_view line, int64_t* id) {
  return matches(line, "MySQL thread id %d", {id}) || matches(line, "MariaDB thread id %d", {id});
}
bool beginsThreadIdLine(std::string_view line) {
  return line.starts_with("MySQL thread id ") || line.starts_with("MariaDB thread id ");
}

// Looks for "Pending reads " and expects the pending writes on the line right after it. A line
// starting with a dash stops the search and then fails the match, so figures from beyond such a
// rule are not used. The gauges are written only after both lines were read.
SectionResult parseBufferPool(Lines lines, Metrics& m) {
  size_t i = 0;
  while (i < lines.size() && !lines[i].starts_with("Pending reads ") && !lines[i].starts_with("-")) ++i;
  if (i == lines.size()) return missingLine(i, lines.size());
  int64_t reads = 0, lru = 0, flush = 0, single = 0;
  if (!matches(lines[i], "Pending reads %d", {&reads})) return failed();
  if (++i == lines.size()) return missingLine(i, lines.size());
  std::string writes(lines[i]);
  // Removing the comma lets one pattern read both wordings: "flush list 0, single page 0" becomes
  // "flush list 0 single page 0". Lines without a single page count leave that gauge at 0.
  if (size_t at = writes.find(", single page "); at != std::string::npos) writes.replace(at, 2, " ");
  const bool ok = writes.find(" single page ") != std::string::npos
                      ? matches(writes, "Pending writes: LRU %d, flush list %d single page %d", {&lru, &flush, &single})
                      : matches(writes, "Pending writes: LRU %d, flush list %d", {&lru, &flush});
  if (!ok) return failed();
  m["pending_reads"] = double(reads);
  m["pending_lru_writes"] = double(lru);
  m["pending_flushlist_writes"] = double(flush);
  m["pending_singlepage_writes"] = double(single);
  return {};
}

// The FILE I/O counters are unsigned; one beyond the signed range counts as 0.
double fileIoValue(uint64_t v) { return v > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : double(v); }

// normalAioCount reads one count of the pending-normal line, at the start of `s`: a number, with
// or without its per-thread list after it ("0 [0, 0]", older servers), or the list alone
// ("[1, 0, 2, 0]", 5.7 on), whose sum is the count; nothing there is 0. Moves `s` past it.
bool normalAioCount(std::string_view& s, uint64_t& count) {
  count = 0;
  s = skipBlanks(s);
  if (s.empty() || s.front() == ',') return true;
  if (s.front() != '[') {
    bool negative = false;
    if (!convert(s, 'd', &count, negative)) return false;
    s = skipBlanks(s);
    if (s.empty() || s.front() != '[') return true;
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    s.remove_prefix(close + 1);
    return true;
  }
  s.remove_prefix(1);
  for (;;) {
    uint64_t v = 0;
    bool negative = false;
    if (!convert(s, 'd', &v, negative) || __builtin_add_overflow(count, v, &count)) return false;
    s = skipBlanks(s);
    if (s.starts_with("]")) break;
    if (!s.starts_with(",")) return false;
    s.remove_prefix(1);
  }
  s.remove_prefix(1);
  return true;
}

// pendingNormal reads "Pending normal aio reads: R, aio writes: W," in the forms of normalAioCount,
// and "Pending normal aio reads:" alone (a server without write threads).
bool pendingNormal(std::string_view line, uint64_t& reads, uint64_t& writes) {
  constexpr std::string_view kReads = "Pending normal aio reads:", kWrites = "aio writes:";
  if (!line.starts_with(kReads)) return false;
  line.remove_prefix(kReads.size());
  if (!normalAioCount(line, reads)) return false;
  line = skipBlanks(line);
  if (line.empty()) return true;
  if (!line.starts_with(",")) return false;
  line = skipBlanks(line.substr(1));
  if (!line.starts_with(kWrites)) return false;
  line.remove_prefix(kWrites.size());
  if (!normalAioCount(line, writes)) return false;
  return skipBlanks(line).starts_with(",");
}

// ibufCounts reads "ibuf aio reads: I, log i/o's: L, sync i/o's: S". Servers write no number for
// an array of one thread (5.7 on) and leave out the arrays they do not have (MySQL 8.0 has no
// sync part); text after the sync part is not read.
bool ibufCounts(std::string_view line, uint64_t& ibuf, uint64_t& log, uint64_t& sync) {
  const std::pair<std::string_view, uint64_t*> parts[] = {
      {"ibuf aio reads:", &ibuf}, {"log i/o's:", &log}, {"sync i/o's:", &sync}};
  for (size_t k = 0; k < std::size(parts); ++k) {
    if (!line.starts_with(parts[k].first)) return false;
    line = skipBlanks(line.substr(parts[k].first.size()));
    bool negative = false;
    if (!line.empty() && line.front() != ',' && !convert(line, 'd', parts[k].second, negative)) return false;
    if (k + 1 == std::size(parts)) break;
    line = skipBlanks(line);
    if (line.empty()) break;
    if (!line.starts_with(",")) return false;
    line = skipBlanks(line.substr(1));
  }
  return true;
}

SectionResult parseFileIo(Lines lines, Metrics& m) {
  uint64_t normalReads = 0, normalWrites = 0, ibuf = 0, log = 0, sync = 0, logFlushes = 0, poolFlushes = 0;
  size_t i = 0;
  while (i < lines.size() && lines[i].starts_with("I/O thread ")) ++i;
  if (i == lines.size()) return missingLine(i, lines.size());
  std::string_view line = lines[i];
  if (line.starts_with("Pending normal")) {
    if (!pendingNormal(line, normalReads, normalWrites)) return failed();
    if (++i == lines.size()) return missingLine(i, lines.size());
    line = lines[i];
  }
  if (line.starts_with("ibuf aio reads:")) {
    if (!ibufCounts(line, ibuf, log, sync)) return failed();
    if (++i == lines.size()) return missingLine(i, lines.size());
    line = lines[i];
  }
  if (line.starts_with("Pending flushes (fsync) log: ")) {
    if (!matches(line, "Pending flushes (fsync) log: %d; buffer pool: %d", {&logFlushes, &poolFlushes}))
      return failed();
  } else if (line.starts_with("Pending flushes (fsync): ")) {
    // MariaDB 10.8 on: the data files' pending flushes only, the count others give as "buffer pool".
    if (!matches(line, "Pending flushes (fsync): %d", {&poolFlushes})) return failed();
  }
  m["pending_normal_aio_reads"] = fileIoValue(normalReads);
  m["pending_normal_aio_writes"] = fileIoValue(normalWrites);
  m["pending_ibuf_aio_reads"] = fileIoValue(ibuf);
  m["pending_log_io"] = fileIoValue(log);
  m["pending_sync_io"] = fileIoValue(sync);
  m["pending_log_flushes"] = fileIoValue(logFlushes);
  m["pending_pool_flushes"] = fileIoValue(poolFlushes);
  return {};
}

// logPosition reads "<pattern> %d %d": one number, or a high and a low 32-bit half.
bool logPosition(std::string_view line, std::string_view pattern, int64_t& value) {
  // Two numbers are joined as high * 2^32 + low: "2 100" gives 2 * 4294967296 + 100 = 8589934692.
  // The built-ins return true on overflow, which makes the position unreadable.
  int64_t high = 0, low = 0;
  const Scanned s = scan(line, pattern, {&high, &low});
  if (s.matched) {
    return !__builtin_mul_overflow(high, int64_t{1} << 32, &value) && !__builtin_add_overflow(value, low, &value);
  }
  // One number and nothing after it is a whole position.
  if (s.converted != 1 || s.negative) return false;
  value = high;
  return true;
}

SectionResult parseLogLines(Lines lines, Metrics& m) {
  bool sequence = false, checkpoint = false;
  for (std::string_view line : lines) {
    int64_t v = 0, w = 0;
    if (line.starts_with("Log sequence number ")) {
      if (!logPosition(line, "Log sequence number %d %d", v)) return failed();
      m["log_sequence"] = double(v);
      sequence = true;
    } else if (line.starts_with("Last checkpoint at ")) {
      if (!logPosition(line, "Last checkpoint at %d %d", v)) return failed();
      m["last_checkpoint"] = double(v);
      checkpoint = true;
    } else if (line.ends_with(" pending chkp writes")) {
      std::string_view what;
      // %s takes the one word that varies between servers, such as "flushes," or "writes,".
      if (!matches(line, "%d pending log %s %d pending chkp writes", {&v, &what, &w})) return failed();
      m["pending_log_writes"] = double(v);
      m["pending_checkpoint_writes"] = double(w);
    } else if (line.find(" log i/o's done, ") != std::string_view::npos) {
      // The wanted lines come before this one. It ends the section without a look at the two
      // flags, which count only when the lines run out.
      return {};
    }
  }
  return sequence && checkpoint ? SectionResult{} : failed();
}

SectionResult parseLog(Lines lines, Metrics& m) {
  SectionResult r = parseLogLines(lines, m);
  auto sequence = m.find("log_sequence"), checkpoint = m.find("last_checkpoint");
  // Both positions are looked up again because parseLogLines can return without having seen them.
  // The distance is stored even if a later line failed: 5000 and 4200 give 800 bytes.
  if (sequence != m.end() && checkpoint != m.end()) {
    m["checkpoint_distance_bytes"] = sequence->second - checkpoint->second;
  }
  return r;
}

SectionResult parseRowOperations(Lines lines, Metrics& m) {
  if (lines.empty()) return {};
  size_t i = 0;
  if (lines[0].find("queries inside InnoDB") != std::string_view::npos) {
    int64_t inside = 0, queued = 0;
    if (!matches(lines[0], "%d queries inside InnoDB, %d queries in queue", {&inside, &queued})) return failed();
    m["processing_queries"] = double(inside);
    m["queued_queries"] = double(queued);
    if (++i == lines.size()) return {};
  }
  int64_t views = 0;
  const Scanned s = scan(lines[i], "%d read views open inside InnoDB", {&views});
  // No number at the start means that the read views line is absent, which is accepted. A number
  // followed by other text, or a negative one, fails the section.
  if (s.converted == 0) return {};
  if (!s.matched) return failed();
  m["open_views"] = double(views);
  return {};
}

std::atomic<bool> unknownTrxStateLogged{false};

// The counts and longest times of the transactions list.
struct Transactions {
  // Idle transactions are also counted as active, and `lock` counts waits, not transactions.
  double notStarted = 0, committed = 0, rollback = 0, prepared = 0, active = 0, idle = 0, other = 0, lock = 0;
  double preparedTime = 0, activeTime = 0, idleTime = 0, lockTime = 0;  // seconds
};

// leadingSeconds reads the seconds of "<pattern> %f" from the text before the first " sec".
bool leadingSeconds(std::string_view state, std::string_view pattern, double& seconds) {
  // Cutting at " sec" leaves only the number to read: "ACTIVE 12 sec fetching rows" becomes
  // "ACTIVE 12" and gives 12.
  return matches(state.substr(0, state.find(" sec")), pattern, {&seconds});
}

// idleSeconds gives how long the connection of the transaction whose body starts at `lines`
// has been idle, when that is known, not 0 and at most `active` seconds.
std::optional<double> idleSeconds(Lines lines, double active, const IdleConnections* idle) {
  if (idle == nullptr) return std::nullopt;
  for (std::string_view line : lines) {
    // The next transaction's line ends this body, so its thread ID is not taken for this one.
    if (line.starts_with("---TRANSACTION ")) break;
    int64_t id = 0;
    if (!threadIdLine(line, &id)) continue;
    std::optional<uint64_t> u = idle->Seconds(uint64_t(id));
    // For a transaction active for 30 seconds, 12 idle seconds are accepted and 45 are not. The
    // first thread line decides, and the search does not go on after it.
    if (u && *u > 0 && double(*u) <= active) return double(*u);
    return std::nullopt;
  }
  return std::nullopt;
}

SectionResult parseTransactions(Lines lines, const IdleConnections* idle, Metrics& m) {
  Transactions t;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with("---TRANSACTION ")) {
      uint64_t id = 0;
      if (!matches(line, "---TRANSACTION %x", {&id}) && !matches(line, "---TRANSACTION (0x%x)", {&id})) {
        return failed();
      }
      const size_t comma = line.find(", ");
      const std::string_view state = comma == std::string_view::npos ? "" : line.substr(comma + 2);
      double s = 0;
      if (state.starts_with("not started")) {
        ++t.notStarted;
      } else if (state.starts_with("COMMITTED IN MEMORY")) {
        ++t.committed;
      } else if (state.starts_with("forced rollback")) {
        ++t.rollback;
      } else if (state.starts_with("ACTIVE (PREPARED) ")) {
        if (!leadingSeconds(state, "ACTIVE (PREPARED) %f", s)) return failed();
        ++t.prepared;
        t.preparedTime = std::max(t.preparedTime, s);
      } else if (state.starts_with("ACTIVE ")) {
        if (!leadingSeconds(state, "ACTIVE %f", s)) return failed();
        ++t.active;
        t.activeTime = std::max(t.activeTime, s);
        if (s > 1) {
          if (std::optional<double> u = idleSeconds(lines.subspan(i + 1), s, idle)) {
            ++t.idle;
            t.idleTime = std::max(t.idleTime, *u);
          }
        }
      } else {
        ++t.other;
        if (!unknownTrxStateLogged.exchange(true))
          logging::Warnln("SHOW ENGINE INNODB STATUS: unknown TRX state", line);
      }
    } else if (line.starts_with("------- TRX HAS BEEN WAITING ")) {
      // MySQL gives the wait in seconds, MariaDB in microseconds.
      double s = 0;
      int64_t us = 0;
      if (matches(line, "------- TRX HAS BEEN WAITING %d us FOR THIS LOCK TO BE GRANTED:", {&us})) {
        s = double(us) / 1e6;
      } else if (!matches(line, "------- TRX HAS BEEN WAITING %f SEC FOR THIS LOCK TO BE GRANTED:", {&s})) {
        return failed();
      }
      ++t.lock;
      t.lockTime = std::max(t.lockTime, s);
    }
  }
  m["trx.state.notstarted.count"] = t.notStarted;
  m["trx.state.committed.count"] = t.committed;
  m["trx.state.rollback.count"] = t.rollback;
  m["trx.state.prepared.count"] = t.prepared;
  m["trx.state.prepared.time_us"] = t.preparedTime * 1e6;
  m["trx.state.active.count"] = t.active;
  m["trx.state.active.time_us"] = t.activeTime * 1e6;
  m["trx.state.active.idle.count"] = t.idle;
  m["trx.state.active.idle.time_us"] = t.idleTime * 1e6;
  m["trx.state.other.count"] = t.other;
  m["trx.count"] = t.notStarted + t.committed + t.rollback + t.prepared + t.active + t.other;
  m["trx.lock.count"] = t.lock;
  m["trx.lock.time_us"] = t.lockTime * 1e6;
  return {};
}

std::string queryMetric(uint64_t id) { return fmt::format("host.queries.q.{:016x}.time_us", id); }

// What the server writes when its search of the waits-for graph went too deep: the one
// transaction it then shows, under "*** TRANSACTION:", is the one it rolls back.
constexpr std::string_view kSearchTooDeep =
    "TOO DEEP OR LONG SEARCH IN THE LOCK TABLE WAITS-FOR GRAPH, WE WILL ROLL BACK FOLLOWING TRANSACTION";

// The deadlock section's analysis: which transactions took part, with their statements' query
// IDs, and which one the server rolled back.
SectionResult analyseDeadlock(const digest::Settings& normaliser, Lines lines, InnodbStatus& out) {
  enum { kWaiting, kThreadLine, kCollecting } state = kWaiting;
  std::map<int64_t, uint64_t> queries;  // transaction number to query ID (0: unknown)
  std::optional<int64_t> victim;
  bool tooDeep = false;  // the server rolled back the one transaction it shows
  int64_t current = 0;
  std::string statement;
  auto finishStatement = [&] {
    const digest::Output d = digest::mysql::Digest(normaliser, statement);
    uint64_t id = 0;
    if (!d.verb.empty()) {
      id = digest::QueryId(d.digest);
      if (id != 0) out.digests.emplace_back(id, d.digest);
    }
    queries[current] = id;
    statement.clear();
    state = kWaiting;
  };
  for (std::string_view line : lines) {
    // A statement ends at the next "*** " line: MySQL's "*** (1) ..." and MariaDB's
    // "*** WAITING FOR ...", which are then read for what they say.
    if (state == kCollecting) {
      if (!line.starts_with("*** ")) {
        statement.append(line).append(" ");
        continue;
      }
      finishStatement();
    }
    if (state == kThreadLine) {
      if (beginsThreadIdLine(line)) state = kCollecting;
      continue;
    }
    if (line.starts_with("*** (") && line.ends_with(") TRANSACTION:")) {
      std::string_view number = line.substr(5, line.size() - 5 - std::strlen(") TRANSACTION:"));
      int64_t n = 0;
      if (std::from_chars(number.data(), number.data() + number.size(), n).ptr != number.data() + number.size()) n = 0;
      if (n != 0) {
        current = n;
        queries.try_emplace(n, 0);
        state = kThreadLine;
      }
    } else if (line.find(kSearchTooDeep) != std::string_view::npos) {
      tooDeep = true;  // after the section's timestamp, on the same line
    } else if (tooDeep && line == "*** TRANSACTION:" && queries.empty()) {
      current = 1;
      queries.emplace(current, 0);
      victim = current;
      state = kThreadLine;
    } else if (line.starts_with("*** WE ROLL BACK TRANSACTION (") && line.ends_with(")")) {
      std::string_view number = line.substr(30, line.size() - 31);
      int64_t n = 0;
      std::from_chars(number.data(), number.data() + number.size(), n);
      victim = n;
      break;
    }
  }
  if (state == kCollecting) finishStatement();

  DeadlockNews news;
  if (!victim) {
    if (queries.size() < 2) return failed();
    std::set<uint64_t> ids;
    for (const auto& [n, id] : queries) {
      if (id != 0) ids.insert(id);
    }
    if (ids.empty()) {
      news.message = "Deadlock involving unknown queries";
    } else if (ids.size() == 1) {
      const uint64_t q = *ids.begin();
      news = {fmt::format("Query {0:016x} was killed due to a deadlock with query {0:016x}", q), q, queryMetric(q)};
    } else {
      news.message = fmt::format("Queries {:016x} and {:016x} deadlocked; unknown which was killed", *ids.begin(),
                                 *std::next(ids.begin()));
    }
  } else {
    auto killed = queries.find(*victim);
    if (killed == queries.end() || queries.size() < (tooDeep ? 1u : 2u)) return failed();
    const uint64_t e = killed->second;
    uint64_t f = 0;
    for (const auto& [n, id] : queries) {
      if (n != *victim && (f == 0 || id != 0)) f = id;
    }
    if (e != 0 && f != 0) {
      news.message = fmt::format("Query {:016x} was killed due to a deadlock with query {:016x}", e, f);
    } else if (e != 0) {
      news.message = fmt::format("Query {:016x} was killed due to a deadlock", e);
    } else if (f != 0) {
      news.message = fmt::format("An unknown query was killed due to a deadlock with query {:016x}", f);
    } else {
      news.message = "Deadlock involving unknown queries";
    }
    if (e != 0) {
      news.digest = e;
      news.metric = queryMetric(e);
    }
  }
  out.deadlock = std::move(news);
  return {};
}

SectionResult parseDeadlock(const digest::Settings& normaliser, Lines lines, bool first, DeadlockMemory& memory,
                            InnodbStatus& out) {
  std::string body;
  for (std::string_view line : lines) body.append(line);
  const base::Md5Digest md5 = base::Md5(body);
  uint64_t hash = 0;
  for (int i = 0; i < 8; ++i) hash = hash << 8 | md5[i];
  if (first) {
    memory.lastHash = hash;
    return {};
  }
  if (hash == memory.lastHash) return {};
  memory.lastHash = hash;  // before the analysis: a section it cannot read fails once
  return analyseDeadlock(normaliser, lines, out);
}

struct FkPrefix {
  // Searched for anywhere in a line, and the message then starts at the match. The second field
  // tells whether the error is still worth an event when no statement was found.
  std::string_view text;
  bool reportWithoutStatement;
};
constexpr FkPrefix kFkPrefixes[] = {
    {"Error in foreign key constraint creation for ", true},
    {"Error in dropping of a foreign key constraint of ", true},
    {"Syntax error in dropping of a foreign key constraint of ", true},
    {"Foreign key constraint fails for ", true},
    {"Cannot DISCARD table ", false},
    {"Cannot drop table ", false},
    {"Cannot truncate table ", false},
    {"InnoDB: Renaming table ", false},
};

void extractForeignKeyError(Lines lines, InnodbStatus& out) {
  for (std::string_view line : lines) out.fkText.append(line).append("\n");
  if (!out.fkText.empty()) out.fkText.pop_back();
  // A text with none of the known prefixes is still reported, with an empty short message and no
  // statement. A matching prefix below replaces this default.
  out.fkReportWithoutStatement = !lines.empty();
  std::optional<size_t> threadLine;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!threadLine && beginsThreadIdLine(lines[i])) threadLine = i;
    for (const FkPrefix& prefix : kFkPrefixes) {
      const size_t at = lines[i].find(prefix.text);
      if (at == std::string_view::npos) continue;
      std::string_view message = lines[i].substr(at);
      while (!message.empty() && (message.back() == ':' || isBlank(message.back()))) message.remove_suffix(1);
      out.fkShort = message;
      out.fkReportWithoutStatement = prefix.reportWithoutStatement;
      if (threadLine && *threadLine + 2 <= i) {
        for (size_t k = *threadLine + 1; k < i; ++k) out.fkStatement.append(lines[k]).append("\n");
        out.fkStatement.pop_back();
      }
      // The first line with a known prefix decides, and later lines add only to fkText.
      return;
    }
  }
}

// The sections whose body is logged with their first failure, once per process each.
struct LoggedOnce {
  std::string_view title;
  std::atomic<bool> logged{false};
};
std::array<LoggedOnce, 4> loggedBodies{{{"BUFFER POOL AND MEMORY"}, {"FILE I/O"}, {"LOG"}, {"ROW OPERATIONS"}}};

std::atomic<bool>* bodyLogged(std::string_view title) {
  for (LoggedOnce& l : loggedBodies) {
    if (l.title == title) return &l.logged;
  }
  // Titles outside the list, such as TRANSACTIONS, get only the short message when they fail.
  return nullptr;
}

// Sections picks what each section is parsed with and keeps each title to its first section.
class Sections {
 public:
  Sections(const digest::Settings& normaliser, bool first, DeadlockMemory& memory, const IdleConnections* idle,
           InnodbStatus& out)
      : normaliser_(normaliser), first_(first), memory_(memory), idle_(idle), out_(out) {}

  // Process handles one section. A section that fails costs its own gauges only: they join the
  // result once the section has parsed.
  void Process(std::string_view title, Lines body) {
    if (title == "LATEST FOREIGN KEY ERROR") {
      if (!seen(title)) extractForeignKeyError(body, out_);
      return;
    }
    Metrics gauges;
    SectionResult r;
    if (title == "BUFFER POOL AND MEMORY") {
      if (seen(title)) return;
      r = parseBufferPool(body, gauges);
    } else if (title == "FILE I/O") {
      if (seen(title)) return;
      r = parseFileIo(body, gauges);
    } else if (title == "LOG") {
      if (seen(title)) return;
      r = parseLog(body, gauges);
    } else if (title == "ROW OPERATIONS") {
      if (seen(title)) return;
      r = parseRowOperations(body, gauges);
    } else if (title == "TRANSACTIONS") {
      if (seen(title)) return;
      r = parseTransactions(body, idle_, gauges);
    } else if (title == "LATEST DETECTED DEADLOCK") {
      if (seen(title)) return;
      r = parseDeadlock(normaliser_, body, first_, memory_, out_);
    }
    if (r.ok) {
      out_.metrics.merge(gauges);
      return;
    }
    if (!r.fault.empty()) {
      logging::Warnf("panic parsing SHOW ENGINE INNODB STATUS section {}: {}", base::Quote(title), r.fault);
      return;
    }
    std::string message = fmt::format("error parsing SHOW ENGINE INNODB STATUS section {}", title);
    if (std::atomic<bool>* logged = bodyLogged(title); logged != nullptr && !logged->exchange(true)) {
      for (std::string_view line : body) message.append("\n").append(line);
    }
    logging::Warn(message);
  }

 private:
  // seen records `title` and tells whether a section of that title came before.
  bool seen(std::string_view title) {
    // A repeated title is skipped by Process, so a later section cannot overwrite the gauges of
    // the first.
    if (std::find(titles_.begin(), titles_.end(), title) != titles_.end()) return true;
    titles_.push_back(title);
    return false;
  }

  const digest::Settings& normaliser_;
  const bool first_;
  DeadlockMemory& memory_;
  const IdleConnections* idle_;
  InnodbStatus& out_;
  std::vector<std::string_view> titles_;
};

// Also true for an empty line, which is why isHeader checks the length first.
bool allOf(std::string_view line, char c) { return line.find_first_not_of(c) == std::string_view::npos; }

bool isTitle(std::string_view line) {
  // Digits and signs pass as well, so a title is recognised only together with the rules above and
  // below it.
  return std::none_of(line.begin(), line.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// isHeader: lines i, i+1 and i+2 are a section header (dashes, a title, an underline of the
// same length).
bool isHeader(Lines lines, size_t i) {
  if (i + 2 >= lines.size()) return false;
  const std::string_view top = lines[i], underline = lines[i + 2];
  // Only the first character and the length of the underline are checked. Accepting '=' lets the
  // closing trailer count as a header, which ParseInnodbStatus needs.
  return top.size() >= 3 && allOf(top, '-') && isTitle(lines[i + 1]) && underline.size() == top.size() &&
         (underline.front() == '-' || underline.front() == '=');
}

}  // namespace

base::Status ParseInnodbStatus(const digest::Settings& normaliser, std::string_view text, bool first,
                               DeadlockMemory& memory, const IdleConnections* idle, InnodbStatus& out) {
  out = {};
  const std::string_view whole = text;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = base::TrimSpace(text.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  const size_t n = lines.size();
  const bool trailer = n > 5 && lines[n - 3] == "----------------------------" &&
                       lines[n - 2] == "END OF INNODB MONITOR OUTPUT" && lines[n - 1] == "============================";
  // Without its trailer the text is only read when the server cut it at its output limit: its
  // complete sections are read, the cut one is not.
  const bool cut = !trailer && whole.size() >= kInnodbStatusOutputLimit;
  if (!trailer && !cut) return base::Err(std::string(kInnodbStatusEnded));
  if (n < 3 || lines[0] != "=====================================" || !lines[1].ends_with(" INNODB MONITOR OUTPUT") ||
      lines[2] != lines[0]) {
    return base::Err(std::string(kInnodbStatusUnparsable));
  }
  Sections sections(normaliser, first, memory, idle, out);
  std::optional<std::string_view> title;
  size_t body = 0;
  for (size_t i = 3; i < n;) {
    if (!isHeader(lines, i)) {
      ++i;
      continue;
    }
    if (title) sections.Process(*title, Lines(lines).subspan(body, i - body));
    title = lines[i + 1];
    i += 3;
    body = i;
  }
  if (cut) {
    logging::Debugf("SHOW ENGINE INNODB STATUS was cut by the server at {} bytes: section {} on are not read",
                    whole.size(), base::Quote(title.value_or("")));
  }
  return {};
}

}  // namespace mysqlagent::collectors
