/*
 * Checks how stored values turn into changes, when a read falls due, and which texts count as
 * numbers. Times are passed in as plain seconds, so the cases need neither a clock nor a server.
 * The update cases build on call order: each Update is compared with what the one before it
 * stored.
 */
#include "bm-mysql-metrics/collectors/variable_checker.h"

#include <cmath>

#include <gtest/gtest.h>

namespace mysqlagent::collectors {
namespace {

TEST(VariableManagerTest, FirstUpdateReportsEveryNonEmptyNameFromTimeZero) {
  VariableManager m(1);
  ChangeMap changes = m.Update(100, {{"a", "1"}, {"b", ""}});
  EXPECT_EQ(changes, (ChangeMap{{"a", {"", "1", 0, 100}}}));  // absent and empty are the same value
  EXPECT_EQ(m.LastUpdate(), 100u);
}

TEST(VariableManagerTest, ReportsChangedNewAndVanishedNamesOnly) {
  VariableManager m(1);
  // Each name stands for one path: goneEmpty and newEmpty come and go with an empty value and so
  // are not reported, yet newEmpty is stored, because the new set replaces the old one whole.
  m.Update(100, {{"same", "x"}, {"changed", "1"}, {"gone", "g"}, {"goneEmpty", ""}});
  ChangeMap changes = m.Update(105, {{"same", "x"}, {"changed", "2"}, {"new", "n"}, {"newEmpty", ""}});
  EXPECT_EQ(
      changes,
      (ChangeMap{{"changed", {"1", "2", 100, 105}}, {"new", {"", "n", 100, 105}}, {"gone", {"g", "", 100, 105}}}));
  EXPECT_EQ(m.Values(), (Vars{{"same", "x"}, {"changed", "2"}, {"new", "n"}, {"newEmpty", ""}}));
}

TEST(VariableManagerTest, DueOncePerWindowOnTheSameSecondForEveryone) {
  constexpr uint32_t f = 15;
  const ts::Ts start = 1'700'000'010 - 1'700'000'010 % f;
  const ts::Ts chosen = ts::RandomlyWithinNext(start, f);
  VariableManager m(f);
  VariableManager other(f);
  // Nothing is marked as tried during the loop, so exactly one of the 15 seconds must be due, and
  // two separate managers must agree on it.
  for (ts::Ts t = start; t < start + f; ++t) {
    EXPECT_EQ(m.CanUpdate(t), t == chosen) << t;
    EXPECT_EQ(other.CanUpdate(t), m.CanUpdate(t)) << t;
  }
  m.Tried(chosen);
  EXPECT_FALSE(m.CanUpdate(chosen));  // already tried in this window
  EXPECT_TRUE(m.CanUpdate(ts::RandomlyWithinNext(start + f, f)));
}

TEST(VariableManagerTest, FrequencyBelowOneReadsEverySecond) {
  // Unclamped, 0 would make CanUpdate divide by zero and -5 would become a huge unsigned window.
  // At 1 each second is its own window, so a try at 100 blocks 100 but not 101.
  for (int f : {0, -5, 1}) {
    VariableManager m(f);
    EXPECT_EQ(m.Frequency(), 1);
    m.Tried(100);
    EXPECT_FALSE(m.CanUpdate(100));
    EXPECT_TRUE(m.CanUpdate(101));
  }
}

TEST(ParseNumberTest, AcceptsOnlyWholeFiniteDecimals) {
  struct Case {
    std::string_view text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"42", 42},          // integer
      {"-1.5", -1.5},      // sign and fraction
      {"+7", 7},           // explicit plus
      {"1e3", 1000},       // exponent
      {"0.000", 0},        //
      {"", std::nullopt},  // empty
      {"NULL", std::nullopt},
      {"ON", std::nullopt},
      {"12abc", std::nullopt},  // trailing garbage
      {" 1", std::nullopt},     // blanks
      {"nan", std::nullopt},    // not a number
      {"inf", std::nullopt},    // infinite
      {"1e999", std::nullopt},  // out of range
      {"+-1", std::nullopt},    // two signs
      {"0x10", std::nullopt},   // hexadecimal
  };
  // Exact comparison works because each expected value, such as -1.5 or 1000, is represented
  // exactly as a double.
  for (const Case& c : cases) EXPECT_EQ(ParseNumber(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace mysqlagent::collectors
