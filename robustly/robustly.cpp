/*
 * Runs task bodies so that an escaping exception either restarts the body or ends the process. A
 * guarded task loops: each fault is turned into text and counted against a moving average of the
 * fault rate, then the body runs again or the give-up callback gets the final message. An
 * unguarded task ends the process at its first fault. Both endings share one exit path, and the
 * mutex-protected defaults are copied into a guard as its task starts.
 */
#include "robustly/robustly.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "zarn-core/base/mutex.h"
#include "zarn-log/log.h"

namespace robustly {
namespace {

base::Mutex defaults_mutex;
// The reference is good only while the mutex is held, so callers copy or assign the whole value
// before unlocking.
Settings& defaultsLocked() REQUIRES(defaults_mutex) {
  static Settings* const settings = new Settings();  // never destroyed: tasks outlive main
  return *settings;
}

double seconds(task::Duration d) { return std::chrono::duration<double>(d).count(); }

std::string formatMoment(task::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{} UTC", text);
}

}  // namespace

void SetDefaults(Settings settings) {
  base::MutexLock lock(defaults_mutex);
  defaultsLocked() = std::move(settings);
}

Settings Defaults() {
  base::MutexLock lock(defaults_mutex);
  return defaultsLocked();
}

Guard::Guard(Settings settings, task::Clock& clock, std::function<void(const std::string&)> give_up)
    : settings_(std::move(settings)), clock_(clock), give_up_(std::move(give_up)) {
  rate_limit_ = settings_.rate_limit == 0 ? 1 : settings_.rate_limit;
  timeout_seconds_ = settings_.timeout == task::Duration::zero() ? 1 : seconds(settings_.timeout);
  rate_ = ewma::New(timeout_seconds_);
  previous_ = clock_.Now();
}

void Guard::Run(const std::function<void()>& body) {
  for (;;) {
    try {
      body();
      return;
    } catch (...) {
      std::string fault = DescribeFault(std::current_exception());
      if (!onFault()) {
        give_up_(fmt::format("giving up after {} errors at {:.2f}/sec since {}", faults_, rate_->Value(),
                             formatMoment(over_since_)));
        return;
      }
      if (settings_.print_stack) {
        // The stack has already unwound to this handler, so the trace shows Run and its callers,
        // not the place of the throw.
        std::string line = fmt::format("[robustly] {}\n{}", fault, Stack());
        if (settings_.log) {
          settings_.log(line);
        } else {
          logging::Warn(line);
        }
      }
    }
    if (settings_.retry_delay > task::Duration::zero()) clock_.SleepFor(settings_.retry_delay);
  }
}

bool Guard::onFault() {
  ++faults_;
  task::TimePoint now = clock_.Now();
  double since = seconds(now - previous_);
  // The sample is the inverse of the gap: 10 ms reads as 100 per second. A zero or negative gap
  // adds no sample and leaves over_ as it was.
  if (since > 0) {
    rate_->Add(1 / since);
    if (rate_->Value() > rate_limit_) {
      if (!over_) over_since_ = now;
      over_ = true;
    } else {
      over_ = false;
    }
  }
  previous_ = now;
  // With a 5 s time-out and 10 ms gaps, a rate first over the limit at fault 11 gives up at fault
  // 511, 500 gaps later. A reading at or below the limit clears over_, so the next excess starts a
  // new period.
  return !(over_ && seconds(now - over_since_) >= timeout_seconds_);
}

std::function<void()> Guarded(std::function<void()> body) {
  return [body = std::move(body)] {
    // Built on each call, so the defaults are those in force when the body starts, not when it was
    // wrapped.
    Guard guard(Defaults(), task::RealClock(), [](const std::string& text) { DieOfFault(text); });
    guard.Run(body);
  };
}

task::Task Go(std::string name, OnFault onFault, std::function<void()> body) {
  return task::Go(std::move(name), onFault == OnFault::kRestart ? Guarded(std::move(body)) : Plain(std::move(body)));
}

std::function<void()> Plain(std::function<void()> body) {
  return [body = std::move(body)] {
    try {
      body();
    } catch (...) {
      DieOfFault(DescribeFault(std::current_exception()));
    }
  };
}

std::string DescribeFault(const std::exception_ptr& fault) {
  // Rethrowing gives access to the exception's type; `fault` must not be null.
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

std::string Stack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // Frame 0 is this function.
  return n > 1 ? FormatFrames(frames + 1, n - 1) : "stack unavailable";
}

std::string FormatFrames(void* const* frames, int n) {
  char** symbols = n > 0 ? ::backtrace_symbols(frames, n) : nullptr;
  if (symbols == nullptr) return "stack unavailable";
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string_view line = symbols[i];
    // "binary(mangled+0x12) [0x...]": show the demangled name when there is one.
    size_t open = line.find('('), plus = line.find('+', open);
    // "app(_Z3foov+0x12) [0x1]" has open 3 and plus 11, so the 7 characters between become
    // "app(foo()+0x12) [0x1]". An empty name, as in "app(+0x12)", keeps the raw line.
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      std::string mangled(line.substr(open + 1, plus - open - 1));
      int status = 0;
      char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && name != nullptr) {
        if (!out.empty()) out += '\n';
        out += fmt::format("{}({}{}", line.substr(0, open), name, line.substr(plus));
        std::free(name);
        continue;
      }
      std::free(name);
    }
    if (!out.empty()) out += '\n';
    out += line;
  }
  std::free(symbols);
  return out;
}

void DieOfFault(std::string_view text) {
  std::string line = fmt::format("{}\n", text);
  // Flushing first puts buffered output ahead of the fault text, which write sends unbuffered.
  std::fflush(nullptr);
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  Exit(2);
}

void Exit(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace robustly
