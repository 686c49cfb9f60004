#include "zarn-agents/queryagent/ratedetector/ratedetector.h"

#include <gtest/gtest.h>

namespace ratedetector {
namespace {

constexpr uint32_t kStart = 1'700'000'010;  // the start of a 90-second bucket

// feed adds `perSecond` at every second of bucket `bucket` (0 = the one kStart opens).
void feed(Detector& d, int bucket, double perSecond) {
  const uint32_t from = kStart + bucket * Detector::kBucketWidth;
  for (uint32_t t = from; t < from + Detector::kBucketWidth; t++) d.Inc(t, perSecond);
}

TEST(RateDetectorTest, HighAfterThreeBucketsOverTheThresholdUntilItFalls) {
  Detector d(10, kStart);
  struct Step {
    double perSecond;  // fed during this bucket; the bucket before closes at its first Inc
    double rate;       // the average of the bucket closed
    bool high;
  } steps[] = {
      {20, 0, false},     // nothing closed yet
      {20, 20, false},    // the first bucket closed: over, but counted from the next close on
      {20, 20, false},    // one bucket over
      {20, 20, false},    // two
      {19.75, 20, true},  // three
      {12, 19.75, true},  // four, falling by 0.25 a second: still high
      {12, 12, false},    // five, falling by 7.75: not high
      {1, 12, true},      // six, steady
      {20, 1, false},     // seven (12 was over), falling by 11
      {20, 20, false},    // 1 was under: the count restarts
  };
  for (size_t i = 0; i < std::size(steps); i++) {
    feed(d, i, steps[i].perSecond);
    EXPECT_DOUBLE_EQ(d.Rate(), steps[i].rate) << "bucket " << i;
    EXPECT_EQ(d.HighRate(), steps[i].high) << "bucket " << i;
    EXPECT_DOUBLE_EQ(d.RealRate(), steps[i].perSecond) << "bucket " << i;
  }
}

TEST(RateDetectorTest, AverageCountsOnlySecondsWithAnInc) {
  Detector d(10, kStart);
  for (int i = 0; i < 30; i++) d.Inc(kStart + 5, 1);  // 30 in one second
  d.Inc(kStart + 60, 2);                               // then 2, 55 seconds later
  EXPECT_EQ(d.RealRate(), 16);                         // 32 over 2 seconds
  d.Inc(kStart + 90, 0);
  EXPECT_EQ(d.Rate(), 16);
}

TEST(RateDetectorTest, Primed) {
  struct Case {
    uint32_t age;  // seconds since the start
    bool over;     // one closed bucket over the threshold
    bool want;
  } cases[] = {
      {179, false, false},  // one whole bucket
      {180, false, true},   // two, none over
      {180, true, false},   // two, but one over
      {359, true, false},
      {360, true, true},  // four: believed whatever
  };
  for (const auto& c : cases) {
    Detector d(10, kStart);
    if (c.over) {
      feed(d, 0, 20);
      feed(d, 1, 20);
      d.Inc(kStart + 180, 0);  // closes the second bucket: the first counts as over
    }
    EXPECT_EQ(d.Primed(kStart + c.age), c.want) << c.age << (c.over ? " over" : "");
  }
}

}  // namespace
}  // namespace ratedetector
