#include "zarn-core/stats/sketch/set.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "zarn-core/stats/sketch/setbyte.h"

namespace sketch::set {
namespace {

// With capacity 0 the rows are 2, 3, 5, 7, 11, 13 and 17 cells: keys that differ by their
// product share every cell.
constexpr uint64_t kAllRows = 2 * 3 * 5 * 7 * 11 * 13 * 17;

TEST(SetTest, Fingerprint) {
  struct Case {
    uint64_t key;
    uint32_t want;
  } cases[] = {
      {0xabc, 0xabc},
      {0xffffffff, 0xffffffff},
      {0x12345678'00000001, 0x00000001},  // the low half wins whenever it is non-zero
      {0x12345678'00000000, 0x12345678},  // low half 0: the high half
      {0x1'00000000, 0x1},
      {0, 0x89a50209},  // both halves 0: a fixed non-zero word
  };
  for (const auto& c : cases) EXPECT_EQ(Fingerprint(c.key), c.want) << std::hex << c.key;
}

TEST(SetTest, StatusOfStoredSharedAndNewKeys) {
  Sketch s = *NewSketch(0);
  for (uint64_t key : {0ULL, 1ULL, 0x5'00000000ULL, ~0ULL}) EXPECT_EQ(s.Lookup(key), kNeverSeen);

  // Keys whose low 32 bits are 0 must not leave their cells looking empty.
  for (uint64_t key : {0ULL, 0x5'00000000ULL, 7ULL}) {
    EXPECT_EQ(s.Update(key), kNeverSeen) << key;
    EXPECT_EQ(s.Lookup(key), kDefinitelySeen) << key;
  }
  EXPECT_EQ(s.Update(7), kDefinitelySeen);
  EXPECT_EQ(s.Lookup(7 + kAllRows), kPerhapsSeen);
  EXPECT_EQ(s.Update(7 + kAllRows), kPerhapsSeen);
  EXPECT_EQ(s.Lookup(7), kPerhapsSeen);  // its cells now carry the other key's fingerprint
  EXPECT_EQ(s.UsedLower(), 3u);
  EXPECT_EQ(s.UsedUpper(), 4u);
}

TEST(SetTest, Capacity) {
  EXPECT_EQ(NewSketch(120)->Capacity(), 122u);  // first row 173: (173 × 7 + 9) / 10
  EXPECT_EQ(NewSketch(0)->Capacity(), 2u);
  EXPECT_EQ(NewSketch(1'048'589).error().Message(), "NewSketch unsupported size");
}

TEST(SetTest, AgreesWithExactMembershipOnASeededStream) {
  constexpr int kKeys = 5000;
  Sketch s = *NewSketch(kKeys);
  std::mt19937_64 rng(3);
  std::unordered_set<uint64_t> stored;
  int wrong = 0;
  for (int i = 0; i < kKeys; i++) {
    const uint64_t k = rng() >> (i % 3 == 0 ? 32 : 0);  // a third with the high half 0
    const Status before = s.Update(k);
    const bool had = !stored.insert(k).second;
    wrong += before != (had ? kDefinitelySeen : kNeverSeen);
  }
  for (uint64_t k : stored) ASSERT_NE(s.Lookup(k), kNeverSeen);
  EXPECT_LT(wrong, kKeys / 100);

  int strangers = 0;
  for (int i = 0; i < kKeys; i++) strangers += s.Lookup(rng()) != kNeverSeen;
  EXPECT_LT(strangers, kKeys / 50);
}

TEST(SetByteTest, KeysByteStringsByTheirChecksum) {
  auto s = setbyte::NewSketch(100);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Update("42:app:checkout"), kNeverSeen);
  EXPECT_EQ(s->Update("42:app:checkout"), kDefinitelySeen);
  EXPECT_EQ(s->Lookup("42:app:cart"), kNeverSeen);
  EXPECT_EQ(s->Set().Lookup(base::Crc64("42:app:checkout")), kDefinitelySeen);
}

}  // namespace
}  // namespace sketch::set
