/*
 * Runs Select, Notice, Chan and the clocks with real threads and checks which case fired and what
 * it delivered. Where fake time matters, a test first waits with WaitForSleepers until its threads
 * are parked and only then moves the FakeClock, because a thread that computed its deadline after
 * the move would wait for a later moment. Results from other threads are read after a join, either
 * explicit or at the end of the scope that holds the jthreads.
 */
#include "zarn-core/task/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace task {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TEST(SelectTest, ReportsEachKindOfReadyCase) {
  Chan<int> ints(2);
  Chan<std::unique_ptr<std::string>> texts(2);
  Notice stop;
  FakeClock clock;

  ASSERT_TRUE(texts.Send(std::make_unique<std::string>("hello")));
  auto r = Select(OnRecv(ints), OnRecv(texts), OnNotice(stop), Until(clock, clock.Now() + hours(1)));
  EXPECT_EQ(r.index, 1u);
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(*r.Received<1>(), "hello");

  ints.Close();
  // The first Select drained texts, so the closed ints is the one ready case and the index is
  // certain despite the random start.
  r = Select(OnRecv(ints), OnRecv(texts), OnNotice(stop), Until(clock, clock.Now() + hours(1)));
  EXPECT_EQ(r.index, 0u);
  EXPECT_TRUE(r.closed);

  stop.Close();
  auto n = Select(OnRecv(texts), OnNotice(stop));
  EXPECT_EQ(n.index, 1u);

  // TryFire compares with >=, so a deadline equal to the present fires on the first look and the
  // Select never parks.
  auto d = Select(OnRecv(texts), Until(clock, clock.Now()));  // a deadline now is due
  EXPECT_EQ(d.index, 1u);
}

TEST(SelectTest, TakesFromTheFiredChannelOnly) {
  Chan<int> a(1), b(1);
  ASSERT_TRUE(a.Send(1));
  ASSERT_TRUE(b.Send(2));
  auto r = Select(OnRecv(a), OnRecv(b));
  const int sent[] = {1, 2};
  // Received may be read for the fired case alone, since the other optional is empty. If b fires,
  // index is 1 and the value must be sent[1] = 2, while a must still hold sent[0] = 1.
  EXPECT_EQ(r.index == 0 ? r.Received<0>() : r.Received<1>(), sent[r.index]);
  Chan<int>& other = r.index == 0 ? b : a;
  EXPECT_EQ(other.TryRecv(), sent[1 - r.index]);
}

// A parked Select wakes for each kind of event. Every Select also carries a far deadline on a fake
// clock, so WaitForSleepers tells when it is parked.
TEST(SelectTest, ParkedSelectWakesOnEachEvent) {
  struct Fixture {
    Chan<int> ints{1};
    Chan<std::string> texts{1};
    Notice stop;
    FakeClock clock;
  };
  // The expected index is the position in the Select call below: ints 0, texts 1, stop 2, deadline
  // 3.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> event;
    size_t index;
    bool closed;
  } cases[] = {
      {"value", [](Fixture& f) { f.texts.Send("x"); }, 1, false},
      {"channel closed", [](Fixture& f) { f.ints.Close(); }, 0, true},
      {"notice closed", [](Fixture& f) { f.stop.Close(); }, 2, false},
      {"deadline reached", [](Fixture& f) { f.clock.Advance(hours(1)); }, 3, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    // Fixed before the thread starts, and the clock stands still until the Select is parked, so
    // exactly one hour remains when it goes to sleep.
    const TimePoint deadline = f.clock.Now() + hours(1);
    std::jthread selecter([&] {
      auto r = Select(OnRecv(f.ints), OnRecv(f.texts), OnNotice(f.stop), Until(f.clock, deadline));
      EXPECT_EQ(r.index, tc.index);
      EXPECT_EQ(r.closed, tc.closed);
    });
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    f.clock.Advance(hours(1) - seconds(1));  // not yet due: stays parked
    EXPECT_EQ(f.clock.Sleepers(), 1u);
    tc.event(f);
    // Joined before the count is read, so the Select has surely returned by then.
    selecter.join();
    EXPECT_EQ(f.clock.Sleepers(), 0u);  // a Select woken by a channel leaves the clock
  }
}

TEST(SelectTest, NoReadyCaseStarves) {
  Chan<int> a(1), b(1);
  Notice stop;
  stop.Close();
  int fired[3] = {};
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; ++i) {
    // Each channel holds one value, so both are ready in every round: a value not taken last time
    // is still there, and a taken one is replaced here.
    a.TrySend(0);
    b.TrySend(0);
    ++fired[Select(OnRecv(a), OnRecv(b), OnNotice(stop)).index];
  }
  // The bound is 3000 / 6 = 500 against an expected 1000 per case, which leaves wide room for
  // chance. Looking from case 0 every time would give 3000, 0, 0.
  for (int count : fired) EXPECT_GT(count, kRounds / 6);  // a fair share is a third
}

