/*
 * Checks the final line, the exit status and the log for each way the event and the clean-up can
 * end, then the arguments both receive and two helpers for signals. Run wraps the two functions so
 * that it can see them finish, starts Shutdown on a thread of its own and, for timeouts, moves a
 * fake clock to the limit. Functions that must hang block on a notice that the fixture closes at
 * its end.
 */
#include "zarn-agents/signals/shutdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/support/captured_log.h"
#include "zarn-agents/signals/signals.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/select.h"

namespace signals {
namespace {

using std::chrono::milliseconds;
using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;

class ShutdownTest : public testing::Test {
 protected:
  ~ShutdownTest() override { release_->Close(); }  // lets hanging tasks end

  // Hang blocks the calling task until the test ends.
  void Hang() const {
    std::shared_ptr<task::Notice> release = release_;  // outlives the fixture
    release->Wait();
  }

  // Run runs Shutdown for SIGTERM; with `times_out` it moves the clock past the limit once
  // Shutdown waits on it.
  std::string Run(ShutdownSettings s, bool times_out) {
    s.program_name = "bm-mysql-metrics";
    s.version = "1.9.124";
    s.clock = &clock_;
    // Recording the status instead of ending the process lets Shutdown go on to return its line.
    s.exit = [this](int status) { exit_status_ = status; };
    // Each of the two functions closes a notice when it returns, so that the test moves the
    // clock only after the one that does not hang has finished.
    auto sent = std::make_shared<task::Notice>(), cleaned = std::make_shared<task::Notice>();
    // The capture copies the case's function before the assignment replaces it, so the wrapper
    // does not call itself.
    s.send_event = [send = s.send_event, sent](const std::string& text) {
      base::Status status = send(text);
      sent->Close();
      return status;
    };
    s.cleanup = [cleanup = s.cleanup, cleaned](int signo, Progress& progress) {
      // The destructor closes the notice on a throw as well, which the panic case needs.
      struct CloseAtExit {
        task::Notice& n;
        ~CloseAtExit() { n.Close(); }
      } close{*cleaned};
      return cleanup(signo, progress);
    };
    std::string line;
    std::thread runner([&] { line = Shutdown(s, SIGTERM); });
    if (times_out) {
      // A sleeper on the clock shows that Shutdown has already fixed its deadline. Were the clock
      // moved earlier, the deadline would lie 5.5 s past the new time and never come.
      EXPECT_TRUE(clock_.WaitForSleepers(1));
      task::Select(task::OnNotice(*sent), task::OnNotice(*cleaned));
      // The finished task reports right after its function returns.
      std::this_thread::sleep_for(milliseconds(50));
      // This equals the default limit, so the clock lands exactly on the deadline.
      clock_.Advance(milliseconds(5500));
    }
    runner.join();
    return line;
  }

  task::FakeClock clock_;
  std::shared_ptr<task::Notice> release_ = std::make_shared<task::Notice>();
  int exit_status_ = -1;
  testsupport::CapturedLog log_{logging::kInfo};
};

TEST_F(ShutdownTest, FinalLineTellsHowFarEventAndCleanupGot) {
  auto ok = [](const std::string&) { return base::Status(); };
  // Stays blocked past its own case, until the fixture is destroyed after the whole loop.
  auto hangingSend = [this](const std::string&) {
    Hang();
    return base::Status();
  };
  struct Case {
    const char* name;
    std::function<base::Status(const std::string&)> send;
    std::function<bool(int, Progress&)> cleanup;
    bool times_out;
    std::string want_parts;
  };
  const Case cases[] = {
      {"clean", ok, [](int, Progress&) { return true; }, false, "[event:sent] [extra:clean]"},
      {"failed event", [](const std::string&) { return base::Status(base::Err("503")); },
       [](int, Progress&) { return true; }, false, "[event:failed] [extra:clean]"},
      {"dirty", ok, [](int, Progress&) { return false; }, false, "[event:sent] [extra:dirty]"},
      {"panic", ok, [](int, Progress&) -> bool { throw std::runtime_error("boom"); }, false,
       "[event:sent] [extra:panic]"},
      {"api unreachable", hangingSend, [](int, Progress&) { return true; }, true, "[event:timeout] [extra:clean]"},
      {"cleanup hangs", ok,
       [this](int, Progress& p) {
         p.Set("oneSec");
         // Replaces the note set just before, so the line shows only "sendToAggrExited".
         p.SetDescribed([] { return std::string("sendToAggrExited"); });
         Hang();
         return true;
       },
       true, "[event:sent] [extra:timeout:sendToAggrExited]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, a case in which exit is not called would pass on the 0 left by the one
    // before.
    exit_status_ = -1;
    std::string want = "bm-mysql-metrics version 1.9.124 exiting on terminated " + c.want_parts;
    EXPECT_EQ(Run({.send_event = c.send, .cleanup = c.cleanup}, c.times_out), want);
    EXPECT_EQ(exit_status_, 0);
    EXPECT_THAT(log_.Lines(), Contains("[INFO] " + want));
  }
  EXPECT_THAT(log_.Lines(), Contains(StartsWith("[INFO] EXIT CLEANUP PANIC: boom\\n")));
}

TEST_F(ShutdownTest, SendsTheShutdownEventAndPassesTheSignal) {
  std::string event;
  int cleaned_for = 0;
  // The clock stands still here, so Shutdown returns only after both functions have finished and
  // filled in the locals.
  Run({.send_event =
           [&](const std::string& text) {
             event = text;
             return base::Status();
           },
       .cleanup =
           [&](int signo, Progress&) {
             cleaned_for = signo;
             return true;
           }},
      false);
  EXPECT_EQ(event, "bm-mysql-metrics 1.9.124 stopped: signal received (terminated)");
  EXPECT_EQ(cleaned_for, SIGTERM);
}

TEST(SignalNameTest, Names) {
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  // Signals without a name of their own fall back to their number.
  EXPECT_EQ(SignalName(50), "signal 50");
}

// Nothing in this test installs the standard handlers, so the call returns false before it touches
// the queue.
TEST(SelfInterruptTest, FailsBeforeSignalsAreHandled) { EXPECT_FALSE(SelfInterrupt()); }

}  // namespace
}  // namespace signals
