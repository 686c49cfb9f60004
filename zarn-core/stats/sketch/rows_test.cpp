#include "zarn-core/stats/sketch/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace sketch {
namespace {

TEST(GetPrimesFromTest, SevenSmallestPrimesFromStart) {
  struct Case {
    uint64_t start;
    Moduli want;
  } cases[] = {
      {0, {2, 3, 5, 7, 11, 13, 17}},  // 2 counts when the start is below it
      {2, {2, 3, 5, 7, 11, 13, 17}},
      {3, {3, 5, 7, 11, 13, 17, 19}},
      {172, {173, 179, 181, 191, 193, 197, 199}},  // ceil(120 × 10 / 7)
      {173, {173, 179, 181, 191, 193, 197, 199}},  // a prime start is its own first row
      {1'497'983, {1'497'983, 1'497'997, 1'498'001, 1'498'009, 1'498'027, 1'498'073, 1'498'097}},  // the largest
  };
  for (const auto& c : cases) {
    auto primes = GetPrimesFrom(c.start);
    ASSERT_TRUE(primes.has_value()) << c.start;
    EXPECT_EQ(*primes, c.want) << c.start;
  }
}

TEST(GetPrimesFromTest, RefusesRowsAboveTheLargestPrime) {
  for (uint64_t start : {1'497'984ULL, 1'498'112ULL, 1ULL << 40}) {
    auto primes = GetPrimesFrom(start);
    ASSERT_FALSE(primes.has_value()) << start;
    EXPECT_EQ(primes.error().Message(), "NewSketch unsupported size");
  }
}

TEST(RowsTest, CapacitySetsTheFirstRowAndKeysUseTheirRemainders) {
  auto rows = Rows<uint32_t>::ForCapacity(120);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->Sizes()[0], 173u);
  EXPECT_EQ(rows->CellCount(), 173u + 179 + 181 + 191 + 193 + 197 + 199);

  rows->Put(0, 173 + 5, 9);  // the same cell as key 5 in row 0 only
  EXPECT_EQ(rows->Get(0, 5), 9u);
  EXPECT_EQ(rows->CellAt(0, 5), 9u);
  EXPECT_EQ(rows->Get(1, 5), 0u);

  EXPECT_FALSE(Rows<uint32_t>::ForCapacity(1'048'589).has_value());  // needs a row past the largest prime
  EXPECT_FALSE(Rows<uint32_t>::ForCapacity(~uint64_t{0}).has_value());  // × 10 would wrap
}

// The cells read back as written, with 0 as empty, while few are kept in the table, once they all
// move to the full rows, and again after Clear.
TEST(RowsTest, CellsReadBackAsWrittenBeforeAndAfterTheyMoveToTheFullRows) {
  auto rows = Rows<uint64_t>::ForCapacity(2000);
  ASSERT_TRUE(rows.has_value());
  std::vector<std::vector<uint64_t>> want(kRows);
  for (int i = 0; i < kRows; i++) want[i].resize(rows->Sizes()[i]);
  const auto matches = [&] {
    for (int i = 0; i < kRows; i++) {
      for (uint32_t index = 0; index < want[i].size(); index++) {
        if (rows->CellAt(i, index) != want[i][index]) return false;
      }
    }
    return true;
  };
  std::mt19937_64 random(7);
  for (int round = 0; round < 2; round++) {
    for (uint64_t n = 1; n <= 4000; n++) {  // from a few cells to nearly all
      const uint64_t key = random();
      const int row = static_cast<int>(key % kRows);
      const uint64_t value = n % 5 == 0 ? 0 : random();  // some cells are emptied again
      rows->Put(row, key, value);
      want[row][key % rows->Sizes()[row]] = value;
      if (n == 10 || n == 100 || n == 4000) {
        ASSERT_TRUE(matches()) << "round " << round << ", " << n << " writes";
      }
    }
    rows->Clear();
    for (auto& row : want) std::fill(row.begin(), row.end(), 0);
    ASSERT_TRUE(matches());
  }
}

}  // namespace
}  // namespace sketch
