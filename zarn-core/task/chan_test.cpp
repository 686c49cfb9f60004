#include "zarn-core/task/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace task {
namespace {

using std::chrono::milliseconds;

// Long enough for a started thread to reach its blocking call on a loaded machine; the tests
// stay correct if it has not (they then only check less).
constexpr milliseconds kSettle{20};

std::vector<int> Drain(Chan<int>& c) {
  std::vector<int> got;
  while (auto v = c.TryRecv()) got.push_back(*v);
  return got;
}

TEST(ChanTest, KeepsOrderAcrossTheRingEndAndAsTheRingGrows) {
  struct Case {
    size_t capacity;
    size_t want;  // effective capacity
  } cases[] = {
      {0, 1},  // no unbuffered mode: one slot
      {1, 1},
      {3, 3},
      // The ring grows twice, from 16 to 32 to 40, with values around its end.
      {40, 40},
      {1000, 1000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.capacity);
    Chan<int> c(tc.capacity);
    EXPECT_EQ(c.Capacity(), tc.want);
    int next = 0, expect = 0;
    // A few values through first, so that the head stands inside the ring when it grows.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(c.TrySend(next++));
      EXPECT_EQ(c.Recv(), expect++);
    }
    // Fill, take half, refill: the head walks around the ring several times.
    for (int round = 0; round < 5; ++round) {
      while (c.TrySend(next)) ++next;
      EXPECT_EQ(c.Size(), tc.want);
      for (size_t i = 0; i < (tc.want + 1) / 2; ++i) EXPECT_EQ(c.Recv(), expect++);
    }
    for (int v : Drain(c)) EXPECT_EQ(v, expect++);
    EXPECT_EQ(expect, next);
    EXPECT_EQ(c.Size(), 0u);
  }
}

TEST(ChanTest, CloseRefusesSendsAndDrainsWhatIsQueued) {
  Chan<int> c(4);
  ASSERT_TRUE(c.Send(1));
  ASSERT_TRUE(c.TrySend(2));
  c.Close();
  c.Close();  // idempotent
  EXPECT_TRUE(c.Closed());
  EXPECT_FALSE(c.Send(3));
  EXPECT_FALSE(c.TrySend(3));
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.TryRecv(), 2);
  EXPECT_EQ(c.Recv(), std::nullopt);
  EXPECT_EQ(c.TryRecv(), std::nullopt);
}

TEST(ChanTest, MoveOnlyValuesAndRefusedOffersKeepTheirValue) {
  Chan<std::unique_ptr<int>> c(1);
  ASSERT_TRUE(c.Send(std::make_unique<int>(7)));

  auto extra = std::make_unique<int>(8);
  EXPECT_FALSE(c.TrySend(std::move(extra)));  // full
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(*extra, 8);

  auto got = c.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);

  c.Close();
  EXPECT_FALSE(c.Send(std::move(extra)));  // closed
  EXPECT_NE(extra, nullptr);
}

TEST(ChanTest, SendBlocksWhileFull) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  std::atomic<bool> sent = false;
  std::jthread sender([&] {
    EXPECT_TRUE(c.Send(2));
    sent = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(sent);
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.Recv(), 2);  // arrives once the sender got room
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, SendUntilGivesUpAtItsDeadlineOrTakesTheRoomThatCame) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  EXPECT_FALSE(c.SendUntil(2, std::chrono::steady_clock::now() + kSettle));
  std::jthread reader([&] {
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(c.Recv(), 1);
  });
  EXPECT_TRUE(c.SendUntil(3, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(c.Recv(), 3);
}

TEST(ChanTest, CloseReleasesEveryBlockedSenderAndReceiver) {
  struct Case {
    const char* name;
    bool full;  // senders block on a full channel, else receivers on an empty one
  } cases[] = {
      {"senders", true},
      {"receivers", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Chan<int> c(1);
    if (tc.full) {
      ASSERT_TRUE(c.Send(0));
    }
    std::atomic<int> released = 0;
    {
      std::vector<std::jthread> waiters;
      for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
          if (tc.full) {
            EXPECT_FALSE(c.Send(1));
          } else {
            EXPECT_EQ(c.Recv(), std::nullopt);
          }
          ++released;
        });
      }
      std::this_thread::sleep_for(kSettle);
      EXPECT_EQ(released, 0);
      c.Close();
    }  // joins
    EXPECT_EQ(released, 3);
    EXPECT_EQ(Drain(c), tc.full ? std::vector<int>{0} : std::vector<int>{});
  }
}

}  // namespace
}  // namespace task
