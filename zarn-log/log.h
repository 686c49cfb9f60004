// The process-wide levelled logger.
//
//   logging::SetLevel(4);
//   logging::Printf("Query Metrics method: {}", method);
//   // 2024/05/01 12:00:00 [INFO] pid[4242] Query Metrics method: on-host
//
// A line is written when the configured level is at least the operation's level. Lines carry
// the level name in brackets and, at INFO (4) or more verbose, "pid[<process ID>] ". A suppressed
// line costs one relaxed atomic load and a comparison: nothing is formatted before that test.
//
// Any thread may log at any time. The output is chosen once at start-up (standard error by
// default, `UseLogfile` or `UseSyslog`) before other threads log.
#pragma once

#include <atomic>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zarn-core/base/result.h"
#include "zarn-log/line_writer.h"
#include "zarn-log/logfile/logfile.h"
#include "zarn-log/message.h"

namespace logging {

enum LogLevel : int {
  kDisabled = 0,  // nothing is written
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSourceLevel = 7,  // not a line level: DEBUG plus source positions
};

// LevelName is the text form of a level: "DISABLED", "FATAL", ..., "SOURCE".
std::string_view LevelName(int level);

// SetLevel clamps `level` to 0..7. 7 sets DEBUG and turns source positions on; any other value
// sets that level and turns them off.
void SetLevel(int level);
// Level is the configured level (0..6).
LogLevel Level();

// UseLogfile makes the log file at `path` the output, keeping the line flags. On error nothing
// changes.
base::Status UseLogfile(const std::string& path, const logfile::Options& options);
// UseSyslog makes the local syslog daemon the output (priority 6, `tag`) and turns the date and
// time flags off, since syslog stamps lines itself. On error nothing changes.
base::Status UseSyslog(std::string_view tag);

// Raw is the process-wide line writer behind the logger.
LineWriter& Raw();

// Fault is raised by the panic operations; it carries the message text.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

inline std::atomic<int> configured_level{kInfo};

// Enabled reports whether lines of `level` are written; DISABLED is never a line level.
inline bool Enabled(int level) {
  return level > kDisabled && configured_level.load(std::memory_order_relaxed) >= level;
}

// Emit writes one line tagged with the name of `level`.
void Emit(int level, std::source_location where, Message message);
// RaisePanic writes the message at FATAL when ERROR lines are enabled, then throws Fault.
[[noreturn]] void RaisePanic(std::source_location where, Message message);

}  // namespace detail

// Write, Writef and Writeln write at `level` when the configured level is at least `level`.
template <class... Rest>
inline void Write(LogLevel level, Operand first, const Rest&... rest) {
  if (!detail::Enabled(level)) return;
  detail::Emit(level, first.Where(), MakeMessage([&](Buffer& out) { AppendPlain(out, first, rest...); }));
}
template <class... Args>
inline void Writef(LogLevel level, FormatString<Args...> format, const Args&... args) {
  if (!detail::Enabled(level)) return;
  detail::Emit(level, format.Where(), MakeMessage([&](Buffer& out) { AppendFormatted(out, format.Text(), args...); }));
}
template <class... Rest>
inline void Writeln(LogLevel level, Operand first, const Rest&... rest) {
  if (!detail::Enabled(level)) return;
  detail::Emit(level, first.Where(), MakeMessage([&](Buffer& out) { AppendLine(out, first, rest...); }));
}

// Debug at level 6 ("DEBUG").
template <class... Rest>
inline void Debug(Operand first, const Rest&... rest) {
  Write(kDebug, first, rest...);
}
template <class... Args>
inline void Debugf(FormatString<Args...> format, const Args&... args) {
  Writef(kDebug, format, args...);
}
template <class... Rest>
inline void Debugln(Operand first, const Rest&... rest) {
  Writeln(kDebug, first, rest...);
}

// Print at level 4 ("INFO").
template <class... Rest>
inline void Print(Operand first, const Rest&... rest) {
  Write(kInfo, first, rest...);
}
template <class... Args>
inline void Printf(FormatString<Args...> format, const Args&... args) {
  Writef(kInfo, format, args...);
}
template <class... Rest>
inline void Println(Operand first, const Rest&... rest) {
  Writeln(kInfo, first, rest...);
}

