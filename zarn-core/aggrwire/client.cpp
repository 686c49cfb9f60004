/*
 * Carries byte buffers to an aggregator over a Unix stream socket or UDP, with NewClient choosing
 * the transport. UnixClient connects inside Write and drops the connection on any send failure, so
 * the next Write starts on a fresh one; its mutex covers the whole of each call. UdpClient does
 * its resolving and socket creation up front in Create and holds no lock. Close is final for both.
 */
#include "zarn-core/aggrwire/client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace aggrwire {
namespace {

// Takes err as an argument because close or formatting may overwrite errno before the message is
// built; callers save it first.
base::Error errnoError(std::string_view context, int err) {
  return base::Error(fmt::format("{}: {}", context, std::strerror(err)), err);
}

}  // namespace

// ---- UnixClient ----

UnixClient::UnixClient(std::string path, std::chrono::milliseconds writeLimit)
    : writeLimit_(writeLimit), path_(std::move(path)) {}

UnixClient::~UnixClient() { Close(); }

std::string UnixClient::Addr() const {
  base::MutexLock lock(mutex_);
  return closed_ ? "<nil>" : path_;
}

// Waits for a Write in progress, which holds the mutex even while polling. Calling it again is
// harmless.
void UnixClient::Close() {
  base::MutexLock lock(mutex_);
  dropConnection();
  closed_ = true;
  path_.clear();
}

// Leaves path_ and closed_ alone, so the next Write reconnects, unless Close came first.
void UnixClient::Reset() {
  base::MutexLock lock(mutex_);
  dropConnection();
}

// Setting -1 prevents a second close, which could hit a descriptor number the process has since
// reused.
void UnixClient::dropConnection() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<size_t> UnixClient::Write(std::span<const uint8_t> bytes) {
  base::MutexLock lock(mutex_);
  if (fd_ < 0) {
    if (closed_) return base::Err("UnixClient.Write: closed");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Equality is refused too, keeping one byte for the terminating zero that sa{} supplies.
    if (path_.size() >= sizeof(sa.sun_path)) {
      return base::Err("UnixClient.Write: cannot connect", ENAMETOOLONG);
    }
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    // Non-blocking: a listener that never accepts fails the connect (EAGAIN) instead of
    // holding it, and the writes below wait in poll under their time limit.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Err("UnixClient.Write: cannot connect", errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
      int err = errno;
      ::close(fd);
      return base::Err("UnixClient.Write: cannot connect", err);
    }
    // Stored only once connected, so a non-negative fd_ means an established connection and failed
    // attempts leave nothing to drop.
    fd_ = fd;
  }
  // One deadline covers the whole buffer, however many sends it takes. The steady clock keeps
  // wall-clock changes from stretching or cutting it.
  const auto deadline = std::chrono::steady_clock::now() + writeLimit_;
  size_t written = 0;
  // An empty buffer skips the loop, so on an unconnected client the call only proves that
  // connecting works.
  while (written < bytes.size()) {
    // MSG_NOSIGNAL: a vanished aggregator must surface as EPIPE, not kill the agent.
    ssize_t n = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Rounds up so that a remaining 0.4 ms polls for 1 ms instead of counting as expired; a
      // passed deadline gives 0 or less and times out.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
        // Ready, interrupted or failed: the next send tells which.
        if (::poll(&p, 1, static_cast<int>(left.count())) != 0) continue;
      }
      // Part of the buffer may already be sent, say 300 of 1000 bytes. Dropping the stream keeps
      // the next packet from being appended to that fragment.
      dropConnection();
      return base::Err(fmt::format("write unix {}: i/o timeout", path_), ETIMEDOUT);
    }
    if (n < 0) {
      int err = errno;
      dropConnection();
      return base::Err(errnoError(fmt::format("write unix {}", path_), err));
    }
    // Without this exit, a send that makes no progress would repeat forever.
    if (n == 0) {
      dropConnection();
      return base::Err(
          fmt::format("UnixClient.Write: Write returned with nr={} for write len={}", written, bytes.size()));
    }
    written += static_cast<size_t>(n);
  }
  return written;
}

// ---- UdpClient ----

struct UdpClient::Destination {
  // sockaddr_storage has room for either address family; length records the part in use, which
  // sendto needs.
  sockaddr_storage address;
  socklen_t length;
};

UdpClient::UdpClient(int fd, std::unique_ptr<Destination> destination, std::string addr)
    : fd_(fd), destination_(std::move(destination)), addr_(std::move(addr)) {}

UdpClient::~UdpClient() { Close(); }

void UdpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<std::unique_ptr<UdpClient>> UdpClient::Create(std::string_view network, std::string_view address) {
  // Searches from the end because an IPv6 host contains colons itself: "[::1]:8125" splits into
  // "[::1]" and "8125".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Err(fmt::format("address {}: missing port in address", address));
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  // getaddrinfo expects an IPv6 address without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // An empty host, as in ":8125", passes null, which without AI_PASSIVE resolves to the loopback
  // address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return base::Err(fmt::format("lookup {}: {}", address, ::gai_strerror(rc)));
  }
  auto destination = std::make_unique<Destination>();
  // Copies the first result, the only one used, since freeaddrinfo releases the list. Later DNS
  // changes are not seen by this client.
  std::memcpy(&destination->address, found->ai_addr, found->ai_addrlen);
  destination->length = found->ai_addrlen;
  int family = found->ai_family;
  ::freeaddrinfo(found);

  char ip[INET6_ADDRSTRLEN] = {};
  std::string text;
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<const sockaddr_in6*>(&destination->address);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof(ip));
    text = fmt::format("[{}]:{}", ip, ntohs(sa->sin6_port));
  } else {
    auto* sa = reinterpret_cast<const sockaddr_in*>(&destination->address);
    ::inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof(ip));
    text = fmt::format("{}:{}", ip, ntohs(sa->sin_port));
  }

  // The family must match the resolved address. Opening the socket last means no earlier error
  // return has a descriptor to close.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    return base::Err(errnoError("socket", err));
  }
  // The local side is an ephemeral port of the wildcard address; binding happens on first send.
  return std::unique_ptr<UdpClient>(new UdpClient(fd, std::move(destination), std::move(text)));
}

base::Result<size_t> UdpClient::Write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return base::Err("UdpClient.Write: closed");
  // An empty datagram would reach the aggregator as a malformed packet; the probe only needs
  // the socket and the resolved destination.
  if (bytes.empty()) return size_t{0};
  for (;;) {
    // A datagram goes out whole or fails, so there is no loop over a remainder as in the stream
    // client.
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&destination_->address),
                         destination_->length);
    if (n >= 0) return static_cast<size_t>(n);
    int err = errno;
    // Only an interrupted call is retried. Other errors leave the socket open, and the next Write
    // uses it again.
    if (err != EINTR) return base::Err(errnoError(fmt::format("write udp {}", addr_), err));
  }
}

// ---- NewClient ----

base::Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  // A host:port never holds a '/', so any text with one is a socket path, relative ones included.
  if (network == "auto") network = address.contains('/') ? "unix" : "udp";
  // Nothing is connected here, so a wrong socket path shows up at the first Write, whereas a UDP
  // name that does not resolve fails in this call.
  if (network == "unix") return std::make_unique<UnixClient>(std::string(address));
  if (network == "udp" || network == "udp4" || network == "udp6") {
    ASSIGN_OR_RETURN(auto client, UdpClient::Create(network, address));
    return std::unique_ptr<Client>(std::move(client));
  }
  return base::Err(fmt::format("unsupported network type: {}", network));
}

}  // namespace aggrwire
