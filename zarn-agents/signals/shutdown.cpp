/*
 * Runs the shutdown event and the exit clean-up side by side and turns what they managed within
 * one time limit into a single log line. Each task writes its part into a shared Outcome and then
 * closes its notice. Shutdown waits for the two notices in turn, logs the line and calls exit.
 * Progress carries the clean-up's latest note across to the waiting side.
 */
#include "zarn-agents/signals/shutdown.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "robustly/robustly.h"
#include "zarn-agents/signals/signals.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/select.h"
#include "zarn-log/log.h"

namespace signals {
namespace {

// What the two shutdown tasks report. Shared with them, since they may outlive Shutdown.
struct Outcome {
  task::Notice event_done;
  std::string event_part;  // written before event_done closes
  task::Notice cleanup_done;
  std::string cleanup_part;  // written before cleanup_done closes
  Progress progress;
};

// waitFor: whether `done` closed before `deadline`, or is closed already.
bool waitFor(const task::Notice& done, task::Clock& clock, task::TimePoint deadline) {
  // Closed() comes first so that a finished task counts even when the deadline has already passed.
  return done.Closed() || task::Select(task::OnNotice(done), task::Until(clock, deadline)).index == 0;
}

}  // namespace

void Progress::Set(std::string text) {
  SetDescribed([text = std::move(text)] { return text; });
}

void Progress::SetDescribed(std::function<std::string()> describe) {
  base::MutexLock lock(mu_);
  describe_ = std::move(describe);
}

std::string Progress::String() const {
  base::MutexLock lock(mu_);
  // The function runs with mu_ held, so a Set from another task waits until it returns.
  return describe_ ? describe_() : std::string();
}

std::string Shutdown(const ShutdownSettings& settings, int signo) {
  task::Clock& clock = *settings.clock;
  const task::TimePoint deadline = clock.Now() + settings.limit;
  auto outcome = std::make_shared<Outcome>();

  std::string event =
      fmt::format("{} {} stopped: signal received ({})", settings.program_name, settings.version, SignalName(signo));
  // Both are abandoned: the process exits at the deadline whether or not they have finished.
  robustly::Go("shutdownEvent", robustly::OnFault::kExit, [outcome, send = settings.send_event, event] {
    outcome->event_part = send(event) ? "[event:sent]" : "[event:failed]";
    outcome->event_done.Close();
  }).Abandon();

  robustly::Go("exitCleanup", robustly::OnFault::kExit, [outcome, cleanup = settings.cleanup, signo] {
    try {
      // A throw must still reach the Close below, or Shutdown would wait out the limit and report
      // a timeout.
      outcome->cleanup_part = cleanup(signo, outcome->progress) ? "[extra:clean]" : "[extra:dirty]";
    } catch (...) {
      logging::Printf("EXIT CLEANUP PANIC: {}\n{}", robustly::DescribeFault(std::current_exception()),
                      robustly::Stack());
      outcome->cleanup_part = "[extra:panic]";
    }
    outcome->cleanup_done.Close();
  }).Abandon();

  bool reported = waitFor(outcome->event_done, clock, deadline);
  // Both waits share one deadline: if the event used all 5.5 s, this one only checks whether the
  // clean-up is done.
  bool cleaned = waitFor(outcome->cleanup_done, clock, deadline);
  // A part is read only after its notice closed; before that its task may still be writing it.
  std::string line =
      fmt::format("{} version {} exiting on {} {} {}", settings.program_name, settings.version, SignalName(signo),
                  reported ? outcome->event_part : "[event:timeout]",
                  cleaned ? outcome->cleanup_part : fmt::format("[extra:timeout:{}]", outcome->progress.String()));
  logging::Print(line);
  settings.exit(0);
  return line;
}

void HandleAgentSignals(ShutdownSettings settings) {
  HandleStandardSignals([&](int signo) { Shutdown(settings, signo); });
}

}  // namespace signals
