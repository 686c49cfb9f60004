/*
 * Runs the stream and datagram clients against real kernel sockets, all in one thread. In the
 * stream tests a write makes the client connect, the kernel parks that connection in the
 * listener's backlog, and only then does the test accept it and read the other end. That order
 * matters: an accept placed before the write would block with nobody left to connect. The datagram
 * test binds its own loopback socket, and the last test checks only which kind of client, or which
 * error, the factory gives.
 */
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

namespace aggrwire {
namespace {

// The span borrows the characters, so the text behind s must stay alive until the Write that takes
// it returns.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// UnixListener is a stand-in aggregator on a socket in a fresh temporary directory.
class UnixListener {
 public:
  UnixListener() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/aggr_client_test.XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/ipc.sock";
  }
  ~UnixListener() {
    for (int fd : accepted_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
    // Closing a bound Unix socket leaves its file on disk, so the directory is removed together
    // with its contents.
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

  // Until this runs nothing exists at path() and a connect fails. Afterwards a connect can succeed
  // without Accept, as long as the backlog has room.
  void Listen(int backlog = 4) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::listen(fd_, backlog), 0);
  }
  // Accept returns the next connection; the listener closes it at the end.
  int Accept() {
    int fd = ::accept(fd_, nullptr, nullptr);
    accepted_.push_back(fd);
    return fd;
  }
  // Loops because one read on a stream may return less than was asked for. A result shorter than n
  // means end of file or an error; a peer that stays open but sends too little makes this block.
  static std::string Read(int fd, size_t n) {
    std::string got(n, '\0');
    size_t at = 0;
    while (at < n) {
      ssize_t r = ::read(fd, got.data() + at, n - at);
      if (r <= 0) break;
      at += static_cast<size_t>(r);
    }
    got.resize(at);
    return got;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::vector<int> accepted_;
};

TEST(UnixClient, ConnectsLazilyAndReconnectsAfterThePeerCloses) {
  UnixListener aggr;
  UnixClient client(aggr.path());
  EXPECT_FALSE(client.IsPacketOriented());
  EXPECT_EQ(client.Addr(), aggr.path());

  // No listener yet: the probe fails to connect.
  auto probe = client.Write({});
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().Message(), "UnixClient.Write: cannot connect");

  aggr.Listen();
  // The fallback of 99 tells a failed write apart from a successful one that wrote 0 bytes.
  ASSERT_EQ(client.Write({}).value_or(99), 0u);
  int first = aggr.Accept();
  ASSERT_EQ(client.Write(bytesOf("hello")).value_or(0), 5u);
  EXPECT_EQ(UnixListener::Read(first, 5), "hello");

  ::close(first);  // the aggregator drops us: the next write fails, the one after reconnects
  auto failed = client.Write(bytesOf("lost"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Code(), EPIPE);
  ASSERT_EQ(client.Write(bytesOf("again")).value_or(0), 5u);
  // The new connection delivers "again" as its first bytes, so the failed "lost" was not sent
  // again on it.
  EXPECT_EQ(UnixListener::Read(aggr.Accept(), 5), "again");
}

TEST(UnixClient, ResetReconnectsAndCloseIsFinal) {
  UnixListener aggr;
  aggr.Listen();
  UnixClient client(aggr.path());
  ASSERT_TRUE(client.Write(bytesOf("a")).has_value());
  int first = aggr.Accept();
  client.Reset();
  // Two bytes are requested though one was sent, so the read goes on to end of file; if Reset left
  // the old connection open it would block here.
  EXPECT_EQ(UnixListener::Read(first, 2), "a");  // EOF after "a": the old connection is gone
  ASSERT_TRUE(client.Write(bytesOf("b")).has_value());
  EXPECT_EQ(UnixListener::Read(aggr.Accept(), 1), "b");

  client.Close();
  EXPECT_EQ(client.Addr(), "<nil>");
  auto closed = client.Write(bytesOf("c"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "UnixClient.Write: closed");
}

TEST(UnixClient, StalledAggregatorCostsOneWriteLimit) {
  UnixListener aggr;
  aggr.Listen();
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
  EXPECT_EQ(UnixListener::Read(aggr.Accept(), 4), "next");
  // Part of the large payload reached the socket before the limit ran out, so a write that reports
  // failure may still have been partly delivered.
  EXPECT_GT(UnixListener::Read(stalled, 1).size(), 0u);
}

TEST(UnixClient, ListenerThatNeverAcceptsFailsTheConnectAtOnce) {
  UnixListener aggr;
  aggr.Listen(0);
  UnixClient first(aggr.path()), second(aggr.path()), third(aggr.path());
  // The backlog holds one or two pending connections; the next connect would wait.
  ASSERT_TRUE(first.Write({}).has_value());
  (void)second.Write({});
  // Whether the second connect found room does not matter: either way the queue is full by now.
  // EAGAIN is what a non-blocking Unix connect reports in that case.
  auto refused = third.Write({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), EAGAIN);
}

TEST(UdpClient, SendsEachWriteAsOneDatagram) {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed struct, so the kernel picks a free one; getsockname then
  // reads it back for the address text.
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  auto client = NewClient("auto", addr);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_TRUE((*client)->IsPacketOriented());
  EXPECT_EQ((*client)->Addr(), addr);
  EXPECT_EQ((*client)->Write({}).value_or(99), 0u);  // the probe sends nothing
  ASSERT_EQ((*client)->Write(bytesOf("one")).value_or(0), 3u);
  ASSERT_EQ((*client)->Write(bytesOf("two!")).value_or(0), 4u);
  char got[16];
  // The buffer is larger than both messages together, so a count of 3 shows that the boundary was
  // kept. An empty datagram from the probe would have arrived first and given 0.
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
