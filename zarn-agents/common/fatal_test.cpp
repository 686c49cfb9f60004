/*
 * Runs the exits as death tests, in child processes whose status and stderr are matched against
 * the expected values.
 */
#include "zarn-agents/common/fatal.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace common {
namespace {

class FatalTest : public testing::Test {
 protected:
  // Starts each child from a fresh run of the binary, since FatalExit creates a thread.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalTest, LogsWithTheProcessIdAtAnyLevelAndExitsWithTheStatus) {
  // WARN would normally leave out the process ID.
  logging::SetLevel(logging::kWarn);
  EXPECT_EXIT(Fatalf(31, "server {} restarted", "db1"), testing::ExitedWithCode(31),
              "\\[FATAL\\] pid\\[[0-9]+\\] server db1 restarted\n");
  EXPECT_EXIT(Fatalln(2, "connection given up:", 3, "tries"), testing::ExitedWithCode(2),
              "\\[FATAL\\] pid\\[[0-9]+\\] connection given up: 3 tries\n");
  // The exits happened in children, so this process still has the changed level and must reset it
  // for later tests.
  logging::SetLevel(logging::kInfo);
}

TEST_F(FatalTest, WritesNothingWhenLoggingIsDisabled) {
  logging::SetLevel(logging::kDisabled);
  // The pattern accepts empty stderr alone.
  EXPECT_EXIT(Fatalf(4, "bad proxy"), testing::ExitedWithCode(4), "^$");
  logging::SetLevel(logging::kInfo);
}

TEST_F(FatalTest, CatchPanicEndsTheProcessWith125) {
  EXPECT_EXIT(CatchPanic([] { throw std::runtime_error("main boom"); }), testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: main boom ");
  CatchPanic([] {});  // returns when the body does
}

}  // namespace
}  // namespace common
