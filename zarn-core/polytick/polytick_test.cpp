#include "zarn-core/polytick/polytick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace polytick {
namespace {

using namespace std::chrono_literals;
using task::FakeClock;

constexpr TimePoint kStart = FakeClock::kDefaultStart;

// A one-second ticker aligned on whole seconds, on a clock 300 ms before the first one: nothing
// fires until the test moves the clock, so subscribers register first.
class TickerTest : public testing::Test {
 protected:
  // FirstTick moves the clock to the aligned second, where the immediate tick fires.
  void FirstTick() { Step(700ms); }
  void Tick() { Step(1s); }
  // Step moves the clock and returns once the ticker has fired if it was due and is parked again.
  void Step(Duration d) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(d);
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  static std::optional<TimePoint> Take(Subscriber& s) { return s.C().TryRecv(); }

  FakeClock clock{kStart + 300ms};
  std::shared_ptr<Ticker> ticker = New(1s, 0s, clock);
};

TEST(TickerAlignment, FirstTickFallsOnOffsetPastTheInterval) {
  struct Case {
    Duration clockPastSecond;
    Duration offset;
    TimePoint first;
  } cases[] = {
      {300ms, 0s, kStart + 1s},        // whole seconds, immediate tick once aligned
      {0ms, 1s, kStart + 1s},          // aligned already: an offset of a full interval waits one
      {300ms, 500ms, kStart + 500ms},  // half seconds
      {700ms, 500ms, kStart + 1500ms},
      {300ms, -1ns, kStart + 1300ms},  // no alignment, no immediate tick: one interval on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset.count() << " past " << c.clockPastSecond.count());
    FakeClock clock(kStart + c.clockPastSecond);
    auto ticker = New(1s, c.offset, clock);
    auto sub = ticker->Subscribe("s");
    sub->C();
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(c.first - 1ms - clock.Now());
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(sub->C().TryRecv(), std::nullopt);
    clock.Advance(1ms);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(sub->C().TryRecv(), c.first);
  }
}

TEST_F(TickerTest, SlowSubscriberDropsThreeInFiveAndAlwaysGetsTheLatestTick) {
  auto fast = ticker->Subscribe("fast");
  auto slow = ticker->Subscribe("slow");
  auto idle = ticker->Subscribe("idle");  // never calls C: never offered a tick
  fast->C();
  slow->C();

  FirstTick();
  TimePoint lastTick = kStart + 1s;
  TimePoint slowBusyUntil = clock.Now();
  int slowRuns = 0;
  // Half-second steps; a run of the slow subscriber takes 2.5 s.
  for (int step = 0; step < 50; ++step) {
    if (clock.Now() == lastTick) {
      EXPECT_EQ(Take(*fast), lastTick);
    }
    if (clock.Now() >= slowBusyUntil) {
      if (auto t = Take(*slow)) {
        EXPECT_EQ(*t, lastTick);
        ++slowRuns;
        slowBusyUntil = clock.Now() + 2500ms;
      }
    }
    Step(500ms);
    if (clock.Now() - lastTick == 1s) lastTick = clock.Now();
  }
  // 25 ticks in: two runs and three drops in every five ticks.
  EXPECT_EQ(lastTick, kStart + 26s);
  EXPECT_EQ(slowRuns, 10);
  EXPECT_THAT(ticker->DroppedDetails(), testing::ElementsAre(testing::Pair("fast", 0), testing::Pair("idle", 0),
                                                             testing::Pair("slow", 15), testing::Pair("ticker", 15)));
  EXPECT_EQ(ticker->Dropped(), 15u);
}

TEST_F(TickerTest, DropRateCheckJudgesOnlyAfterThirtyOneOutcomes) {
  // The subscriber takes a tick only after every second one, so its outcomes alternate:
  // delivered, dropped, delivered, ... — a success rate of 50 %.
  struct Case {
    int percent;
    int nukedAtTick;  // 0: never within 64 ticks
  } cases[] = {
      {40, 32},  // 50 % is below the minimum of 60 %, judged first at the 32nd outcome
      {50, 0},   // 50 % is not below 50 %
      {0, 0},    // check off
      {100, 0},  // out of range: check off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    FakeClock clock(kStart + 300ms);
    auto ticker = New(1s, 0s, clock);
    auto sub = ticker->Subscribe("s");
    sub->NukeOnDroppedRate(c.percent);
    sub->C();
    int nukedAt = 0;
    for (int tick = 1; tick <= 64 && nukedAt == 0; ++tick) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(tick == 1 ? 700ms : 1s);
      ASSERT_TRUE(clock.WaitForSleepers(1));
      if (sub->C().Closed()) nukedAt = tick;
      if (tick % 2 == 0) sub->C().TryRecv();
    }
    EXPECT_EQ(nukedAt, c.nukedAtTick);
    EXPECT_EQ(sub->NukedByDroppedRate(), c.nukedAtTick != 0);
    EXPECT_EQ(ticker->Dropped(), static_cast<uint64_t>(nukedAt ? nukedAt / 2 : 32));
  }
}

