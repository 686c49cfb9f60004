#include "bm-mysql-metrics/slowlog/parser/parser.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "zarn-core/base/excerpt.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"
#include "zarn-log/log.h"

namespace mysqlagent::slowlog::parser {
namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

constexpr std::string_view kTimePrefix = "# Time: ";
constexpr std::string_view kUserPrefix = "# User@Host:";
constexpr std::string_view kThreadPrefix = "# Thread_id:";
constexpr std::string_view kSchemaPrefix = "# Schema:";
constexpr std::string_view kQueryTimePrefix = "# Query_time:";
constexpr std::string_view kRowsAffectedPrefix = "# Rows_affected:";
constexpr std::string_view kAdminPrefix = "# administrator command: ";

// Times at or before this are the zero values of broken clocks, not times.
constexpr sys_seconds kEarliest = sys_days(year(2000) / January / 1) + hours(1) + minutes(1) + seconds(1);
constexpr double kMaxQuerySeconds = 31'536'000;
// Unix seconds from here on are past the times the clock holds (2242).
constexpr uint64_t kLastSecond = uint64_t(1) << 33;
// The server writes a query time that went negative as this many seconds (2^64 µs).
constexpr double kWrappedLow = 18'446'744'073'709, kWrappedHigh = 18'446'744'073'710;

std::string quoted(std::string_view text) { return base::Quote(text.substr(0, base::kExcerptLimit)); }

// The bytes the expressions of the log's lines take for spaces.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// skipSpaces drops leading whitespace; false when there was none.
bool skipSpaces(std::string_view& s) {
  const size_t before = s.size();
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s.size() < before;
}

// token takes the run of non-space bytes at the front; empty when there is none.
std::string_view token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && !isSpace(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// fieldValues reads the "Name: value" fields of a header line in one pass, and gives the value
// of the first field of each of `names` (with their colons), or nothing for a name the line does
// not have. A name is a word that ends with a colon; its value is the text after it up to the
// next name, trimmed (empty for a blank field). Words before the first name are skipped.
template <size_t N>
std::array<std::optional<std::string_view>, N> fieldValues(std::string_view line,
                                                           const std::array<std::string_view, N>& names) {
  std::array<std::optional<std::string_view>, N> values;
  std::string_view* value = nullptr;  // the value being read, if it is wanted
  for (skipSpaces(line); !line.empty(); skipSpaces(line)) {
    const std::string_view word = token(line);
    if (word.ends_with(':')) {
      value = nullptr;
      for (size_t i = 0; i < N; ++i) {
        if (word == names[i] && !values[i]) value = &values[i].emplace(line.data(), 0);
      }
    } else if (value) {
      const char* start = value->empty() ? word.data() : value->data();
      *value = std::string_view(start, size_t(word.data() + word.size() - start));
    }
  }
  return values;
}

// isBanner says whether `line` is one of the lines a server writes at the top of a log it opens:
//   /usr/sbin/mysqld, Version: 8.0.36 (MySQL Community Server - GPL). started with:
//   Tcp port: 3306  Unix socket: /var/run/mysqld/mysqld.sock
//   Time                 Id Command    Argument
bool isBanner(std::string_view line) {
  if (line.ends_with(" started with:")) return line.find(", Version: ") != std::string_view::npos;
  if (line.starts_with("Tcp port: ")) return line.size() > 10 && line[10] >= '0' && line[10] <= '9';
  if (!line.starts_with("Time")) return false;
  std::string_view rest = line.substr(4);
  for (std::string_view word : {"Id"sv, "Command"sv, "Argument"sv}) {
    if (!skipSpaces(rest) || token(rest) != word) return false;
  }
  skipSpaces(rest);
  return rest.empty();
}

bool parseUint(std::string_view text, uint64_t& out) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool digits(std::string_view text, size_t at, size_t n, int& out) {
  if (at + n > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// The years a time in nanoseconds can hold, with room for a zone offset and a query time.
constexpr int kFirstYear = 1900, kLastYear = 2200;

bool civil(int y, int mo, int d, int h, int mi, int s, sys_seconds& out) {
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (y < kFirstYear || y > kLastYear || !ymd.ok() || h > 23 || mi > 59 || s > 60) return false;
  out = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  return true;
}

bool parseRfc3339(std::string_view t, Time& out) {
  int y, mo, d, h, mi, s;
  if (t.size() < 20 || !digits(t, 0, 4, y) || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d) || t[10] != 'T' || !digits(t, 11, 2, h) || t[13] != ':' || !digits(t, 14, 2, mi) ||
      t[16] != ':' || !digits(t, 17, 2, s))
    return false;
  size_t at = 19;
  nanoseconds fraction{0};
  if (t[at] == '.') {
    ++at;
    const size_t start = at;
    int64_t ns = 0;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      if (at - start < 9) ns = ns * 10 + (t[at] - '0');
      ++at;
    }
    if (at == start) return false;
    for (size_t n = at - start; n < 9; ++n) ns *= 10;
    fraction = nanoseconds(ns);
  }
  seconds offset{0};
  if (at < t.size() && t[at] == 'Z' && at + 1 == t.size()) {
  } else if (int oh, om; at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && digits(t, at + 1, 2, oh) &&
                         t[at + 3] == ':' && digits(t, at + 4, 2, om) && oh < 24 && om < 60) {
    offset = hours(oh) + minutes(om);
    if (t[at] == '-') offset = -offset;
  } else {
    return false;
  }
  sys_seconds base;
  if (!civil(y, mo, d, h, mi, s, base)) return false;
  out = time_point_cast<Time::duration>(base - offset + fraction);
  return true;
}

// "YYMMDD hh:mm:ss", with a fraction of a second where the server writes one; the server pads an
// hour below 10 with a space.
bool parseShort(std::string_view t, Time& out) {
  int y, mo, d, h, mi, s;
  nanoseconds fraction{0};
  if (t.size() > 16 && t.size() <= 25 && t[15] == '.') {
    int64_t ns = 0;
    for (size_t i = 16; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      ns = ns * 10 + (t[i] - '0');
    }
    for (size_t n = t.size() - 16; n < 9; ++n) ns *= 10;
    fraction = nanoseconds(ns);
    t = t.substr(0, 15);
  }
  if (t.size() != 15 || !digits(t, 0, 2, y) || !digits(t, 2, 2, mo) || !digits(t, 4, 2, d) || t[6] != ' ') return false;
  if (t[7] == ' ') {
    if (!digits(t, 8, 1, h)) return false;
  } else if (!digits(t, 7, 2, h)) {
    return false;
  }
  if (t[9] != ':' || !digits(t, 10, 2, mi) || t[12] != ':' || !digits(t, 13, 2, s)) return false;
  sys_seconds base;
  if (!civil(y < 69 ? 2000 + y : 1900 + y, mo, d, h, mi, s, base)) return false;
  out = Time(base) + fraction;
  return true;
}

}  // namespace

bool ParseTime(std::string_view text, Time& out) { return parseRfc3339(text, out) || parseShort(text, out); }

bool ParseSeconds(std::string_view text, double& secs, nanoseconds& ns) {
  // Plain decimals, as the server writes them, are read exactly.
  uint64_t whole = 0, frac = 0;
  size_t i = 0, fracDigits = 0;
  bool plain = !text.empty() && text.size() <= 30;
  for (; plain && i < text.size() && text[i] != '.'; ++i) {
    if (text[i] < '0' || text[i] > '9' || whole > 1'000'000'000'000'000) plain = false;
    else whole = whole * 10 + uint64_t(text[i] - '0');
  }
  if (plain && i < text.size()) {
    for (++i; plain && i < text.size(); ++i, ++fracDigits) {
      if (text[i] < '0' || text[i] > '9') plain = false;
      else if (fracDigits < 9) frac = frac * 10 + uint64_t(text[i] - '0');
    }
  }
  if (plain && text != ".") {
    for (size_t n = fracDigits; n < 9; ++n) frac *= 10;
    secs = double(whole) + double(frac) / 1e9;
    ns = whole <= uint64_t(kMaxQuerySeconds) ? nanoseconds(int64_t(whole) * 1'000'000'000 + int64_t(frac))
                                             : nanoseconds::max();
    return true;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(secs)) return false;
  ns = std::abs(secs) <= kMaxQuerySeconds ? nanoseconds(int64_t(secs * 1e9)) : nanoseconds::max();
  return true;
}

bool MatchUserLine(std::string_view line, UserLine& out) {
  if (!line.starts_with(kUserPrefix)) return false;
  const std::string_view s = line.substr(kUserPrefix.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && isSpace(s[i])) ++i;
  if (i == 0) return false;
  const size_t lb = s.find('[', i);
  if (lb == std::string_view::npos) return false;

  // For each '[' at b: whether "[addr]" and the optional "Id: ..." can close the line from b
  // (addr without spaces, as long as it can be), and the ']' that ends addr. From the right, so
  // that the longest addr of a run of non-spaces is known when its '[' comes.
  auto idFollows = [&](size_t p) {
    while (p < n && isSpace(s[p])) ++p;
    return s.substr(p).starts_with("Id:") && p + 3 < n;
  };
  thread_local std::vector<uint32_t> close;  // for '[' at b: its ']'; else kNone
  thread_local std::vector<uint32_t> next;   // the first b at or after x that can close
  constexpr uint32_t kNone = UINT32_MAX;
  close.assign(n + 1, kNone);
  next.assign(n + 2, kNone);
  uint32_t best = kNone;  // the last ']' that can end addr, in the current run of non-spaces
  for (size_t x = n; x-- > 0;) {
    if (isSpace(s[x])) {
      best = kNone;
    } else {
      if (s[x] == '[' && best != kNone) close[x] = best;
      if (s[x] == ']' && best == kNone && (x + 1 == n || idFollows(x + 1))) best = uint32_t(x);
    }
    next[x] = close[x] != kNone ? uint32_t(x) : next[x + 1];
  }

  // usr2 is as long as it can be: the last ']' followed by "@" between spaces that the rest
  // matches wins.
  for (size_t q = n; q-- > lb + 1;) {
    if (s[q] != ']') continue;
    size_t p = q + 1;
    while (p < n && isSpace(s[p])) ++p;
    if (p == q + 1 || p >= n || s[p] != '@') continue;
    const size_t at = p + 1;
    size_t w = at;
    while (w < n && isSpace(s[w])) ++w;
    if (w == at) continue;
    // The host is the shortest text of at least one byte before a '[' that can close; all
    // spaces when the '[' comes right after them.
    size_t b = w + 1 <= n ? next[w + 1] : kNone;
    if (b == kNone && w - at >= 2 && w < n && close[w] != kNone) b = w;
    if (b == kNone) continue;
    const size_t c = close[b];
    out.usr1 = s.substr(i, lb - i);
    out.usr2 = s.substr(lb + 1, q - lb - 1);
    out.host = trim(s.substr(w, b - w));
    out.addr = s.substr(b + 1, c - b - 1);
    out.id = {};
    if (c + 1 < n) {
      const std::string_view rest = trim(s.substr(c + 1));
      out.id = trim(rest.substr(3));  // after "Id:"
    }
    return true;
  }
  return false;
}

Parser::Parser(const digest::Settings& normaliser, Sink sink, const task::Clock& clock)
    : normaliser_(normaliser), sink_(std::move(sink)), clock_(clock) {}

void Parser::Line(std::string_view line) {
  if (line.starts_with(kRowsAffectedPrefix)) {
    rowsAffectedLine(line);
    return;
  }
  if (line.empty() || isBanner(line)) {
    if (state_ == State::kQuery) complete();
    state_ = State::kTime;
    lastUse_.clear();
    return;
  }
  bool again = false;
  switch (state_) {
    case State::kTime: timeLine(line); return;
    case State::kUser: again = userLine(line); break;
    case State::kMeta: again = metaLine(line); break;
    case State::kQuery: again = queryLine(line); break;
  }
  if (again) timeLine(line);
}

void Parser::Finish() {
  if (state_ == State::kQuery) complete();
  state_ = State::kTime;
  event_.reset();
}

void Parser::begin(Time completion, TsReliability reliability) {
  event_ = std::make_shared<QueryEvent>();
  event_->completionTs = completion;
  event_->timestamp = completion;
  event_->tsReliability = reliability;
  hasText_ = false;
  headerDone_ = false;
  namesDatabase_ = false;
}

bool Parser::timeLine(std::string_view line) {
  if (line.starts_with(kTimePrefix)) {
    const std::string_view text = line.substr(kTimePrefix.size());
    Time t;
    if (ParseTime(text, t) && t > kEarliest) {
      begin(t, TsReliability::kTimeLine);
      state_ = State::kUser;
    } else {
      logging::Warnf("cannot parse time: {}", quoted(text));
    }
  } else if (line.starts_with(kUserPrefix)) {
    begin(clock_.Now(), TsReliability::kWallClock);
    state_ = State::kUser;
    (void)userLine(line);  // the line has had its turn in TIME
  }
  return false;
}

bool Parser::userLine(std::string_view line) {
  UserLine u;
  const bool isUser = line.starts_with(kUserPrefix);
  if (isUser && MatchUserLine(line, u)) {
    event_->user = u.usr1.empty() ? u.usr2 : u.usr1;
    event_->origin = u.host.empty() ? trim(u.addr) : u.host;
    event_->connectionId = trim(u.id);
    state_ = State::kMeta;
    return false;
  }
  if (isUser) {
    logging::Warnf("cannot parse user line: {}", quoted(line));
  } else {
    logging::Debugf("cannot parse user line: {}", quoted(line));
  }
  state_ = State::kTime;
  return true;
}

bool Parser::metaLine(std::string_view line) {
  if (line.starts_with(kThreadPrefix) || line.starts_with(kSchemaPrefix)) return threadLine(line);
  if (line.starts_with(kQueryTimePrefix)) return queryTimeLine(line);
  // A header line the reader does not use; the next entry's first line abandons this one.
  if (line.starts_with('#') && !line.starts_with(kTimePrefix) && !line.starts_with(kUserPrefix)) return false;
  logging::Debugf("cannot parse meta line: {}", quoted(line));
  state_ = State::kTime;
  return true;
}

bool Parser::threadLine(std::string_view line) {
  constexpr std::array<std::string_view, 2> kFields = {"Thread_id:", "Schema:"};
  const auto [thread, schemaField] = fieldValues(line, kFields);
  uint64_t threadId;
  if (thread && !parseUint(*thread, threadId)) {
    logging::Warnf("cannot parse meta line: {}", quoted(line));
    state_ = State::kTime;
    return true;
  }
  if (thread) event_->connectionId = *thread;
  if (!schemaField) return false;
  // The schema is one word; a connection without a database leaves it blank.
  std::string_view rest = *schemaField;
  event_->database = token(rest);
  namesDatabase_ = true;
  return false;
}

bool Parser::queryTimeLine(std::string_view line) {
  constexpr std::array<std::string_view, 5> kFields = {
      "Query_time:", "Lock_time:", "Rows_sent:", "Rows_examined:", "Rows_affected:"};
  const auto fields = fieldValues(line, kFields);
  const bool matches = fields[0] && fields[1] && fields[2] && fields[3];
  const std::string_view queryTime = fields[0].value_or(""), lockTime = fields[1].value_or(""),
                         rowsSent = fields[2].value_or(""), rowsExamined = fields[3].value_or("");
  auto fail = [&](std::string_view what, std::string_view value) {
    logging::Warnf("cannot parse {}: {}", what, quoted(value));
    state_ = State::kTime;
    return true;
  };
  if (!matches) return fail("meta line", line);
  double secs;
  nanoseconds duration;
  if (!ParseSeconds(queryTime, secs, duration) || secs < 0) return fail("Query_time", queryTime);
  if (secs > kMaxQuerySeconds) {
    if (secs < kWrappedLow || secs > kWrappedHigh) {
      logging::Warnf("invalid Query_time {} {} > {} : {}", quoted(queryTime), base::FormatFloatV(secs),
                     base::FormatFloatV(kMaxQuerySeconds), quoted(line));
      state_ = State::kTime;
      return true;
    }
    duration = microseconds(1);
  }
  double lockSecs;
  nanoseconds lock;
  if (!ParseSeconds(lockTime, lockSecs, lock) || lockSecs < 0) return fail("Lock_time", lockTime);
  if (lock > duration) lock = microseconds(1);
  uint64_t sent, examined, affected;
  if (!parseUint(rowsSent, sent)) return fail("Rows_sent", rowsSent);
  if (!parseUint(rowsExamined, examined)) return fail("Rows_examined", rowsExamined);
  // Some servers give the rows a statement changed on this line rather than on a line of its own.
  if (!fields[4] || !parseUint(*fields[4], affected)) affected = sent;
  event_->duration = duration;
  event_->timestamp = event_->completionTs - duration;
  event_->lockTime = lock;
  event_->rowsAffected = affected;
  event_->rowsSent = sent;
  event_->rowsExamined = examined;
  state_ = State::kQuery;
  return false;
}

void Parser::rowsAffectedLine(std::string_view line) {
  std::string_view rest = line.substr(kRowsAffectedPrefix.size());
  uint64_t rows;
  if (event_ && skipSpaces(rest) && parseUint(token(rest), rows)) event_->rowsAffected = rows;
}

bool Parser::queryLine(std::string_view line) {
  if (line.starts_with(kTimePrefix) || line.starts_with(kUserPrefix)) {
    complete();
    state_ = State::kTime;
    return true;
  }
  QueryEvent& e = *event_;
  if (hasText_) {
    if (e.text.size() < kMaxTextBytes) {
      e.text += '\n';
      e.text.append(line.substr(0, kMaxTextBytes - e.text.size()));
    }
    return false;
  }
  // The header goes on, in lines the reader does not use, until the first of the statement's
  // lines; a comment after that is the statement's own.
  if (!headerDone_ && line.starts_with('#') && !line.starts_with(kAdminPrefix)) return false;
  headerDone_ = true;
  if (line.starts_with("SET ") && line.ends_with(';')) {
    if (e.tsReliability == TsReliability::kWallClock) {
      if (const size_t at = line.find("timestamp="); at != std::string_view::npos) {
        std::string_view number = line.substr(at + "timestamp="sv.size());
        number = number.substr(0, number.find_first_of(",; "));
        uint64_t secs;
        if (parseUint(number, secs) && secs < kLastSecond && sys_seconds(seconds(secs)) > kEarliest) {
          e.AdjustBaseTs(Time(seconds(secs)) + milliseconds(500));
          e.tsReliability = TsReliability::kSetTimestamp;
        }
      }
    }
    if (line.starts_with("SET timestamp=") || line.starts_with("SET last_insert_id=") ||
        line.starts_with("SET insert_id="))
      return false;
  }
  if (line.starts_with("use ") && line.ends_with(';') && line.size() > 5) {
    e.database = base::Trim(line.substr(4, line.size() - 5), "`");
    lastUse_ = e.database;
    namesDatabase_ = true;
    return false;
  }
  if (line.starts_with(kAdminPrefix)) {
    std::string_view word = trim(line.substr(kAdminPrefix.size()));
    if (word.ends_with(';')) word.remove_suffix(1);
    adminCommand(word, line);
    return false;
  }
  e.text.assign(line.substr(0, kMaxTextBytes));
  hasText_ = true;
  return false;
}

void Parser::adminCommand(std::string_view word, std::string_view line) {
  if (word == "Ping" || word == "Close" || word == "Reset" || word == "Statistics" || word == "Quit") return;
  if (word == "Prepare") {
    event_->action = "prepare";
  } else if (adminWordsLogged_.size() < 256 && adminWordsLogged_.emplace(word).second) {
    logging::Printf("ADMIN CMD {}: {}", quoted(word), quoted(line));
  }
}

void Parser::complete() {
  if (!event_ || !hasText_) return;
  EventPtr done = std::move(event_);
  QueryEvent& e = *done;
  if (e.text.ends_with(';')) e.text.pop_back();
  digest::Output out = digest::mysql::Digest(normaliser_, e.text);
  if (out.verb.empty()) return;
  e.verb = std::move(out.verb);
  e.digest = std::move(out.digest);
  e.id = digest::QueryId(e.digest);
  e.tags = std::move(out.tags);
  e.digestTrunc = out.truncated;
  if (digest::mysql::QueryTextMayContainSensitiveData(e.verb, e.digest)) {
    e.text.clear();
    e.textEmptyReason = "sensitive-data";
  }
  if (!namesDatabase_) e.database = lastUse_;
  if (e.database.empty()) e.database = e.connectionId.empty() ? "unknown_database" : "null_database";
  sink_(std::move(done));
}

}  // namespace mysqlagent::slowlog::parser
