#include "zarn-agents/proto/utils/lru.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarn-agents/proto/utils/dllist.h"

namespace utils {
namespace {

using ::testing::ElementsAre;

TEST(DlList, LinksValuesOldestFirst) {
  U64DlList list(3);
  const uint32_t a = *list.PushBack(1);
  const uint32_t b = *list.PushBack(2);
  const uint32_t c = *list.PushBack(3);
  EXPECT_EQ(list.PushBack(4), std::nullopt);  // full
  EXPECT_EQ(list.Value(list.Front()), 1u);

  ASSERT_TRUE(list.MoveToBack(a));  // the front: only the front moves on
  EXPECT_THAT(list.Values(), ElementsAre(2, 3, 1));
  ASSERT_TRUE(list.MoveToBack(a));  // already the newest
  EXPECT_THAT(list.Values(), ElementsAre(2, 3, 1));
  ASSERT_TRUE(list.MoveToBack(c));  // from the middle
  EXPECT_THAT(list.Values(), ElementsAre(2, 1, 3));

  EXPECT_EQ(list.Remove(a), 1u);  // the middle
  EXPECT_THAT(list.Values(), ElementsAre(2, 3));
  EXPECT_EQ(list.Remove(b), 2u);  // the front
  EXPECT_THAT(list.Values(), ElementsAre(3));
  EXPECT_EQ(list.Value(list.Front()), 3u);
  EXPECT_EQ(list.Remove(c), 3u);  // the last one
  EXPECT_EQ(list.Len(), 0u);
  EXPECT_TRUE(list.Values().empty());

  // Freed slots are taken again, and the list links anew from empty.
  EXPECT_EQ(list.PushBack(5), c);
  ASSERT_TRUE(list.PushBack(6));
  EXPECT_THAT(list.Values(), ElementsAre(5, 6));
}

TEST(DlList, ForceBackRemovesTheOldestOnlyWhenFull) {
  StringDlList list(2);
  EXPECT_EQ(list.ForceBack("a").second, std::nullopt);
  EXPECT_EQ(list.ForceBack("b").second, std::nullopt);
  const auto [slot, removed] = list.ForceBack("c");
  EXPECT_EQ(removed, "a");
  EXPECT_EQ(list.Value(slot), "c");
  EXPECT_THAT(list.Values(), ElementsAre("b", "c"));
}

TEST(DlList, FreeSlotsAreRefused) {
  U64DlList list(2);
  const uint32_t a = *list.PushBack(1);
  ASSERT_TRUE(list.Remove(a));
  for (uint32_t idx : {a, 1u, 2u /* past the end */}) {
    SCOPED_TRACE(idx);
    auto removed = list.Remove(idx);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().Message(), "Remove and item not present");
    auto moved = list.MoveToBack(idx);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().Message(), "MoveToBack and item not present");
  }
  EXPECT_THROW(U64DlList{0}, std::invalid_argument);
  EXPECT_THROW(U64DlList{U64DlList::kFree}, std::invalid_argument);
}

TEST(Lru, PushReportsWhatItDid) {
  U64Lru lru(2);
  EXPECT_EQ(lru.Push(1).status, PushStatus::kAdded);
  EXPECT_EQ(lru.Push(2).status, PushStatus::kAdded);

  // A known key in a full set moves to the back and evicts nothing.
  const auto known = lru.Push(1);
  EXPECT_EQ(known.status, PushStatus::kPresent);
  EXPECT_EQ(known.evicted, std::nullopt);
  EXPECT_THAT(lru.Keys(), ElementsAre(2, 1));

  const auto fresh = lru.Push(3);
  EXPECT_EQ(fresh.status, PushStatus::kAddedEvicting);
  EXPECT_EQ(fresh.evicted, 2u);
  EXPECT_FALSE(lru.Contains(2));
  EXPECT_THAT(lru.Keys(), ElementsAre(1, 3));

  EXPECT_TRUE(lru.Touch(1));
  EXPECT_FALSE(lru.Touch(2));  // touching never adds
  EXPECT_THAT(lru.Keys(), ElementsAre(3, 1));

  EXPECT_TRUE(lru.Evict(3));
  EXPECT_FALSE(lru.Evict(3));
  EXPECT_EQ(lru.Len(), 1u);
  EXPECT_EQ(lru.Push(4).status, PushStatus::kAdded);  // the evicted key's room is free again
}

// Both key types against a plain list as the model, over a long random run with few distinct
// keys, so that every path of the linking (front, back, middle, empty, full) is taken often.
template <class K>
class LruModel : public ::testing::Test {};
using KeyTypes = ::testing::Types<uint64_t, std::string>;
TYPED_TEST_SUITE(LruModel, KeyTypes);

template <class K>
K key(uint32_t n) {
  if constexpr (std::is_same_v<K, std::string>) {
    return "key-" + std::to_string(n);
  } else {
    return n + 1;
  }
}

TYPED_TEST(LruModel, BehavesLikeAListOfRecentKeys) {
  using K = TypeParam;
  constexpr uint32_t kCapacity = 7;
  Lru<K> lru(kCapacity);
  std::list<K> model;  // least recent first
  std::mt19937 random(42);
  for (int step = 0; step < 20000; ++step) {
    const K k = key<K>(random() % 12);
    const auto at = std::find(model.begin(), model.end(), k);
    switch (random() % 3) {
      case 0: {
        const auto pushed = lru.Push(k);
        std::optional<K> evicted;
        PushStatus want = PushStatus::kPresent;
        if (at != model.end()) {
          model.erase(at);
        } else if (model.size() == kCapacity) {
          evicted = model.front();
          model.pop_front();
          want = PushStatus::kAddedEvicting;
        } else {
          want = PushStatus::kAdded;
        }
        model.push_back(k);
        ASSERT_EQ(pushed.status, want) << step;
        ASSERT_EQ(pushed.evicted, evicted) << step;
        break;
      }
      case 1:
        ASSERT_EQ(lru.Touch(k), at != model.end()) << step;
        if (at != model.end()) model.splice(model.end(), model, at);
        break;
      default:
        ASSERT_EQ(lru.Evict(k), at != model.end()) << step;
        if (at != model.end()) model.erase(at);
    }
    ASSERT_EQ(lru.Keys(), std::vector<K>(model.begin(), model.end())) << step;
  }
}

}  // namespace
}  // namespace utils
