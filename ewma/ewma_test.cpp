/*
 * Checks the seeding and decay of both averages against hand-worked values, and which of them New
 * picks for an age.
 */
#include "ewma/ewma.h"

#include <gtest/gtest.h>

#include <vector>

namespace ewma {
namespace {

// Feeds on top of what the average already holds, so successive calls continue one stream.
double Feed(MovingAverage& avg, const std::vector<double>& samples) {
  for (double x : samples) avg.Add(x);
  return avg.Value();
}

TEST(SimpleEWMA, SeedsWithFirstSampleThenDecaysOverThirtySamples) {
  struct Case {
    std::vector<double> samples;
    double want;
  } cases[] = {
      {{}, 0},
      {{7}, 7},  // the first sample is taken as it is
      {{10, 40}, 40 * 2.0 / 31 + 10 * 29.0 / 31},
      {{0, 0, 5}, 5},  // zeros leave it unseeded
  };
  for (const Case& c : cases) {
    SimpleEWMA avg;
    EXPECT_DOUBLE_EQ(Feed(avg, c.samples), c.want) << testing::PrintToString(c.samples);
  }
}

TEST(VariableEWMA, ReadsZeroUntilEleventhSampleSeedsFromWarmupMean) {
  VariableEWMA avg(0.5);
  for (int i = 1; i <= 10; ++i) {
    avg.Add(i);  // mean of 1..10 is 5.5
    EXPECT_EQ(avg.Value(), 0) << "after sample " << i;
  }
  avg.Add(20);
  // The warm-up mean is weighted in with the eleventh sample: 2.75 + 10 = 12.75.
  EXPECT_DOUBLE_EQ(avg.Value(), 5.5 * 0.5 + 20 * 0.5);
  avg.Add(0);
  EXPECT_DOUBLE_EQ(avg.Value(), (5.5 * 0.5 + 20 * 0.5) * 0.5);
}

TEST(New, ChoosesSimpleOnlyForAgeThirty) {
  auto simple = New(30);
  EXPECT_EQ(Feed(*simple, {3}), 3);

  auto variable = New(5);  // decay 1/3
  // Ten samples only fill the warm-up, so the value still reads 0.
  EXPECT_EQ(Feed(*variable, std::vector<double>(10, 3)), 0);
  // The mean of 3 keeps two thirds and the new 6 gets one third: 2 + 2 = 4.
  EXPECT_DOUBLE_EQ(Feed(*variable, {6}), 3 * 2.0 / 3 + 6.0 / 3);
}

}  // namespace
}  // namespace ewma
