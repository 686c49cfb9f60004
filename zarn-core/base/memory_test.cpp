#include "zarn-core/base/memory.h"

#include <string>
#include <unordered_map>

#include <absl/container/node_hash_map.h>
#include <gtest/gtest.h>

namespace base {
namespace {

template <class Map>
class ShrinkIfSparseTest : public testing::Test {};

using Maps = testing::Types<std::unordered_map<std::string, int>, absl::node_hash_map<std::string, int>>;
TYPED_TEST_SUITE(ShrinkIfSparseTest, Maps);

using std::erase_if;  // absl maps bring their own

TYPED_TEST(ShrinkIfSparseTest, GivesBackThePeaksBucketsAndKeepsTheRest) {
  TypeParam map;
  for (int i = 0; i < 10000; ++i) map.emplace(std::to_string(i), i);
  const size_t peak = map.bucket_count();
  EXPECT_FALSE(ShrinkIfSparse(map));  // full: nothing to give back
  EXPECT_EQ(map.bucket_count(), peak);

  // A quarter left stays as it is, so that a table that breathes is not rehashed every time.
  erase_if(map, [&](const auto& e) { return e.second >= int(peak / 4) + 1; });
  EXPECT_FALSE(ShrinkIfSparse(map));

  const int* kept = &map.find("7")->second;
  erase_if(map, [](const auto& e) { return e.second >= 10; });
  EXPECT_TRUE(ShrinkIfSparse(map));
  EXPECT_LE(map.bucket_count(), 64u);
  ASSERT_EQ(map.size(), 10u);
  EXPECT_EQ(map.at("9"), 9);
  EXPECT_EQ(&map.find("7")->second, kept);  // node maps keep their elements in place

  map.clear();
  EXPECT_FALSE(ShrinkIfSparse(map));  // small tables are left alone
}

}  // namespace
}  // namespace base
