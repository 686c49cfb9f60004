/*
 * Checks the string helpers, mostly through tables of inputs and expected results, including empty
 * text, bytes above 0x7f and an embedded NUL.
 */
#include "zarn-core/base/strings.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StringsTest, TrimCutsOnlyTheGivenBytesAtBothEnds) {
  struct Case {
    std::string_view text, chars, want;
  } cases[] = {
      {"``db``", "`", "db"},
      {"`d`b`", "`", "d`b"},  // inner bytes stay
      {"```", "`", ""},
      {"", " ", ""},
      {" \r\n{}\t\n", " \r\n", "{}\t"},  // a byte outside the set stops the cut
      {"ab", "", "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.text, c.chars), c.want) << c.text;
}

TEST(StringsTest, TrimSpaceCutsAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\ra b\r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
  // 0xa0 is the no-break space in Latin-1, which a locale-aware trim could cut.
  EXPECT_EQ(TrimSpace("\xa0x\xa0"), "\xa0x\xa0");  // only ASCII white space
}

TEST(StringsTest, SplitKeepsEveryField) {
  using Fields = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Fields want;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a", {"a"}},
      {"", {""}},
      {",", {"", ""}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
      {" a , b ", {" a ", " b "}},  // fields are not trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text, ','), c.want) << c.text;
  // The explicit length 3 keeps the NUL inside the view; built from the bare literal, it would end
  // after x.
  EXPECT_EQ(Split(std::string_view("x\0y", 3), '\0'), (Fields{"x", "y"}));
}

TEST(StringsTest, ToLowerTouchesOnlyAsciiLetters) {
  // The literal is split after \xff because a hex escape swallows all hex digits that follow, here
  // 0 and 9. The bytes @ [ ` { sit just outside A-Z and a-z, so a range off by one would show.
  EXPECT_EQ(ToLower("Off-ÄB\xff"
                    "09@[`{"),
            "off-Äb\xff"
            "09@[`{");
  static_assert(ToLower('Z') == 'z' && ToLower('a') == 'a' && ToLower('@') == '@' && ToLower('[') == '[');
  EXPECT_EQ(ToLower('\xc4'), '\xc4');
}

}  // namespace
}  // namespace base
