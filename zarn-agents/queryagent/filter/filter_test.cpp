/*
 * Filters are judged here by the whole result they return, so an extra bit fails a row as surely
 * as a missing one. The tests work from the inside out: how bits read as predicates and text, what
 * single filters do with one event, how a chain hands a result along, and which filters the
 * options put into the sample chain. The last test sends all its events through one chain, so
 * their order matters: earlier calls decide which families count as seen.
 */
#include "zarn-agents/queryagent/filter/filter.h"

#include <gtest/gtest.h>

#include <functional>

#include "zarn-agents/queryagent/filter/drop_brindlemoss_queries/drop_brindlemoss_queries.h"
#include "zarn-agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "zarn-agents/queryagent/filter/eligible/eligible.h"
#include "zarn-agents/queryagent/filter/fake_event.h"
#include "zarn-agents/queryagent/filter/long_running/long_running.h"
#include "zarn-agents/queryagent/filter/query_error/query_error.h"
#include "zarn-agents/queryagent/filter/sample_chain.h"
#include "zarn-core/digest/query_id.h"

namespace filter {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kNow = 1'700'000'000;

// Two grades depend on a pair of bits: AUDIT counts only beside IMPORTANT, and UNIMPORTANT only
// without it. In the text UNIMPORTANT takes the place of IMPORTANT, so 0x33 (0x01 + 0x02 + 0x10 +
// 0x20) prints it before RATELIMITED.
TEST(ResultTest, TestsAndString) {
  struct Case {
    uint8_t bits;
    bool drop, sample, important, audit, rateLimited, unimportant;
    std::string_view text;
  } cases[] = {
      {0x00, 0, 0, 0, 0, 0, 0, "[PASSTHROUGH]"},
      {0x01, 1, 0, 0, 0, 0, 0, "[DROP]"},
      {0x06, 0, 1, 1, 0, 0, 0, "[SAMPLE|IMPORTANT]"},
      {0x0C, 0, 0, 1, 1, 0, 0, "[IMPORTANT|AUDIT]"},
      {0x08, 0, 0, 0, 0, 0, 0, "[]"},  // the audit bit alone is no grade
      {0x20, 0, 0, 0, 0, 0, 1, "[UNIMPORTANT]"},
      {0x24, 0, 0, 1, 0, 0, 0, "[IMPORTANT]"},  // IMPORTANT overrides the low-value bit
      {0x3F, 1, 1, 1, 1, 1, 0, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {0x33, 1, 1, 0, 0, 1, 1, "[DROP|SAMPLE|UNIMPORTANT|RATELIMITED]"},
  };
  for (const auto& c : cases) {
    const Result r(c.bits);
    EXPECT_EQ(r.Drop(), c.drop) << r.String();
    EXPECT_EQ(r.Sample(), c.sample) << r.String();
    EXPECT_EQ(r.Important(), c.important) << r.String();
    EXPECT_EQ(r.Audit(), c.audit) << r.String();
    EXPECT_EQ(r.RateLimited(), c.rateLimited) << r.String();
    EXPECT_EQ(r.Unimportant(), c.unimportant) << r.String();
    EXPECT_EQ(r.String(), c.text);
  }
}

// The filters without state: each row is one filter, one event, the incoming result and the
// result expected.
TEST(FilterTest, StatelessFilters) {
  // The rows share these objects, which works because the filters carry nothing over from one
  // check to the next. The table holds references to them, so they must be declared before it.
  eligible::EligibleFilter eligible;
  // 0.5 s is 500,000,000 ns. The rows sit on both sides of it: one nanosecond more is marked,
  // exactly 500 ms is not.
  long_running::LongRunningFilter longRunning(0.5);
  query_error::ErrorFilter queryError;
  drop_unsampled::DropUnsampledFilter dropUnsampled;
  drop_brindlemoss_queries::DropBrindlemossQueriesFilter dropOwn;
  DummyFilter dummy;
  // This must be the text ErrorFilter hashes; with another, the malformed rows would pass through
  // as 0 instead of giving 0x06 and 0x01.
  const uint64_t malformed = digest::QueryId("malformed query");
  const std::vector<digest::Tag> ownTag = {{"app", "x"}, {"bmopts", "sampleexplain"}};

  struct Case {
    std::string_view name;
    Filter& filter;
    EventFields event;
    // A nonzero input shows that earlier bits survive: a warning turns 0x20 into 0x26, and a
    // missing SAMPLE turns 0x14 into 0x15.
    uint8_t in;
    uint8_t want;
  } cases[] = {
      {"eligible: query", eligible, {}, 0, 0},
      {"eligible: execute", eligible, {.action = "execute"}, 0x02, 0x02},
      {"eligible: prepare", eligible, {.action = "prepare"}, 0, 0x01},
      {"eligible: cursor", eligible, {.cursorOp = true}, 0, 0x01},
      {"eligible: own statement", eligible, {.tags = ownTag}, 0, 0x01},
      {"eligible: other bmopts", eligible, {.tags = {{"bmopts", "x"}}}, 0, 0},
      {"eligible: no text", eligible, {.textIsEmpty = true}, 0, 0x20},

      {"long: above", longRunning, {.duration = 500'000'001ns}, 0, 0x06},
      {"long: at threshold", longRunning, {.duration = 500ms}, 0x02, 0x02},
      {"long: zero", longRunning, {.duration = 0ns}, 0, 0x20},
      {"long: one microsecond", longRunning, {.duration = 1000ns}, 0, 0x20},
      {"long: just above a microsecond", longRunning, {.duration = 1001ns}, 0, 0},

      {"error: code", queryError, {.error = "1064"}, 0, 0x06},
      {"error: warnings", queryError, {.warnings = 1}, 0x20, 0x26},
      {"error: clean", queryError, {}, 0, 0},
      {"error: malformed", queryError, {.queryId = malformed}, 0, 0x06},
      {"error: malformed without text", queryError, {.queryId = malformed, .textIsEmpty = true}, 0, 0x01},

      {"unsampled: sampled", dropUnsampled, {}, 0x06, 0x06},
      {"unsampled: not", dropUnsampled, {}, 0x14, 0x15},

      {"own: comment", dropOwn, {.text = "/*bmopts=sampleexplain*/ explain select 1"}, 0x02, 0x03},
      {"own: other", dropOwn, {.text = "select sample from t"}, 0x02, 0x02},

      {"dummy", dummy, {}, 0x2A, 0x2A},
  };
  for (auto& c : cases) {
    const FakeEvent event(c.event);
    EXPECT_EQ(c.filter.Check(kNow, event, Result(c.in)), Result(c.want)) << c.name;
  }
}

// A filter that records being called and adds fixed bits.
class Adds final : public Filter {
 public:
  Adds(uint8_t bits, std::vector<Result>* seen) : bits_(bits), seen_(seen) {}
  Result Check(uint32_t, const Event&, Result in) override {
    // Records the input, not the output, so the list shows what each filter was handed by the one
    // before it.
    seen_->push_back(in);
    return in.With(bits_);
  }

 private:
  uint8_t bits_;
  // Not owned. The list must outlive the filter, which is why the test declares it before the
  // chain.
  std::vector<Result>* seen_;
};

TEST(FilterChainTest, AppliesInOrderUntilDropAndLeavesOutPassThrough) {
  std::vector<Result> seen;
  FilterChain chain;
  chain.Add(std::make_unique<Adds>(0x02, &seen));
  chain.Add(std::make_unique<DummyFilter>());
  chain.Add(std::make_unique<Adds>(0x04, &seen));
  chain.Add(std::make_unique<Adds>(0x01, &seen));
  chain.Add(std::make_unique<Adds>(0x10, &seen));
  // Five filters were added, but the DummyFilter is left out of the count.
  EXPECT_EQ(chain.Size(), 4u);

  // The result grows from 0x00 to 0x02, 0x06 and 0x07. DROP is then set, so the last filter is not
  // called and 0x10 stays out.
  EXPECT_EQ(chain.Check(kNow, FakeEvent()), Result(0x07));
  EXPECT_EQ(seen, (std::vector<Result>{0x00, 0x02, 0x06}));  // starts from nothing; stops at DROP
  EXPECT_EQ(FilterChain().Check(kNow, FakeEvent()), Result(0));
}

TEST(SampleChainTest, LeavesOutWhatTheOptionsTurnOff) {
  struct Case {
    std::string_view name;
    SampleChainOptions options;
    size_t want;
  } cases[] = {
      {"defaults", {}, 7},
      {"no family time", {.minFamilyTime = 0}, 6},
      {"interval below a second", {.sampleInterval = 0.5}, 6},
      {"no slots", {.maxSampleSlots = 0}, 6},
      {"no rate limit", {.rateLimit = 0}, 6},
  };
  for (const auto& c : cases) {
    auto chain = NewSampleChain(c.options);
    ASSERT_TRUE(chain.has_value()) << c.name;
    // The defaults give all seven filters and each later row loses one. Without a rate limit
    // limit::New still returns a filter, but it is a DummyFilter, which the chain leaves out.
    EXPECT_EQ(chain->Size(), c.want) << c.name;
  }
  // The size is positive, so the probability filter is wanted and not skipped; failing to make its
  // sketch fails the whole build.
  EXPECT_EQ(NewSampleChain({.maxSampleSlots = 1 << 30}).error().Message(), "NewSketch unsupported size");
}

TEST(SampleChainTest, DefaultChainVerdicts) {
  auto made = NewSampleChain({});
  ASSERT_TRUE(made.has_value());
  FilterChain& chain = *made;
  // 2 ms lies between the 1 µs and 1 s marks of the long-running filter, so only the probability
  // filter can sample this event.
  const FakeEvent fast({.duration = 2ms, .queryId = 10});

  EXPECT_EQ(chain.Check(kNow, fast), Result(0x02));      // never seen: sampled
  // The probability filter adds nothing for a family recorded at kNow, and drop-unsampled then
  // turns the empty result into DROP.
  EXPECT_EQ(chain.Check(kNow, fast), Result(0x01));      // seen this second: not again
  EXPECT_EQ(chain.Check(kNow + 1, FakeEvent({.duration = 2s, .queryId = 11})), Result(0x06));
  // 5 ms is below the 1 s threshold, so IMPORTANT can only come from the error code.
  EXPECT_EQ(chain.Check(kNow + 1, FakeEvent({.duration = 5ms, .error = "1146", .queryId = 12})), Result(0x06));
  EXPECT_EQ(chain.Check(kNow + 1, FakeEvent({.action = "prepare"})), Result(0x01));
  const FakeEvent own({.duration = 5ms, .queryId = 13, .text = "/*bmopts sampleexplain*/ select 1"});
  // The new family is sampled first and dropped by the last filter, hence both bits. Families 11
  // to 14 are all new in this second, which stays within the probability filter's five samples a
  // second.
  EXPECT_EQ(chain.Check(kNow + 1, own), Result(0x03));
  // Timed at 0: unimportant, yet sampled when its family is new.
  EXPECT_EQ(chain.Check(kNow + 1, FakeEvent({.queryId = 14})), Result(0x22));
}

}  // namespace
}  // namespace filter
