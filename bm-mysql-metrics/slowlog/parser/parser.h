// The slow query log parser: a state machine that turns the log's lines, in order, into query
// events. An entry is a "# Time:" line (optional), "# User@Host:", "# Thread_id: ... Schema:"
// (MariaDB, older Percona Server) or "# Schema:" (Percona Server), "# Query_time:",
// "# Rows_affected:" (MariaDB), then "use db;", "SET timestamp=...;" and the statement's lines;
// the next header line, an empty line or the banner a server writes when it opens the log
// completes it. The fields read are found by name wherever they stand on their line; the
// header's other comment lines (the servers' verbose fields, EXPLAIN output, warnings) are
// skipped.
//
// An entry's database is its own "use" line, else its "Schema:" field, else the database of the
// last "use" line: a server writes "use db;" only when the database differs from that of the
// entry it logged before, whatever the connection, and starts each log it opens with none. An
// empty line (a source that starts over) and a server's banner start the parser with none too.
// An entry with no database is "null_database" when it has a connection ID, "unknown_database"
// when it has none.
//
//   parser::Parser p([&](std::shared_ptr<parser::QueryEvent> e) { events.Send(std::move(e)); });
//   for (std::string_view line : lines) p.Line(line);
//   p.Finish();                         // completes the entry in progress
//
// Lines that do not fit are logged (WARN, or DEBUG for the common harmless kinds) and abandon the
// entry in progress. Any byte sequence is valid input. Thread-compatible: one task owns a Parser.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "bm-mysql-metrics/slowlog/parser/query_event.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/task/clock.h"

namespace mysqlagent::slowlog::parser {

using EventPtr = std::shared_ptr<QueryEvent>;

// An entry's statement text is kept up to this many bytes: more than the digest reads and the
// longest sample text, so that one huge statement cannot hold the pipeline's memory.
inline constexpr size_t kMaxTextBytes = 1 << 17;

// ParseTime reads the text after "# Time: ": an RFC 3339 time (fraction and zone optional parts
// as RFC 3339 allows), or "YYMMDD hh:mm:ss" in UTC (the hour may be space-padded). False when it
// is neither.
bool ParseTime(std::string_view text, Time& out);

// ParseSeconds reads a decimal number of seconds ("0.000362") into nanoseconds, exactly for
// plain decimals. False for a text that is no number.
bool ParseSeconds(std::string_view text, double& seconds, std::chrono::nanoseconds& ns);

// UserLine is what a "# User@Host:" line says, as the expression
//   ^# User@Host:\s+([^\[]*)\[(.*)\]\s+@\s+(.+?)(\s*\[([^\s]*)\])(\s*Id:\s*(.+))?$
// captures it (host and id trimmed); views into the line.
struct UserLine {
  std::string_view usr1, usr2, host, addr, id;
};

// MatchUserLine matches `line` against that expression in time linear in its length.
bool MatchUserLine(std::string_view line, UserLine& out);

class Parser {
 public:
  using Sink = std::function<void(EventPtr)>;

  // `normaliser` digests the statements; `clock` gives the time of entries that have no time of
  // their own.
  Parser(const digest::Settings& normaliser, Sink sink, const task::Clock& clock = task::RealClock());

  // Line handles the next line of the log, without its end-of-line characters.
  void Line(std::string_view line);

  // Finish completes the entry in progress, as the end of the log does.
  void Finish();

 private:
  enum class State { kTime, kUser, kMeta, kQuery };

  // Each handler returns true when it handed over to TIME and the line is to be read again.
  bool timeLine(std::string_view line);
  bool userLine(std::string_view line);
  bool metaLine(std::string_view line);
  bool queryLine(std::string_view line);
  bool queryTimeLine(std::string_view line);
  bool threadLine(std::string_view line);
  void rowsAffectedLine(std::string_view line);
  void adminCommand(std::string_view word, std::string_view line);

  void begin(Time completion, TsReliability reliability);
  void complete();

  const digest::Settings& normaliser_;
  Sink sink_;
  const task::Clock& clock_;
  State state_ = State::kTime;
  EventPtr event_;     // the entry in progress
  bool hasText_ = false;
  bool headerDone_ = false;  // a line of the statement's part (use, SET, text) has come
  bool namesDatabase_ = false;  // the entry has a "use" line or a "Schema:" field

  std::string lastUse_;  // the database of the last "use" line, while the log goes on
  std::set<std::string, std::less<>> adminWordsLogged_;
};

}  // namespace mysqlagent::slowlog::parser