// Warn at level 3 ("WARN").
template <class... Rest>
inline void Warn(Operand first, const Rest&... rest) {
  Write(kWarn, first, rest...);
}
template <class... Args>
inline void Warnf(FormatString<Args...> format, const Args&... args) {
  Writef(kWarn, format, args...);
}
template <class... Rest>
inline void Warnln(Operand first, const Rest&... rest) {
  Writeln(kWarn, first, rest...);
}

// Fatal writes at level 1 ("FATAL") and then exits with status 1 at once, whether or not the
// line was written.
template <class... Rest>
[[noreturn]] void Fatal(Operand first, const Rest&... rest) {
  Write(kFatal, first, rest...);
  ExitProcess();
}
template <class... Args>
[[noreturn]] void Fatalf(FormatString<Args...> format, const Args&... args) {
  Writef(kFatal, format, args...);
  ExitProcess();
}
template <class... Rest>
[[noreturn]] void Fatalln(Operand first, const Rest&... rest) {
  Writeln(kFatal, first, rest...);
  ExitProcess();
}

// Panic writes a "FATAL" line when the configured level is 2 or more, then throws Fault with the
// message text in the calling thread.
template <class... Rest>
[[noreturn]] void Panic(Operand first, const Rest&... rest) {
  detail::RaisePanic(first.Where(), MakeMessage([&](Buffer& out) { AppendPlain(out, first, rest...); }));
}
template <class... Args>
[[noreturn]] void Panicf(FormatString<Args...> format, const Args&... args) {
  detail::RaisePanic(format.Where(), MakeMessage([&](Buffer& out) { AppendFormatted(out, format.Text(), args...); }));
}
template <class... Rest>
[[noreturn]] void Panicln(Operand first, const Rest&... rest) {
  detail::RaisePanic(first.Where(), MakeMessage([&](Buffer& out) { AppendLine(out, first, rest...); }));
}

// Logger is a stateless handle on the process-wide logger, for components that take a logger
// object. Thread-safe.
class Logger {
 public:
  template <class... R>
  void Debug(Operand first, const R&... rest) const {
    logging::Debug(first, rest...);
  }
  template <class... A>
  void Debugf(FormatString<A...> format, const A&... args) const {
    logging::Debugf(format, args...);
  }
  template <class... R>
  void Debugln(Operand first, const R&... rest) const {
    logging::Debugln(first, rest...);
  }

  template <class... R>
  void Print(Operand first, const R&... rest) const {
    logging::Print(first, rest...);
  }
  template <class... A>
  void Printf(FormatString<A...> format, const A&... args) const {
    logging::Printf(format, args...);
  }
  template <class... R>
  void Println(Operand first, const R&... rest) const {
    logging::Println(first, rest...);
  }

  template <class... R>
  void Warn(Operand first, const R&... rest) const {
    logging::Warn(first, rest...);
  }
  template <class... A>
  void Warnf(FormatString<A...> format, const A&... args) const {
    logging::Warnf(format, args...);
  }
  template <class... R>
  void Warnln(Operand first, const R&... rest) const {
    logging::Warnln(first, rest...);
  }

  template <class... R>
  [[noreturn]] void Fatal(Operand first, const R&... rest) const {
    logging::Fatal(first, rest...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(FormatString<A...> format, const A&... args) const {
    logging::Fatalf(format, args...);
  }
  template <class... R>
  [[noreturn]] void Fatalln(Operand first, const R&... rest) const {
    logging::Fatalln(first, rest...);
  }

  template <class... R>
  [[noreturn]] void Panic(Operand first, const R&... rest) const {
    logging::Panic(first, rest...);
  }
  template <class... A>
  [[noreturn]] void Panicf(FormatString<A...> format, const A&... args) const {
    logging::Panicf(format, args...);
  }
  template <class... R>
  [[noreturn]] void Panicln(Operand first, const R&... rest) const {
    logging::Panicln(first, rest...);
  }

  template <class... R>
  void Write(LogLevel level, Operand first, const R&... rest) const {
    logging::Write(level, first, rest...);
  }
  template <class... A>
  void Writef(LogLevel level, FormatString<A...> format, const A&... args) const {
    logging::Writef(level, format, args...);
  }
  template <class... R>
  void Writeln(LogLevel level, Operand first, const R&... rest) const {
    logging::Writeln(level, first, rest...);
  }
};

}  // namespace logging
