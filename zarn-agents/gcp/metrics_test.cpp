#include "zarn-agents/gcp/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace gcp {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(UnitsKindsAdaptors, Table) {
  struct {
    std::string_view unit;
    std::optional<double> factor;
  } units[] = {
      {"", 1},         {"1", 1},          {"us", 1},          {"ms", 1000},   {"s", 1e6}, {"d", 86400e6},
      {"By", 1},       {"10^2.%", 100},   {"By/s", {}},       {"%", {}},      {"min", {}},
  };
  for (const auto& u : units) EXPECT_EQ(UnitFactor(u.unit), u.factor) << u.unit;
  EXPECT_EQ(BareUnit("{queries}"), base::Result<std::string>(""));
  EXPECT_EQ(BareUnit("k{B}y{x}/s"), base::Result<std::string>("ky/s"));
  EXPECT_FALSE(BareUnit("By{x"));

  EXPECT_EQ(KindOf("CUMULATIVE"), MetricKind::kCumulative);
  EXPECT_EQ(KindOf("DELTA"), MetricKind::kDelta);
  EXPECT_EQ(KindOf("GAUGE"), MetricKind::kGauge);
  EXPECT_EQ(KindOf("METRIC_KIND_UNSPECIFIED"), std::nullopt);
  EXPECT_EQ(KindOf("gauge"), std::nullopt);

  const TypedValue i{.type = TypedValue::Type::kInt64, .int64 = 7};
  const TypedValue d{.type = TypedValue::Type::kDouble, .dbl = 2.5};
  const TypedValue t{.type = TypedValue::Type::kBool, .boolean = true};
  const TypedValue f{.type = TypedValue::Type::kBool, .boolean = false};
  struct {
    std::string_view valueType;
    const TypedValue& value;
    double want;
  } adapted[] = {
      {"INT64", i, 7},  {"INT64", d, 0},  // another type in the point reads as 0
      {"DOUBLE", d, 2.5}, {"DOUBLE", i, 0}, {"BOOL", t, 1}, {"BOOL", f, 0}, {"BOOL", i, 0},
  };
  for (const auto& a : adapted) {
    std::optional<ValueAdaptor> adaptor = AdaptorFor(a.valueType);
    ASSERT_TRUE(adaptor) << a.valueType;
    EXPECT_EQ((*adaptor)(a.value), a.want) << a.valueType;
  }
  for (std::string_view other : {"STRING", "DISTRIBUTION", "MONEY"}) EXPECT_FALSE(AdaptorFor(other)) << other;
  EXPECT_TRUE(SkippedQuietly("STRING"));
  EXPECT_TRUE(SkippedQuietly("DISTRIBUTION"));
  EXPECT_FALSE(SkippedQuietly("MONEY"));
}

