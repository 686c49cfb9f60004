#include "zarn-core/stats/sketch/lastseen32p.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace sketch::lastseen32p {
namespace {

// With capacity 0 the rows are 2, 3, 5, 7, 11, 13 and 17 cells: keys that differ by their
// product share every cell (and, being different keys, have different low 32 bits here).
constexpr uint64_t kAllRows = 2 * 3 * 5 * 7 * 11 * 13 * 17;

TEST(LastSeen32pTest, StatusOfStoredSharedAndNewKeys) {
  Sketch s = *NewSketch(0);
  EXPECT_EQ(s.Lookup(42), (Seen{0, kNeverSeen}));
  EXPECT_EQ(s.Update(42, 100), kNeverSeen);
  EXPECT_EQ(s.Lookup(42), (Seen{100, kDefinitelySeen}));
  EXPECT_EQ(s.LookupAndUpdate(42, 120), (Seen{100, kDefinitelySeen}));

  EXPECT_EQ(s.Lookup(42 + kAllRows), (Seen{120, kPerhapsSeen}));  // cells full, fingerprints differ
  EXPECT_EQ(s.Lookup(42 + 2 * 3), (Seen{0, kNeverSeen}));          // rows 2.. still empty

  // Key 43 shares no cell with 42 (row 0 has 2 cells). A perhaps-seen answer gives the earliest
  // time among the cells.
  s.Update(43 + kAllRows, 130);
  EXPECT_EQ(s.Update(43, 140), kPerhapsSeen);
  EXPECT_EQ(s.UsedLower(), 2u);  // 42 and 43 + kAllRows were new
  EXPECT_EQ(s.UsedUpper(), 3u);  // ... and 43 was not definitely seen
  EXPECT_EQ(s.LookupAndUpdate(42 + kAllRows, 150), (Seen{120, kPerhapsSeen}));
  EXPECT_EQ(s.Lookup(42), (Seen{150, kPerhapsSeen}));
}

TEST(LastSeen32pTest, FingerprintMatchNeedsEveryLaterRowFilled) {
  // A key whose fingerprint sits in row 0 still counts as never seen while a later row is empty:
  // 42 + 2 × 3 × 5 × 7 × 11 × 13 shares rows 0-5 with 42 but not row 6 (17 cells).
  Sketch s = *NewSketch(0);
  const uint64_t sameFingerprintRows = 42 + (uint64_t{1} << 32) * 2 * 3 * 5 * 7 * 11 * 13;
  s.Update(42, 100);
  EXPECT_EQ(s.Lookup(sameFingerprintRows), (Seen{0, kNeverSeen}));
  s.Update(sameFingerprintRows, 110);
  EXPECT_EQ(s.Lookup(42), (Seen{110, kDefinitelySeen}));  // low 32 bits match in every row
}

TEST(LastSeen32pTest, StoredTimesNeverGoBack) {
  Sketch s = *NewSketch(100);
  s.Update(1, 0);
  EXPECT_EQ(s.Lookup(1).time, 1u);  // 0 would read as empty
  s.Update(2, 500);
  s.Update(3, 400);  // earlier than the latest stored: stored as 500
  EXPECT_EQ(s.Lookup(3), (Seen{500, kDefinitelySeen}));
  EXPECT_EQ(s.LookupAndUpdate(4, 0).status, kNeverSeen);
  EXPECT_EQ(s.Lookup(4).time, 500u);
  s.Update(5, 600);
  EXPECT_EQ(s.Lookup(5).time, 600u);
}

TEST(LastSeen32pTest, AgreesWithExactLastTimesOnASeededStream) {
  constexpr int kKeys = 3000;
  Sketch s = *NewSketch(kKeys);
  std::mt19937_64 rng(11);
  std::vector<uint64_t> keys(kKeys);
  for (auto& k : keys) k = rng();

  std::unordered_map<uint64_t, uint32_t> last;
  uint32_t t = 1'700'000'000;
  int wrongStatus = 0;
  for (int i = 0; i < 20 * kKeys; i++) {
    const uint64_t k = keys[rng() % kKeys];
    if (i % 40 == 0) t++;
    const Seen before = s.LookupAndUpdate(k, t);
    if (auto it = last.find(k); it != last.end()) {
      ASSERT_NE(before.status, kNeverSeen);  // a stored key keeps all its cells filled
      ASSERT_GE(before.time, it->second);
      wrongStatus += before.status != kDefinitelySeen || before.time != it->second;
    } else {
      wrongStatus += before.status != kNeverSeen;
    }
    last[k] = t;
  }
  EXPECT_LT(wrongStatus, 20 * kKeys / 100);
  EXPECT_LE(s.UsedLower(), last.size());
  EXPECT_GE(s.UsedUpper(), last.size());
}

}  // namespace
}  // namespace sketch::lastseen32p