TEST(NoticeTest, CloseWakesEveryWaiterOnce) {
  Notice n;
  EXPECT_FALSE(n.Closed());
  std::atomic<int> woken = 0;
  {
    // Leaving this scope joins the three threads, so woken is final when it is checked. A thread
    // that reaches Wait only after Close returns at once and is counted too.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        n.Wait();
        ++woken;
      });
    }
    n.Close();
    n.Close();  // idempotent
  }
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(n.Closed());
  n.Wait();  // returns at once once closed
}

TEST(ClockTest, SleepersWakeInDeadlineOrderAsTheFakeClockMoves) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  std::atomic<int> awake = 0;
  std::jthread early([&] {
    clock.SleepUntil(t0 + seconds(1));
    ++awake;
  });
  std::jthread late([&] {
    clock.SleepFor(seconds(5));
    ++awake;
  });
  // Both must be asleep before time moves: a SleepFor that began after an Advance would end later
  // than the steps below expect.
  ASSERT_TRUE(clock.WaitForSleepers(2));

  // Steps of the wall time neither wake nor delay anyone: sleeps run on the steady time.
  clock.Set(t0 + seconds(10));
  EXPECT_EQ(clock.Sleepers(), 2u);
  clock.Set(t0 - seconds(10));
  EXPECT_EQ(clock.Sleepers(), 2u);
  clock.Advance(seconds(1));
  early.join();
  EXPECT_EQ(awake, 1);
  EXPECT_EQ(clock.Sleepers(), 1u);
  // One second has already passed, so these four complete the five that the late sleeper asked
  // for.
  clock.Advance(seconds(4));
  late.join();
  EXPECT_EQ(awake, 2);
  EXPECT_FALSE(clock.WaitForSleepers(1, std::chrono::milliseconds(1)));
}

TEST(ClockTest, RealClockSleepsUntilTheWallTime) {
  Clock& clock = RealClock();
  const TimePoint until = clock.Now() + std::chrono::milliseconds(5);
  clock.SleepUntil(until);
  EXPECT_GE(clock.Now(), until);
  // With a single case there is nothing to choose from; the Select parks on the real clock until
  // the deadline comes.
  auto r = Select(Until(clock, clock.Now() + std::chrono::milliseconds(2)));
  EXPECT_EQ(r.index, 0u);
}

// Producers send in order; consumers, some with Recv and some with Select, take concurrently.
// Every value arrives exactly once and each producer's values keep their order.
TEST(ChanStressTest, ManyProducersAndConsumers) {
  // 4 * 2000 = 8000 values pass through a buffer of 8, so senders and receivers keep having to
  // wait for each other.
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  Chan<std::pair<int, int>> c(8);
  Notice never;
  std::vector<std::vector<int>> got(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int k = 0; k < kConsumers; ++k) {
      consumers.emplace_back([&, k] {
        // Starts at -1 so that a producer's first value, 0, already counts as greater.
        std::vector<int> last(kProducers, -1);
        auto take = [&](const std::pair<int, int>& v) {
          EXPECT_GT(v.second, last[v.first]);
          last[v.first] = v.second;
          // Gives each pair its own number from 0 to 7999: producer 3's value 5 becomes 6005. Only
          // consumer k writes got[k], so it needs no lock.
          got[k].push_back(v.first * kPerProducer + v.second);
        };
        if (k % 2 == 0) {
          while (auto v = c.Recv()) take(*v);
          return;
        }
        for (;;) {
          auto r = Select(OnNotice(never), OnRecv(c));
          // The notice stays open, so only the channel fires here, and closed means that it is
          // drained as well.
          if (r.closed) return;
          take(r.Received<1>());
        }
      });
    }
    {
      // This inner scope joins the producers before Close, so no Send can meet a closed channel.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(c.Send(std::pair{p, i}));
        });
      }
    }
    // Lets the consumers take what is still buffered and then finish; the outer scope joins them
    // before got is read.
    c.Close();
  }
  std::vector<bool> seen(kProducers * kPerProducer, false);
  for (const auto& values : got) {
    for (int v : values) {
      EXPECT_FALSE(seen[v]) << v;
      seen[v] = true;
    }
  }
  // The loop above rules out duplicates, and this count rules out losses.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kProducers * kPerProducer);
}

}  // namespace
}  // namespace task