TEST(MetricName, Table) {
  struct {
    std::string_view type, unit, want, error;
  } cases[] = {
      {"cloudsql.googleapis.com/database/up", "1", "gcp.apis.cloudsql.database.up", ""},
      {"cloudsql.googleapis.com/database/uptime", "s", "gcp.apis.cloudsql.database.uptime.time_us", ""},
      {"cloudsql.googleapis.com/database/mysql/queries", "{query}", "gcp.apis.cloudsql.database.mysql.queries", ""},
      {"cloudsql.googleapis.com/database/disk/bytes_used", "By", "gcp.apis.cloudsql.database.disk.bytes_used", ""},
      {"cloudsql.googleapis.com/database/disk/quota", "By", "gcp.apis.cloudsql.database.disk.quota.bytes", ""},
      {"cloudsql.googleapis.com/database/cpu/utilization", "10^2.%", "gcp.apis.cloudsql.database.cpu.utilization.percent",
       ""},
      {"compute.googleapis.com/instance/CPU-Usage", "", "gcp.apis.compute.instance.cpu_usage", ""},
      // An annotation followed by "/s" leaves "/s", a rate the agent has no name for.
      {"cloudsql.googleapis.com/database/network/received_bytes_count", "{bytes}/s", "", "unsupported unit"},
      {"cloudsql.googleapis.com/database/x", "{bytes", "", "invalid annotation"},
      {"cloudsql.googleapis.com/database/x", "min", "", "unsupported unit"},
      {"cloudsql.example.com/database/x", "1", "", "not of a Google API"},
      {".googleapis.com/database/x", "1", "", "not of a Google API"},
      {"cloudsql.googleapis.com/", "1", "", "not service/path"},
      {"cloudsql.googleapis.com/database//x", "1", "", "bad metric name"},
      {"cloudsql.googleapis.com/database/x/", "1", "", "bad metric name"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = MetricName(c.type, c.unit);
    if (c.error.empty()) {
      EXPECT_EQ(got, base::Result<std::string>(std::string(c.want))) << c.type;
    } else {
      ASSERT_FALSE(got) << c.type;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.type;
    }
  }
}

// A scripted series through the store: minute m starts at kT0 + 60 m.
class StoreTest : public ::testing::Test {
 protected:
  static constexpr int64_t kT0 = 1'700'000'040;  // a whole minute

  void SetUp() override {
    store_.Register("cum", MetricKind::kCumulative, 1000);
    store_.Register("delta", MetricKind::kDelta, 1);
    store_.Register("gauge", MetricKind::kGauge, 1);
  }
  base::Status Add(const std::string& name, int minute, double v) {
    return store_.AddPoint(name, kT0 + 60 * minute, kT0 + 60 * (minute + 1), v);
  }
  std::optional<MetricStore::Bucket> Take(int minute) { return store_.TakeMinute(kT0 + 60 * minute); }

  MetricStore store_;
};

TEST_F(StoreTest, CumulativeDeltaAndGauge) {
  ASSERT_TRUE(Add("cum", 0, 100));    // first point: nothing to compare with
  ASSERT_TRUE(Add("cum", 1, 160));    // 60 more in 60 s: 1 per second, times the ms factor
  ASSERT_TRUE(Add("cum", 2, 40));     // a reset gives nothing ...
  ASSERT_TRUE(Add("cum", 3, 100));    // ... and counting starts again from it
  ASSERT_TRUE(Add("cum", 5, 220));    // minute 4 missing: the increase is spread over 120 s
  ASSERT_TRUE(Add("cum", 4, 1000));   // late: older than the last point, ignored
  ASSERT_TRUE(Add("delta", 0, 120));  // 120 in the minute: 2 per second
  ASSERT_TRUE(Add("delta", 1, -5));   // not positive: nothing
  ASSERT_TRUE(Add("gauge", 0, 7.5));
  ASSERT_TRUE(Add("gauge", 1, 0));    // a gauge at 0 gives no metric for the minute
  // An instant stands for the minute it falls in.
  ASSERT_TRUE(store_.AddPoint("gauge", kT0 + 60 * 3 + 17, kT0 + 60 * 3 + 17, 3));
  ASSERT_TRUE(Add("unknown", 0, 1));  // not registered: ignored

  EXPECT_THAT(Take(0), Optional(UnorderedElementsAre(Pair("delta", 2), Pair("gauge", 7.5))));
  EXPECT_THAT(Take(1), Optional(UnorderedElementsAre(Pair("cum", 1000))));
  EXPECT_EQ(Take(2), std::nullopt);
  EXPECT_THAT(Take(3), Optional(UnorderedElementsAre(Pair("cum", 60.0 / 60 * 1000), Pair("gauge", 3))));
  EXPECT_EQ(Take(4), std::nullopt);
  EXPECT_THAT(Take(5), Optional(UnorderedElementsAre(Pair("cum", 120.0 / 120 * 1000))));
  EXPECT_EQ(store_.BucketCount(), 0u);
}

TEST_F(StoreTest, MisalignedPointsAreErrors) {
  base::Status half = store_.AddPoint("gauge", kT0, kT0 + 30, 1);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Message(), "misaligned (startTime=2023-11-14T22:14:00Z endTime=2023-11-14T22:14:30Z)");
  EXPECT_FALSE(store_.AddPoint("gauge", kT0 + 1, kT0 + 61, 1));  // a minute long, but not on one
}

TEST_F(StoreTest, TakingAMinuteDropsEveryOlderOne) {
  ASSERT_TRUE(Add("gauge", 0, 1));
  ASSERT_TRUE(Add("gauge", 1, 1));
  ASSERT_TRUE(Add("gauge", 5, 1));
  // Minute 0 missed its send: it goes with the send of minute 1, unsent.
  EXPECT_THAT(Take(1), Optional(UnorderedElementsAre(Pair("gauge", 1))));
  EXPECT_EQ(store_.BucketCount(), 1u);
  EXPECT_EQ(Take(2), std::nullopt);
  EXPECT_EQ(store_.BucketCount(), 1u);
}

TEST_F(StoreTest, MinutesThatAreNeverSentAreBounded) {
  for (int minute = 0; minute < 40; ++minute) ASSERT_TRUE(Add("gauge", minute, 1));
  EXPECT_EQ(store_.BucketCount(), MetricStore::kMaxBuckets);
  EXPECT_EQ(Take(40 - MetricStore::kMaxBuckets - 1), std::nullopt);  // dropped
  EXPECT_TRUE(Take(40 - MetricStore::kMaxBuckets));                  // the oldest kept
}

}  // namespace
}  // namespace gcp
