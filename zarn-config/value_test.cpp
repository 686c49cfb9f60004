/*
 * Checks option values through their text interface. The scalar kinds share one table, where
 * SetThenString folds success and failure into a string so that a row can expect either. The other
 * tests cover what a failed Set leaves behind, how lists are split, how words are chosen and how a
 * wrong default ends the program.
 */
#include "zarn-config/value.h"

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace config {
namespace {

// SetThenString sets a fresh variable of type T from text and gives its text form, or the error.
template <class T>
std::string SetThenString(std::string_view text) {
  // Value-initialised because Var::Set copies the variable before it parses, and an uninitialised
  // scalar must not be read.
  T var{};
  detail::Var<T> value(&var);
  base::Status status = value.Set(text);
  return status ? value.String() : "error: " + status.error().Message();
}

// -2147483648 fits int but 2147483648 does not, because the limit for a negative magnitude is one
// higher. "2e+06" fails for int since e counts as digit 14, which base 10 refuses. "+1" fails for
// unsigned because ParseUnsigned reads no sign.
TEST(ValueTest, ScalarKindsReadAndWrite) {
  struct Case {
    // A function pointer lets rows for different types share the table, as the signature does not
    // depend on T.
    std::string (*kind)(std::string_view);
    const char* text;
    const char* want;
  } cases[] = {
      {SetThenString<bool>, "T", "true"},
      {SetThenString<bool>, "False", "false"},
      {SetThenString<bool>, "yes", "error: parse error"},
      {SetThenString<int>, "-42", "-42"},
      {SetThenString<int>, "0x1F", "31"},
      {SetThenString<int>, "0o17", "15"},
      {SetThenString<int>, "017", "15"},  // leading 0 is octal
      {SetThenString<int>, "0B101", "5"},
      {SetThenString<int>, "1_000", "1000"},
      {SetThenString<int>, "0x_ff", "255"},  // the prefix counts as a digit
      {SetThenString<int>, "0", "0"},
      {SetThenString<int>, "08", "error: parse error"},
      {SetThenString<int>, "1__0", "error: parse error"},
      {SetThenString<int>, "_1", "error: parse error"},
      {SetThenString<int>, "1_", "error: parse error"},
      {SetThenString<int>, "0x", "error: parse error"},
      {SetThenString<int>, "", "error: parse error"},
      {SetThenString<int>, "2e+06", "error: parse error"},
      {SetThenString<int>, "2147483648", "error: value out of range"},
      {SetThenString<int>, "-2147483648", "-2147483648"},
      {SetThenString<int64_t>, "-9223372036854775808", "-9223372036854775808"},
      {SetThenString<int64_t>, "9223372036854775808", "error: value out of range"},
      {SetThenString<unsigned>, "+1", "error: parse error"},
      {SetThenString<unsigned>, "4294967295", "4294967295"},
      {SetThenString<uint64_t>, "18446744073709551616", "error: value out of range"},
      {SetThenString<double>, "1e6", "1e+06"},
      {SetThenString<double>, "-0.5", "-0.5"},
      {SetThenString<double>, "1e400", "error: value out of range"},
      {SetThenString<double>, "1e-400", "0"},
      {SetThenString<double>, "1.5x", "error: parse error"},
      {SetThenString<float>, "0.1", "0.1"},
      {SetThenString<std::chrono::nanoseconds>, "1h", "1h0m0s"},
      {SetThenString<std::chrono::nanoseconds>, "90", "error: parse error"},
      {SetThenString<std::string>, " any text ", " any text "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.kind(c.text), c.want) << c.text;
}

TEST(ValueTest, FailedSetKeepsValue) {
  int64_t n = 7;
  detail::Var<int64_t> value(&n);
  // Var writes through its pointer, so n itself shows whether a failed Set stored anything.
  EXPECT_FALSE(value.Set("abc"));
  EXPECT_EQ(n, 7);

  StringSlice list{"x"};
  EXPECT_EQ(list.Set(",").error().Message(), "empty list");
  EXPECT_EQ(list.items, std::vector<std::string>{"x"});
}

TEST(ValueTest, StringSlice) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"a", {"a"}},
      {"a,,b", {"a", "b"}},
      {" a , b", {" a ", " b"}},  // spaces are kept
      {",c,", {"c"}},
  };
  for (const Case& c : cases) {
    // Starting from "old" shows that Set replaces the list and does not append to it.
    StringSlice list{"old"};
    ASSERT_TRUE(list.Set(c.text)) << c.text;
    EXPECT_EQ(list.items, c.want) << c.text;
  }
  // The extra parentheses keep the comma between the braces from splitting the macro's arguments.
  EXPECT_EQ((StringSlice{"a", "b"}).String(), "a,b");
  EXPECT_EQ(StringSlice{}.String(), "");
}

TEST(ValueTest, StringChoose) {
  StringChoose mode({{"fast", 1}, {"safe", 2}}, "safe");
  EXPECT_EQ(mode.String(), "safe");
  EXPECT_EQ(mode.Int(), 2);
  ASSERT_TRUE(mode.Set("fast"));
  EXPECT_TRUE(mode.Is("fast"));
  EXPECT_EQ(mode.Int(), 1);
  // Differs from a key by case alone; the refused word must leave "fast" in place.
  EXPECT_EQ(mode.Set("Fast").error().Message(), "value not allowed");
  EXPECT_EQ(mode.String(), "fast");
}

TEST(ValueDeathTest, StringChooseWithWrongDefault) {
  // The pattern is a regular expression matched against the dying process's standard error, so the
  // literal brackets are escaped.
  EXPECT_DEATH(StringChoose({{"a", 1}}, "b"), R"(Invalid StringChoose map default option \[b\])");
}

}  // namespace
}  // namespace config
