#include "zarn-core/stats/sketch/lastseen32.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sketch::lastseen32 {
namespace {

// With capacity 0 the rows are 2, 3, 5, 7, 11, 13 and 17 cells: keys that differ by their
// product share every cell.
constexpr uint64_t kAllRows = 2 * 3 * 5 * 7 * 11 * 13 * 17;

Sketch tiny() { return *NewSketch(0); }

TEST(LastSeen32Test, UpdateLookupAndReset) {
  Sketch s = tiny();
  EXPECT_EQ(s.Lookup(42), 0u);
  EXPECT_FALSE(s.Update(42, 100));  // cells were empty
  EXPECT_EQ(s.Lookup(42), 100u);
  EXPECT_TRUE(s.Update(42, 150));
  EXPECT_EQ(s.LookupAndUpdate(42, 200), 150u);
  EXPECT_EQ(s.Lookup(42), 200u);

  // A key sharing some cells answers the earliest of its cells; an empty one makes it 0.
  EXPECT_EQ(s.Lookup(42 + 2 * 3 * 5), 0u);           // rows 0-2 shared, the rest empty
  EXPECT_EQ(s.Lookup(42 + kAllRows), 200u);          // every cell shared
  s.Update(42 + 2, 300);                             // overwrites row 0 only (42 + 2 ≡ 42 mod 2)
  EXPECT_EQ(s.Lookup(42), 200u);
  EXPECT_EQ(s.LookupAndUpdate(42 + kAllRows, 400), 200u);

  s.Reset();
  EXPECT_EQ(s.Lookup(42), 0u);
  EXPECT_EQ(s.Lookup(44), 0u);
}

TEST(LastSeen32Test, CapacityAndString) {
  auto sized = NewSketch(120);
  ASSERT_TRUE(sized.has_value());
  EXPECT_EQ(sized->Capacity(), 131u);  // (173 + 179 + 181 + 191 + 193 + 197 + 199) / 10

  Sketch s = tiny();
  s.Update(3, 7);
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 7]\n"
            "Modulus 3: [7 0 0]\n"
            "Modulus 5: [0 0 0 7 0]\n"
            "Modulus 7: [0 0 0 7 0 0 0]\n"
            "Modulus 11: [0 0 0 7 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 0 0 7 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 7 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
  EXPECT_EQ(NewSketch(1'048'589).error().Message(), "NewSketch unsupported size");
}

// A seeded stream of keys at rising times, checked against a map of the exact last times.
TEST(LastSeen32Test, AgreesWithExactLastTimesOnASeededStream) {
  constexpr int kKeys = 2000;
  auto made = NewSketch(kKeys);
  ASSERT_TRUE(made.has_value());
  Sketch& s = *made;
  std::mt19937_64 rng(7);
  std::vector<uint64_t> keys(kKeys);
  for (auto& k : keys) k = rng();

  std::unordered_map<uint64_t, uint32_t> last;
  uint32_t t = 1'700'000'000;
  for (int i = 0; i < 20 * kKeys; i++) {
    const uint64_t k = keys[rng() % kKeys];
    if (i % 50 == 0) t++;
    const uint32_t before = s.LookupAndUpdate(k, t);
    if (auto it = last.find(k); it != last.end()) {
      ASSERT_GE(before, it->second);  // shared cells only hold later times, never earlier
    }
    last[k] = t;
  }

  int exact = 0;
  for (auto [k, when] : last) exact += s.Lookup(k) == when;
  EXPECT_GT(exact, 0.95 * last.size());

  int strangers = 0;
  for (int i = 0; i < kKeys; i++) strangers += s.Lookup(rng()) != 0;
  EXPECT_LT(strangers, 0.05 * kKeys);

  const uint32_t since = t - 10;  // the keys of the last 10 seconds
  std::unordered_set<uint64_t> recent;
  for (auto [k, when] : last) {
    if (when > since) recent.insert(k);
  }
  const double counted = s.CountDistinct(since);
  EXPECT_NEAR(counted, recent.size(), 0.05 * recent.size());
}

}  // namespace
}  // namespace sketch::lastseen32
