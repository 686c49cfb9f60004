// LineWriter writes whole log lines to one output, each prefixed by the local date, time and
// caller position as its flags say:
//
//   2024/05/01 12:00:00 log_test.cpp:42: <tag><message>\n
//
// The process-wide instance (`Raw()` in log.h) carries every line of the levelled logger; handed
// out as a plain print/fatal logger it writes lines without level name or process ID, whatever
// the configured level.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "zarn-core/base/mutex.h"
#include "zarn-core/base/result.h"
#include "zarn-log/message.h"

namespace logging {

// Output receives complete lines, newline included. Called with the writer's lock held, so an
// implementation needs no locking of its own.
class Output {
 public:
  virtual ~Output() = default;
  // Write writes one line; on failure the line is lost and the error returned.
  virtual base::Status Write(std::string_view line) = 0;
  // IsSyslog tells the local syslog from the other outputs.
  virtual bool IsSyslog() const { return false; }
};

// AppendEscaped appends `text` as one printable line: line breaks, tabs and every other control
// character (C1 included), and bytes that are not well-formed UTF-8, are written as "\n", "\r",
// "\t" or "\xNN". Whatever a text from outside holds, it cannot start a line of its own or
// reach a terminal as a control sequence.
void AppendEscaped(std::string& out, std::string_view text);

// StderrOutput writes to the process's standard error descriptor.
class StderrOutput final : public Output {
 public:
  base::Status Write(std::string_view line) override;
};

// Line prefix flags.
enum LineFlag : unsigned {
  kDate = 1,    // "2024/05/01 "
  kTime = 2,    // "12:00:00 "
  kSource = 4,  // "file.cpp:123: "
};

// ExitProcess flushes stdio buffers and ends the process with status 1 at once, running no
// destructors or exit handlers.
[[noreturn]] void ExitProcess();

// Thread-safe: lines from any thread are formatted and written one at a time.
class LineWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Starts on standard error with date and time.
  LineWriter();

  // SetOutput replaces the output and returns the previous one.
  std::unique_ptr<Output> SetOutput(std::unique_ptr<Output> output);
  // UpdateFlags turns the `on` flags on and then the `off` flags off, as one step.
  void UpdateFlags(unsigned on, unsigned off);
  unsigned Flags() const;
  // SetClock replaces the source of the date and time in the prefix.
  void SetClock(Clock clock);

  // WriteLine writes prefix + tag + text as one line (see AppendEscaped; one newline at the end
  // of the text is the line's own). A failing output loses the line; the first failure of a
  // series is reported once on the standard error the process started with (and to the local
  // syslog when that is the output), and the first line written after it is followed by one
  // that says how many were lost.
  void WriteLine(std::source_location where, std::string_view tag, std::string_view text);
  // WriteMessage renders the message outside the lock, then writes it as WriteLine does.
  void WriteMessage(std::source_location where, std::string_view tag, Message message);

  // Print, Printf and Println write a line with no tag.
  template <class... Rest>
  void Print(Operand first, const Rest&... rest) {
    WriteMessage(first.Where(), {}, MakeMessage([&](Buffer& out) { AppendPlain(out, first, rest...); }));
  }
  template <class... Args>
  void Printf(FormatString<Args...> format, const Args&... args) {
    WriteMessage(format.Where(), {}, MakeMessage([&](Buffer& out) { AppendFormatted(out, format.Text(), args...); }));
  }
  template <class... Rest>
  void Println(Operand first, const Rest&... rest) {
    WriteMessage(first.Where(), {}, MakeMessage([&](Buffer& out) { AppendLine(out, first, rest...); }));
  }

  // Fatal, Fatalf and Fatalln write the line, then exit the process with status 1.
  template <class... Rest>
  [[noreturn]] void Fatal(Operand first, const Rest&... rest) {
    Print(first, rest...);
    ExitProcess();
  }
  template <class... Args>
  [[noreturn]] void Fatalf(FormatString<Args...> format, const Args&... args) {
    Printf(format, args...);
    ExitProcess();
  }
  template <class... Rest>
  [[noreturn]] void Fatalln(Operand first, const Rest&... rest) {
    Println(first, rest...);
    ExitProcess();
  }

 private:
  void appendPrefix(std::source_location where) REQUIRES(mutex_);
  // written takes the outcome of a line's write.
  void written(const base::Status& status, std::source_location where) REQUIRES(mutex_);

  // Constant after construction: the standard error as it was before a log file captured it.
  const int fallback_;

  mutable base::Mutex mutex_;
  // State below is protected by mutex_.
  uint64_t lost_ GUARDED_BY(mutex_) = 0;      // lines lost since the output last worked
  std::string lostError_ GUARDED_BY(mutex_);  // why the first of them was lost
  std::unique_ptr<Output> output_ GUARDED_BY(mutex_);
  unsigned flags_ GUARDED_BY(mutex_) = kDate | kTime;
  Clock clock_ GUARDED_BY(mutex_);
  std::string line_ GUARDED_BY(mutex_);  // reused for every line
};

}  // namespace logging
