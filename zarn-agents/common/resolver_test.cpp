/*
 * Tests the resolver with a counting fake look-up and a fake clock, so that caching and renewal
 * show as exact look-up counts. Address formatting and the system look-up are tested directly,
 * without a Resolver.
 */
#include "zarn-agents/common/resolver.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono_literals;

// answered polls until `name` is no longer pending.
std::pair<ResolveStatus, std::vector<uint8_t>> answered(Resolver& r, std::string_view name) {
  // Gives up after 2000 polls, at least two seconds, and returns kPending, so a stuck worker fails
  // the expectation instead of hanging the test.
  for (int i = 0; i < 2000; ++i) {
    auto got = r.Resolve(name);
    if (got.first != ResolveStatus::kPending) return got;
    std::this_thread::sleep_for(1ms);
  }
  return {ResolveStatus::kPending, {}};
}

TEST(ResolverTest, FirstAskIsPendingThenTheCacheAnswers) {
  // Atomic because the worker increments it while the test reads it. It and the clock are declared
  // before the resolver, so they outlive the worker that uses them.
  std::atomic<int> lookups = 0;
  task::FakeClock clock;
  Resolver r(
      [&](const std::string& name) -> std::vector<uint8_t> {
        ++lookups;
        if (name == "app.example") return {10, 0, 0, 7};
        if (name == "six.example") return std::vector<uint8_t>(16, 0xfe);
        return {};
      },
      clock);
  EXPECT_EQ(r.Resolve(" App.Example ").first, ResolveStatus::kPending);  // trimmed, case folded
  EXPECT_EQ(answered(r, "app.example"), (std::pair{ResolveStatus::kResolved, std::vector<uint8_t>{10, 0, 0, 7}}));
  EXPECT_EQ(answered(r, "six.example").first, ResolveStatus::kResolved);
  EXPECT_EQ(answered(r, "nowhere.example").first, ResolveStatus::kFailed);
  EXPECT_EQ(r.Resolve("").first, ResolveStatus::kFailed);  // never looked up
  // Three distinct keys reached the look-up; repeated polls found their pending entries and queued
  // nothing more.
  EXPECT_EQ(lookups.load(), 3);

  // Half an hour later the cache starts empty: the name is looked up again.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The first renewal is set one lifetime after the clock's start, so this step reaches it
  // exactly.
  clock.Advance(Resolver::kCacheLifetime);
  ASSERT_TRUE(clock.WaitForSleepers(1));  // parked again: the cache was replaced
  EXPECT_EQ(answered(r, "app.example").first, ResolveStatus::kResolved);
  EXPECT_EQ(lookups.load(), 4);
}

TEST(ResolverTest, AddressesPrintInTheirUsualForms) {
  EXPECT_EQ(FormatAddress({10, 0, 0, 7}), "10.0.0.7");
  std::vector<uint8_t> v6(16, 0);
  // The 13 zero bytes between 0x80 and the final 1 include the run of zero groups that prints as
  // "::".
  v6[0] = 0xfe, v6[1] = 0x80, v6[15] = 1;
  EXPECT_EQ(FormatAddress(v6), "fe80::1");
  EXPECT_EQ(FormatAddress({1, 2, 3}), "");
}

TEST(ResolverTest, LoopbackNamesResolveThroughTheSystem) {
  // Numeric addresses are parsed by getaddrinfo itself, so no name server is needed.
  EXPECT_EQ(SystemLookup("127.0.0.1"), (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(SystemLookup("::ffff:127.0.0.1"), (std::vector<uint8_t>{127, 0, 0, 1}));  // mapped: 4 bytes
  EXPECT_EQ(SystemLookup("::1").size(), 16u);
}

}  // namespace
}  // namespace common
