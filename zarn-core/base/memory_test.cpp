#include "zarn-core/base/memory.h"

#include <filesystem>
#include <fstream>
#include <sstream>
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

// codeResidentKiB: the resident KiB of this program's executable mappings, from its smaps.
size_t codeResidentKiB() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream smaps("/proc/self/smaps");
  size_t kib = 0;
  bool code = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first, second, value;
    fields >> first >> second;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string offset, device, inode, path;
      fields >> offset >> device >> inode >> path;
      code = second.find('x') != std::string::npos && path == self;
    } else if (code && first == "Rss:") {
      kib += std::stoul(second);
    }
  }
  return kib;
}

int written = 1;  // a data page this program changed, which must survive

TEST(ReleaseProgramCodeTest, GivesBackTheCodeAndNothingElse) {
  written = 42;
  const size_t before = codeResidentKiB();
  ASSERT_GT(before, 64u);
  EXPECT_GT(ReleaseProgramCode(), 0u);
  EXPECT_LT(codeResidentKiB(), before / 2);
  EXPECT_EQ(written, 42);  // the data segment is untouched
}

}  // namespace
}  // namespace base
