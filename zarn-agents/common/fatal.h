// Exits with a status for conditions the agent cannot run on, and the last word on a fault in
// the main task.
//
//   common::Fatalf(31, "{} restarted", server);   // logs "[FATAL] pid[...] ...", exits 31
//   int main() { common::CatchPanic([] { Run(); }); }
//
// The line always carries the process ID, whatever the configured level, and is not written
// when logging is disabled (level 0). A watchdog ends the process with the same status after
// 5 seconds in case the log write blocks.
#pragma once

#include <chrono>
#include <functional>
#include <source_location>

#include "zarn-log/log.h"

namespace common {

inline constexpr int kPanicStatus = 125;
inline constexpr std::chrono::seconds kFatalWatchdog{5};

namespace internal {
[[noreturn]] void FatalExit(int status, std::source_location where, logging::Message message);
}  // namespace internal

// Fatalf logs the formatted message at FATAL and exits with `status`.
template <class... Args>
[[noreturn]] void Fatalf(int status, logging::FormatString<Args...> format, const Args&... args) {
  internal::FatalExit(status, format.Where(), logging::MakeMessage([&](logging::Buffer& out) {
                        logging::AppendFormatted(out, format.Text(), args...);
                      }));
}

// Fatalln logs the operands separated by spaces at FATAL and exits with `status`.
template <class... Rest>
[[noreturn]] void Fatalln(int status, logging::Operand first, const Rest&... rest) {
  internal::FatalExit(status, first.Where(),
                      logging::MakeMessage([&](logging::Buffer& out) { logging::AppendLine(out, first, rest...); }));
}

// CatchPanic runs the main task's body. A fault escaping it is logged at FATAL as "PANIC:", the
// fault and the stack, and ends the process with kPanicStatus.
void CatchPanic(const std::function<void()>& body);

}  // namespace common
