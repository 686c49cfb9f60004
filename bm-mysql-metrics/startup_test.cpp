#include "bm-mysql-metrics/startup.h"

#include <pthread.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zarn-core/task/task.h"

namespace mysqlagent {
namespace {

using namespace std::chrono_literals;

TEST(FaultAlertTest, FlagFollowsRecentFaults) {
  // Steps: "f" is a fault, a number is a tick at that second; `want` is the flag after each.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string want;
  };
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

TEST(SendFaultsTest, EndsWhenTicksCloseEvenAfterTheTrackerLeft) {
  task::Chan<task::TimePoint> ticks(1);
  task::Chan<api::Event> faults(5);
  std::atomic<bool> flag = false;
  FaultAlert alert(15s, flag);
  faults.Close();
  task::Task t = task::Go("sendFaults", [&] { SendFaults(ticks, faults, alert); });
  ticks.Send(task::TimePoint(10s));
  ticks.Close();
  t.Join();
  EXPECT_FALSE(flag);
}

int allowedCpus(pthread_t thread) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(pthread_getaffinity_np(thread, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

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
