#include "zarn-core/base/gotext.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// From one second up, the lower units stay even when they are zero, so 5min gives "5m0s" and not
// "5m". The minimum is one nanosecond larger in magnitude than the maximum, which a plain negation
// could not represent.
TEST(GoTextTest, FormatDuration) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {300ms, "300ms"},
      {1001ms, "1.001s"},
      {1500ms, "1.5s"},
      {15s, "15s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {1h + 30min + 500ms, "1h30m0.5s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},  // no overflow on negation
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(GoTextTest, ParseDuration) {
  struct Case {
    const char* text;
    nanoseconds want;
  } valid[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"15s", 15s},
      {"+5m", 5min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"300ms", 300ms},
      {"10us", 10us},
      {"10\u00b5s", 10us},  // micro sign
      {"10\u03bcs", 10us},  // Greek mu
      {"7ns", 7ns},
      {"-1.5s", -1500ms},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.100000000000000000000h", 6min},  // fraction digits beyond precision
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
  };
  // The error text in the ASSERT is evaluated only when the assertion fails, so error() is not
  // called on a result that holds a value. The ASSERT has to come before *got, which must not be
  // read from a failed result.
  for (const Case& c : valid) {
    Result<nanoseconds> got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }

  // 3000000h is 1.08e19 ns, above the maximum of about 9.22e18. In "1s-2s" a sign is accepted only
  // at the front, so the second one is read as part of the unit "s-".
  struct Bad {
    const char* text;
    const char* message;
  } invalid[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"abc", R"(time: invalid duration "abc")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},  // overflow
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Bad& c : invalid) {
    Result<nanoseconds> got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(GoTextTest, Quote) {
  struct Case {
    // A std::string rather than a char pointer, so the case that begins with a zero byte keeps its
    // length of 3.
    std::string text;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},                     // invalid and truncated UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong encoding
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\u00a0\u200b\ufeff", R"("\u00a0\u200b\ufeff")"},
      {"\u0085", R"("\u0085")"},          // C1 control
      {"\U000F0000", R"("\U000f0000")"},  // private use plane
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.text), c.want) << c.want;
}

TEST(GoTextTest, FormatFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* g;       // FormatFloat
    const char* v_form;  // FormatFloatV
  } cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {0.5, "0.5", "0.5"},
      {360, "360", "360"},
      {15, "15", "15"},
      {0.1, "0.1", "0.1"},
      {123456, "123456", "123456"},
      {1e6, "1e+06", "1000000"},
      {2000000, "2e+06", "2000000"},
      {1234567, "1.234567e+06", "1234567"},
      {0.0001, "0.0001", "0.0001"},
      {1e-05, "1e-05", "1e-05"},
      {-2.5e-7, "-2.5e-07", "-2.5e-07"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {std::nan(""), "NaN", "NaN"},
      {inf, "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.g) << c.g;
    EXPECT_EQ(FormatFloatV(c.v), c.v_form) << c.v_form;
  }
  // 0.1f widened to double is 0.10000000149011612. At 32 bits "0.1" already reads back to the same
  // float, so the shorter text is enough.
  EXPECT_EQ(FormatFloat(0.1f, 32), "0.1");
  EXPECT_EQ(FormatFloat(0.1f), "0.10000000149011612");
}

TEST(GoTextTest, FormatListAndMap) {
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  // The empty last element adds nothing but its separator, hence the space before the bracket.
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b c", ""}), "[a b c ]");
  EXPECT_EQ(FormatList(std::vector<double>{1e6, 0.5}), "[1000000 0.5]");
  EXPECT_EQ(FormatMap(std::map<std::string, int>{}), "map[]");
  EXPECT_EQ(FormatMap(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(FormatMap(std::map<std::string, bool>{{"x", true}}), "map[x:true]");
  EXPECT_EQ(FormatV(std::chrono::nanoseconds(5min)), "5m0s");
}

}  // namespace
}  // namespace base
