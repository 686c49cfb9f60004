/*
 * Checks, against a local port that refuses connections, that the first real connect reports the
 * refusal by number, text and class.
 */
#include "platform/mysql/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mysql/error.h"
#include "tests/support/process_helpers.h"

namespace mysql {
namespace {

TEST(Pool, ARefusedConnectionSaysSo) {
  testproc::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  Config config;
  config.port = refusing.port();
  config.user = "u";
  config.password = "hunter2";
  base::Result<std::shared_ptr<Pool>> pool = Pool::Open(config);
  ASSERT_TRUE(pool);
  // Open succeeds despite the dead port because it does no I/O; Ping is the first call that needs
  // a session.
  base::Status ping = (*pool)->Ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(Number(ping.error()), kCrConnectionError) << ping.error().Message();
  EXPECT_THAT(ping.error().Message(), ::testing::EndsWith(": connection refused"));
  EXPECT_TRUE(ping.error().Is(base::ErrorClass::kConnectionRefused));
  EXPECT_THAT(ping.error().Message(), ::testing::Not(::testing::HasSubstr("hunter2")));
}

}  // namespace
}  // namespace mysql
