/*
 * Opens the sink's two local endpoints and hands their descriptors to the Loop with a handler for
 * each. The Unix listener's handler accepts connections and watches each with a handler and
 * decoder of its own, while the UDP handler decodes every datagram by itself. Decoded data and
 * errors travel in a Batch to the Recorder, labelled with their source. Handlers share buffers and
 * plain counters without locks, so they must not run concurrently.
 */
#include "tools/bm-sink/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace sink {
namespace {

// The largest datagram payload, and a read size that takes a whole packet in one go.
constexpr size_t kBufferSize = 65536;

base::Error errnoError(std::string_view what) {
  const int code = errno;
  return base::Error(fmt::format("{}: {}", what, std::strerror(code)), code);
}

bool transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// One accepted connection; the count of open connections drops when its handler is forgotten.
struct Connection {
  // Shared with the accept handler, which adds one just before creating the Connection; the
  // destructor takes that one off again.
  std::shared_ptr<size_t> open;
  std::string source;
  StreamDecoder decoder;

  ~Connection() { --*open; }
};

// All connections read into the same buffer, which works because the bytes are fed to this
// connection's decoder before the handler returns.
Loop::Handler connectionHandler(int fd, std::shared_ptr<Connection> conn, Recorder& recorder,
                                std::shared_ptr<std::vector<uint8_t>> buffer) {
  return [fd, conn = std::move(conn), &recorder, buffer = std::move(buffer)] {
    Batch batch;
    const ssize_t n = read(fd, buffer->data(), buffer->size());
    if (n < 0 && transient(errno)) return true;
    if (n > 0) {
      conn->decoder.Feed(std::span(buffer->data(), static_cast<size_t>(n)), batch);
    } else if (n == 0) {
      conn->decoder.Finish(batch);
    } else {
      batch.errors.push_back(errnoError("read"));
    }
    recorder.Record(conn->source, batch);
    // False ends the connection: at end of stream, on a read error or once the decoder has failed.
    // The batch is recorded first, so the reason is not lost.
    return n > 0 && !conn->decoder.failed();
  };
}

}  // namespace

base::Status ServeUnix(Loop& loop, const std::string& path, Recorder& recorder) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating NUL, which the zeroed addr supplies: with a sun_path
  // of 108 bytes, the longest path taken is 107.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Err(fmt::format("unix socket path \"{}\": empty or too long", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  struct stat st {};
  // A leftover socket file would make bind fail, so it is removed first. lstat looks at a symbolic
  // link itself, so a link is refused even if it leads to a socket.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return base::Err(fmt::format("unix socket path \"{}\" exists and is not a socket", path));
    }
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(errnoError("socket"));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 || listen(fd, SOMAXCONN) < 0) {
    // The error is built before close, which may change errno.
    base::Error e = errnoError(fmt::format("listen on \"{}\"", path));
    close(fd);
    return base::Err(e);
  }

  auto open = std::make_shared<size_t>(0);
  auto buffer = std::make_shared<std::vector<uint8_t>>(kBufferSize);
  auto accepted = std::make_shared<uint64_t>(0);
  loop.Watch(fd, [fd, path, open, buffer, accepted, &loop, &recorder] {
    const int conn = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      if (!transient(errno)) recorder.Log(errnoError(fmt::format("unix {}: accept", path)).Message());
      return true;
    }
    // Refused connections use up a number too, so no two connections share a source label.
    const std::string source = fmt::format("unix {} connection {}", path, ++*accepted);
    if (*open >= kMaxConnections) {
      close(conn);
      Batch refused;
      refused.errors.push_back(base::Error(fmt::format("refused: already {} connections open", kMaxConnections)));
      recorder.Record(source, refused);
      return true;
    }
    ++*open;
    auto state = std::make_shared<Connection>(open, source);
    loop.Watch(conn, connectionHandler(conn, std::move(state), recorder, buffer));
    return true;
  });
  return {};
}

base::Result<uint16_t> ServeUdp(Loop& loop, uint16_t port, Recorder& recorder, std::function<uint32_t()> now) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(errnoError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof(addr);
  // getsockname overwrites addr with the address really bound, which is how the chosen port is
  // learnt when port is 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    base::Error e = errnoError(fmt::format("bind udp 127.0.0.1:{}", port));
    close(fd);
    return base::Err(e);
  }
  const uint16_t bound = ntohs(addr.sin_port);

  auto buffer = std::make_shared<std::vector<uint8_t>>(kBufferSize);
  // Drains every queued datagram, so that what was sent before a stop signal is still recorded
  // in the round that sees the signal.
  loop.Watch(fd, [fd, bound, buffer, &recorder, now = std::move(now)] {
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      // A result of 0 is an empty datagram, not an end of stream, and is decoded and recorded like
      // the others. fromLen is set anew each round because the call overwrites it.
      const ssize_t n = recvfrom(fd, buffer->data(), buffer->size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          recorder.Log(errnoError(fmt::format("udp {}: recvfrom", bound)).Message());
        }
        return true;
      }
      char peer[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &from.sin_addr, peer, sizeof(peer));
      Batch batch;
      DecodeDatagram(std::span(buffer->data(), static_cast<size_t>(n)), now(), batch);
      recorder.Record(fmt::format("udp 127.0.0.1:{} from {}:{}", bound, peer, ntohs(from.sin_port)), batch);
    }
  });
  return bound;
}

}  // namespace sink
