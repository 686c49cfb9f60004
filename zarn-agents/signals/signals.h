// Standard signal handling: hang-up, interrupt and terminate are queued in a one-slot queue and
// handed, one at a time, to a handler running on the task that installed it. Other tasks can
// ask for the same stop with SelfInterrupt.
//
//   robustly::Go("signals", robustly::OnFault::kExit, [&] { signals::HandleStandardSignals([&](int s) { Shutdown(s);
//   }); });
//   ...
//   signals::SelfInterrupt();   // e.g. the slow log has been read to its end
//
// Signals are caught by a handler that only writes the signal number to a pipe; a relay thread
// reads the pipe and queues the signal, so nothing but write(2) runs in signal context.
#pragma once

#include <functional>
#include <string>

namespace signals {

// SignalName is the text of a signal in messages: "hangup", "interrupt", "terminated", or
// "signal <n>" for others.
std::string SignalName(int signo);

// HandleStandardSignals installs the queue for SIGHUP, SIGINT and SIGTERM and calls `handler`
// for each signal received, on the calling task; it never returns. When the queue already holds
// a signal, further ones are dropped. Installing twice is a programming error and faults with
// "HandleStandardSignals called twice". It also ignores SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ and
// SIGPIPE, which would otherwise end the process without its clean-up.
[[noreturn]] void HandleStandardSignals(const std::function<void(int signo)>& handler);

// SelfInterrupt queues SIGINT without waiting: false when the queue is full or not installed.
// Any task may call it.
bool SelfInterrupt();

namespace internal {

// Capture routes `signo` to `deliver`, which runs on the relay thread and must not block.
// The signal no longer takes its default action.
void Capture(int signo, std::function<void(int signo)> deliver);

}  // namespace internal
}  // namespace signals
