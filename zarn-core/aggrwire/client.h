// Clients that carry encoded observations to the local aggregator process: a Unix stream
// socket or UDP datagrams, behind one interface.
//
//   ASSIGN_OR_RETURN(auto client, aggrwire::NewClient("auto", uri));
//   auto written = client->Write(packet);   // reconnects lazily on a stream after a failure
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zarn-core/base/mutex.h"
#include "zarn-core/base/result.h"

namespace aggrwire {

// Client is one aggregator endpoint. Implementations state their own thread contract.
class Client {
 public:
  virtual ~Client() = default;

  // Addr is the endpoint as text: the socket path for Unix ("<nil>" once closed), the resolved
  // "ip:port" for UDP.
  virtual std::string Addr() const = 0;
  // Close releases the connection or socket; later writes fail.
  virtual void Close() = 0;
  // IsPacketOriented is true when every Write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Reset drops the current connection so that the next Write opens a fresh one.
  virtual void Reset() = 0;
  // Write sends all of bytes and returns how many were written. A zero-length Write sends
  // nothing but proves the endpoint usable (a stream client connects).
  virtual base::Result<size_t> Write(std::span<const uint8_t> bytes) = 0;
};

// The time one stream Write may take: an aggregator that accepts but stops reading costs the
// sender this long per packet, never its whole rhythm.
inline constexpr std::chrono::milliseconds kStreamWriteLimit{2000};

// UnixClient writes to a Unix stream socket, connecting lazily on the first Write and again on
// the first Write after any failure or Reset. A connect that would wait (the listener's backlog
// is full) fails at once, and a Write that has not finished within `writeLimit` fails with
// "write unix <path>: i/o timeout" and drops the connection like any other write error.
// Thread-safe: Write, Reset and Close are serialised.
class UnixClient final : public Client {
 public:
  explicit UnixClient(std::string path, std::chrono::milliseconds writeLimit = kStreamWriteLimit);
  ~UnixClient() override;
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;

  std::string Addr() const override;
  void Close() override;
  bool IsPacketOriented() const override { return false; }
  void Reset() override;
  base::Result<size_t> Write(std::span<const uint8_t> bytes) override;

 private:
  void dropConnection() REQUIRES(mutex_);

  // Constant after construction.
  const std::chrono::milliseconds writeLimit_;

  mutable base::Mutex mutex_;
  // State below is protected by mutex_.
  std::string path_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  int fd_ GUARDED_BY(mutex_) = -1;  // -1 when not connected
};

// UdpClient sends each Write as one datagram from an ephemeral local port to a destination
// resolved once at creation. Delivery is not confirmed, so writes fail only on local errors.
// Thread-compatible: one writer at a time.
class UdpClient final : public Client {
 public:
  // Create resolves address ("host:port", "[v6]:port") for network "udp", "udp4" or "udp6" and
  // opens the socket.
  static base::Result<std::unique_ptr<UdpClient>> Create(std::string_view network, std::string_view address);
  ~UdpClient() override;
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  std::string Addr() const override { return addr_; }
  void Close() override;
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  base::Result<size_t> Write(std::span<const uint8_t> bytes) override;

 private:
  struct Destination;
  UdpClient(int fd, std::unique_ptr<Destination> destination, std::string addr);

  int fd_;
  std::unique_ptr<Destination> destination_;
  std::string addr_;
};

// NewClient makes the client for network "unix", "udp", "udp4", "udp6" or "auto" ("unix" when
// address contains a "/", such as "/run/x.sock" or "run/x.sock", else "udp"). An unknown network is refused with
// "unsupported network type: " + network.
base::Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

}  // namespace aggrwire
