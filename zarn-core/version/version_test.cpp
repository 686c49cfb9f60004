#include "zarn-core/version/version.h"
#include "zarn-core/version/build_id.h"

#include <gtest/gtest.h>

namespace version {
namespace {

struct ParseCase {
  std::string_view text;
  std::string want;  // the version's text, or the error message
};

TEST(VersionTest, New) {
  const ParseCase cases[] = {
      {"5.7.31", "5.7.31"},
      {"05.6.3", "5.6.3"},                                  // leading zeros dropped
      {"9999.0.0", "9999.0.0"},                             // largest part
      {"5.7", "invalid version string '5.7'"},              // two parts
      {"5.7.31.1", "invalid version string '5.7.31.1'"},    // four parts
      {"10000.0.0", "invalid version string '10000.0.0'"},  // part too large
      {"5.7.31-log", "invalid version string '5.7.31-log'"},
      {"5..1", "invalid version string '5..1'"},  // empty part
      {"-1.0.0", "invalid version string '-1.0.0'"},
      {"", "invalid version string ''"},
  };
  for (const auto& c : cases) {
    auto v = New(c.text);
    EXPECT_EQ(v ? v->String() : v.error().Message(), c.want) << c.text;
  }
}

TEST(VersionTest, NewGeneric) {
  const ParseCase cases[] = {
      {"5.7.31-log", "5.7.31"},
      {"8.0", "8.0.0"},  // missing parts are 0
      {"10.3.27-MariaDB-1:10.3.27+maria~focal", "10.3.27"},
      {"8.0.34.5", "8.0.34"},                               // extra parts ignored
      {"", "invalid version string ''"},                    // nothing to read
      {"v8.0.1", "invalid version string ''"},              // cut before the first part
      {"5.99999.1", "invalid version string '5.99999.1'"},  // part too large
      {"5..1-x", "invalid version string '5..1'"},          // the error shows the cut text
  };
  for (const auto& c : cases) {
    auto v = NewGeneric(c.text);
    EXPECT_EQ(v ? v->String() : v.error().Message(), c.want) << c.text;
  }
}

TEST(VersionTest, SetKeepsOldValueOnError) {
  Version v;
  ASSERT_TRUE(v.Set("5.6.3"));
  auto bad = v.Set("5.6");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid version string '5.6'");
  EXPECT_EQ(v.String(), "5.6.3");
}

TEST(VersionTest, Padded) {
  Version v = *New("5.7.31");
  EXPECT_EQ(v.Padded(), "0005.0007.0031");
  EXPECT_EQ(v.Padded(0), "0005.0007.0031");  // below 1 means the default width
  EXPECT_EQ(v.Padded(2), "05.07.31");
  EXPECT_EQ(Version().Padded(), "0000.0000.0000");
}

TEST(VersionTest, Compare) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  const Case cases[] = {
      {"5.10.0", "5.9.9", 1},  // numeric, not textual, order
      {"5.9.9", "5.10.0", -1}, {"8.0.0", "08.0.0", 0}, {"10.0.0", "9.9999.9999", 1}, {"5.7.31", "5.7.32", -1},
  };
  for (const auto& c : cases) {
    Version a = *New(c.a), b = *New(c.b);
    EXPECT_EQ(a.Compare(b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(a.LessThan(b), c.want < 0);
    EXPECT_EQ(a.GreaterThan(b), c.want > 0);
    EXPECT_EQ(a.EqualTo(b), c.want == 0);
  }
}

}  // namespace
}  // namespace version

namespace version {
namespace {

// The check-ins carry it: it must be an identifier of this build, not a word of the compiler's.
TEST(BuildId, IsTheLinkersNoteInHex) {
  const std::string id = BuildId();
  EXPECT_GE(id.size(), 16u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(BuildId(), id);
}

}  // namespace
}  // namespace version
