#include "zarn-agents/common/fatal.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "robustly/robustly.h"

namespace common {
namespace {

void startWatchdog(int status) {
  // Abandoned: it ends the process should writing the fatal line hang.
  robustly::Go("fatalWatchdog", robustly::OnFault::kExit, [status] {
    std::this_thread::sleep_for(kFatalWatchdog);
    robustly::Exit(status);
  }).Abandon();
}

void writeFatal(std::source_location where, logging::Message message) {
  if (logging::Level() == logging::kDisabled) return;
  std::string tag = fmt::format("[{}] pid[{}] ", logging::LevelName(logging::kFatal), ::getpid());
  logging::Raw().WriteMessage(where, tag, message);
}

}  // namespace

namespace internal {

void FatalExit(int status, std::source_location where, logging::Message message) {
  // Must come first: writeFatal may block, and a watchdog started after it would then not run.
  startWatchdog(status);
  writeFatal(where, message);
  robustly::Exit(status);
}

}  // namespace internal

void CatchPanic(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // std::current_exception is null outside a handler, so the fault is read here.
    std::string fault = robustly::DescribeFault(std::current_exception());
    std::string stack = robustly::Stack();
    Fatalln(kPanicStatus, "PANIC:", fault, stack);
  }
}

}  // namespace common
