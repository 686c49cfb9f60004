/*
 * Drives the limiter with hand-picked times and compares both the returned bits and the logged
 * refusals. The cases rely on state building up in one filter, so the order of checks within a
 * test matters. Small limits of 1 or 2 let a few calls exhaust an allowance.
 */
#include "zarn-agents/queryagent/filter/limit/limit.h"

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-agents/queryagent/filter/fake_event.h"

namespace filter::limit {
namespace {

// 1,700,000,040 is 28,333,334 × 60, so offsets up to 59 stay in this minute and 60 starts the
// next.
constexpr uint32_t kMinute = 1'700'000'040;  // the start of a minute
constexpr Result kImportant(Result::kSample | Result::kImportant);
constexpr Result kAudit(Result::kSample | Result::kImportant | Result::kAuditBit);
constexpr Result kLimited(Result::kImportant | Result::kRateLimited);

Result check(Filter& f, uint32_t now, uint64_t id, Result in) { return f.Check(now, FakeEvent({.queryId = id}), in); }

TEST(LimitTest, OnlyImportantSamplesCount) {
  auto f = New(1);
  ASSERT_TRUE(f.has_value());
  // The limit is 1, so the second check of each result would be refused if the first had counted.
  for (Result in : {Result(Result::kSample), Result(Result::kImportant), Result(0x22)}) {
    EXPECT_EQ(check(**f, kMinute, 1, in), in);
    EXPECT_EQ(check(**f, kMinute, 1, in), in);
  }
}

TEST(LimitTest, MaxPerMinuteAndEachFamilyOncePerMinute) {
  testsupport::CapturedLog log;
  auto f = New(2);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(check(**f, kMinute, 1, kImportant), kImportant);
  EXPECT_EQ(check(**f, kMinute + 5, 1, kImportant), kLimited);  // the same family this minute
  EXPECT_EQ(check(**f, kMinute + 6, 2, kImportant), kImportant);
  // Family 3 is new this minute, but families 1 and 2 took both samples; the refusal of the repeat
  // cost nothing.
  EXPECT_EQ(check(**f, kMinute + 59, 3, kImportant.With(Result::kDrop)), kLimited.With(Result::kDrop));  // spent
  EXPECT_EQ(check(**f, kMinute + 60, 3, kImportant), kImportant);  // a new minute
  EXPECT_EQ(check(**f, kMinute + 61, 1, kImportant), kImportant);  // family 1 again, a minute on
  // Family 2 has not been let through in this minute; it is refused because families 3 and 1 spent
  // the allowance.
  EXPECT_EQ(check(**f, kMinute + 62, 2, kImportant), kLimited);

  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[DEBUG] rate limiting sample for 0000000000000001/query",
                             "[DEBUG] rate limiting sample for 0000000000000003/query",
                             "[DEBUG] rate limiting sample for 0000000000000002/query",
                         }));
}

TEST(LimitTest, AuditedSamplesHaveTheirOwnAllowanceAndNoPerFamilyLimit) {
  auto f = New(2);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(check(**f, kMinute, 1, kImportant), kImportant);
  EXPECT_EQ(check(**f, kMinute, 1, kAudit), kAudit);  // same family, audited: allowed
  EXPECT_EQ(check(**f, kMinute, 1, kAudit), kAudit);
  EXPECT_EQ(check(**f, kMinute, 1, kAudit), kLimited.With(Result::kAuditBit));
  // Family 2 is used because family 1 would be refused as a repeat.
  EXPECT_EQ(check(**f, kMinute, 2, kImportant), kImportant);  // the ordinary allowance is untouched
}

TEST(LimitTest, NonPositiveMaxPassesEverything) {
  for (int64_t max : {0, -1}) {
    auto f = New(max);
    ASSERT_TRUE(f.has_value());
    EXPECT_NE(dynamic_cast<DummyFilter*>(f->get()), nullptr);
  }
  // Too many families for the sketch gives an error, not a filter without a limit.
  EXPECT_FALSE(New(int64_t{1} << 31).has_value());
}

}  // namespace
}  // namespace filter::limit
