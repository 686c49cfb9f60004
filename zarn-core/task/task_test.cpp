/*
 * Checks thread naming and the Group's cycle from idle to busy and back. Notices hold task bodies
 * open, and a FakeClock makes the deadline pass on command, so the late and the finished outcome
 * are both forced rather than timed.
 */
#include "zarn-core/task/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>

#include "zarn-core/task/select.h"

namespace task {
namespace {

using std::chrono::seconds;

std::string CurrentThreadName() {
  // Room for 15 bytes and the terminating zero.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(GoTest, NamesTheThreadWithinTheLinuxLimit) {
  struct Case {
    std::string name;
    std::string thread;
  } cases[] = {
      {"getStatus", "getStatus"}, {"sendQuerySamplesToAPI", "sendQuerySample"},  // 15 bytes kept
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string seen;
    Task t = Go(tc.name, [&] { seen = CurrentThreadName(); });
    EXPECT_EQ(t.Name(), tc.name);
    // The task writes seen, so it may be read only after this.
    t.Join();
    EXPECT_EQ(seen, tc.thread);
  }
}

TEST(GroupTest, WaitsForAllTasksWithADeadline) {
  FakeClock clock;
  Group group;
  // The deadline is due as well, but WaitUntil answers from the notice, which the constructor
  // closed.
  EXPECT_TRUE(group.WaitUntil(clock, clock.Now()));  // an empty group is idle

  Notice release;
  std::atomic<int> finished = 0;
  group.Go("quick", [&] { ++finished; });
  group.Go("slow", [&] {
    release.Wait();
    ++finished;
  });

  bool inTime = true;
  Task waiter = Go("waiter", [&] { inTime = group.WaitUntil(clock, clock.Now() + seconds(5)); });
  // The waiter has computed its deadline once it sleeps, so advancing five seconds reaches it
  // exactly.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(5));
  waiter.Join();
  EXPECT_FALSE(inTime);  // "slow" is still running
  // At least 1, not exactly 1, because "quick" may not have been counted out yet.
  EXPECT_GE(group.Running(), 1u);

  release.Close();
  group.Wait();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_TRUE(group.WaitUntil(clock, clock.Now()));

  // An idle group takes new tasks and waits for them again.
  Notice again;
  group.Go("again", [&] { again.Wait(); });
  // Exactly 1, since the body cannot return before again is closed.
  EXPECT_EQ(group.Running(), 1u);
  again.Close();
  group.Wait();
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace
}  // namespace task
