/*
 * Turns each line into a syslog packet and sends it over a single Unix socket kept in fd_. Dial
 * makes the first connection and fails if no socket accepts one. Write builds the packet in
 * packet_ and passes it to send; on failure it runs connect again over the whole socket list and
 * sends the same packet once more. An fd_ of -1 means no connection, and send, connect and the
 * destructor all test for it.
 */
#include "zarn-log/syslog_output.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace logging {
namespace {

// Facility 0 (kernel messages) with severity 6 (informational).
constexpr int kPriority = 6;

int ConnectUnix(const std::string& path, int type) {
  sockaddr_un address{};
  // The path must leave room for the terminating zero, which the zero-initialised address
  // supplies.
  if (path.size() >= sizeof(address.sun_path)) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<std::string> SyslogOutput::DefaultSockets() { return {"/dev/log", "/var/run/syslog", "/var/run/log"}; }

SyslogOutput::SyslogOutput(std::string tag, std::vector<std::string> sockets)
    : tag_(std::move(tag)), sockets_(std::move(sockets)) {}

SyslogOutput::~SyslogOutput() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<SyslogOutput>> SyslogOutput::Dial(std::string tag, std::vector<std::string> sockets) {
  std::unique_ptr<SyslogOutput> output(new SyslogOutput(std::move(tag), std::move(sockets)));
  RETURN_IF_ERROR(output->connect());
  return output;
}

base::Status SyslogOutput::connect() {
  if (fd_ >= 0) ::close(fd_);
  // Reset first, so that an empty socket list does not leave the number of a closed descriptor
  // behind.
  fd_ = -1;
  for (const std::string& path : sockets_) {
    // Connecting with the wrong socket type fails, so a stream-only daemon is reached on the
    // second try.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      fd_ = ConnectUnix(path, type);
      if (fd_ >= 0) return {};
    }
  }
  return base::Err("Unix syslog delivery error");
}

base::Status SyslogOutput::send(std::string_view packet) {
  if (fd_ < 0) return base::Err("syslog: not connected");
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error, which lets Write reconnect;
    // otherwise SIGPIPE could end the process.
    ssize_t n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno != EINTR) return base::Err(fmt::format("syslog: {}", std::strerror(errno)), errno);
  }
}

base::Status SyslogOutput::Write(std::string_view line) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  packet_.clear();
  fmt::format_to(std::back_inserter(packet_), "<{}>{} {:>2} {:02d}:{:02d}:{:02d} {}[{}]: {}", kPriority,
                 kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, tag_, ::getpid(),
                 line);
  if (!packet_.ends_with('\n')) packet_.push_back('\n');
  if (send(packet_)) return {};
  RETURN_IF_ERROR(connect());
  return send(packet_);
}

}  // namespace logging
