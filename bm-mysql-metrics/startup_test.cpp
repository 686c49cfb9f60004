/*
 * Checks the start-up helpers without starting the agent: merging stored settings, masking the
 * configuration report, the fault alert and its feeding loop, and pinning to a processor. The
 * option tests build a fresh registry from a command line and go through it, so precedence and
 * masking are those of real parsing. The alert tests pass in ticks as plain time points and never
 * wait on a clock. Only the processor test touches process-wide scheduling, so its body runs in a
 * child process.
 */
#include "bm-mysql-metrics/startup.h"

#include <pthread.h>
#include <sched.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bm-mysql-metrics/options.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/task/task.h"

namespace mysqlagent {
namespace {

using namespace std::chrono_literals;

// Registry is the agent's option registry with every option declared, parsed from `args`.
struct Registry {
  // Follows the order of the real start-up: configure, set the process, declare, parse. Declaring
  // ties `mysql` and `shared` to `cfg`, so a later ApplyApiConfig on `cfg` shows up in them. The
  // check is an EXPECT because an ASSERT returns from the function, which a constructor does not
  // allow.
  explicit Registry(std::vector<std::string> args) {
    ConfigureRegistry(cfg);
    cfg.SetProcess(config::Process{std::move(args), {}, &out});
    DeclareAll(cfg, mysql, shared);
    EXPECT_EQ(cfg.Parse(), config::ParseOutcome::kRun);
  }

  config::Config cfg;
  Options mysql;
  options::Values shared;
  std::ostringstream out;
};

TEST(ApplyApiConfigTest, FillsOnlyWhatNoLocalSourceSetAndNeverDynSampleText) {
  Registry r({"--host-id=7", "--log-level=3"});
  ApplyApiConfig(r.cfg,
                 {{"log-level", "6"}, {"max-db-conns", "3"}, {"dyn-sample-text", "true"}, {"no-such-option", "1"}});
  EXPECT_EQ(r.shared.log_level, 3);  // the command line wins
  EXPECT_EQ(r.mysql.max_db_conns, 3);
  EXPECT_FALSE(r.shared.dyn_sample_text);
  std::map<std::string, config::CurrentOption> current = r.cfg.CurrentConfig();
  EXPECT_EQ(current["max-db-conns"].Source, "api");
  // An empty source shows that the setting was dropped before it reached the registry; a false
  // value alone could also be the default.
  EXPECT_EQ(current["dyn-sample-text"].Source, "");
}

TEST(ConfigReportTest, SecretsStayMasked) {
  struct Case {
    std::string proxy;
    std::string reported;
  };
  const Case cases[] = {
      {"http://user:pw@proxy:3128", "http://user:<sensitive>@proxy:3128"},
      {"socks5://u:p:q@proxy:1080/", "socks5://u:<sensitive>@proxy:1080/"},  // the password holds a ':'
      {"http://user@proxy:3128", "http://user@proxy:3128"},                  // no password
      {"http://proxy:3128/a:b@c", "http://proxy:3128/a:b@c"},                // '@' past the host
      {"socks5://u:pa/ss@proxy:1080", "socks5://u:<sensitive>@proxy:1080"},  // no valid URL: masked whole
      {"auto", "auto"},
  };
  for (const Case& c : cases) {
    Registry r({"--host-id=7", "--api-token=t0ken", "--proxy-uri=" + c.proxy});
    const api::ConfigData report = ConfigReport(r.cfg);
    ASSERT_TRUE(report.Elems.has_value());
    const std::map<std::string, api::ConfigElem>& elems = *report.Elems;
    EXPECT_EQ(elems.at("proxy-uri").Value, c.reported) << c.proxy;
    // The registry itself hides this value, while the proxy password above is masked by
    // ConfigReport, which keeps the rest of the URI readable.
    EXPECT_EQ(elems.at("api-token"), (api::ConfigElem{.Value = "<sensitive>", .Source = "cmdline", .Sensitive = true}));
    EXPECT_EQ(elems.at("host-id"), (api::ConfigElem{.Value = "7", .Source = "cmdline"}));
    EXPECT_EQ(elems.at("log-level"), (api::ConfigElem{.Value = "4"}));  // still at its default
  }
}

TEST(FaultAlertTest, FlagFollowsRecentFaults) {
  // Steps: "f" is a fault, a number is a tick at that second; `want` is the flag after each.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string want;
  };
  // With 15 s, a fault after tick 10 is noted as 10: tick 25 is exactly 15 later and still sets
  // the flag, tick 26 clears it. A fault step leaves the flag as it was, since only ticks change
  // it.
  const Case cases[] = {
      {"no fault, no alert", {"1", "2", "3"}, "000"},
      {"on within the duration, off after it", {"10", "f", "11", "25", "26", "27"}, "001100"},
      {"a new fault extends the alert", {"10", "f", "20", "f", "26", "35", "36"}, "0011110"},
      {"a fault before any tick counts from the first", {"f", "100", "115", "116"}, "0110"},
      {"ticks dropped meanwhile: judged by time", {"10", "f", "40"}, "000"},
  };
  for (const Case& c : cases) {
    std::atomic<bool> flag = false;
    FaultAlert alert(15s, flag);
    std::string got;
    for (const std::string& step : c.steps) {
      if (step == "f") {
        alert.OnFault();
      } else {
        alert.OnTick(task::TimePoint(std::chrono::seconds(std::stoi(step))));
      }
      got += flag ? '1' : '0';
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SendFaultsTest, EndsWhenTicksCloseEvenAfterTheTrackerLeftAndChecksInEachTick) {
  task::Chan<task::TimePoint> ticks(1);
  task::Chan<api::Event> faults(5);
  std::atomic<bool> flag = false;
  FaultAlert alert(15s, flag);
  // Closed before the loop starts, so the tick is handled whether or not the loop has noticed the
  // closure. A closure taken for a fault would raise the flag at tick 10.
  faults.Close();
  task::Task t = task::Go("sendFaults", [&] { SendFaults(ticks, faults, alert); });
  ticks.Send(task::TimePoint(10s));
  ticks.Close();
  t.Join();
  EXPECT_FALSE(flag);
  EXPECT_EQ(checkin::Default().Status("sendFaults"), "OK");
}

int allowedCpus(pthread_t thread) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // On failure the set stays empty and the count is 0, which the caller's comparison with 1
  // rejects.
  EXPECT_EQ(pthread_getaffinity_np(thread, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

// The sleeps keep both threads alive while their masks are read. Exit status 2 means pinning
// failed, 1 that some thread kept more than one processor.
TEST(PinToOneProcessorTest, PinsThreadsStartedBeforeAndAfter) {
  // In a child process, so the test program keeps its processors.
  EXPECT_EXIT(
      {
        std::thread before([] { std::this_thread::sleep_for(200ms); });
        if (!PinToOneProcessor()) std::_Exit(2);
        std::thread after([] { std::this_thread::sleep_for(200ms); });
        const bool pinned = allowedCpus(pthread_self()) == 1 && allowedCpus(before.native_handle()) == 1 &&
                            allowedCpus(after.native_handle()) == 1;
        after.join();
        before.join();
        std::_Exit(pinned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mysqlagent
