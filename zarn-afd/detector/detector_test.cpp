/*
 * Feeds made-up observations, one per second, to the stall and pile-up detectors and checks which
 * seconds give a fault. The stall series come from seeded noise, so that each run repeats exactly.
 * Every scenario starts with a new detector, because a detector carries what it has learned or
 * counted from one Update to the next. A test that expects a stall must first feed enough steady
 * seconds for both grids to select a model.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarn-afd/detector/pile_up.h"
#include "zarn-afd/detector/stall.h"

namespace zarn_afd::detector {
namespace {

// The default grid has 5 alphas (0.01 up to 0.0244; the next, 0.0305, is past 0.03) and 5
// multipliers (2.1 up to 5.127), so 25 models. The disk grid has 8 alphas and 5 multipliers, so
// 40.
TEST(StallConfigTest, GridsHaveTheirSizes) {
  EXPECT_EQ(StallDetector(StallConfig{}).Throughput().Models().size(), 25u);
  EXPECT_EQ(StallDetector(StallConfigFor("disk")).Concurrency().Models().size(), 40u);
  EXPECT_EQ(StallConfigFor("other").MinCoverage, 0.8);
  // Alpha-major: the second model has the first alpha and the second multiplier.
  const StallDetector d(StallConfig{});
  const auto& models = d.Throughput().Models();
  // The first 27 characters end after two decimals of the multiplier, so 2.1 * 1.25 = 2.6250 is
  // cut to 2.62.
  EXPECT_EQ(models[1]->String().substr(0, 27), "(a=0.0100, b=0.0000, m=2.62");
  EXPECT_EQ(models[24]->String().substr(0, 27), "(a=0.0244, b=0.0000, m=5.12");
}

// A deterministic uniform noise in [-1, 1].
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed * 2 + 1) {}
  double operator()() {
    // The step relies on unsigned wrap-around. The top 53 bits fit a double exactly; divided by
    // 2^52 they lie in [0, 2), and less 1 in [-1, 1).
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 52) - 1;
  }

 private:
  uint64_t state_;
};

struct Second {
  double throughput, concurrency;
};

// A series: the observation of second i.
using Series = std::function<Second(int i)>;

// normalLoad is a busy server's daily swing (throughput 600 to 1400 q/s over `day` seconds)
// with ±5% noise, and 20 ± 2 threads running.
Series normalLoad(int day, uint64_t seed) {
  // A Series is copyable and its lambda's captures are const, so the noise sits behind a shared
  // pointer: its state can advance, and copies of the Series share it.
  auto noise = std::make_shared<Noise>(seed);
  return [=](int i) {
    const double base = 1000 + 400 * std::sin(2 * M_PI * i / day);
    // Braces evaluate in order: throughput takes the first draw of a second, concurrency the next.
    return Second{base * (1 + 0.05 * (*noise)()), 20 + 2 * (*noise)()};
  };
}

// Then `until` seconds of `stalled`, from second `from` on.
Series withEpisode(Series normal, int from, int until, Second stalled) {
  // The stalled seconds are from to until - 1, so 3600 and 3630 give 30 of them. normal is not
  // called for those, so its noise does not advance.
  return [=](int i) { return i >= from && i < until ? stalled : normal(i); };
}

struct StallCase {
  const char* name;
  Series series;
  int seconds;
  std::vector<int> wantFaultSeconds;  // empty: none at all
  bool onlyThose = true;              // false: at least those, and none outside the episode
};

TEST(StallDetectorTest, SyntheticSeries) {
  // The idle case stays silent although 40 threads are far above the band: the level of 2 is below
  // the required 4 * MultFactorMin = 4 * 2.1 = 8.4.
  const StallCase cases[] = {
      {"a normal day, compressed to two hours", normalLoad(7200, 1), 7200, {}},
      {"noise of ±30% on both series", [n = std::make_shared<Noise>(2)](int) {
         return Second{1000 * (1 + 0.3 * (*n)()), 20 * (1 + 0.3 * (*n)())};
       }, 7200, {}},
      // The bands widen with the errors: the models take a lasting stall as the new normal
      // within seconds.
      {"a stall after an hour: throughput to 50, threads to 150",
       withEpisode(normalLoad(7200, 3), 3600, 3630, {50, 150}), 3700, {3600, 3601, 3602}, false},
      {"throughput drops alone: no stall", withEpisode(normalLoad(7200, 4), 3600, 3630, {50, 20}), 3700, {}},
      {"threads pile up alone: no stall", withEpisode(normalLoad(7200, 5), 3600, 3630, {1000, 150}), 3700, {}},
      {"an idle server of 2 threads stalls: too few threads to tell",
       withEpisode([](int) { return Second{100, 2}; }, 3600, 3630, {0, 40}), 3700, {}},
      {"warming up: the first 30 seconds never report",
       [](int i) { return i < 5 ? Second{1000, 20} : Second{0, 10000}; }, 30, {}},
  };
  for (const StallCase& c : cases) {
    StallDetector d(StallConfig{});
    std::vector<int> faults;
    for (int i = 0; i < c.seconds; ++i) {
      const Second s = c.series(i);
      if (std::optional<Fault> f = d.Update(s.throughput, s.concurrency)) {
        EXPECT_EQ(f->Detector, "stall") << c.name;
        EXPECT_GE(f->Severity, 6) << c.name;
        EXPECT_TRUE(std::isfinite(f->Severity)) << c.name;
        faults.push_back(i);
      }
    }
    if (c.onlyThose) {
      EXPECT_EQ(faults, c.wantFaultSeconds) << c.name;
    } else {
      for (int want : c.wantFaultSeconds) {
        EXPECT_NE(std::find(faults.begin(), faults.end(), want), faults.end()) << c.name << ": second " << want;
      }
      for (int got : faults) EXPECT_TRUE(got >= 3600 && got < 3630) << c.name << ": second " << got;
    }
  }
}

TEST(StallDetectorTest, DiagnosticsShowTheValuesBandsAndModels) {
  StallDetector d(StallConfig{});
  // The first two values count as no hits; the other 98 bring the coverage at the largest alpha to
  // 1 - (1 - 0.0244)^98, about 0.91. That passes 0.8, while an alpha of 0.01 reaches only 0.63.
  for (int i = 0; i < 100; ++i) (void)d.Update(i % 2 ? 990 : 1010, i % 2 ? 19 : 21);
  const std::optional<Fault> f = d.Update(10, 200);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Diagnostics.starts_with("{t: 10.000000 (")) << f->Diagnostics;
  EXPECT_NE(f->Diagnostics.find(", c: 200.000000 ("), std::string::npos) << f->Diagnostics;
  EXPECT_NE(f->Diagnostics.find("} ms{t: [(a="), std::string::npos) << f->Diagnostics;
  EXPECT_TRUE(f->Diagnostics.ends_with("}]")) << f->Diagnostics;
}

TEST(StallDetectorTest, AFlatSeriesGivesABoundedSeverity) {
  StallDetector d(StallConfig{});
  for (int i = 0; i < 100; ++i) (void)d.Update(1000, 20);
  // Both models have seen no error since the second value: a zero square error.
  ASSERT_TRUE(d.Means());
  // Throughput alone would score 1000 / 0, which is infinite, so the detector must report its cap
  // instead.
  const std::optional<Fault> f = d.Update(0, 100);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Severity, kMaxStallSeverity);
}

TEST(StallDetectorTest, BandsAndMeansComeConcurrencyFirst) {
  StallDetector d(StallConfig{});
  EXPECT_EQ(d.Means().error().Message(), "optimizer: warming up");
  for (int i = 0; i < 100; ++i) (void)d.Update(i % 2 ? 990 : 1010, i % 2 ? 19 : 21);
  base::Result<std::vector<double>> means = d.Means();
  ASSERT_TRUE(means);
  EXPECT_NEAR((*means)[0], 20, 1);
  EXPECT_NEAR((*means)[1], 1000, 20);
  base::Result<std::vector<model::Interval>> bands = d.PredictionIntervals();
  ASSERT_TRUE(bands);
  EXPECT_TRUE((*bands)[0].Contains(20));
  EXPECT_TRUE((*bands)[1].Contains(1000));
}

// Seconds count from 0, so the 60th second of a run is second 59. After 59 seconds at 150 and one
// at 99, the 60th of the next run is 59 + 1 + 59 = 119.
TEST(PileUpDetectorTest, AMinuteAtOrOverAHundredThreads) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> runs;  // seconds, concurrency
    std::vector<int> wantFaultSeconds;
  } cases[] = {
      {"150 for 62 seconds: from the 60th on", {{62, 150}}, {59, 60, 61}},
      {"exactly 100 counts", {{60, 100}}, {59}},
      {"99.9 does not", {{70, 99.9}}, {}},
      {"one second below restarts the count", {{59, 150}, {1, 99}, {60, 150}}, {119}},
      {"NaN restarts the count", {{59, 150}, {1, NAN}, {59, 150}}, {}},
  };
  for (const Case& c : cases) {
    PileUpDetector d;
    std::vector<int> faults;
    int second = 0;
    for (auto [n, concurrency] : c.runs) {
      for (int i = 0; i < n; ++i, ++second) {
        if (std::optional<Fault> f = d.Update(0, concurrency)) {
          faults.push_back(second);
          EXPECT_EQ(f->Detector, "pile-up");
          EXPECT_EQ(f->Severity, concurrency / 10);
        }
      }
    }
    EXPECT_EQ(faults, c.wantFaultSeconds) << c.name;
  }
  PileUpDetector d;
  for (int i = 0; i < 59; ++i) ASSERT_FALSE(d.Update(0, 150));
  const std::optional<Fault> f = d.Update(0, 150);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Severity, 15);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 150.000000}");
}

}  // namespace
}  // namespace zarn_afd::detector
