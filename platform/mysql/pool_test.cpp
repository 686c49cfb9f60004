#include "platform/mysql/pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mysql/error.h"

namespace mysql {
namespace {

// A loopback port that is bound but not listening: every connection to it is refused.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~RefusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(Pool, ARefusedConnectionSaysSo) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  base::Result<std::shared_ptr<Pool>> pool =
      Pool::Open({.host = "127.0.0.1", .port = refusing.port(), .user = "u", .password = "hunter2"});
  ASSERT_TRUE(pool);
  base::Status ping = (*pool)->Ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(Number(ping.error()), kCrConnectionError) << ping.error().Message();
  EXPECT_THAT(ping.error().Message(), ::testing::EndsWith(": connection refused"));
  EXPECT_THAT(ping.error().Message(), ::testing::Not(::testing::HasSubstr("hunter2")));
}

}  // namespace
}  // namespace mysql
