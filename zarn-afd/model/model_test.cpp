#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "zarn-afd/model/ewma.h"
#include "zarn-afd/model/interval.h"
#include "zarn-afd/model/optimizer.h"

namespace zarn_afd::model {
namespace {

TEST(IntervalTest, BoundsAreInsideAndTextHasSixDecimals) {
  const Interval band{.lower = 1, .upper = 2};
  EXPECT_TRUE(band.Contains(1));
  EXPECT_TRUE(band.Contains(2));
  EXPECT_FALSE(band.Above(2));
  EXPECT_TRUE(band.Above(2.5));
  EXPECT_TRUE(band.Below(0.5));
  // Comparisons with NaN are false, so it is outside the band without being above or below it.
  EXPECT_FALSE(band.Contains(NAN));
  EXPECT_EQ(band.String(), "(1.000000, 2.000000)");
  EXPECT_EQ((Interval{.lower = NAN, .upper = INFINITY}).String(), "(NaN, +Inf)");
}

TEST(EwmaModelTest, FirstValueSetsTheLevelAndTheSecondATrendWithAMiss) {
  EwmaModel m({.alpha = 0.5, .beta = 0.5, .errorDecay = 0.1, .multiplier = 2});
  EXPECT_TRUE(std::isnan(m.Mean()));
  m.Update(10);
  EXPECT_EQ(m.Mean(), 10);
  EXPECT_TRUE(std::isnan(m.Trend()));
  EXPECT_TRUE(std::isnan(m.SquareError()));
  m.Update(14);
  EXPECT_EQ(m.Coverage(), 0);
  // The level is 0.5 * 10 + 0.5 * 14 = 12. Both errors start at (10 - 14)^2 = 16, which sum to 32.
  EXPECT_EQ(m.Mean(), 12);
  EXPECT_EQ(m.Trend(), 1);  // (14 - 12) * 0.5
  EXPECT_EQ(m.SquareError(), 32);
  // Band: f = 13, sqrt(16) = 4: [floor(13 - 8), ceil(13 + 8)].
  EXPECT_EQ(m.PredictionInterval().String(), "(5.000000, 21.000000)");
}

TEST(EwmaModelTest, WithoutTrendSmoothingTheTrendStaysZero) {
  EwmaModel m({.alpha = 0.1, .beta = 0, .errorDecay = 0.1, .multiplier = 2});
  m.Update(1e300);
  // The squared difference overflows to infinity here, and the trend must stay 0 all the same.
  m.Update(-1e300);
  EXPECT_EQ(m.Trend(), 0);
}

// Each row: the model after 10, 14 (level 12, trend 1, errors 16), then one more value.
struct StepCase {
  const char* name;
  double x;
  double coverage, level, trend, errorBelow, errorAbove;
};

TEST(EwmaModelTest, StepsAfterTheTrendIsKnown) {
  // For the row with 15, the level is 0.5 * 13 + 0.5 * 15 = 14 and the trend 0.5 * 1 + 0.5 * (14 -
  // 12) = 1.5. Coverage is still 0 after the second value, so one hit gives 0.5 and a miss 0.
  const StepCase cases[] = {
      // f = 13, band [5, 21]: a hit; x above f updates the upper error only.
      {"hit above", 15, 0.5, 14, 1.5, 16, 0.9 * 16 + 0.1 * 4},
      // x = f: counted below.
      {"hit on the forecast", 13, 0.5, 13, 1, 0.9 * 16, 16},
      // Below the band's floor: a miss.
      {"miss below", 4.5, 0, 8.75, -1.125, 0.9 * 16 + 0.1 * 72.25, 16},
      // The band's edges are in: 21 = ceil(13 + 8).
      {"upper edge", 21, 0.5, 17, 3, 16, 0.9 * 16 + 0.1 * 64},
  };
  for (const StepCase& c : cases) {
    EwmaModel m({.alpha = 0.5, .beta = 0.5, .errorDecay = 0.1, .multiplier = 2});
    m.Update(10);
    m.Update(14);
    m.Update(c.x);
    EXPECT_DOUBLE_EQ(m.Coverage(), c.coverage) << c.name;
    EXPECT_DOUBLE_EQ(m.Mean(), c.level) << c.name;
    EXPECT_DOUBLE_EQ(m.Trend(), c.trend) << c.name;
    EXPECT_DOUBLE_EQ(m.SquareError(), c.errorBelow + c.errorAbove) << c.name;
  }
}

TEST(EwmaModelTest, BandRoundsTheDeviationUpAndTheEdgesOutward) {
  EwmaModel m({.alpha = 0.5, .beta = 0, .errorDecay = 0.1, .multiplier = 2.1});
  m.Update(10);
  m.Update(12);  // level 11, errors 4: sqrt 2
  // [floor(11 - 2 * 2.1), ceil(11 + 2 * 2.1)] = [floor(6.8), ceil(15.2)]
  EXPECT_EQ(m.PredictionInterval().String(), "(6.000000, 16.000000)");
  m.Update(11);  // errorBelow = 0.9 * 4: sqrt 1.897 rounds up to 2
  // Without rounding the deviation up, the lower edge would be floor(11 - 1.897 * 2.1) =
  // floor(7.02) = 7, not 6.
  EXPECT_EQ(m.PredictionInterval().String(), "(6.000000, 16.000000)");
}

TEST(EwmaModelTest, TextForm) {
  EwmaModel m({.alpha = 0.01, .beta = 0, .errorDecay = 0.1, .multiplier = 2.1});
  EXPECT_EQ(m.String(), "(a=0.0100, b=0.0000, m=2.1000){l=NaN t=NaN e=(NaN, NaN) c=0.0000}");
  m.Update(3);
  m.Update(5);
  // The level is 0.99 * 3 + 0.01 * 5 = 3.02, and both errors are (3 - 5)^2 = 4.
  EXPECT_EQ(m.String(), "(a=0.0100, b=0.0000, m=2.1000){l=3.0200 t=0.0000 e=(4.0000, 4.0000) c=0.0000}");
}

// A model whose state the test sets.
class FixedModel final : public Model {
 public:
  FixedModel(double coverage, double squareError) : coverage_(coverage), squareError_(squareError) {}
  // Ignoring the value keeps coverage and error as given, while the optimizer still counts the
  // observation.
  void Update(double) override {}
  double Mean() const override { return 0; }
  Interval PredictionInterval() const override { return {}; }
  double SquareError() const override { return squareError_; }
  double Coverage() const override { return coverage_; }
  std::string String() const override { return ""; }

