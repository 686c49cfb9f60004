#include "zarn-core/memcache/memcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace memcache {
namespace {

using namespace std::chrono_literals;

// A cache over a hand-moved uptime and a fake clock for its purging task.
struct Fixture {
  std::atomic<uint64_t> up = 1000;
  task::FakeClock clock;
  MemCache<std::string, int> cache;

  explicit Fixture(std::chrono::seconds ttl, uint64_t maxAdditional = 0)
      : cache(ttl, {.maxAdditionalTtlSecs = maxAdditional, .uptime = [this] { return up.load(); }, .clock = &clock}) {}
};

TEST(MemCacheTest, ItemsLiveForTheirTtlInUptimeSeconds) {
  Fixture f(3s);
  f.cache.Set("default", 1);
  f.cache.Set("own", 2, 10s);
  f.cache.Set("zero", 3, 0s);  // expired at once

  f.up = 1002;
  EXPECT_EQ(f.cache.Get("default"), 1);
  EXPECT_EQ(f.cache.Get("zero"), std::nullopt);
  EXPECT_EQ(f.cache.Get("absent"), std::nullopt);
  f.up = 1003;  // expiry is uptime + ttl, exclusive
  EXPECT_EQ(f.cache.Get("default"), std::nullopt);
  EXPECT_EQ(f.cache.Get("own"), 2);
  f.cache.Set("default", 4);  // set again: a new expiry
  f.up = 1005;
  EXPECT_EQ(f.cache.Get("default"), 4);

  EXPECT_EQ(f.cache.Hits(), 3u);
  EXPECT_EQ(f.cache.Misses(), 3u);
  EXPECT_EQ(f.cache.Len(), 2u);  // misses deleted the expired items
}

TEST(MemCacheTest, RandomAdditionStaysBelowItsBound) {
  Fixture f(10s, 5);  // each item lives 10 to 14 seconds
  auto alive = [&] {
    int n = 0;
    for (int i = 0; i < 50; i++) n += f.cache.Get(std::to_string(i)).has_value();
    return n;
  };
  for (int i = 0; i < 50; i++) f.cache.Set(std::to_string(i), i);
  f.up = 1000 + 9;
  EXPECT_EQ(alive(), 50);
  f.up = 1000 + 10;  // those without an addition are gone
  const int lengthened = alive();
  EXPECT_GT(lengthened, 0);
  EXPECT_LT(lengthened, 50);
  f.up = 1000 + 14;
  EXPECT_EQ(alive(), 0);
}

TEST(MemCacheTest, PurgingTaskDeletesExpiredItemsUntilClosed) {
  Fixture f(3s);  // purges every 5 seconds
  f.cache.Set("short", 1, 1s);
  f.cache.Set("long", 2, 60s);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.up = 1001;
  f.clock.Advance(4s);
  EXPECT_EQ(f.cache.Len(), 2u);  // not yet its time
  f.clock.Advance(1s);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));  // back asleep: the purge is done
  EXPECT_EQ(f.cache.Len(), 1u);
  EXPECT_EQ(f.cache.Misses(), 0u);  // purging is not a lookup

  f.cache.Close();
  EXPECT_EQ(f.clock.Sleepers(), 0u);
  f.cache.Close();
  f.up = 2000;
  f.clock.Advance(10s);
  EXPECT_EQ(f.cache.Len(), 1u);
  EXPECT_EQ(f.cache.Get("long"), std::nullopt);  // still usable
}

}  // namespace
}  // namespace memcache
