#include "zarn-agents/signals/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "robustly/robustly.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/chan.h"
#include "zarn-log/log.h"

namespace signals {
namespace {

// The relay: the signal handler writes one byte per signal, the relay thread routes it.
// Process-wide and never destroyed, since signals may arrive during exit.
struct Relay {
  int fds[2] = {-1, -1};
  base::Mutex mu;
  std::array<std::function<void(int)>, NSIG> routes GUARDED_BY(mu);
};

Relay* relay = nullptr;  // set once, before any handler is installed
std::once_flag relay_once;

void onSignal(int signo) {
  // The handler can interrupt code that is about to read errno, and a write to a full pipe would
  // change it.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t ignored = ::write(relay->fds[1], &b, 1);
  errno = saved;
}

void relayLoop() {
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(relay->fds[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    std::function<void(int)> deliver;
    {
      base::MutexLock lock(relay->mu);
      // Copied out so that the route runs without mu held and a concurrent Capture need not wait
      // for it.
      deliver = relay->routes[b];
    }
    if (deliver) deliver(b);
  }
}

void startRelay() {
  relay = new Relay();
  if (::pipe2(relay->fds, O_CLOEXEC) != 0) logging::Panicf("signal relay: pipe: {}", std::strerror(errno));
  // A full pipe drops signals instead of blocking the handler.
  ::fcntl(relay->fds[1], F_SETFL, O_NONBLOCK);
  // Abandoned: the relay serves the signal handlers for the life of the process.
  robustly::Go("signalRelay", robustly::OnFault::kExit, relayLoop).Abandon();
}

task::Chan<int>& standardQueue() {
  // Never deleted, so threads still running during exit cannot meet a destroyed queue.
  static task::Chan<int>* const queue = new task::Chan<int>(1);
  return *queue;
}
std::atomic<bool> standard_installed = false;

}  // namespace

namespace internal {

void Capture(int signo, std::function<void(int)> deliver) {
  std::call_once(relay_once, startRelay);
  {
    base::MutexLock lock(relay->mu);
    // The route is stored before sigaction installs the handler; in the other order, a signal
    // arriving in between would find an empty route and be lost.
    relay->routes[signo] = std::move(deliver);
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  // Lets restartable system calls resume after the handler instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(signo, &action, nullptr);
}

}  // namespace internal

std::string SignalName(int signo) {
  switch (signo) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", signo);
  }
}

void HandleStandardSignals(const std::function<void(int)>& handler) {
  if (standard_installed.exchange(true)) logging::Panic("HandleStandardSignals called twice");
  // Signals the agent has no use for must not end it without its clean-up: user signals and
  // alarms are ignored; a write past a file-size limit, or into a closed pipe, fails with an
  // error instead.
  for (int signo : {SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ, SIGPIPE}) ::signal(signo, SIG_IGN);
  for (int signo : {SIGHUP, SIGINT, SIGTERM}) {
    internal::Capture(signo, [](int s) { standardQueue().TrySend(s); });
  }
  for (;;) handler(*standardQueue().Recv());
}

bool SelfInterrupt() { return standard_installed.load() && standardQueue().TrySend(SIGINT); }

}  // namespace signals