 private:
  double coverage_, squareError_;
};

// The number of observations matters only for the warm-up, since the models ignore the values.
Optimizer optimizerOf(std::vector<std::pair<double, double>> models, int observations) {
  std::vector<std::unique_ptr<Model>> grid;
  for (auto [coverage, error] : models) grid.push_back(std::make_unique<FixedModel>(coverage, error));
  Optimizer o(0.8, std::move(grid));
  for (int i = 0; i < observations; ++i) o.Update(0);
  return o;
}

TEST(OptimizerTest, SelectsTheSmallestErrorAmongCoveringModels) {
  // Coverage only admits a model: in the row with errors 3, 2 and 2.5 the smallest error decides
  // among the three that pass 0.8.
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> models;  // coverage, square error
    int observations;
    int want;  // index, or -1 for "unsuitable", -2 for "warming up"
  } cases[] = {
      {"warming up at 30", {{0.9, 1}}, 30, -2},
      {"ready at 31", {{0.9, 1}}, 31, 0},
      {"coverage must be above the threshold", {{0.8, 1}, {0.81, 5}}, 31, 1},
      {"none covers", {{0.8, 1}, {0.1, 0}}, 31, -1},
      {"smallest error wins", {{0.9, 3}, {0.95, 2}, {0.85, 2.5}}, 40, 1},
      {"a tie goes to the earlier", {{0.9, 2}, {0.95, 2}}, 40, 0},
  };
  for (const Case& c : cases) {
    Optimizer o = optimizerOf(c.models, c.observations);
    base::Result<const Model*> got = o.Select();
    if (c.want == -2) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), "optimizer: warming up") << c.name;
    } else if (c.want == -1) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), "optimizer: all models unsuitable") << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      // Select returns a pointer into the grid, so the address shows which model was taken.
      EXPECT_EQ(*got, o.Models()[c.want].get()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zarn_afd::model
