#include "zarn-agents/common/record_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace common {

namespace {

// A socket time limit that runs out shows up as EAGAIN or EWOULDBLOCK, hence the timed-out class;
// other errors count as unavailable.
base::Error errnoError(std::string_view what, int err) {
  base::Error e(fmt::format("{}: {}", what, std::strerror(err)), err);
  return e.WithClass(err == EAGAIN || err == EWOULDBLOCK ? base::ErrorClass::kTimedOut
                                                         : base::ErrorClass::kUnavailable);
}

// checkShape accepts one whole CBOR item that nlohmann-json may parse safely: definite lengths
// that fit in the bytes given, no tags, nesting within kMaxDepth, at most kMaxElements values.
// It walks without recursion, so a deeply nested item cannot exhaust the stack here either.
base::Status checkShape(std::span<const uint8_t> item) {
  std::vector<uint64_t> open;  // items still due in each open array or map
  size_t pos = 0;
  size_t elements = 0;
  auto completed = [&] {  // one item has ended: close every container it completes
    while (!open.empty() && --open.back() == 0) open.pop_back();
  };
  do {
    if (pos >= item.size()) return base::Err("cbor: item cut short");
    if (++elements > kMaxElements) return base::Err(fmt::format("cbor: more than {} elements", kMaxElements));
    const uint8_t head = item[pos++];
    const int major = head >> 5;
    const int info = head & 31;
    uint64_t arg = info;
    if (info >= 24 && info <= 27) {
      const size_t width = size_t{1} << (info - 24);
      if (item.size() - pos < width) return base::Err("cbor: item cut short");
      arg = 0;
      for (size_t k = 0; k < width; ++k) arg = (arg << 8) | item[pos++];
    } else if (info > 27) {
      return base::Err("cbor: indefinite or reserved length");
    }
    const uint64_t left = item.size() - pos;
    switch (major) {
      case 2:
      case 3:  // byte and text strings
        if (arg > left) return base::Err("cbor: string longer than the item");
        pos += arg;
        completed();
        break;
      case 4:
      case 5:  // arrays and maps: every element takes at least one byte
        if (arg > (major == 4 ? left : left / 2)) return base::Err("cbor: container longer than the item");
        if (arg == 0) {
          completed();
        } else {
          if (open.size() == kMaxDepth) return base::Err("cbor: nested too deep");
          open.push_back(major == 4 ? arg : 2 * arg);
        }
        break;
      case 6:
        return base::Err("cbor: tags are not accepted");
      default:  // integers, simple values and floats: the head was all
        completed();
    }
  } while (!open.empty());
  if (pos != item.size()) return base::Err("cbor: bytes after the item");
  return {};
}

}  // namespace

Conn::Conn(int fd) : fd_(fd) {
  const timeval limit{.tv_sec = kIoTimeoutSeconds, .tv_usec = 0};
  (void)setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // best effort: a Unix socket takes both
  (void)setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

Conn::~Conn() { close(fd_); }

void Conn::Shut() { shutdown(fd_, SHUT_RDWR); }

base::Status Conn::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a departed peer into an EPIPE error; otherwise SIGPIPE would by default
    // end the process.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(errnoError("write", errno));
    // send may accept only part of the bytes, so the rest goes round again, with a fresh time
    // limit for each call.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status Conn::ReadFull(std::span<char> out, bool waitFirst) {
  if (waitFirst) {
    // The socket's receive limit does not apply to poll, so an idle stream can wait here
    // indefinitely; the limit counts only in the recv calls below.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    while (poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return base::Err(errnoError("read", errno));
    }
  }
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = recv(fd_, out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(errnoError("read", errno));
    if (n == 0)
      return base::Err(
          base::Error(got == 0 && waitFirst ? "EOF" : "unexpected EOF").WithClass(base::ErrorClass::kUnavailable));
    got += static_cast<size_t>(n);
  }
  return {};
}

base::Status WriteItem(Conn& conn, const nlohmann::json& item) {
  std::vector<uint8_t> body = nlohmann::json::to_cbor(item);
  if (body.size() > kMaxRecordBytes) {
    return base::Err(fmt::format("record of {} bytes over the limit of {}", body.size(), kMaxRecordBytes));
  }
  const uint32_t n = static_cast<uint32_t>(body.size());
  const std::array<uint8_t, 4> length{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  std::string frame(length.begin(), length.end());
  frame.append(body.begin(), body.end());
  return conn.WriteAll(frame);
}

base::Result<nlohmann::json> ReadItem(Conn& conn) {
  std::array<char, 4> length{};
  RETURN_IF_ERROR(conn.ReadFull(length, /*waitFirst=*/true));
  uint32_t n = 0;
  // Where char is signed, a byte such as FF would spread its sign over the upper bits without the
  // cast. The bytes 00 00 01 02 give 258.
  for (char c : length) n = (n << 8) | static_cast<uint8_t>(c);
  if (n == 0 || n > kMaxRecordBytes) {
    return base::Err(fmt::format("record length {} outside 1 to {}", n, kMaxRecordBytes));
  }
  std::vector<char> body(n);
  RETURN_IF_ERROR(conn.ReadFull(body, /*waitFirst=*/false));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // Has to run before from_cbor, so that the parser only meets bounded nesting and lengths that
  // fit the body.
  RETURN_IF_ERROR(checkShape(bytes));
  nlohmann::json item = nlohmann::json::from_cbor(bytes.begin(), bytes.end(), /*strict=*/true,
                                                  /*allow_exceptions=*/false);
  if (item.is_discarded()) return base::Err("cbor: malformed item");
  return item;
}

}  // namespace common
