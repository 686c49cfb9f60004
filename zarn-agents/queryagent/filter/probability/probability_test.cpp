#include "zarn-agents/queryagent/filter/probability/probability.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "zarn-agents/queryagent/filter/fake_event.h"

namespace filter::probability {
namespace {

constexpr uint32_t kNow = 1'700'000'000;

// A filter with a 10 s interval whose draws come from `r`, which a test sets before each check.
struct Fixture {
  double r = 0;
  ProbabilityFilter filter{10, *sketch::lastseen32::NewSketch(1000), [this] { return r; }};

  bool Sampled(uint32_t now, uint64_t id, Result in = {}) {
    return filter.Check(now, FakeEvent({.queryId = id}), in).Sample();
  }
};

TEST(ProbabilityTest, SamplesInProportionToTheTimeSinceLastSeen) {
  struct Case {
    std::string_view name;
    uint32_t age;  // seconds since the family was last seen
    double r;
    bool want;
  } cases[] = {
      {"whole interval, any draw", 10, 0.0, true},
      {"longer than the interval", 25, 0.0, true},
      {"half interval, draw above half", 5, 0.6, true},  // 5/10 >= 1 - 0.6
      {"half interval, draw at half", 5, 0.5, true},
      {"half interval, draw below half", 5, 0.4, false},
      {"one second, lucky draw", 1, 0.95, true},
      {"one second, ordinary draw", 1, 0.5, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.r = 0.99;
    ASSERT_TRUE(f.Sampled(kNow - c.age, 7));  // never seen: sampled whatever the draw
    f.r = c.r;
    EXPECT_EQ(f.Sampled(kNow, 7), c.want) << c.name;
  }
}

TEST(ProbabilityTest, SeenThisSecondOrUnimportantWithinTheIntervalPassUnrecorded) {
  Fixture f;  // r = 0: only a whole interval samples
  EXPECT_TRUE(f.Sampled(kNow, 1));   // never seen
  EXPECT_FALSE(f.Sampled(kNow, 1));  // the same second: never twice

  const Result unimportant(Result::kLowValueBit);
  EXPECT_FALSE(f.Sampled(kNow + 9, 1, unimportant));  // within the interval: not recorded ...
  EXPECT_TRUE(f.Sampled(kNow + 10, 1, unimportant));  // ... so a whole interval has passed here
  EXPECT_FALSE(f.Sampled(kNow + 11, 1));              // age 1: not sampled, but recorded ...
  EXPECT_FALSE(f.Sampled(kNow + 20, 1));              // ... so the age here is 9
}

TEST(ProbabilityTest, AtMostFiveSamplesASecondForTheWholeFilter) {
  Fixture f;
  int sampled = 0;
  for (uint64_t id = 1; id <= 8; id++) sampled += f.Sampled(kNow, id);
  EXPECT_EQ(sampled, 5);
  EXPECT_FALSE(f.Sampled(kNow + 1, 6));  // refused at kNow but recorded: age 1
  EXPECT_TRUE(f.Sampled(kNow + 1, 9));   // a new second, a new allowance
}

// A seeded stream of families at different frequencies: no family twice in a second, at most 5
// samples a second, and a busy family sampled about once per interval.
TEST(ProbabilityTest, SeededStreamKeepsTheBounds) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uniform(0, 1);
  ProbabilityFilter filter(10, *sketch::lastseen32::NewSketch(1000), [&] { return uniform(rng); });

  int busySamples = 0;
  for (uint32_t t = kNow; t < kNow + 1000; t++) {
    std::set<uint64_t> thisSecond;
    int samples = 0;
    for (int i = 0; i < 40; i++) {
      const uint64_t id = i < 10 ? 1 : 2 + rng() % 200;  // family 1 a quarter of the time
      if (!filter.Check(t, FakeEvent({.queryId = id}), {}).Sample()) continue;
      samples++;
      ASSERT_TRUE(thisSecond.insert(id).second) << "family " << id << " twice at " << t;
      busySamples += id == 1;
    }
    ASSERT_LE(samples, 5) << t;
  }
  EXPECT_NEAR(busySamples, 1000 / 10, 40);
}

}  // namespace
}  // namespace filter::probability
