#include "zarn-core/aggrwire/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process_helpers.h"
#include "tests/support/unix_listener.h"

namespace aggrwire {
namespace {

// The span borrows the characters, so the text behind s must stay alive until the Write that takes
// it returns.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

using testsupport::UnixListener;

TEST(UnixClient, ConnectsLazilyAndReconnectsAfterThePeerCloses) {
  UnixListener aggr;
  UnixClient client(aggr.path());
  EXPECT_FALSE(client.IsPacketOriented());
  EXPECT_EQ(client.Addr(), aggr.path());

  // No listener yet: the probe fails to connect.
  auto probe = client.Write({});
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().Message(), "UnixClient.Write: cannot connect");

  ASSERT_TRUE(aggr.Listen());
  ASSERT_EQ(client.Write({}).value_or(99), 0u);
  int first = aggr.Accept();
  ASSERT_EQ(client.Write(bytesOf("hello")).value_or(0), 5u);
  EXPECT_EQ(UnixListener::ReadExactly(first, 5), "hello");

  ::close(first);  // the aggregator drops us: the next write fails, the one after reconnects
  auto failed = client.Write(bytesOf("lost"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Code(), EPIPE);
  ASSERT_EQ(client.Write(bytesOf("again")).value_or(0), 5u);
  EXPECT_EQ(UnixListener::ReadExactly(aggr.Accept(), 5), "again");
}

TEST(UnixClient, ResetReconnectsAndCloseIsFinal) {
  UnixListener aggr;
  ASSERT_TRUE(aggr.Listen());
  UnixClient client(aggr.path());
  ASSERT_TRUE(client.Write(bytesOf("a")).has_value());
  int first = aggr.Accept();
  client.Reset();
  EXPECT_EQ(UnixListener::ReadExactly(first, 2), "a");  // EOF after "a": the old connection is gone
  ASSERT_TRUE(client.Write(bytesOf("b")).has_value());
  EXPECT_EQ(UnixListener::ReadExactly(aggr.Accept(), 1), "b");

  client.Close();
  EXPECT_EQ(client.Addr(), "<nil>");
  auto closed = client.Write(bytesOf("c"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "UnixClient.Write: closed");
}

TEST(UnixClient, StalledAggregatorCostsOneWriteLimit) {
  UnixListener aggr;
  ASSERT_TRUE(aggr.Listen());
  UnixClient client(aggr.path(), std::chrono::milliseconds(50));
  ASSERT_TRUE(client.Write({}).has_value());
  int stalled = aggr.Accept();  // accepted, never read

  const std::string big(8 << 20, 'x');  // far more than the socket buffers hold
  auto timedOut = client.Write(bytesOf(big));
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().Message(), "write unix " + aggr.path() + ": i/o timeout");
  EXPECT_EQ(timedOut.error().Code(), ETIMEDOUT);

  // The stalled connection was dropped: the next write goes over a fresh one.
  ASSERT_EQ(client.Write(bytesOf("next")).value_or(0), 4u);
  EXPECT_EQ(UnixListener::ReadExactly(aggr.Accept(), 4), "next");
  EXPECT_GT(UnixListener::ReadExactly(stalled, 1).size(), 0u);
}

TEST(UnixClient, ListenerThatNeverAcceptsFailsTheConnectAtOnce) {
  UnixListener aggr;
  ASSERT_TRUE(aggr.Listen(0));
  UnixClient first(aggr.path()), second(aggr.path()), third(aggr.path());
  // The backlog holds one or two pending connections; the next connect would wait.
  ASSERT_TRUE(first.Write({}).has_value());
  (void)second.Write({});
  auto refused = third.Write({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), EAGAIN);
}

TEST(UdpClient, SendsEachWriteAsOneDatagram) {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int port = testproc::BindLoopback(rx);
  ASSERT_NE(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  auto client = NewClient("auto", addr);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_TRUE((*client)->IsPacketOriented());
  EXPECT_EQ((*client)->Addr(), addr);
  EXPECT_EQ((*client)->Write({}).value_or(99), 0u);  // the probe sends nothing
  ASSERT_EQ((*client)->Write(bytesOf("one")).value_or(0), 3u);
  ASSERT_EQ((*client)->Write(bytesOf("two!")).value_or(0), 4u);
  char got[16];
  EXPECT_EQ(::recv(rx, got, sizeof(got), 0), 3);
  EXPECT_EQ(std::string(got, 3), "one");
  EXPECT_EQ(::recv(rx, got, sizeof(got), 0), 4);
  EXPECT_EQ(std::string(got, 4), "two!");
  ::close(rx);
}

TEST(NewClient, ChoosesByNetworkAndAddress) {
  struct Case {
    const char* network;
    const char* address;
    const char* error;  // nullptr: created
    bool packet = false;
  } cases[] = {
      {"auto", "/run/x/ipc.gob", nullptr, false},
      {"unix", "relative.sock", nullptr, false},
      {"auto", "run/ipc.gob", nullptr, false},  // relative to the working directory
      {"auto", "./ipc.gob", nullptr, false},
      {"auto", "127.0.0.1:8034", nullptr, true},
      {"udp6", "[::1]:8034", nullptr, true},
      {"tcp", "127.0.0.1:8034", "unsupported network type: tcp"},
      {"auto", "127.0.0.1", "address 127.0.0.1: missing port in address"},
  };
  // Nothing needs to listen at these addresses: a stream client does not connect until its first
  // Write, and a datagram client only resolves the address and opens a socket.
  for (const auto& c : cases) {
    auto client = NewClient(c.network, c.address);
    if (c.error) {
      ASSERT_FALSE(client.has_value()) << c.network << " " << c.address;
      EXPECT_EQ(client.error().Message(), c.error);
    } else {
      ASSERT_TRUE(client.has_value()) << c.network << " " << c.address;
      EXPECT_EQ((*client)->IsPacketOriented(), c.packet) << c.address;
    }
  }
}

}  // namespace
}  // namespace aggrwire
