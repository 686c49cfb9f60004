/*
 * Checks the length and alphabet of the random text, as its content cannot be pinned.
 */
#include "zarn-core/uuid/uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace uuid {
namespace {

TEST(Rand, GivesLowerCaseHexOfTheByteCount) {
  struct Case {
    size_t bytes;
    size_t length;
  } cases[] = {{16, 32}, {1, 2}, {0, 0}, {64, 128}};
  for (const Case& c : cases) {
    const std::string id = Rand(c.bytes);
    EXPECT_EQ(id.size(), c.length);
    EXPECT_THAT(id, testing::MatchesRegex("[0-9a-f]*")) << id;
  }
  EXPECT_EQ(Rand().size(), 32u);
  // Two draws of 128 random bits are practically certain to differ.
  EXPECT_NE(Rand(), Rand());
}

}  // namespace
}  // namespace uuid