TEST_F(TickerTest, SetPeriodSkipsTicksByPeriodAndPhase) {
  struct Case {
    int64_t period, phase;
    bool tickPending;  // the first tick is still queued when the period is set
    std::set<int> delivered;
  } cases[] = {
      {5, 0, false, {5, 10}},
      {5, 4, false, {1, 6, 11}},
      {5, 2, false, {3, 8}},
      {5, 7, false, {1, 6, 11}},  // phase out of range: next tick
      {0, 0, false, {}},          // paused, queue stays open
      {2, 0, false, {2, 4, 6, 8, 10, 12}},
      {2, 0, true, {1, 3, 5, 7, 9, 11}},                      // the discarded pending tick counts as the skipped one
      {1, 0, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},  // unchanged: pending tick kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.period << "/" << c.phase << (c.tickPending ? " pending" : ""));
    FakeClock clock(kStart + 300ms);
    auto ticker = New(1s, 0s, clock);
    auto sub = ticker->Subscribe("s");
    sub->C();
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(700ms);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    if (!c.tickPending) {
      ASSERT_TRUE(sub->C().TryRecv());
    }
    sub->SetPeriod(c.period, c.phase);
    const bool keptPending = c.tickPending && sub->C().Size() == 1;

    std::set<int> delivered;
    for (int tick = 1; tick <= 12; ++tick) {
      clock.Advance(1s);
      ASSERT_TRUE(clock.WaitForSleepers(1));
      if (sub->C().TryRecv()) delivered.insert(tick);
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_FALSE(sub->C().Closed());
    EXPECT_EQ(ticker->Dropped(), keptPending ? 1u : 0u);
  }
}

TEST_F(TickerTest, FinishWaitsForEverySubscriberToLeave) {
  {
    FakeClock clock;
    auto empty = New(1s, -1ns, clock);
    empty->Stop();
    EXPECT_TRUE(empty->FinishCh().Closed());
  }

  task::Group owners;
  for (const char* name : {"getStatus", "getVariables"}) {
    owners.Go(name, [this, name] {
      auto sub = ticker->Subscribe(name);
      while (sub->C().Recv()) {
      }
    });
  }
  auto dry = ticker->DrySubscribe("dry");
  EXPECT_TRUE(dry->C().Closed());
  FirstTick();
  while (!ticker->IsSubscribed("getStatus") || !ticker->IsSubscribed("getVariables")) std::this_thread::yield();

  ticker->Stop();
  ticker->Stop();
  owners.Wait();  // the queues closed, so the owners returned and unsubscribed
  EXPECT_TRUE(ticker->StopCh().Closed());
  EXPECT_FALSE(ticker->FinishCh().Closed());  // "dry" still holds it
  EXPECT_EQ(ticker->String(),
            "polytick.ticker{subscribers:{dry(chClosed:true)}, stopChClosed:true, finishChClosed:false, dropped:0}");
  EXPECT_TRUE(ticker->Subscribe("late")->C().Closed());
  dry->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Closed());
}

TEST_F(TickerTest, ResubscribeCarriesDropsOverAndKeepsTheNewSubscriber) {
  auto status = ticker->Subscribe("getStatus");
  auto variables = ticker->Subscribe("getVariables");
  status->C();
  variables->C();
  FirstTick();
  Take(*variables);
  Tick();
  Tick();
  EXPECT_THAT(ticker->DroppedDetails(),
              testing::ElementsAre(testing::Pair("getStatus", 2), testing::Pair("getVariables", 1),
                                   testing::Pair("ticker", 3)));
  EXPECT_EQ(ticker->String(),
            "polytick.ticker{subscribers:{getStatus(chClosed:false),getVariables(chClosed:false)}, "
            "stopChClosed:false, finishChClosed:false, dropped:3}");

  auto again = ticker->Subscribe("getStatus");
  EXPECT_TRUE(status->C().Closed());
  status->Unsubscribe();
  EXPECT_TRUE(ticker->IsSubscribed("getStatus"));
  again->C();
  Tick();
  Tick();
  EXPECT_EQ(ticker->DroppedDetails().at("getStatus"), 3u);  // one more on top of the two carried over
  again.reset();
  EXPECT_FALSE(ticker->IsSubscribed("getStatus"));
}

TEST_F(TickerTest, NukeClosesOnlyThatQueue) {
  auto a = ticker->Subscribe("a");
  auto b = ticker->Subscribe("b");
  a->C();
  b->C();
  a->Nuke();
  FirstTick();
  EXPECT_TRUE(a->C().Closed());
  EXPECT_FALSE(a->NukedByDroppedRate());
  EXPECT_EQ(Take(*b), kStart + 1s);
}

TEST_F(TickerTest, WallClockStepsNeitherStallNorBunchTheTicks) {
  auto sub = ticker->Subscribe("s");
  sub->C();
  FirstTick();
  EXPECT_EQ(Take(*sub), kStart + 1s);
  // The system clock is stepped back five minutes, then forward an hour, between ticks: each
  // next tick still comes one second on, stamped with the wall time of its moment.
  const Duration steps[] = {-5min, 1h};
  TimePoint wall = kStart + 1s;
  for (Duration step : steps) {
    SCOPED_TRACE(testing::Message() << "step " << step.count());
    wall += step;
    clock.Set(wall);
    Step(300ms);
    EXPECT_EQ(Take(*sub), std::nullopt);
    Step(700ms);
    wall += 1s;
    EXPECT_EQ(Take(*sub), wall);
  }
  EXPECT_EQ(ticker->Dropped(), 0u);
}

TEST_F(TickerTest, WithContextStopsWhenTheContextEnds) {
  task::Notice ctx;
  EXPECT_EQ(ticker->WithContext(ctx), ticker);
  EXPECT_FALSE(ticker->Stopped());
  ctx.Close();
  ticker->StopCh().Wait();
  EXPECT_TRUE(ticker->Stopped());
}

}  // namespace
}  // namespace polytick
