/*
 * Runs each pair of expressions through both CanSample and Check, so the direct answer and the
 * chain verdict cannot drift apart, and pins the messages for expressions that do not compile.
 */
#include "zarn-agents/queryagent/filter/pattern/pattern.h"

#include <gtest/gtest.h>

#include "zarn-agents/queryagent/filter/fake_event.h"

namespace filter::pattern {
namespace {

TEST(PatternTest, CanSample) {
  struct Case {
    std::string_view allow, deny, text;
    bool want;
  } cases[] = {
      {"", "", "select 1", true},                     // neither: everything
      {"orders", "", "select * from orders", true},   // allow matches anywhere
      {"^orders", "", "select * from orders", false},
      {"", "secret", "select secret from t", false},
      {"", "secret", "select 1", true},
      {"select", "secret", "select secret from t", false},  // deny wins over allow
      {"(?i)SELECT", "", "select 1", true},
  };
  for (const auto& c : cases) {
    auto f = New(c.allow, c.deny);
    ASSERT_TRUE(f.has_value()) << c.allow << " / " << c.deny;
    EXPECT_EQ((*f)->CanSample(c.text), c.want) << c.allow << " / " << c.deny << " / " << c.text;
    // The time is 0 because the filter ignores it. Starting from SAMPLE shows that a refusal adds
    // DROP and keeps the rest: 0x02 becomes 0x03.
    EXPECT_EQ((*f)->Check(0, FakeEvent({.text = std::string(c.text)}), Result(0x02)), Result(c.want ? 0x02 : 0x03));
  }
}

TEST(PatternTest, CompileErrorsNameTheExpression) {
  EXPECT_EQ(New("(", "").error().Message(), "Invalid whitelist pattern: missing ): (");
  // The empty allow expression is skipped without error, so the message names the deny one.
  EXPECT_EQ(New("", "a**").error().Message(), "Invalid blacklist pattern: bad repetition operator: **");
}

}  // namespace
}  // namespace filter::pattern
