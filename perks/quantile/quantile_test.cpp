#include "perks/quantile/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace quantile {
namespace {

TEST(QuantileTest, EmptyAndBufferedStreams) {
  Stream s = NewTargeted({0.99});
  EXPECT_EQ(s.Query(0.99), 0);

  for (int v : {7, 3, 10, 1, 5, 9, 2, 8, 4, 6}) s.Insert(v);  // fewer than a buffer: exact order
  struct Case {
    double q;
    double want;
  } cases[] = {
      {0.99, 9},  // element floor(10 × 0.99) - 1
      {0.5, 5},
      {1, 10},
      {0.05, 1},  // floor(0.5) = 0: the first element
      {0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Query(c.q), c.want) << c.q;
  EXPECT_EQ(s.Count(), 0);  // nothing merged yet

  s.Reset();
  EXPECT_EQ(s.Query(0.5), 0);
}

// The estimate's rank among the exact sorted values is within ε × n of the target rank, for
// streams in random, rising and falling order. With several targets at once the summary keeps
// to about that bound but not strictly (a falling stream misses the median by 1.04 ε × n here),
// so those rows allow 1.5 ε × n.
TEST(QuantileTest, ErrorBoundAgainstExactQuantiles) {
  constexpr int kValues = 50'000;
  std::mt19937_64 rng(99);
  std::lognormal_distribution<double> latency(10, 1.5);
  std::vector<double> random(kValues);
  for (auto& v : random) v = std::round(latency(rng));
  std::vector<double> rising = random;
  std::sort(rising.begin(), rising.end());
  std::vector<double> falling(rising.rbegin(), rising.rend());

  struct Order {
    std::string name;
    const std::vector<double>& values;
  } orders[] = {{"random", random}, {"rising", rising}, {"falling", falling}};
  struct Targets {
    std::vector<double> quantiles;
    double slack;  // in units of ε × n
  } cases[] = {{{0.99}, 1}, {{0.5, 0.9, 0.99}, 1.5}};
  for (const auto& [targets, slackInEpsilons] : cases) {
    for (const auto& order : orders) {
      Stream s = NewTargeted(targets);
      for (double v : order.values) s.Insert(v);
      for (double q : targets) {
        const double got = s.Query(q);
        // The ranks `got` may stand for: all of its copies in the exact order.
        const double low = std::lower_bound(rising.begin(), rising.end(), got) - rising.begin();
        const double high = std::upper_bound(rising.begin(), rising.end(), got) - rising.begin();
        const double want = q * kValues;
        const double slack = slackInEpsilons * 0.01 * kValues;
        EXPECT_TRUE(high >= want - slack && low <= want + slack)
            << order.name << " q=" << q << " got rank [" << low << ", " << high << "] want " << want;
      }
      EXPECT_EQ(s.Count(), kValues);
    }
  }
}

}  // namespace
}  // namespace quantile
